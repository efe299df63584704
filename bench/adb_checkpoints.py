"""What checkpoints cost on the test phones (x86-64 guests under software
emulation, their app and screencap in tests/adb/screen.py), and how soon a
replay that waits plays the gesture once the page is there:

- one screencap as the recorder runs it, wall time on the phone;
- the recorder's CPU while input is idle on a settled screen, with `-k`
  and without, and per sample (its own and its screencaps' CPU, over the
  samples taken);
- a recording of taps made on the fast app (pages load in 0.3 s) replayed
  with waits on a slow one (3 s): from the page's drawing (the app's
  clock) to the tap's first event reaching the app (its kernel stamp),
  for every tap after the first.

    /usr/bin/python3 bench/adb_checkpoints.py build/evtape
"""

import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "adb"))
import farm  # noqa: E402
import screen  # noqa: E402

IDLE_S = 20
SAMPLES = 10
RUNS = 3
TAPS = 3
CLOCK_TICK = 100  # the phones' USER_HZ: /proc/PID/stat counts in 1/100 s
BENCH_BINARY = "/data/local/tmp/evtape-bench"


def shell(server, phone, line):
    out = server.run("-s", phone.serial, "shell", line, timeout=300)
    if out.returncode != 0:
        raise SystemExit(f"bench/adb_checkpoints: {phone.serial}: {line}: {out.stderr.strip()}")
    return out.stdout


def screencap_ms(server, phone):
    """The median of SAMPLES screencaps, each timed on the phone, less the
    median of as many timings of nothing (the clock's own cost)."""
    def median_of(command):
        line = ("i=0; while [ $i -lt %d ]; do a=$(date +%%s%%N); %s; b=$(date +%%s%%N); "
                "echo $(( (b - a) / 1000 )); i=$((i + 1)); done" % (SAMPLES, command))
        return statistics.median(int(v) for v in shell(server, phone, line).split()) / 1000
    return median_of("screencap >/dev/null") - median_of(":")


def recorder_idle(server, phone, checkpoints):
    """(CPU seconds per second, samples taken, CPU ms per sample) of a
    recorder left IDLE_S seconds on a settled screen."""
    # Only the recorder in the background, its pipes none of adb's.
    start = shell(server, phone, f"cd /data/local/tmp || exit 1; {BENCH_BINARY} -u"
                                 f"{' -k' if checkpoints else ''} bench.txt </dev/null "
                                 ">/dev/null 2>bench.log & echo $!")
    pid = int(start.split()[-1])
    time.sleep(2)  # its start and first samples out of the count
    before_caps = int(phone.ask("captures")[1])
    stat = f"cat /proc/{pid}/stat"
    before = ticks(shell(server, phone, stat))
    began = time.monotonic()
    time.sleep(IDLE_S)
    after = ticks(shell(server, phone, stat))
    spent = time.monotonic() - began
    caps = int(phone.ask("captures")[1]) - before_caps
    shell(server, phone, f"kill -TERM {pid}; while kill -0 {pid} 2>/dev/null; do sleep 0.1; "
                         "done; rm -f /data/local/tmp/bench.txt /data/local/tmp/bench.log")
    cpu = (after - before) / CLOCK_TICK
    return cpu / spent, caps, (cpu * 1000 / caps if caps else 0.0)


def ticks(stat):
    """utime + stime + cutime + cstime of a /proc/PID/stat line."""
    fields = stat.rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15])


def record_taps(server, binaries, phone, path):
    """Taps through the app's pages, each once screencap has taken the
    page twice whole (the screen settled, as the recorder sees it)."""
    phone.ask("app-load 0.3")
    phone.ask("app-reset")
    proc = server.evtape_adb("--binaries", binaries, "-s", phone.serial, "record", path,
                             stdin=None)
    farm.wait_for(lambda: phone.procs() == 1, timeout=60, what="the recorder")
    for _ in range(TAPS):
        farm.wait_for(lambda: phone.ask("app-page")[1] != screen.LOADING, timeout=30,
                      what="the next page")
        seen = int(phone.ask("captures")[1])
        farm.wait_for(lambda: int(phone.ask("captures")[1]) >= seen + 3, timeout=60,
                      what="the screen taken twice")
        phone.ask("tap-button")
    farm.wait_for(lambda: len(phone.ask("app-taps")) > TAPS, timeout=60, what="the taps")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    if proc.returncode != 0 or "3 checkpoints" not in out:
        raise SystemExit(f"bench/adb_checkpoints: the recording: {out}{err}")


def drawn_to_tap(server, binaries, phones, path):
    """Per phone, the ms from each page's drawing to the tap on it, for the
    taps after the first, replayed with waits on a slow app."""
    for phone in phones:
        phone.ask("app-load 3")
        phone.ask("app-reset")
    args = [a for p in phones for a in ("-s", p.serial)]
    status, out, err = server.evtape_adb("--binaries", binaries, *args, "play", path)
    if status != 0:
        raise SystemExit(f"bench/adb_checkpoints: play: {out}{err}")
    delays = {}
    for phone in phones:
        farm.wait_for(lambda: len(phone.ask("app-taps")) > TAPS, timeout=60, what="the taps")
        taps = [w.split(":") for w in phone.ask("app-taps")[1:]]
        if [t[1] for t in taps] != ["hit"] * TAPS:
            raise SystemExit(f"bench/adb_checkpoints: {phone.model}: taps {taps}")
        delays[phone.model] = [float(t[2]) for t in taps[1:]]
    return delays


def main():
    evtape = os.path.abspath(sys.argv[1])
    with farm.phones_up(("13", "9")) as (phones, server):
        binaries = farm.binaries_of(evtape)
        print("== one screencap as the recorder runs it (median of %d), on the phone" % SAMPLES)
        for phone in phones:
            width, height, _ = screen.SCREENS[phone.model]
            print(f"  Android {phone.model} model {width}x{height}: "
                  f"{screencap_ms(server, phone):.0f} ms", flush=True)
        print(f"== the recorder idle {IDLE_S} s on a settled screen: CPU, samples")
        for phone in phones:
            server.run("-s", phone.serial, "push", evtape, BENCH_BINARY)
            shell(server, phone, f"chmod 755 {BENCH_BINARY}")
            for checkpoints in (False, True):
                share, caps, per = recorder_idle(server, phone, checkpoints)
                print(f"  Android {phone.model} model, {'-k' if checkpoints else 'no -k'}: "
                      f"{share * 100:5.1f} % of a core" +
                      (f", {caps} samples ({caps / IDLE_S:.1f}/s), {per:.0f} ms CPU each"
                       if checkpoints else ""), flush=True)
            shell(server, phone, f"rm -f {BENCH_BINARY}")
        print(f"== from the page drawn to the tap's first event, a replay with waits "
              f"(taps 2-{TAPS}, {RUNS} runs)")
        path = os.path.join(tempfile.mkdtemp(), "taps.txt")
        record_taps(server, binaries, phones[0], path)
        found = {p.model: [] for p in phones}
        for _ in range(RUNS):
            for model, delays in drawn_to_tap(server, binaries, phones, path).items():
                found[model] += delays
        for model, delays in found.items():
            print(f"  Android {model} model: median {statistics.median(delays):.0f} ms, "
                  f"max {max(delays):.0f} ms ({', '.join(f'{d:.0f}' for d in delays)})",
                  flush=True)


if __name__ == "__main__":
    main()

"""What checkpoints cost on the test phones (x86-64 guests under software
emulation, their app, screencap and screenrecord in tests/adb/screen.py),
and how soon and how surely a replay that waits plays each gesture on its
page, with the frames and with screencap side by side:

- one screencap as the recorder runs it, wall time on the phone;
- the gaps between the frames of a moving screen;
- the recorder with `-k` (and without) on a still screen (nothing drawn),
  an idle one (a clock each second, a cursor blinking twice a second) and
  a moving one (a band sliding across the page twenty times a second), 10
  s each:
  its CPU and its capture children's (the running screenrecord's, the
  screencaps it reaped), and the bytes it reads a second;
- a recording of taps made on the fast app (pages load in 0.3 s) replayed
  with waits on a slow one (3 s): from the page's drawing (the app's
  clock) to the tap's first event reaching the app (its kernel stamp),
  for every tap after the first;
- a chain of pages recorded on the fast app by a quick user (each tap 0.3
  to 1 s after its page shows), replayed on both models with every load
  drawn from 0.3 to 3 s: the share of taps that land on their page, with
  waits and blind.

    /usr/bin/python3 bench/adb_checkpoints.py build/evtape [gaps cpu latency chain]
"""

import os
import random
import shlex
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "adb"))
import farm  # noqa: E402
import screen  # noqa: E402

CPU_S = 10
SAMPLES = 10
RUNS = 3
TAPS = 3
CHAIN_TAPS = 8
CHAIN_RUNS = 2
SOURCES = ("frames", "screencap")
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


def ticks(stat, children=True):
    """utime + stime (+ cutime + cstime) of a /proc/PID/stat line."""
    fields = stat.rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15 if children else 13])


def usage(server, phone, pid):
    """(the recorder's ticks with its reaped children's, its running
    children's, the bytes it has read)."""
    out = shell(server, phone, f"cat /proc/{pid}/stat; echo --; for c in $(pgrep -P {pid}); do "
                               f"cat /proc/$c/stat 2>/dev/null; done; echo --; "
                               f"cat /proc/{pid}/io")
    own, kids, io = out.split("--\n")
    rchar = next(int(line.split()[1]) for line in io.splitlines() if line.startswith("rchar"))
    return ticks(own), sum(ticks(line) for line in kids.splitlines() if line.strip()), rchar


SCREENS_SHOWN = (("still", "off", "off"), ("idle", "on", "off"), ("moving", "on", "on"))


def recorder_cost(server, phone, options, noise, moving):
    """(CPU share of the recorder alone, with its capture children, bytes
    read a second) over CPU_S seconds."""
    phone.ask(f"app-noise {noise}")
    phone.ask(f"app-move {moving}")
    start = shell(server, phone, f"cd /data/local/tmp || exit 1; {BENCH_BINARY} -u {options} "
                                 "bench.txt </dev/null >/dev/null 2>bench.log & echo $!")
    pid = int(start.split()[-1])
    time.sleep(3)  # its start, the display's size, the first frames out of the count
    own0, kids0, read0 = usage(server, phone, pid)
    began = time.monotonic()
    time.sleep(CPU_S)
    own1, kids1, read1 = usage(server, phone, pid)
    spent = time.monotonic() - began
    shell(server, phone, f"kill -TERM {pid}; while kill -0 {pid} 2>/dev/null; do sleep 0.1; "
                         "done; rm -f /data/local/tmp/bench.txt /data/local/tmp/bench.log")
    phone.ask("app-move off")
    phone.ask("app-noise on")
    own = (own1 - own0) / CLOCK_TICK
    # A child reaped in between moved from the running ones into cutime.
    total = own + max(0, kids1 - kids0) / CLOCK_TICK
    return own / spent, total / spent, (read1 - read0) / spent


# Reads the frames of its standard input for GAP_S seconds and prints the
# gaps between them in ms.
FRAME_GAPS = r"""
import os, sys, time
def take(n):
    b = b""
    while len(b) < n:
        c = os.read(0, n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b
times, began = [], time.monotonic()
while time.monotonic() - began < %d:
    n = int.from_bytes(take(4), "little")
    take(n)
    times.append(time.monotonic())
print(" ".join("%%.1f" %% ((b - a) * 1000) for a, b in zip(times, times[1:])))
"""
GAP_S = 8


def frame_gaps(server, phone):
    """The ms between frames of a moving screen (a band sliding twenty
    times a second), as the phone's screenrecord writes them."""
    phone.ask("app-move on")
    time.sleep(1)
    width, height, _ = screen.SCREENS[phone.model]
    size = f"144x{round(144 * height / width / 2) * 2}"
    out = shell(server, phone, f"screenrecord --output-format=frames --size {size} - | "
                               f"/usr/bin/python3 -c {shlex.quote(FRAME_GAPS % GAP_S)}")
    phone.ask("app-move off")
    return sorted(float(v) for v in out.split())


def record_taps(server, binaries, phone, path, source):
    """Taps through the app's pages, each once the recorder sees the page
    still: QUICK after screenrecord wrote a frame of it (frames), once
    screencap has taken it twice whole (screencap)."""
    phone.ask("app-load 0.3")
    phone.ask("app-reset")
    proc = server.evtape_adb("--binaries", binaries, "-s", phone.serial, "record", "--screen",
                             source, path, stdin=None)
    farm.wait_for(lambda: phone.procs() == 1, timeout=60, what="the recorder")
    time.sleep(2)
    for _ in range(TAPS):
        farm.wait_for(lambda: phone.ask("app-page")[1] != screen.LOADING, timeout=30,
                      what="the next page")
        page = phone.ask("app-page")[1]
        if source == "frames":
            farm.wait_for(lambda: phone.ask("frames")[2] == page, timeout=30, what="its frame")
            time.sleep(0.3)
        else:
            seen = int(phone.ask("captures")[1])
            farm.wait_for(lambda: int(phone.ask("captures")[1]) >= seen + 4, timeout=60,
                          what="the screen taken twice")
        phone.ask("tap-button")
        # Taken by the app: its page is another.
        farm.wait_for(lambda: phone.ask("app-page")[1] != page, timeout=30, what="the tap")
    farm.wait_for(lambda: len(phone.ask("app-taps")) > TAPS, timeout=60, what="the taps")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    if proc.returncode != 0 or f"{TAPS} checkpoints" not in out:
        raise SystemExit(f"bench/adb_checkpoints: the recording: {out}{err}")


def play(server, binaries, phones, path, *options, stopped_ok=False):
    """Plays on every phone; a replay stopped at a checkpoint (status 1,
    its row "timed out") is an outcome where `stopped_ok`."""
    args = [a for p in phones for a in ("-s", p.serial)]
    status, out, err = server.evtape_adb("--binaries", binaries, *args, "play", *options, path)
    if status != 0 and not (stopped_ok and status == 1 and "timed out" in out):
        raise SystemExit(f"bench/adb_checkpoints: play: {out}{err}")
    return status


def drawn_to_tap(server, binaries, phones, path, source):
    """Per phone, the ms from each page's drawing to the tap on it, for the
    taps after the first, replayed with waits on a slow app."""
    for phone in phones:
        phone.ask("app-load 3")
        phone.ask("app-reset")
    play(server, binaries, phones, path, "--screen", source)
    delays = {}
    for phone in phones:
        farm.wait_for(lambda: len(phone.ask("app-taps")) > TAPS, timeout=60, what="the taps")
        taps = [w.split(":") for w in phone.ask("app-taps")[1:]]
        if [t[1] for t in taps] != ["hit"] * TAPS:
            raise SystemExit(f"bench/adb_checkpoints: {phone.model}: taps {taps}")
        delays[phone.model] = [float(t[2]) for t in taps[1:]]
    return delays


def record_chain(server, binaries, phone, path, source):
    """A quick user through the chain of pages: each tap 0.3 to 1 s after
    its page shows. The checkpoints it got."""
    phone.ask("app-load 0.3")
    phone.ask("app-reset")
    proc = server.evtape_adb("--binaries", binaries, "-s", phone.serial, "record", "--screen",
                             source, path, stdin=None)
    farm.wait_for(lambda: phone.procs() == 1, timeout=60, what="the recorder")
    time.sleep(3)
    for _ in range(CHAIN_TAPS):
        farm.wait_for(lambda: phone.ask("app-page")[1] != screen.LOADING, timeout=30,
                      what="the next page")
        page = phone.ask("app-page")[1]
        time.sleep(random.uniform(0.3, 1.0))
        phone.ask("tap-button")
        farm.wait_for(lambda: phone.ask("app-page")[1] != page, timeout=30, what="the tap")
    farm.wait_for(lambda: len(phone.ask("app-taps")) > CHAIN_TAPS, timeout=60, what="the taps")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    if proc.returncode != 0:
        raise SystemExit(f"bench/adb_checkpoints: the chain's recording: {out}{err}")
    with open(path) as f:
        return sum(line.startswith("checkpoint ") for line in f)


def chain_landed(server, binaries, phones, path, *options):
    """Taps that landed on their page, of the file's, on every phone: a
    replay stopped at a checkpoint landed none of the taps it did not play."""
    for phone in phones:
        phone.ask("app-load 0.3-3")
        phone.ask("app-reset")
    status = play(server, binaries, phones, path, *options, stopped_ok=True)
    landed = 0
    for phone in phones:
        if status == 0:
            farm.wait_for(lambda: len(phone.ask("app-taps")) > CHAIN_TAPS, timeout=120,
                          what="the taps")
        taps = [w.split(":") for w in phone.ask("app-taps")[1:]]
        for k, tap in enumerate(taps):
            landed += tap[0] == screen.ORDER[k % len(screen.ORDER)] and tap[1] == "hit"
    return landed, CHAIN_TAPS * len(phones)


def main():
    evtape = os.path.abspath(sys.argv[1])
    parts = set(sys.argv[2:]) or {"gaps", "cpu", "latency", "chain"}
    with farm.phones_up(("13", "9")) as (phones, server):
        binaries = farm.binaries_of(evtape)
        print("== one screencap as the recorder runs it (median of %d), on the phone" % SAMPLES)
        for phone in phones if "cpu" in parts else ():
            width, height, _ = screen.SCREENS[phone.model]
            print(f"  Android {phone.model} model {width}x{height}: "
                  f"{screencap_ms(server, phone):.0f} ms", flush=True)
        print(f"== the gaps between frames of a moving screen (drawn every 50 ms), {GAP_S} s")
        for phone in phones if "gaps" in parts else ():
            gaps = frame_gaps(server, phone)
            print(f"  Android {phone.model} model: {len(gaps) + 1} frames, gap p50 "
                  f"{statistics.median(gaps):.0f} ms, p99 {gaps[int(len(gaps) * 0.99)]:.0f}, "
                  f"max {gaps[-1]:.0f} ms", flush=True)
        print(f"== the recorder {CPU_S} s on a still screen, an idle one (a clock, a blinking "
              "cursor) and a moving one: CPU of a core (alone / with its capture children), "
              "bytes read a second")
        for phone in phones if "cpu" in parts else ():
            server.run("-s", phone.serial, "push", evtape, BENCH_BINARY)
            shell(server, phone, f"chmod 755 {BENCH_BINARY}")
            for name, options in (("no -k", ""), ("-k frames", "-k -s frames"),
                                  ("-k screencap", "-k -s screencap")):
                for shown, noise, moving in SCREENS_SHOWN:
                    own, total, rate = recorder_cost(server, phone, options, noise, moving)
                    print(f"  Android {phone.model} model, {name:12s} {shown:6s}: "
                          f"{own * 100:5.1f} % / {total * 100:5.1f} %, "
                          f"{rate / 1024:8.1f} KiB/s", flush=True)
            shell(server, phone, f"rm -f {BENCH_BINARY}")
        for source in SOURCES if "latency" in parts else ():
            print(f"== {source}: from the page drawn to the tap's first event, a replay with "
                  f"waits (taps 2-{TAPS}, {RUNS} runs)")
            path = os.path.join(tempfile.mkdtemp(), "taps.txt")
            record_taps(server, binaries, phones[0], path, source)
            found = {p.model: [] for p in phones}
            for _ in range(RUNS):
                for model, delays in drawn_to_tap(server, binaries, phones, path,
                                                  source).items():
                    found[model] += delays
            for model, delays in found.items():
                print(f"  Android {model} model: median {statistics.median(delays):.0f} ms, "
                      f"max {max(delays):.0f} ms ({', '.join(f'{d:.0f}' for d in delays)})",
                      flush=True)
        print(f"== a chain of {CHAIN_TAPS} pages, a quick user (0.3 to 1 s), loads of 0.3 to "
              f"3 s on replay ({CHAIN_RUNS} runs on both models): taps on their page")
        for source in SOURCES if "chain" in parts else ():
            path = os.path.join(tempfile.mkdtemp(), "chain.txt")
            marks = record_chain(server, binaries, phones[0], path, source)
            for label, options in ((f"{source}, waits", ("--screen", source)),
                                   (f"{source}, blind", ("--no-wait",))):
                if label.endswith("blind") and source != SOURCES[0]:
                    continue
                landed = played = 0
                for _ in range(CHAIN_RUNS):
                    got, of = chain_landed(server, binaries, phones, path, *options)
                    landed, played = landed + got, played + of
                print(f"  recorded with {source} ({marks} checkpoints of {CHAIN_TAPS} taps), "
                      f"replayed {label.split(', ')[1]}: {landed} of {played} "
                      f"({100 * landed / played:.0f} %)", flush=True)


if __name__ == "__main__":
    main()

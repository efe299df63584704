"""evtape-adb mirror on the test phones (x86-64 guests with the stand-in
adbd, see tests/adb/): a 120 Hz swipe of 600 reports on the source, played
on 1 and on 3 targets, for several jitter delays. For each report: from its
kernel time on the source to its kernel time on each target, both put on
the laptop's clock (each phone's offset: the least of arrival on the laptop
less kernel stamp, over its reports); how far each gap between reports on a
target is from the source's; reports lost. Beside it the floor, measured in
the same run: one line's round trip through `adb shell cat` on each phone.

    /usr/bin/python3 bench/mirror.py build/evtape
"""

import fcntl
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "adb"))
import farm  # noqa: E402

REPORTS = 600
DELAYS = tuple(int(d) for d in os.environ.get("EVTAPE_BENCH_DELAYS", "0,5,10,15,20,30").split(","))
DEFAULT_DELAY = 10
EV_SYN = 0


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def round_trip_ms(server, phone, lines=50):
    proc = subprocess.Popen([server.adb, "-P", str(server.port), "-s", phone.serial, "shell",
                             "cat"], env=server.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, bufsize=0)
    times = []
    try:
        for i in range(lines):
            began = time.monotonic()
            proc.stdin.write(f"line {i}\n".encode())
            got = b""
            while not got.endswith(b"\n"):
                got += proc.stdout.read(1)
            times.append((time.monotonic() - began) * 1000)
    finally:
        proc.kill()
        proc.wait()
    return statistics.median(times)


def reports(events):
    """(arrival on the laptop, kernel stamp) of each SYN_REPORT."""
    return [(ev[0], ev[6]) for ev in events if ev[3] == EV_SYN and ev[4] == 0]


def on_laptop(reps):
    offset = min(arrival - stamp for arrival, stamp in reps)
    return [stamp + offset for _, stamp in reps]


def mirror_once(server, binaries, source, targets, delay):
    starts = [len(p.events) for p in [source] + targets]
    args = ["--binaries", binaries, "-s", source.serial, "mirror", "--delay", str(delay)]
    for t in targets:
        args += ["--to", t.serial]
    proc = server.evtape_adb(*args, stdin=None)
    farm.wait_for(lambda: any("Ctrl-C ends" in line for line in iter_lines(proc)),
                  timeout=180, what="the mirror to start")
    source.ask("swipe %d" % REPORTS)
    want = REPORTS + 2
    for t, s in zip(targets, starts[1:]):
        farm.wait_for(lambda: len(reports(t.events_since(s))) >= want, timeout=120,
                      what="the swipe on every target")
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=120)
    src = reports(source.events_since(starts[0], kind="node"))
    src_times = on_laptop(src)
    src_gaps = [b - a for a, b in zip(src_times, src_times[1:])]
    latency, gap_error, lost = [], [], 0
    for t, s in zip(targets, starts[1:]):
        got = reports(t.events_since(s))
        lost += max(0, len(src) - len(got))
        times = on_laptop(got)
        latency += [(b - a) * 1000 for a, b in zip(src_times, times)]
        gaps = [b - a for a, b in zip(times, times[1:])]
        gap_error += [abs(g - h) * 1000 for g, h in zip(gaps, src_gaps)]
    return latency, gap_error, lost


_seen = {}


def iter_lines(proc):
    """The lines evtape-adb said so far (its stderr read without blocking)."""
    fd = proc.stderr.fileno()
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    try:
        chunk = os.read(fd, 65536)
        _seen[proc.pid] = _seen.get(proc.pid, "") + chunk.decode(errors="replace")
    except BlockingIOError:
        pass
    return _seen.get(proc.pid, "").splitlines()


def main():
    evtape = os.path.abspath(sys.argv[1])
    with farm.phones_up(("13", "9", "13", "9")) as (phones, server):
        binaries = farm.binaries_of(evtape)
        floors = [round_trip_ms(server, p) for p in phones]
        floor = statistics.median(floors)
        print("== floor: one line's round trip through adb shell cat, median per phone: "
              + ", ".join(f"{f:.1f}" for f in floors) + f" ms (median {floor:.1f})")
        print(f"== mirror, {REPORTS} reports at 120 Hz: source kernel time to target kernel "
              "time (ms), gap error on the targets (ms), reports lost")
        for count, delays in ((1, DELAYS), (3, (DEFAULT_DELAY,))):
            for delay in delays:
                latency, gap_error, lost = mirror_once(server, binaries, phones[0],
                                                       phones[1:1 + count], delay)
                print(f"  {count} target{'s' if count > 1 else ' '} delay {delay:3d} ms  "
                      f"latency p50 {quantile(latency, 0.5):6.1f} p95 "
                      f"{quantile(latency, 0.95):6.1f} p99 {quantile(latency, 0.99):6.1f}  "
                      f"gap error p95 {quantile(gap_error, 0.95):5.2f}  lost {lost}",
                      flush=True)


if __name__ == "__main__":
    main()

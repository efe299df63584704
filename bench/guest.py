"""The benchmarks that need real event devices, run inside the guest by
bench/run: replay fidelity against evemu-play and the machine's floor,
recording under load against evemu-record, and replay through twins against
replay into the node.

    scripts/vm -- /usr/bin/python3 bench/guest.py build/evtape build/bench/evtape_bench
"""

import os
import resource
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import vmlib  # noqa: E402
import test_twins  # noqa: E402
from vmlib import AbsInfo, UInput, e  # noqa: E402
from traces import trace_reports, write_evemu, write_evtape, TRACES  # noqa: E402

EVTAPE = os.path.abspath(sys.argv[1])
BENCH = os.path.abspath(sys.argv[2])
NOSYNC = os.path.join(os.path.dirname(BENCH), "evtape_nosync")
TMP = "/tmp"
RATES = [int(r) for r in os.environ.get("EVTAPE_BENCH_RATES", "10000,30000,50000,100000").split(",")]


def stream_device(name):
    axis = AbsInfo(value=0, min=0, max=4095, fuzz=0, flat=0, resolution=0)
    caps = {e.EV_ABS: [(e.ABS_MT_SLOT, AbsInfo(0, 0, 9, 0, 0, 0)),
                       (e.ABS_MT_TRACKING_ID, AbsInfo(0, 0, 65535, 0, 0, 0)),
                       (e.ABS_MT_POSITION_X, axis), (e.ABS_MT_POSITION_Y, axis),
                       (e.ABS_X, axis), (e.ABS_Y, axis)],
            e.EV_KEY: [e.BTN_TOUCH]}
    return UInput(caps, name=vmlib.DEVICE_PREFIX + name, input_props=[e.INPUT_PROP_DIRECT])


def pct(values, p):
    values = sorted(values)
    return values[int(p * (len(values) - 1))] if values else 0.0


def fidelity(recorded_us, replayed_us):
    """Stretch, per-gap overshoot p50/p99 of report stamps, and the timeline
    deviation p50/p99 and at the end (p50 over the last second): each report's
    error against the recorded timeline, from the median error (a constant
    start-up delay does not count)."""
    stretch = (replayed_us[-1] - replayed_us[0]) / (recorded_us[-1] - recorded_us[0]) - 1
    over = [(replayed_us[i] - replayed_us[i - 1]) - (recorded_us[i] - recorded_us[i - 1])
            for i in range(1, len(recorded_us))]
    err = [(p - replayed_us[0]) - (r - recorded_us[0]) for p, r in zip(replayed_us, recorded_us)]
    mid = pct(err, 0.5)
    dev = [abs(x - mid) for x in err]
    last = [d for d, r in zip(dev, recorded_us) if r >= recorded_us[-1] - 1_000_000]
    return (stretch, pct(over, 0.5), pct(over, 0.99), pct(dev, 0.5), pct(dev, 0.99), pct(last, 0.5))


def fidelity_run(name, reports, path, play):
    """Replays with `play` while a reader that never waits on the device (a
    waiting one slows the emulated machine) collects the kernel's stamps of
    the replayed reports; `play` returns what it printed. Returns the
    figures, the CPU seconds the replay took and that output."""
    reader = vmlib.Reader(path, batch_s=0.004)

    def stamps():
        return [s * 1_000_000 + u for s, u, t, c, _ in reader.events
                if t == e.EV_SYN and c == e.SYN_REPORT]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    printed = play()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    vmlib.wait_for(lambda: len(stamps()) >= len(reports), timeout=60,
                   what="the replayed reports")
    reader.close()
    replayed = stamps()
    dropped = sum(1 for _, _, t, c, _ in reader.events if t == e.EV_SYN and c == e.SYN_DROPPED)
    recorded = [r[0] for r in reports]
    if len(replayed) != len(recorded) or dropped:
        print(f"  {name:28s} read {len(replayed)} of {len(recorded)} reports, "
              f"{dropped} SYN_DROPPED")
        return None
    return fidelity(recorded, replayed) + (cpu, printed)


RUNS = 3  # the guest's clock is noisy under emulation: medians of 3 runs


def median_of(name, runs):
    runs = [r for r in runs if r]
    if not runs:
        return None
    figures = tuple(sorted(r[i] for r in runs)[len(runs) // 2] for i in range(7))
    print(f"  {name:24s} stretch {figures[0] * 100:8.3f}%  overshoot p50 {figures[1]:7.1f} "
          f"p99 {figures[2]:7.1f} us  deviation p50 {figures[3]:8.1f} p99 {figures[4]:8.1f} "
          f"end {figures[5]:8.1f} us  cpu {figures[6] * 1000:6.0f} ms", flush=True)
    late = [r[7].strip() for r in runs if r[7].startswith("late")]
    if late:
        print(f"  {'':24s} {late[len(late) // 2]}")
    return figures


def floor_run(trace, slack):
    out = subprocess.run([BENCH, "floor", trace, str(slack)], capture_output=True,
                         text=True, check=True).stdout
    fields = out.split()
    return (float(fields[fields.index("stretch") + 1][:-1]) / 100,
            float(fields[fields.index("p50") + 1]), float(fields[fields.index("p99") + 1]))


def printed_by(*cmd, stdin=None):
    return lambda: subprocess.run(list(cmd), stdin=stdin and open(stdin), check=True,
                                  capture_output=True, text=True).stdout


def bench_fidelity():
    print("== replay fidelity (guest, kernel time stamps of the replayed reports)")
    dev = stream_device("fidelity")
    path = vmlib.node(dev)
    for hz, seconds in TRACES:
        reports = trace_reports([path], hz, seconds)
        trace = f"{TMP}/trace-{hz}-{seconds}.txt"
        evemu = f"{TMP}/trace-{hz}-{seconds}.evemu"
        write_evtape(reports, trace)
        write_evemu(reports, evemu)
        runs = RUNS if seconds < 10 else 1
        print(f"-- {hz} Hz multitouch stream, {seconds} s, {len(reports)} reports of 3 events, "
              f"median of {runs}")
        modes = [("evtape -p", printed_by(EVTAPE, "-p", trace)),
                 ("evtape -p -t", printed_by(EVTAPE, "-p", "-t", trace)),
                 ("evemu-play", printed_by("evemu-play", path, stdin=evemu)),
                 ("floor: deadlines", printed_by(BENCH, "deadline", trace, path)),
                 ("floor: deadlines, batched", printed_by(BENCH, "deadline", trace, path, "batch"))]
        figures = {name: median_of(name, [fidelity_run(name, reports, path, play)
                                          for _ in range(runs)]) for name, play in modes}
        ev, evt, em, fl = (figures[n] for n in ("evtape -p", "evtape -p -t", "evemu-play",
                                                 "floor: deadlines"))
        if evt and em and fl:
            print(f"  -t against evemu-play: |stretch| {ratio(abs(em[0]), abs(evt[0]))} lower; "
                  f"against the floor: deviation p50 {ratio(evt[3], fl[3])}")
        if seconds >= 10:
            continue
        # The default mode's own floor: its sleeps, nothing written, under the
        # same conditions (the measuring reader active).
        reader = vmlib.Reader(path, batch_s=0.004)
        for slack in (0, 1):
            fl = floor_run(trace, slack)
            print(f"  {'sleeps only, slack ' + ('1 ns' if slack else 'default'):24s} "
                  f"stretch {fl[0] * 100:8.3f}%  overshoot p50 {fl[1]:7.1f} p99 {fl[2]:7.1f} us")
        reader.close()
        if ev:
            print(f"  evtape -p / sleeps only (1 ns): stretch {ratio(ev[0], fl[0])}, "
                  f"overshoot p50 {ratio(ev[1], fl[1])}")
    # What the floor does not pay: the writes themselves.
    out = subprocess.run([BENCH, "writes", path, "3000"], capture_output=True, text=True,
                         check=True).stdout
    for line in out.strip().splitlines():
        print("  " + line)
    dev.close()


def bench_speed():
    """-t with -x 2 beside -x 1: the replayed stamps against the recorded
    timeline at that speed (the recorded offsets halved)."""
    print("== replay speed (guest, -t with -x 2 against -x 1)")
    dev = stream_device("speed")
    path = vmlib.node(dev)
    for hz, seconds in ((120, 3), (1000, 3)):
        reports = trace_reports([path], hz, seconds)
        trace = f"{TMP}/speed-{hz}-{seconds}.txt"
        write_evtape(reports, trace)
        print(f"-- {hz} Hz multitouch stream, {seconds} s, median of {RUNS}")
        figures = {}
        for speed in ("1", "2"):
            start = reports[0][0]
            scaled = [(start + (r[0] - start) / float(speed),) + tuple(r[1:]) for r in reports]
            figures[speed] = median_of(f"evtape -p -t -x {speed}", [
                fidelity_run("-x " + speed, scaled, path,
                             printed_by(EVTAPE, "-p", "-t", "-x", speed, trace))
                for _ in range(RUNS)])
        if figures["1"] and figures["2"]:
            print(f"  -x 2 / -x 1: deviation p50 {ratio(figures['2'][3], figures['1'][3])}")
    dev.close()


def bench_stop():
    """A stop signal in the middle of a minute-long gap while a key is held:
    the time from the signal to the release reaching a reader and to the
    process's end, in both pacing modes."""
    print(f"== a replay stopped while a key is held (guest, SIGINT mid-gap, median of {RUNS})")
    caps = {e.EV_KEY: [e.KEY_A]}
    dev = UInput(caps, name=vmlib.DEVICE_PREFIX + "stop")
    path = vmlib.node(dev)
    trace = f"{TMP}/stop.txt"
    press = [[(e.EV_KEY, e.KEY_A, 1), (e.EV_SYN, e.SYN_REPORT, 0)],
             [(e.EV_KEY, e.KEY_A, 0), (e.EV_SYN, e.SYN_REPORT, 0)]]
    with open(trace, "w") as f:
        f.write("\n".join(test_twins.lines_of(path, press, 1000000000, 60000000)) + "\n")
    print(f"  {'mode':8s} {'to the release ms':>18s} {'to the end ms':>14s}")
    for mode in ([], ["-t"]):
        released, ended = [], []
        for _ in range(RUNS):
            reader = vmlib.Reader(path)
            proc = subprocess.Popen([EVTAPE, "-p", *mode, trace],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            vmlib.wait_for(lambda: len(reader.events) >= 2, what="the press")
            time.sleep(0.3)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            vmlib.wait_for(lambda: len(reader.events) >= 4, what="the release")
            sec, usec = reader.events[2][:2]  # the kernel's stamp of the release
            released.append(sec + usec / 1e6 - sent)
            proc.wait()
            ended.append(time.monotonic() - sent)
            reader.close()
        print(f"  {' '.join(mode) or 'default':8s} {pct(released, 0.5) * 1e3:18.1f} "
              f"{pct(ended, 0.5) * 1e3:14.1f}", flush=True)
    dev.close()


def ratio(a, b):
    return f"{a / b:.2f}x" if b > 0 else f"{a:.4g} vs {b:.4g}"


def cpu_of(pid):
    """CPU time the process has run, in seconds (the scheduler's own count)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def record_dir():
    """Where the recordings go: the ext4 disk bench/run attaches (/dev/vda),
    so that a sync costs what it costs on real storage; else /tmp."""
    disk = "/mnt/evtape-bench"
    if not os.path.ismount(disk) and os.path.exists("/dev/vda"):
        os.makedirs(disk, exist_ok=True)
        vmlib._libc_call("mount", b"/dev/vda", disk.encode(), b"ext4", 0, b"")
    return disk if os.path.ismount(disk) else TMP


def load_run(tool, devices, rate, seconds=2):
    """Injects `rate` events/s in all over `devices` for `seconds` and records
    them with `tool`; returns injected, recorded, dropped, cpu s, seconds."""
    paths = [vmlib.node(d) for d in devices]
    procs = []
    outs = []
    where = record_dir()
    if tool.startswith("evtape"):
        out = f"{where}/load-rec.txt"
        binary = NOSYNC if tool == "evtape, no sync" else EVTAPE
        procs.append(subprocess.Popen([binary, out], stderr=subprocess.DEVNULL))
        outs.append(out)
    else:
        for i, p in enumerate(paths):
            out = f"{where}/load-evemu-{i}.txt"
            procs.append(subprocess.Popen(["evemu-record", p], stdout=open(out, "w"),
                                          stderr=subprocess.DEVNULL))
            outs.append(out)
    for proc in procs:
        vmlib.wait_for(lambda: vmlib.in_poll(proc.pid), what=f"{tool} to wait for input")
    out = subprocess.run([BENCH, "inject", str(rate), str(seconds), *paths], check=True,
                         capture_output=True, text=True).stdout.split()
    injected, spent = int(out[0]), float(out[1])

    def counted():
        total = dropped = 0
        for out in outs:
            with open(out) as f:
                for line in f:
                    if tool.startswith("evtape"):
                        if line.endswith(" 0000 0003 00000000\n"):
                            dropped += 1
                        elif any(f"] {p}: " in line for p in paths):
                            total += 1
                    elif line.startswith("E:"):
                        if " 0000 0003 " in line:
                            dropped += 1
                        else:
                            total += 1
        return total, dropped
    last = (-1, -1)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:  # until the recorders have caught up
        now = counted()
        if now[0] >= injected or now == last:
            break
        last = now
        time.sleep(0.5)
    cpu = sum(cpu_of(proc.pid) for proc in procs)
    for proc in procs:
        proc.send_signal(signal.SIGINT)
        proc.wait()
    recorded, dropped = counted()
    return injected, recorded, dropped, cpu, spent


def bench_recording():
    print(f"== recording under load (guest, recordings onto {record_dir()}): evtape_bench "
          "inject writes 5-event reports, the recorder under test records")
    header = (f"  {'tool':16s} {'devices':>7s} {'target/s':>9s} {'injected/s':>10s} "
              f"{'recorded':>9s} {'lost':>6s} {'dropped':>7s} {'cpu us/event':>12s}")

    def row(tool, n, rate, figures):
        injected, recorded, dropped, cpu, spent = figures
        print(f"  {tool:16s} {n:7d} {rate:9d} {injected / spent:10.0f} {recorded:9d} "
              f"{injected - recorded:6d} {dropped:7d} {cpu * 1e6 / max(recorded, 1):12.1f}",
              flush=True)

    print("-- 1 kHz of reports per device, 3 s, median CPU of 3 runs")
    print(header)
    for n in (1, 4, 16):
        devices = [stream_device(f"load{i}") for i in range(n)]
        for tool in ("evtape", "evtape, no sync", "evemu-record"):
            runs = sorted((load_run(tool, devices, 5000 * n, seconds=3) for _ in range(3)),
                          key=lambda f: f[3] / max(f[1], 1))
            row(tool, n, 5000 * n, runs[1])
        for d in devices:
            d.close()
    print("-- rising rates, 2 s each")
    print(header)
    for n in (1, 4, 16):
        devices = [stream_device(f"load{i}") for i in range(n)]
        for rate in RATES:
            for tool in ("evtape", "evemu-record"):
                row(tool, n, rate, load_run(tool, devices, rate))
        for d in devices:
            d.close()


def bench_twins():
    """-u against direct replay: the start-up (from starting evtape to the
    first event at a reader that opens the twin as soon as it appears), and
    the -t fidelity through a twin beside that into the node."""
    print("== replay through twins (guest): start-up and -t fidelity against the node itself")
    dev = stream_device("twin-bench")
    path = vmlib.node(dev)
    name = vmlib.DEVICE_PREFIX + "twin-bench"
    reports = trace_reports([path], 120, 1)
    short = f"{TMP}/twin-start.txt"
    write_evtape(reports[:2], short)
    starts = {"direct": [], "twin": [], "twin open": []}
    for _ in range(5):
        reader = vmlib.Reader(path, monotonic=False)
        start = time.time_ns() // 1000
        subprocess.run([EVTAPE, "-p", short], check=True, capture_output=True)
        vmlib.wait_for(lambda: reader.events, what="the first event")
        starts["direct"].append(reader.events[0][0] * 1_000_000 + reader.events[0][1] - start)
        reader.close()

        watch = test_twins.TwinWatch([name], [path])
        start_mono, start = time.monotonic(), time.time_ns() // 1000
        subprocess.run([EVTAPE, "-p", "-u", short], check=True, capture_output=True)
        watch.events(name, 1)
        first = watch.readers[name].events[0]
        starts["twin"].append(first[0] * 1_000_000 + first[1] - start)
        starts["twin open"].append((watch.opened[name] - start_mono) * 1e6)
        watch.close()
    print("  start to first event, median of 5: direct %.1f ms, through a twin %.1f ms "
          "(of which until the reader opened the twin %.1f ms)"
          % tuple(pct(starts[k], 0.5) / 1000 for k in ("direct", "twin", "twin open")))

    for hz, seconds in ((120, 3), (1000, 3)):
        reports = trace_reports([path], hz, seconds)
        trace = f"{TMP}/twin-trace-{hz}-{seconds}.txt"
        write_evtape(reports, trace)
        print(f"-- {hz} Hz multitouch stream, {seconds} s, median of {RUNS}")
        direct = median_of("evtape -p -t", [fidelity_run(
            "evtape -p -t", reports, path, printed_by(EVTAPE, "-p", "-t", trace))
            for _ in range(RUNS)])
        runs = []
        for _ in range(RUNS):
            watch = test_twins.TwinWatch([name], [path], batch_s=0.004)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            printed = printed_by(EVTAPE, "-p", "-u", "-t", trace)()
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            events = watch.events(name, sum(len(r[2]) for r in reports))
            stamps = [s * 1_000_000 + u for s, u, t, c, _ in watch.readers[name].events
                      if t == e.EV_SYN and c == e.SYN_REPORT]
            watch.close()
            runs.append(fidelity([r[0] for r in reports], stamps) + (cpu, printed)
                        if len(stamps) == len(reports) and events else None)
        twin = median_of("evtape -p -u -t", runs)
        if direct and twin:
            print(f"  through a twin / into the node: deviation p50 {ratio(twin[3], direct[3])}")
    dev.close()


if __name__ == "__main__":
    what = sys.argv[3:] or ["fidelity", "speed", "stop", "recording", "twins"]
    if "speed" in what:
        bench_speed()
    if "stop" in what:
        bench_stop()
    if "twins" in what:
        bench_twins()
    if "fidelity" in what:
        bench_fidelity()
    if "recording" in what:
        bench_recording()

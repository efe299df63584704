"""evtape-adb on a simulated farm of up to 100 light phones on this machine
(tests/adb/simfarm.py: the stand-in adbd on 127.0.0.1 TCP ports behind
Debian's real adb server, each phone a folder with mksh and toybox, its
evtape a stand-in that plays into a sink stamped with this machine's
monotonic clock), on one adb server and on two (the phones alternately on
each). Measured at the phones' end, on one clock:

- play's start spread (a key press): the first event played on each
  phone, latest less earliest, on 2, 10, 50 and 100 phones, median of 3
  (the largest in parentheses);
- mirror's latency p50/p95 (each event from the moment it was fed to the
  source's recorder to the moment a target played it), gap error p95 (each
  gap between reports on a target against the source's) and events lost,
  to 1, 9, 49 and 99 targets (a 120 Hz swipe of 600 reports, --delay 10);
- evtape-adb's CPU per event mirrored per target, its memory (RSS) and
  descriptors per phone (the most seen while it played on every phone and
  while it mirrored to every other), its adb clients' and the servers' CPU
  and memory beside them.

evtape-adb runs with a soft limit of 1024 descriptors, the usual one of a
laptop's session.

    /usr/bin/python3 bench/adb_simfarm.py     (EVTAPE_BENCH_SIM_PHONES=20 for fewer,
                                               EVTAPE_BENCH_SIM_SERVERS=1 for one layout)
"""

import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "adb"))
sys.path.insert(0, HERE)
import farm  # noqa: E402
import simfarm  # noqa: E402
from mirror import iter_lines, quantile  # noqa: E402

PHONES = int(os.environ.get("EVTAPE_BENCH_SIM_PHONES", "100"))
LAYOUTS = [int(n) for n in os.environ.get("EVTAPE_BENCH_SIM_SERVERS", "1,2").split(",")]
RUNS = 3
REPORTS = 600
DELAY_MS = 10
SOFT_FDS = 1024
TICK = os.sysconf("SC_CLK_TCK")
PAGE = resource.getpagesize()
EV_ABS, EV_SYN, ABS_MT_POSITION_X = 3, 0, 0x35


def proc_stat(pid):
    """(ppid, CPU seconds, RSS bytes, threads) of a process, or None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK,
            int(fields[21]) * PAGE, int(fields[17]))


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def server_pids(servers):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "fork-server" in cmd and any(f"tcp:{s.port}" in cmd for s in servers):
            found.append(int(name))
    return found


def children(pid):
    kids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(name)
            if stat and stat[0] == pid:
                kids.append(int(name))
    return kids


class Watch:
    """Samples evtape-adb (`pid`), its adb clients and the servers every
    50 ms: the most of the tool's RSS, descriptors and threads seen, of the
    clients' count and RSS; and CPU seconds at mark()."""

    def __init__(self, pid, servers):
        self.pid, self.servers = pid, server_pids(servers)
        self.peak = {"rss": 0, "fds": 0, "threads": 0, "clients": 0, "clients_rss": 0,
                     "servers_rss": 0}
        self.clients_cpu = {}  # pid: last CPU seen (a client's ends with it)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        tool = proc_stat(self.pid)
        if not tool:
            return
        kids = [(k, proc_stat(k)) for k in children(self.pid)]
        kids = [(k, s) for k, s in kids if s]
        for k, s in kids:
            self.clients_cpu[k] = s[1]
        servers = [proc_stat(p) for p in self.servers]
        p = self.peak
        p["rss"] = max(p["rss"], tool[2])
        p["threads"] = max(p["threads"], tool[3])
        p["fds"] = max(p["fds"], fds(self.pid))
        p["clients"] = max(p["clients"], len(kids))
        p["clients_rss"] = max(p["clients_rss"], sum(s[2] for _, s in kids))
        p["servers_rss"] = max(p["servers_rss"], sum(s[2] for s in servers if s))

    def run(self):
        while not self.done.wait(0.05):
            self.sample()

    def mark(self):
        """CPU seconds so far: the tool's, its clients', the servers'."""
        self.sample()
        tool = proc_stat(self.pid)
        servers = [proc_stat(p) for p in self.servers]
        return (tool[1] if tool else 0.0, sum(self.clients_cpu.values()),
                sum(s[1] for s in servers if s))

    def stop(self):
        self.done.set()
        self.thread.join()


def low_fds():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(SOFT_FDS, hard), hard))


def evtape_adb(servers, *args, **popen):
    return servers[0].evtape_adb(*args, servers=servers, preexec_fn=low_fds,
                                 stdin=subprocess.DEVNULL, **popen)


def play_spread(servers, binaries, phones, path, watch=False):
    for p in phones:
        p.sink_clear()
    args = [a for p in phones for a in ("-s", p.serial)]
    proc = evtape_adb(servers, "--binaries", binaries, *args, "play", path)
    w = Watch(proc.pid, servers) if watch else None
    out, err = proc.communicate(timeout=600)
    if w:
        w.stop()
    if proc.returncode != 0:
        raise SystemExit(f"bench/adb_simfarm: play failed: {out[-2000:]}{err[-2000:]}")
    firsts = [min(ev[0] for ev in p.sink()) for p in phones]
    return (max(firsts) - min(firsts)) / 1e6, w


def mirror_measured(servers, binaries, source, targets):
    for p in targets:
        p.sink_clear()
    args = ["--binaries", binaries, "-s", source.serial, "mirror", "--delay", str(DELAY_MS)]
    for t in targets:
        args += ["--to", t.serial]
    proc = evtape_adb(servers, *args)
    try:
        farm.wait_for(lambda: any("Ctrl-C ends" in line for line in iter_lines(proc)),
                      timeout=600, what="the mirror to start")
    except AssertionError:
        proc.kill()
        raise SystemExit("bench/adb_simfarm: the mirror did not start: " +
                         "\n".join(iter_lines(proc)[-20:]))
    farm.wait_for(lambda: source.source_feed([]), timeout=30, what="the source's recorder")
    w = Watch(proc.pid, servers)
    before = w.mark()
    began = time.monotonic()
    for i in range(1, REPORTS + 1):
        time.sleep(max(0.0, began + i / 120 - time.monotonic()))
        source.source_feed([(EV_ABS, ABS_MT_POSITION_X, i), (EV_SYN, 0, 0)])
    want = 2 * REPORTS

    def arrived():
        return all(len(t.sink()) >= want for t in targets)
    try:
        farm.wait_for(arrived, timeout=60, what="the swipe on every target")
    except AssertionError:
        pass  # what is lost is counted
    after = w.mark()
    w.stop()
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=300)
    latency, gap_error, lost = [], [], 0
    for t in targets:
        got = t.sink()
        lost += max(0, want - len(got))
        reps = [(played, stamp) for played, stamp, kind, code, _ in got if kind == EV_SYN]
        latency += [(played / 1e3 - stamp) / 1e3 for played, stamp in reps]
        gap_error += [abs((b[0] - a[0]) / 1e3 - (b[1] - a[1])) / 1e3
                      for a, b in zip(reps, reps[1:])]
    cpu = [b - a for a, b in zip(before, after)]
    return latency, gap_error, lost, cpu, w.peak


def layout(count):
    return f"{count} adb server{'s' if count > 1 else ''}"


def main():
    play_counts = sorted({c for c in (2, 10, 50, 100) if c < PHONES} | {PHONES})
    target_counts = sorted({c for c in (1, 9, 49, 99) if c < PHONES - 1} | {PHONES - 1})
    results = {}
    for n_servers in LAYOUTS:
        began = time.monotonic()
        with simfarm.farm_up(PHONES, n_servers) as (phones, servers):
            print(f"== {PHONES} simulated phones on {layout(n_servers)}, up in "
                  f"{time.monotonic() - began:.0f} s; this machine: {os.cpu_count()} cores, "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
            binaries = simfarm.binaries()
            path = farm.key_file(os.path.join(tempfile.mkdtemp(), "press.txt"),
                                 "/dev/input/event1", 0.1)
            play_spread(servers, binaries, phones, path)  # every phone's binary pushed once
            r = results[n_servers] = {"spread": {}, "mirror": {}}
            for count in play_counts:
                runs = [play_spread(servers, binaries, phones[:count], path,
                                    watch=count == PHONES) for _ in range(RUNS)]
                r["spread"][count] = [s for s, _ in runs]
                if count == PHONES:
                    r["play_peak"] = runs[-1][1].peak
                spread = r["spread"][count]
                print(f"  play {count:3d} phones: spread {statistics.median(spread):6.2f}"
                      f" ms (max {max(spread):.2f})", flush=True)
            source, others = phones[0], phones[1:]
            for count in target_counts:
                r["mirror"][count] = m = mirror_measured(servers, binaries, source,
                                                         others[:count])
                latency, gap_error, lost, cpu, peak = m
                print(f"  mirror {count:2d} targets: latency p50 {quantile(latency, 0.5):6.1f} "
                      f"p95 {quantile(latency, 0.95):6.1f} ms, gap error p95 "
                      f"{quantile(gap_error, 0.95):5.2f} ms, lost {lost}; CPU per event per "
                      f"target: tool {cpu[0] / (2 * REPORTS * count) * 1e6:.1f} us, clients "
                      f"{cpu[1] / (2 * REPORTS * count) * 1e6:.1f} us, servers "
                      f"{cpu[2] / (2 * REPORTS * count) * 1e6:.1f} us", flush=True)
    table(results, play_counts, target_counts)


def table(results, play_counts, target_counts):
    print(f"== side by side ({', '.join(layout(n) for n in results)}: "
          "each cell one server [two servers])")

    def cells(get):
        return " [".join(get(results[n]) for n in results) + ("]" if len(results) > 1 else "")
    print("  play start spread, median (max), ms:")
    for c in play_counts:
        print(f"    {c:3d} phones  " + cells(lambda r: f"{statistics.median(r['spread'][c]):.2f} "
                                           f"({max(r['spread'][c]):.2f})"))
    print("  mirror, --delay 10: latency p50 / p95 ms, gap error p95 ms, lost:")
    for c in target_counts:
        print(f"    {c:2d} targets  " + cells(
            lambda r: f"{quantile(r['mirror'][c][0], 0.5):.1f} / "
                      f"{quantile(r['mirror'][c][0], 0.95):.1f}, "
                      f"{quantile(r['mirror'][c][1], 0.95):.2f}, {r['mirror'][c][2]}"))
    print("  CPU per event mirrored per target, us: evtape-adb / its adb clients / the servers:")
    for c in target_counts:
        events = 2 * REPORTS * c
        print(f"    {c:2d} targets  " + cells(
            lambda r: " / ".join(f"{x / events * 1e6:.1f}" for x in r["mirror"][c][3])))
    print("  evtape-adb's peak memory and descriptors, and its adb clients' and the servers':")
    last = target_counts[-1]
    for what, key, phones in (("play", "play_peak", play_counts[-1]),
                              ("mirror", None, last + 1)):
        def peak_cells(r):
            p = r[key] if key else r["mirror"][last][4]
            return (f"{p['rss'] / 2**20:.1f} MiB ({p['rss'] / phones / 2**20:.2f} a phone), "
                    f"{p['fds']} fds ({p['fds'] / phones:.1f} a phone), {p['threads']} threads; "
                    f"{p['clients']} clients {p['clients_rss'] / 2**20:.0f} MiB, servers "
                    f"{p['servers_rss'] / 2**20:.0f} MiB")
        print(f"    {what} on {phones} phones  " + cells(peak_cells))


if __name__ == "__main__":
    main()

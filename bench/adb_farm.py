"""evtape-adb on a farm of two adb servers: test phones in light x86-64
guests (one vCPU, little memory; the stand-in adbd, see tests/adb/), split
in turn between two adb servers on this machine. Measures:

- play's start spread on 2, 5 and 10 phones (half on each server): the
  first event of a key press on each phone, by its arrival on the laptop,
  latest less earliest, median of 3;
- mirror's latency p50/p95 and gap error p95 from one phone to 1, 3 and 9
  targets (a 120 Hz swipe of 600 reports, as bench/mirror.py measures it),
  beside adb's round trip (a line through `adb shell cat`) on the same
  phones;
- at the largest count of targets, the laptop's CPU per event during the
  swipe: evtape-adb's own, its adb clients', the two adb servers', the
  guests' (qemu); and the memory (RSS) of evtape-adb and of its adb
  clients.

    /usr/bin/python3 bench/adb_farm.py build/evtape     (EVTAPE_BENCH_PHONES=4 for fewer)

With fewer phones than 10 the counts are cut to what there is: spread on
2, half and all; mirror to 1, 3 and all the others.
"""

import os
import resource
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "adb"))
sys.path.insert(0, HERE)
import farm  # noqa: E402
from mirror import REPORTS, iter_lines, on_laptop, quantile, reports, round_trip_ms  # noqa: E402

PHONES = int(os.environ.get("EVTAPE_BENCH_PHONES", "10"))
RUNS = 3
DELAY_MS = 10
TICK = os.sysconf("SC_CLK_TCK")
PAGE = resource.getpagesize()


def proc_stat(pid):
    """(ppid, CPU seconds, RSS bytes) of a process, or None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK, int(fields[21]) * PAGE


def processes():
    """{pid: (ppid, cpu, rss, cmdline)} of every process of this user."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = proc_stat(name)
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if stat:
            found[int(name)] = stat + (cmd,)
    return found


def groups(tool_pid, server_ports, guest_pids):
    """CPU seconds and RSS of: evtape-adb, its adb clients, the adb
    servers, the phones' guests (the qemu under each scripts/vm of
    `guest_pids`); and how many adb clients there are."""
    procs = processes()
    tool = procs.get(tool_pid)
    clients = [p for pid, p in procs.items() if p[0] == tool_pid]
    servers = [p for p in procs.values()
               if "fork-server" in p[3] and any(f"tcp:{port}" in p[3] for port in server_ports)]
    guests = [p for p in procs.values() if "qemu-system" in p[3] and p[0] in guest_pids]
    return {"tool": (tool[1], tool[2]) if tool else (0.0, 0),
            "clients": (sum(p[1] for p in clients), sum(p[2] for p in clients)),
            "servers": (sum(p[1] for p in servers), sum(p[2] for p in servers)),
            "guests": (sum(p[1] for p in guests), sum(p[2] for p in guests)),
            "count": len(clients),
            "client_rss": sorted(p[2] for p in clients)}


class Farm:
    """The servers as one: evtape-adb run with every one of them named."""

    def __init__(self, servers):
        self.servers = servers

    def evtape_adb(self, *args, **kwargs):
        return self.servers[0].evtape_adb(*args, servers=self.servers, **kwargs)


def play_spread(farm_, binaries, phones, path):
    starts = [len(p.events) for p in phones]
    args = [a for p in phones for a in ("-s", p.serial)]
    status, out, err = farm_.evtape_adb("--binaries", binaries, *args, "play", path)
    if status != 0:
        raise SystemExit(f"bench/adb_farm: play failed: {out}{err}")
    firsts = [farm.wait_for(lambda: p.events_since(s), what="the first event")[0]
              for p, s in zip(phones, starts)]
    arrivals = [ev[0] for ev in firsts]
    # The kernel's stamps on the laptop's clock: each phone's offset the
    # least of arrival less stamp over every event it reported, which takes
    # the guest's own delay in reporting out.
    stamps = [ev[6] + min(e[0] - e[6] for e in p.events) for p, ev in zip(phones, firsts)]
    return max(arrivals) - min(arrivals), max(stamps) - min(stamps)


def mirror_measured(farm_, binaries, source, targets):
    """Latencies, gap errors and reports lost as bench/mirror.py takes
    them; and the laptop's CPU and memory while the swipe passed."""
    starts = [len(p.events) for p in [source] + targets]
    args = ["--binaries", binaries, "-s", source.serial, "mirror", "--delay", str(DELAY_MS)]
    for t in targets:
        args += ["--to", t.serial]
    proc = farm_.evtape_adb(*args, stdin=None)
    farm.wait_for(lambda: any("Ctrl-C ends" in line for line in iter_lines(proc)),
                  timeout=300, what="the mirror to start")
    ports = [s.port for s in farm_.servers]
    guest_pids = {p.guest.pid for p in [source] + targets}
    before = groups(proc.pid, ports, guest_pids)
    source.ask("swipe %d" % REPORTS)
    want = REPORTS + 2
    for t, s in zip(targets, starts[1:]):
        farm.wait_for(lambda: len(reports(t.events_since(s))) >= want, timeout=300,
                      what="the swipe on every target")
    after = groups(proc.pid, ports, guest_pids)
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=300)
    src_events = len(source.events_since(starts[0], kind="node"))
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
    cpu = {k: after[k][0] - before[k][0] for k in ("tool", "clients", "servers", "guests")}
    return latency, gap_error, lost, src_events, cpu, after


def main():
    evtape = os.path.abspath(sys.argv[1])
    models = [("13", "9")[i % 2] for i in range(PHONES)]
    began = time.monotonic()
    with farm.farm_up(models, servers=2) as (phones, servers):
        print(f"== {PHONES} test phones in light guests (1 vCPU, {farm.LIGHT_MEMORY_MB} MB) "
              f"on 2 adb servers, up in {time.monotonic() - began:.0f} s; this machine: "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}", flush=True)
        farm_ = Farm(servers)
        binaries = farm.binaries_of(evtape)
        keys = phones[0].paths["keys"]
        path = farm.key_file(os.path.join(tempfile.mkdtemp(), "press.txt"), keys, 0.1)
        play_spread(farm_, binaries, phones, path)  # every phone's binary pushed once
        print(f"== play: spread of the first events across the phones (ms, median of {RUNS}, "
              "max): by their arrival on the laptop, and by the phones' kernel stamps")
        for count in sorted({2, max(2, PHONES // 2), PHONES}):
            runs = [play_spread(farm_, binaries, phones[:count], path) for _ in range(RUNS)]
            arrival, stamp = [r[0] for r in runs], [r[1] for r in runs]
            print(f"  {count:2d} phones  arrival {statistics.median(arrival) * 1000:6.1f} "
                  f"(max {max(arrival) * 1000:.1f})  kernel {statistics.median(stamp) * 1000:6.1f} "
                  f"(max {max(stamp) * 1000:.1f})", flush=True)
        floors = [round_trip_ms(servers[i % 2], p) for i, p in enumerate(phones)]
        print("== floor: one line's round trip through adb shell cat, median per phone (ms): "
              + ", ".join(f"{f:.1f}" for f in floors) +
              f" (median {statistics.median(floors):.1f})", flush=True)
        print(f"== mirror, {REPORTS} reports at 120 Hz, --delay {DELAY_MS}: source kernel time "
              "to target kernel time (ms), gap error on the targets (ms), reports lost")
        source, others = phones[0], phones[1:]
        last = None
        for count in sorted({1, min(3, len(others)), len(others)}):
            latency, gap_error, lost, events, cpu, after = mirror_measured(
                farm_, binaries, source, others[:count])
            print(f"  {count} target{'s' if count > 1 else ' '}  latency p50 "
                  f"{quantile(latency, 0.5):6.1f} p95 {quantile(latency, 0.95):6.1f}  "
                  f"gap error p95 {quantile(gap_error, 0.95):5.2f}  lost {lost}", flush=True)
            last = count, events, cpu, after
        count, events, cpu, after = last
        print(f"== the laptop at {count} targets, during the swipe ({events} events from the "
              f"source, {events * count} played): CPU per source event (us)")
        for name, what in (("tool", "evtape-adb"), ("clients", f"its {after['count']} adb "
                                                               "clients"),
                           ("servers", "the 2 adb servers"), ("guests", f"the {count + 1} guests (qemu)")):
            print(f"  {what:24s} {cpu[name] / events * 1e6:8.1f}  "
                  f"({cpu[name] / (events * count) * 1e6:.1f} per event played)")
        rss = after["client_rss"]
        # No adb client where the phones' shells go over the servers' sockets.
        each = f" ({rss[len(rss) // 2] / 2**20:.1f} MiB each, median)" if rss else ""
        print(f"== memory at {count} targets: evtape-adb {after['tool'][1] / 2**20:.1f} MiB, "
              f"its {after['count']} adb clients {after['clients'][1] / 2**20:.1f} MiB"
              f"{each}, the adb servers {after['servers'][1] / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()

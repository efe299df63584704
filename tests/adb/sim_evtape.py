#!/usr/bin/python3
"""A stand-in for the phone's evtape on the simulated farm's phones
(tests/adb/simfarm.py), pushed as the phone binary: it records from a
source it is fed and plays into a sink that stamps each event with this
machine's monotonic clock, so that the spread of a start and a mirror's
latency are taken at the phones' end, on one clock.

  the source  $SIM_PHONE/source, a FIFO: lines "STAMP_NS TYPE CODE VALUE",
              each event with the time it happened (as a kernel stamps it)
  the sink    $SIM_PHONE/sink: a line "PLAYED_NS STAMP_US TYPE CODE VALUE"
              for each event played (STAMP_US its stamp in the recording)

It says and ends as evtape does where evtape-adb reads it:
  evtape -u -                   the description, then the source's events
  evtape -p -w [...] FILE       "ready", a line in, the file played with its
                                gaps, "[N]replay delay us:0" after each pass
  evtape -p -w -b MS [...] -    the stream: "ready" once described, each
                                event due MS after its offset (late: at
                                once, the rest behind it), "stream: N events
                                played" at its end
A stop signal (INT, TERM, HUP) ends it as that signal.
"""

import os
import re
import select
import signal
import sys
import time

PHONE = os.environ.get("SIM_PHONE", ".")
NODE = "/dev/input/event0"
DESCRIPTION = (f'add device 1: {NODE}\n  bus:      0018\n  vendor:   1234\n'
               '  product:  5678\n  version:  0001\n  name:     "sim touch"\n')
EVENT = re.compile(rb"^\[\s*(-?\d+)\.(\d{6})\]\s+([^:]+):\s+([0-9a-fA-F]+)\s+"
                   rb"([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s*$")
IDLE_NS = 250 * 1000 * 1000  # a new gesture: its whole delay before it
STALL_NS = 50 * 1000 * 1000  # found later than this: a stall, the rest move by it


class Stopped(Exception):
    pass


def stopped(sig, frame):
    raise Stopped(sig)


def end_by(sig):
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)
    time.sleep(5)
    os._exit(1)


def sink_open():
    return os.open(os.path.join(PHONE, "sink"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)


def played(sink, stamp_us, kind, code, value):
    os.write(sink, b"%d %d %d %d %d\n" % (time.monotonic_ns(), stamp_us, kind, code, value))


def event_of(line):
    """(stamp in µs, type, code, value) of an event line, else None."""
    m = EVENT.match(line)
    if not m:
        return None
    sec, usec = int(m.group(1)), int(m.group(2))
    value = int(m.group(6), 16)
    if value >= 1 << 31:
        value -= 1 << 32
    return sec * 1000000 + usec, int(m.group(4), 16), int(m.group(5), 16), value


def record():
    out = sys.stdout.buffer.raw
    out.write(DESCRIPTION.encode())
    fd = os.open(os.path.join(PHONE, "source"), os.O_RDWR)  # never its end
    pending = b""
    while True:
        chunk = os.read(fd, 65536)
        pending += chunk
        *lines, pending = pending.split(b"\n")
        text = b""
        for line in lines:
            words = line.split()
            if len(words) != 4:
                continue
            ns, kind, code, value = map(int, words)
            text += b"[%8d.%06d] %s: %04x %04x %08x\n" % (
                ns // 10**9, ns // 1000 % 10**6, NODE.encode(), kind, code, value & 0xFFFFFFFF)
        if text:
            try:
                out.write(text)
            except BrokenPipeError:
                return 0


def replay_file(words, path):
    count = int(words[words.index("-c") + 1]) if "-c" in words else 1
    with open(path, "rb") as f:
        events = [ev for ev in map(event_of, f.read().splitlines()) if ev]
    if count == 0:
        return 0
    sink = sink_open()
    if "-w" in words:
        print("ready", flush=True)
        if not sys.stdin.buffer.readline():
            return 0
    passes = 0
    while count < 0 or passes < count:
        began = time.monotonic()
        first = events[0][0] if events else 0
        for stamp, kind, code, value in events:
            time.sleep(max(0.0, began + (stamp - first) / 1e6 - time.monotonic()))
            played(sink, stamp, kind, code, value)
        passes += 1
        print(f"[{count - passes if count > 0 else -1}]replay delay us:0", flush=True)
    return 0


def replay_stream(words):
    delay_ns = int(float(words[words.index("-b") + 1]) * 1e6) if "-b" in words else 10**7
    sink = sink_open()
    fd = sys.stdin.fileno()
    pending, queue, count, ready = b"", [], 0, False
    base = last_stamp = offset = None
    last_ns = 0
    eof = False
    while not eof or queue:
        now = time.monotonic_ns()
        while queue and base + queue[0][0] <= now:
            at, ev = queue.pop(0)
            if now - (base + at) > STALL_NS:
                base = now - at  # held up: the rest move by it too
            played(sink, *ev)
            count += 1
            last_ns = now
        if eof:
            if queue:
                time.sleep(max(0, base + queue[0][0] - now) / 1e9)
            continue
        wait = None if not queue else max(0.0, (base + queue[0][0] - now) / 1e9)
        if not select.select([fd], [], [], wait)[0]:
            continue
        chunk = os.read(fd, 65536)
        arrival = time.monotonic_ns()
        if not chunk:
            eof = True
            continue
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            ev = event_of(line)
            if ev is None:
                continue
            stamp_ns = ev[0] * 1000
            if offset is None:
                offset = 0
            elif stamp_ns > last_stamp:
                offset += stamp_ns - last_stamp
            last_stamp = stamp_ns
            if base is None or (not queue and arrival - last_ns >= IDLE_NS):
                base = arrival + delay_ns - offset
            if base + offset < arrival:
                base = arrival - offset
            queue.append((offset, ev))
        if not ready and (queue or (b"add device" in chunk and not pending)):
            ready = True
            print("ready", flush=True)
    print(f"stream: {count} events played", flush=True)
    return 0


def main():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, stopped)
    words = sys.argv[1:]
    try:
        if "-p" in words:
            if words[-1] == "-":
                return replay_stream(words)
            return replay_file(words, words[-1])
        if words[-2:] == ["-u", "-"]:
            return record()
        print("the simulated phone records only to its standard output", file=sys.stderr)
        return 1
    except Stopped as stop:
        sys.stdout.flush()
        end_by(stop.args[0])


if __name__ == "__main__":
    sys.exit(main())

"""Writes the synthetic traces of the benchmarks into a folder:
trace-120-3.txt (120 Hz, 3 s), trace-1000-3.txt (1 kHz, 3 s) and
trace-120-60.txt (120 Hz, 60 s), naming DEVICE.

    python3 bench/traces.py FOLDER DEVICE
"""

import os
import sys

EV_SYN, EV_ABS = 0, 3
SYN_REPORT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y = 0, 0x35, 0x36
TRACES = ((120, 3), (1000, 3), (120, 60))


def trace_reports(paths, hz, seconds, start_us=1000_000_000):
    """(stamp_us, path, [(type, code, value)...]) reports: per device and report
    the two MT axes and SYN_REPORT sharing one stamp, values always changing so
    the kernel filters none of them."""
    reports = []
    for i in range(int(hz * seconds)):
        stamp = start_us + (i * 1_000_000) // hz
        for d, path in enumerate(paths):
            x = 100 + (i + d) % 3000
            y = 100 + (3 * i + d) % 3001
            reports.append((stamp, path, [(EV_ABS, ABS_MT_POSITION_X, x),
                                          (EV_ABS, ABS_MT_POSITION_Y, y),
                                          (EV_SYN, SYN_REPORT, 0)]))
    return reports


def write_evtape(reports, path):
    with open(path, "w") as f:
        for stamp, dev, events in reports:
            for t, c, v in events:
                f.write("[%8d.%06d] %s: %04x %04x %08x\n"
                        % (stamp // 1_000_000, stamp % 1_000_000, dev, t, c, v & 0xffffffff))


def write_evemu(reports, path):
    """The same events in evemu-play's format."""
    with open(path, "w") as f:
        for stamp, _, events in reports:
            for t, c, v in events:
                f.write("E: %d.%06d %04x %04x %04d\n"
                        % (stamp // 1_000_000, stamp % 1_000_000, t, c, v))


if __name__ == "__main__":
    folder, device = sys.argv[1], sys.argv[2]
    for hz, seconds in TRACES:
        write_evtape(trace_reports([device], hz, seconds), os.path.join(folder, f"trace-{hz}-{seconds}.txt"))

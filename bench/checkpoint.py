"""What -k -s screencap costs the recorder while input is idle: evtape
records for a few seconds with and without it, a stub screencap on PATH
printing a still 1080x2400 RGBA screen (sampled every 100 ms), and
the CPU of the recorder and the children it reaped is read from the
kernel's accounting. With SCREEN_BENCH (build/bench/screen_bench), whole
samples through the same stub are timed too.

    /usr/bin/python3 bench/checkpoint.py build/evtape [SECONDS [SCREEN_BENCH]]
"""

import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time


def cpu_children():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def run(evtape, folder, seconds, args):
    env = dict(os.environ, PATH=folder + ":/usr/bin:/bin")
    before = cpu_children()
    proc = subprocess.Popen([evtape, *args, os.path.join(folder, "record.txt")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    time.sleep(seconds)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    return cpu_children() - before


def main():
    evtape = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    folder = tempfile.mkdtemp(prefix="checkpoint-bench-")
    try:
        w, h = 1080, 2400
        with open(os.path.join(folder, "screen.raw"), "wb") as f:
            f.write(struct.pack("<4I", w, h, 1, 1) + bytes([200, 200, 200, 255]) * (w * h))
        script = os.path.join(folder, "screencap")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho x >> {folder}/runs\nexec cat {folder}/screen.raw\n")
        os.chmod(script, 0o755)
        if len(sys.argv) > 3:
            subprocess.run([os.path.abspath(sys.argv[3]), "sample", "50"], check=True,
                           env=dict(os.environ, PATH=folder + ":/usr/bin:/bin"))
            os.remove(os.path.join(folder, "runs"))
        plain = run(evtape, folder, seconds, [])
        sampled = run(evtape, folder, seconds, ["-k", "-s", "screencap"])
        with open(os.path.join(folder, "runs")) as f:
            samples = len(f.readlines())
        print(f"recorder idle for {seconds:.0f} s: CPU {plain * 1e3 / seconds:.1f} ms/s without "
              f"-k, {sampled * 1e3 / seconds:.1f} ms/s with -k -s screencap ({samples} samples, "
              f"{samples / seconds:.1f} a second, the stub screencap's own CPU included)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

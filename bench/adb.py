"""evtape-adb from the command to the first event: on 1 and on 3 test phones
(x86-64 guests with the stand-in adbd, see tests/adb/), with the phones'
evtape already there and pushed afresh, and the spread of the first events
across the phones. Times are the host's, at the arrival of each phone's
report of the event on its control channel; medians of 3.

    /usr/bin/python3 bench/adb.py build/evtape
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "adb"))
import farm  # noqa: E402

RUNS = 3


def play_once(server, binaries, phones, path, fresh):
    if fresh:
        for phone in phones:
            server.run("-s", phone.serial, "shell", "rm -f /data/local/tmp/evtape")
    starts = [len(p.events) for p in phones]
    began = time.monotonic()
    args = [a for p in phones for a in ("-s", p.serial)]
    status, out, err = server.evtape_adb("--binaries", binaries, *args, "play", path)
    if status != 0:
        raise SystemExit(f"bench/adb: play failed: {out}{err}")
    firsts = [farm.wait_for(lambda: p.events_since(s), what="the first event")[0][0]
              for p, s in zip(phones, starts)]
    return max(firsts) - began, max(firsts) - min(firsts)


def main():
    evtape = os.path.abspath(sys.argv[1])
    with farm.phones_up(("13", "9", "13")) as (phones, server):
        binaries = farm.binaries_of(evtape)
        keys = phones[0].paths["keys"]
        path = farm.key_file(os.path.join(tempfile.mkdtemp(), "press.txt"), keys, 0.1)
        print(f"== evtape-adb play, command to first event (medians of {RUNS})")
        for count in (1, 3):
            for fresh in (False, True):
                runs = [play_once(server, binaries, phones[:count], path, fresh)
                        for _ in range(RUNS)]
                latency = statistics.median(r[0] for r in runs)
                spread = statistics.median(r[1] for r in runs)
                print(f"  {count} phone{'s' if count > 1 else ' '} "
                      f"{'binary pushed' if fresh else 'binary there '}  "
                      f"first event {latency * 1000:7.0f} ms" +
                      (f"  spread {spread * 1000:5.1f} ms (max {max(r[1] for r in runs) * 1000:.1f})"
                       if count > 1 else ""), flush=True)


if __name__ == "__main__":
    main()

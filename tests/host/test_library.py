"""The package's API as a library in a test suite's process, on the fake
phones of test_sequences.py: what a call starts ends with it."""

import os
import sys
import threading
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "..", "host")]
import evtape  # noqa: E402
from test_sequences import PHONE_SHELL, Farm, play_file  # noqa: E402


def children():
    """The pids of this process's children, whichever thread started them."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found += f.read().split()
        except OSError:
            pass
    return sorted(found)


def held():
    """What this process holds: its descriptors, threads and children."""
    return (sorted(os.listdir("/proc/self/fd")), sorted(t.name for t in threading.enumerate()),
            children())


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")
class LifetimeTest(unittest.TestCase):
    def test_many_calls_leave_nothing_open(self):
        # 100 plays (10 calls on 10 phones) and 20 mirrors (4 at a time
        # from 4 threads), then the process holds what it held before.
        serials = [f"phone-{i}" for i in range(10)]
        farm = Farm(self, *serials)
        gesture = play_file(farm)
        with mock.patch.dict(os.environ, farm.env):
            phones = evtape.phones(serials, adb=farm.adb, binaries=farm.binaries)
            before = held()
            for _ in range(10):
                rows = evtape.phones_play(phones, gesture)
                self.assertEqual([r.status for r in rows], ["done"] * 10)
            ended = []

            def mirrors(source, target):
                for _ in range(5):
                    ended.append(source.mirror([target], seconds=0.1).ended)
            threads = [threading.Thread(target=mirrors, args=(phones[i], phones[i + 5]))
                       for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(ended, ["time"] * 20)
            self.assertEqual(held(), before)
        self.assertEqual(farm.left(), [])
        for serial in serials:
            self.assertEqual(farm.phone_files(serial), [])


if __name__ == "__main__":
    unittest.main()

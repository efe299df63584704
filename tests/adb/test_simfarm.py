"""evtape-adb on a simulated farm (tests/adb/simfarm.py): twenty light
phones on this machine behind two of Debian's adb servers, no guests.
Every phone plays every event of a file, a mirror reaches every target
with every event, and a Ctrl-C leaves nothing on any phone.

    /usr/bin/python3 -m unittest -v tests/adb/test_simfarm.py
"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import farm  # noqa: E402
import simfarm  # noqa: E402

PHONES = 20
SOFT_FDS = 40  # fewer than the phones' shells hold (three each)
EV_ABS, EV_SYN, ABS_MT_POSITION_X = 3, 0, 0x35


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(name))
        except (OSError, ValueError, IndexError):
            continue
    return found


@unittest.skipUnless(shutil.which("adb") and os.path.exists(simfarm.MKSH) and
                     os.path.exists(simfarm.TOYBOX) and os.geteuid() == 0,
                     "needs Debian's adb, mksh and toybox, and root (the phones' shells "
                     "run as the shell user)")
class SimFarm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = simfarm.farm_up(PHONES, servers=2)
        cls.phones, cls.servers = cls.up.__enter__()
        cls.binaries = simfarm.binaries()
        cls.tmp = tempfile.mkdtemp(prefix="evtape-simfarm-test-")

    @classmethod
    def tearDownClass(cls):
        cls.up.__exit__(None, None, None)
        shutil.rmtree(cls.binaries, ignore_errors=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        for p in self.phones:
            p.sink_clear()

    def run_tool(self, *args, **popen):
        cmd = [sys.executable, farm.EVTAPE_ADB, "-H",
               ",".join(f"127.0.0.1:{s.port}" for s in self.servers),
               "--binaries", self.binaries, *args]
        return subprocess.Popen(cmd, env=self.servers[0].env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, start_new_session=True, **popen)

    def assert_nothing_left(self):
        """No process and no file of the tool on any phone (bounded: a
        phone's shell ends a moment after the tool does)."""
        def clean():
            return all(not p.procs() and not p.files() for p in self.phones)
        try:
            farm.wait_for(clean, timeout=20, what="every phone clean")
        except AssertionError:
            self.fail("left behind: " + "; ".join(f"{p.name} {p.procs()} {p.files()}"
                                                  for p in self.phones if p.procs() or p.files()))

    def every_phone(self):
        return [a for p in self.phones for a in ("-s", p.serial)]

    def test_play_on_every_phone(self):
        path = farm.key_file(os.path.join(self.tmp, "press.txt"), "/dev/input/event1", 0.05)
        # Started with a soft limit of descriptors below what twenty phones
        # hold at once: the tool raises it to the hard one.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        proc = self.run_tool(*self.every_phone(), "play", path, preexec_fn=lambda: (
            resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT_FDS, hard))))
        out, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 0, out + err)
        for p in self.phones:
            self.assertEqual([ev[2:] for ev in p.sink()],
                             [(1, 0x73, 1), (0, 0, 0), (1, 0x73, 0), (0, 0, 0)], p.name)
            self.assertRegex(out, rf"{p.serial}\s.*\sdone")
        self.assert_nothing_left()

    def test_mirror_reaches_every_target(self):
        source, targets = self.phones[0], self.phones[1:]
        proc = self.run_tool("-s", source.serial, "mirror", "--for", "600")
        lines = []

        def started():
            lines.append(os.read(proc.stderr.fileno(), 65536).decode())
            return "Ctrl-C ends" in "".join(lines)
        farm.wait_for(started, timeout=300, what="the mirror to start")
        farm.wait_for(lambda: source.source_feed([]), timeout=30, what="the recorder")
        reports = 20
        for i in range(reports):
            source.source_feed([(EV_ABS, ABS_MT_POSITION_X, 100 + i), (EV_SYN, 0, 0)])
        want = [ev for i in range(reports)
                for ev in ((EV_ABS, ABS_MT_POSITION_X, 100 + i), (EV_SYN, 0, 0))]
        try:
            farm.wait_for(lambda: all(len(t.sink()) >= len(want) for t in targets),
                          timeout=60, what="every event on every target")
        finally:
            os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        for t in targets:
            self.assertEqual([ev[2:] for ev in t.sink()], want, t.name)
        self.assertEqual(proc.returncode, 0, "".join(lines) + out + err)
        self.assertEqual(len([line for line in out.splitlines() if " done" in line]),
                         len(targets), out)
        self.assert_nothing_left()

    def test_ctrl_c_during_play_leaves_nothing(self):
        path = farm.key_file(os.path.join(self.tmp, "held.txt"), "/dev/input/event1", 600)
        proc = self.run_tool(*self.every_phone(), "play", path)
        try:
            farm.wait_for(lambda: all(p.sink() for p in self.phones), timeout=300,
                          what="the press on every phone")
            # Every phone's shell spoken to its server over a socket: no
            # adb process for each.
            self.assertEqual(children(proc.pid), [])
        finally:
            os.killpg(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 130, out + err)
        for p in self.phones:
            self.assertRegex(out, rf"{p.serial}\s.*\sstopped")
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()

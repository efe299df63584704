"""End-to-end tests of evtape on real event devices, run inside the guest
(scripts/vm): virtual devices come from uinput, events are injected into
them, recorded, replayed and read back from the kernel.

    scripts/vm -- /usr/bin/python3 tests/e2e/test_e2e.py build/evtape [--peer=OTHER] [TESTS]

OTHER is a binary of another ABI (a 32-bit one beside a 64-bit one): records
made by each must replay with the other.
"""

import os
import signal
import stat
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evdev  # noqa: E402
import vmlib  # noqa: E402
from vmlib import e  # noqa: E402
import test_checkpoint  # noqa: E402
import test_choose  # noqa: E402
import test_edit  # noqa: E402
import test_fit  # noqa: E402
import test_stream  # noqa: E402
import test_twins  # noqa: E402
from test_checkpoint import CheckpointTest  # noqa: E402,F401  (run with the rest)
from test_choose import ChoiceTest  # noqa: E402,F401  (run with the rest)
from test_edit import EditReplayTest  # noqa: E402,F401
from test_fit import FitTest  # noqa: E402,F401
from test_stream import StreamTest  # noqa: E402,F401
from test_twins import PortableTest, TwinTest  # noqa: E402,F401

EVTAPE = os.path.abspath(os.environ.get("EVTAPE", "build/evtape"))
PEER = None  # a binary of another ABI, for records that cross ABIs


def setUpModule():
    if not os.path.exists("/dev/uinput"):
        raise unittest.SkipTest("no /dev/uinput: run this inside scripts/vm")
    os.makedirs("/dev/input/by-test", exist_ok=True)


class RecordTest(vmlib.DeviceTest):
    def test_discovery_and_exact_lines_on_the_monotonic_clock(self):
        touch = self.device(vmlib.touchscreen, "touch")
        keys = self.device(vmlib.keyboard, "keys")
        rec = vmlib.Recorder(EVTAPE, self.record)
        gesture, press = vmlib.touch_gesture(), vmlib.key_press()
        before = vmlib.monotonic_us()
        vmlib.inject(touch, gesture[:3], gap_s=0.005)
        vmlib.inject(keys, press[:1])
        vmlib.inject(touch, gesture[3:], gap_s=0.005)
        vmlib.inject(keys, press[1:])
        total = len(vmlib.flat(gesture)) + len(vmlib.flat(press))
        rec.wait_lines(total)
        after = vmlib.monotonic_us()
        status, out, err = rec.stop()

        # The subdirectory speaks; the "mice" node, which is no event device,
        # and the event devices do not. No device refuses the clock.
        self.assertEqual(err, "could not open /dev/input/by-test, Is a directory\n")
        self.assertEqual(out, "")
        events = vmlib.parse(rec.lines())
        self.assertEqual(len(events), total)
        self.assertEqual(vmlib.of_device(events, vmlib.node(touch)), vmlib.flat(gesture))
        self.assertEqual(vmlib.of_device(events, vmlib.node(keys)), vmlib.flat(press))
        # Interleaved as read: the key press comes between the touch packets.
        paths = [p for _, _, p, _, _, _ in events]
        first_key = paths.index(vmlib.node(keys))
        self.assertEqual(paths[:first_key], [vmlib.node(touch)] * len(vmlib.flat(gesture[:3])))
        for sec, usec, *_ in events:
            self.assertGreaterEqual(sec * 1000000 + usec, before)
            self.assertLessEqual(sec * 1000000 + usec, after)
        for line in rec.lines():
            self.assertRegex(line, r"^\[ {0,7}\d{1,8}\.\d{6}\] /dev/input/event\d+: ")

    def test_shell_user_records_what_it_may_only_read_and_may_not_replay(self):
        # As Android's adb shell (uid 2000) on a stock phone: the input nodes
        # may be read, never written.
        keys = self.device(vmlib.keyboard, "keys")
        nodes = [os.path.join("/dev/input", n) for n in os.listdir("/dev/input")]
        nodes = [n for n in nodes if not os.path.isdir(n)]
        modes = {n: os.stat(n).st_mode for n in nodes}
        shell_dir = os.path.join(self.dir, "shell")
        os.makedirs(shell_dir, exist_ok=True)
        os.chown(shell_dir, 2000, 2000)
        record = os.path.join(shell_dir, "keys.txt")
        try:
            for n in nodes:
                os.chmod(n, 0o604)
            rec = vmlib.Recorder(EVTAPE, record, user=2000)
            vmlib.inject(keys, vmlib.key_press(), gap_s=0.01)
            rec.wait_lines(4)
            status, out, err = rec.stop()
            replay = vmlib.subprocess.run([vmlib.user_binary(EVTAPE), "-p", record], capture_output=True,
                                          text=True, timeout=60, **vmlib.as_user(2000))
        finally:
            for n, mode in modes.items():
                os.chmod(n, mode)
        self.assertEqual((out, err), ("", "could not open /dev/input/by-test, Is a directory\n"))
        events = vmlib.parse(rec.lines())
        self.assertEqual(vmlib.of_device(events, vmlib.node(keys)), vmlib.flat(vmlib.key_press()))
        self.assertEqual(replay.stderr,
                         f"could not open {vmlib.node(keys)}, Permission denied\n" * 4 +
                         "write fd:-1 event failed, Bad file descriptor\n" * 4)
        self.assertEqual(replay.stdout, "[0]replay delay us:0\n")

    def test_device_added_while_recording_is_recorded(self):
        touch = self.device(vmlib.touchscreen, "touch")
        rec = vmlib.Recorder(EVTAPE, self.record)
        keys = self.device(vmlib.keyboard, "late keys")
        vmlib.wait_admitted(rec.proc.pid, vmlib.node(keys), "the new device to be opened")
        gesture, press = vmlib.touch_gesture(), vmlib.key_press()
        vmlib.inject(keys, press[:1])
        vmlib.inject(touch, gesture)
        vmlib.inject(keys, press[1:])
        rec.wait_lines(len(vmlib.flat(gesture)) + len(vmlib.flat(press)))
        status, out, err = rec.stop()
        self.assertEqual(err, "could not open /dev/input/by-test, Is a directory\n")
        events = vmlib.parse(rec.lines())
        self.assertEqual(vmlib.of_device(events, vmlib.node(keys)), vmlib.flat(press))
        self.assertEqual(vmlib.of_device(events, vmlib.node(touch)), vmlib.flat(gesture))

    def test_device_plugged_back_under_its_node_is_recorded_again(self):
        first = vmlib.keyboard("first")
        path = vmlib.node(first)
        rec = vmlib.Recorder(EVTAPE, self.record)
        vmlib.inject(first, vmlib.key_press(e.KEY_A))
        rec.wait_lines(4)
        first.close()
        vmlib.wait_for(lambda: path not in vmlib.held(rec.proc.pid), what="the device let go")
        second = self.device(vmlib.keyboard, "second")
        if vmlib.node(second) != path:
            self.skipTest(f"the kernel gave {vmlib.node(second)}, not {path}")
        vmlib.wait_admitted(rec.proc.pid, path, "the device opened again")
        vmlib.inject(second, vmlib.key_press(e.KEY_B))
        rec.wait_lines(8)
        status, out, err = rec.stop()
        self.assertEqual(vmlib.of_device(vmlib.parse(rec.lines()), path),
                         vmlib.flat(vmlib.key_press(e.KEY_A) + vmlib.key_press(e.KEY_B)))
        self.assertEqual(err.count(f"{path} stopped reporting, no longer recorded\n"), 1, err)

    def test_devices_coming_and_going_leave_nothing_held(self):
        rec = vmlib.Recorder(EVTAPE, self.record)
        baseline = vmlib.held(rec.proc.pid)  # the guest's own devices
        paths = set()
        for i in range(30):
            ui = vmlib.keyboard(f"churn{i}")
            paths.add(vmlib.node(ui))
            vmlib.wait_for(lambda: vmlib.node(ui) in vmlib.held(rec.proc.pid),
                           what=f"device {i} to be opened")
            vmlib.inject(ui, vmlib.key_press(e.KEY_ENTER))
            rec.wait_lines(4 * (i + 1))
            ui.close()
        vmlib.wait_for(lambda: vmlib.held(rec.proc.pid) == baseline, what="every device let go")
        cpu_before = vmlib.cpu_seconds(rec.proc.pid)
        time.sleep(1.0)
        cpu_idle = vmlib.cpu_seconds(rec.proc.pid) - cpu_before
        held = vmlib.held(rec.proc.pid)
        status, out, err = rec.stop()
        self.assertEqual(held, baseline)
        self.assertLess(cpu_idle, 0.2, "the recorder spins while idle")
        events = vmlib.parse(rec.lines())  # whole lines only
        self.assertEqual(len(events), 30 * 4)
        self.assertEqual(err.count("stopped reporting, no longer recorded\n"), 30, err)

    def test_nodes_that_are_no_event_devices_appearing_are_not_held(self):
        keys = self.device(vmlib.keyboard, "keys")
        rec = vmlib.Recorder(EVTAPE, self.record)
        baseline = vmlib.held(rec.proc.pid)
        nodes = {"/dev/input/evtape-null": os.makedev(1, 3),    # another subsystem
                 "/dev/input/evtape-mice": os.makedev(13, 63)}  # input, no event device
        try:
            for path, dev in nodes.items():
                os.mknod(path, 0o600 | stat.S_IFCHR, dev)
            # Once a device created after them is held, they have been seen.
            late = self.device(vmlib.keyboard, "after the nodes")
            vmlib.wait_for(lambda: vmlib.node(late) in vmlib.held(rec.proc.pid),
                           what="the later device to be opened")
            held = vmlib.held(rec.proc.pid)
        finally:
            for path in nodes:
                os.unlink(path)
        vmlib.inject(keys, vmlib.key_press())
        rec.wait_lines(4)
        status, out, err = rec.stop()
        self.assertEqual(held, sorted(baseline + [vmlib.node(late)]))
        self.assertEqual(err, "could not open /dev/input/by-test, Is a directory\n")

    def test_node_given_its_permission_after_it_appears_is_recorded(self):
        # As ueventd and udev do: the node is made, then given its group. The
        # shell user's recorder is refused at first, says so once, and records
        # the device as soon as it may read it.
        shell_dir = os.path.join(self.dir, "shell-late")
        os.makedirs(shell_dir, exist_ok=True)
        os.chown(shell_dir, 2000, 2000)
        record = os.path.join(shell_dir, "late.txt")
        rec = vmlib.Recorder(EVTAPE, record, user=2000)
        keys = self.device(vmlib.keyboard, "late keys")
        path = vmlib.node(keys)
        vmlib.wait_for(lambda: f"could not open {path}, Permission denied" in rec.err(),
                       what="the refusal")
        os.chmod(path, 0o604)
        vmlib.wait_admitted(rec.proc.pid, path, "the device to be opened")
        vmlib.inject(keys, vmlib.key_press())
        rec.wait_lines(4)
        status, out, err = rec.stop()
        self.assertEqual(err.count(f"could not open {path}, Permission denied\n"), 1, err)
        self.assertEqual(vmlib.of_device(vmlib.parse(rec.lines()), path),
                         vmlib.flat(vmlib.key_press()))

    def test_device_destroyed_without_pending_events(self):
        touch = self.device(vmlib.touchscreen, "touch")
        gone = vmlib.keyboard("gone")
        gone_path = vmlib.node(gone)
        rec = vmlib.Recorder(EVTAPE, self.record)
        gone.close()
        vmlib.wait_for(lambda: "stopped reporting" in rec.err(), what="the hang-up message")
        # The recorder must neither spin on the hung-up device nor stop
        # recording the others.
        cpu_before = vmlib.cpu_seconds(rec.proc.pid)
        time.sleep(1.0)
        cpu_spent = vmlib.cpu_seconds(rec.proc.pid) - cpu_before
        vmlib.inject(touch, vmlib.touch_gesture())
        rec.wait_lines(len(vmlib.flat(vmlib.touch_gesture())))
        self.assertIsNone(rec.proc.poll(), "recording ended")
        status, out, err = rec.stop()
        self.assertLess(cpu_spent, 0.2, "the recorder spins on a device that went away")
        self.assertIn(f"{gone_path} stopped reporting, no longer recorded\n", err)
        self.assertEqual(vmlib.of_device(vmlib.parse(rec.lines()), vmlib.node(touch)),
                         vmlib.flat(vmlib.touch_gesture()))

    def test_device_destroyed_with_pending_events_ends_on_the_failed_read(self):
        self.device(vmlib.touchscreen, "touch")  # a device that stays
        gone = vmlib.keyboard("gone")
        rec = vmlib.Recorder(EVTAPE, self.record)
        rec.proc.send_signal(signal.SIGSTOP)
        vmlib.inject(gone, vmlib.key_press())
        gone.close()
        rec.proc.send_signal(signal.SIGCONT)
        rec.proc.wait(timeout=20)
        status, out, err = rec.stop()
        self.assertEqual(status, 0)
        self.assertIn(f"could not get event ret:-1 sizeof({vmlib.event_size(EVTAPE)})\n", err)

    def test_stopped_recording_loads_back_every_complete_line(self):
        keys = self.device(vmlib.keyboard, "keys")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                rec = vmlib.Recorder(EVTAPE, self.record)
                packets = vmlib.key_press(e.KEY_A) * 20
                vmlib.inject_bursts(rec, [keys], packets, per_burst=10)
                status, _, _ = rec.stop(sig)
                self.assertEqual(status, -sig)
                text = open(self.record).read()
                self.assertTrue(text.endswith("\n"))
                # Every line loads: a replay writes them all back.
                status, out, err, replayed = vmlib.replay_into(
                    EVTAPE, keys, len(vmlib.flat(packets)), "-p", self.record)
                self.assertEqual(replayed, vmlib.flat(packets))
                self.assertEqual(out, "[0]replay delay us:0\n")

    def test_killed_while_recording_leaves_only_whole_lines(self):
        keys = self.device(vmlib.keyboard, "keys")
        rec = vmlib.Recorder(EVTAPE, self.record)
        stop = threading.Event()

        def type_keys():
            while not stop.is_set():
                vmlib.inject(keys, vmlib.key_press(e.KEY_A), gap_s=0.002)

        typist = threading.Thread(target=type_keys)
        typist.start()
        try:
            rec.wait_lines(200)
            status, _, _ = rec.stop(signal.SIGKILL)
        finally:
            stop.set()
            typist.join()
        self.assertEqual(status, -signal.SIGKILL)
        text = open(self.record).read()
        self.assertTrue(text.endswith("\n"), text[-80:])
        recorded = vmlib.parse(text.splitlines())
        # What is in the file loads back: a replay writes every line.
        status, out, err, replayed = vmlib.replay_into(EVTAPE, keys, len(recorded),
                                                       "-p", self.record)
        want = vmlib.of_device(recorded, vmlib.node(keys))
        self.assertEqual(replayed[:len(want)], want)
        # Where the recording ended with the key down, the replay let it go.
        if replayed[len(want):]:
            self.assertEqual(replayed[len(want):], [(e.EV_KEY, e.KEY_A, 0),
                                                    (e.EV_SYN, e.SYN_REPORT, 0)])
        self.assertEqual((status, out, err), (0, "[0]replay delay us:0\n", ""))

    def test_full_file_system_keeps_whole_lines_and_says_so(self):
        keys = self.device(vmlib.keyboard, "keys")
        small = os.path.join(self.dir, "small")
        os.makedirs(small, exist_ok=True)
        # Four pages: 16 KB, or 64 KB on a kernel with 16 KB pages, whose
        # tmpfs has room for whole pages only.
        size = 4 * os.sysconf("SC_PAGE_SIZE")
        vmlib.mount_tmpfs(small, f"size={size}")
        try:
            record = os.path.join(small, "record.txt")
            rec = vmlib.Recorder(EVTAPE, record)
            packets = vmlib.key_press(e.KEY_B) * (100 * size // 16384)  # 22 KB a 16 KB
            for start in range(0, len(packets), 8):
                if rec.proc.poll() is not None:
                    break
                vmlib.inject(keys, packets[start:start + 8])
                vmlib.wait_for(lambda: rec.proc.poll() is not None or
                               len(rec.lines()) >= 2 * (start + 8), what="the recorder")
            rec.proc.wait(timeout=20)
        finally:
            status, out, err = rec.stop()
            text = open(record).read()
            vmlib.umount(small)
        self.assertEqual(status, 0)
        self.assertEqual(err, "could not open /dev/input/by-test, Is a directory\n"
                              f"could not write {record}, No space left on device\n")
        self.assertTrue(text.endswith("\n"), text[-80:])
        lines = text.splitlines()
        self.assertGreater(len(lines), 200)
        self.assertEqual(vmlib.of_device(vmlib.parse(lines), vmlib.node(keys)),
                         vmlib.flat(packets)[:len(lines)])

    def test_burst_on_several_devices_loses_nothing(self):
        devices = [self.device(vmlib.keyboard, f"burst{i}") for i in range(4)]
        rec = vmlib.Recorder(EVTAPE, self.record)
        packets = vmlib.key_press(e.KEY_B) * 128
        try:
            injected = vmlib.inject_bursts(rec, devices, packets, per_burst=16)
        except AssertionError:
            injected = 4 * len(vmlib.flat(packets))  # counted below, with the drops
        status, out, err = rec.stop()
        events = vmlib.parse(rec.lines())
        dropped = [ev for ev in events if ev[3] == e.EV_SYN and ev[4] == e.SYN_DROPPED]
        self.assertEqual((len(events), len(dropped)), (injected, 0),
                         "(recorded, SYN_DROPPED) against (injected, 0)")
        for ui in devices:
            self.assertEqual(vmlib.of_device(events, vmlib.node(ui)), vmlib.flat(packets))


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.environ.get("TMPDIR", "/tmp")
        self.record = os.path.join(self.dir, f"{self.id()}.txt")
        self.touch = vmlib.touchscreen("touch")
        self.keys = vmlib.keyboard("keys")

    def tearDown(self):
        self.touch.close()
        self.keys.close()

    def record_session(self, path):
        rec = vmlib.Recorder(EVTAPE, path)
        vmlib.inject(self.touch, vmlib.touch_gesture(), gap_s=0.015)
        vmlib.inject(self.keys, vmlib.key_press(), gap_s=0.03)
        total = len(vmlib.flat(vmlib.touch_gesture())) + len(vmlib.flat(vmlib.key_press()))
        rec.wait_lines(total)
        rec.stop()
        return vmlib.parse(rec.lines())

    def test_replay_writes_the_same_events_with_at_least_the_recorded_gaps(self):
        recorded = self.record_session(self.record)
        readers = {vmlib.node(ui): vmlib.Reader(vmlib.node(ui)) for ui in (self.touch, self.keys)}
        status, out, err = vmlib.run(EVTAPE, "-p", "-c", "2", "-d", "0.05", self.record)
        for path, reader in readers.items():
            want = 2 * len(vmlib.of_device(recorded, path))
            vmlib.wait_for(lambda: len(reader.events) >= want, what="replayed events")
            reader.close()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "[1]replay delay us:50000\n[0]replay delay us:50000\n")
        for path, reader in readers.items():
            want = vmlib.of_device(recorded, path)
            self.assertEqual(reader.triples(), want + want)
            stamps = [s * 1000000 + u for s, u, *_ in reader.events[:len(want)]]
            rec_stamps = [s * 1000000 + u for s, u, p, *_ in recorded if p == path]
            for i in range(1, len(want)):
                self.assertGreaterEqual(stamps[i] - stamps[i - 1],
                                        rec_stamps[i] - rec_stamps[i - 1],
                                        f"gap {i} of {path} replayed shorter")

    def test_timeline_replay_delivers_every_event_in_order_over_passes(self):
        recorded = self.record_session(self.record)
        readers = {vmlib.node(ui): vmlib.Reader(vmlib.node(ui)) for ui in (self.touch, self.keys)}
        status, out, err = vmlib.run(EVTAPE, "-p", "-t", "-c", "3", "-d", "0.05", self.record)
        for path, reader in readers.items():
            want = 3 * len(vmlib.of_device(recorded, path))
            vmlib.wait_for(lambda: len(reader.events) >= want, what="replayed events")
            reader.close()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "[2]replay delay us:50000\n[1]replay delay us:50000\n"
                              "[0]replay delay us:50000\n")
        for path, reader in readers.items():
            want = vmlib.of_device(recorded, path)
            self.assertEqual(reader.triples(), want * 3)

    def test_timeline_replay_stopped_and_continued_keeps_its_shape(self):
        # Twelve key reports 100 ms apart; the replay is stopped for half a
        # second after the fifth. What follows must keep the recorded gaps
        # (less at most the lateness the stall rule lets it catch up), not
        # come out as one burst.
        keys = vmlib.node(self.keys)
        gap_us, bound_us, reports = 100000, 50000, 12
        lines = []
        for i in range(reports):
            sec, usec = divmod(1_000_000_000 + i * gap_us, 1_000_000)
            for t, c, v in ((e.EV_KEY, e.KEY_A, (i + 1) % 2), (e.EV_SYN, e.SYN_REPORT, 0)):
                lines.append(f"[{sec:8d}.{usec:06d}] {keys}: {t:04x} {c:04x} {v:08x}")
        with open(self.record, "w") as f:
            f.write("\n".join(lines) + "\n")
        reader = vmlib.Reader(keys)
        proc = vmlib.subprocess.Popen([EVTAPE, "-p", "-t", self.record],
                                      stdout=vmlib.subprocess.PIPE, stderr=vmlib.subprocess.PIPE)
        vmlib.wait_for(lambda: len(reader.events) >= 10, what="five reports")
        proc.send_signal(signal.SIGSTOP)
        time.sleep(0.5)
        proc.send_signal(signal.SIGCONT)
        out, err = proc.communicate(timeout=60)
        vmlib.wait_for(lambda: len(reader.events) >= 2 * reports, what="every report")
        reader.close()
        self.assertEqual((proc.returncode, out, err), (0, b"[0]replay delay us:0\n", b""))
        stamps = [s * 1000000 + u for s, u, t, *_ in reader.events if t == e.EV_SYN]
        self.assertEqual(len(stamps), reports)
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertGreaterEqual(min(gaps), gap_us - bound_us, gaps)
        # The timeline is anchored where the first report was due, and
        # the stop moves it on by at least the stop less one gap: the span
        # is at least 1.5 s less the first write's own lateness (12 ms seen
        # under the sanitizers in the emulated guest). Without the shift the
        # reports after the stop come out at once and it stays near 1.1 s.
        self.assertGreaterEqual(stamps[-1] - stamps[0], (reports - 1) * gap_us + 300000, gaps)

    def test_replay_names_a_missing_device_and_plays_the_rest(self):
        self.record_session(self.record)
        with open(self.record) as f:
            lines = f.read().splitlines()
        mixed = [lines[0].replace(vmlib.node(self.touch), "/dev/input/event99")] + lines[1:]
        with open(self.record, "w") as f:
            f.write("\n".join(mixed) + "\n")
        status, out, err, replayed = vmlib.replay_into(EVTAPE, self.keys, 4, "-p", self.record)
        self.assertEqual(status, 0)
        self.assertEqual(err, "could not open /dev/input/event99, No such file or directory\n"
                         "write fd:-1 event failed, Bad file descriptor\n")
        self.assertEqual(replayed, vmlib.flat(vmlib.key_press()))

    def test_device_gone_between_passes_fails_its_writes_and_plays_the_rest(self):
        recorded = self.record_session(self.record)
        touch_events = len(vmlib.of_device(recorded, vmlib.node(self.touch)))
        press = vmlib.flat(vmlib.key_press())
        reader = vmlib.Reader(vmlib.node(self.keys))
        proc = vmlib.subprocess.Popen([EVTAPE, "-p", "-c", "2", "-d", "1", self.record],
                                      stdout=vmlib.subprocess.PIPE, stderr=vmlib.subprocess.PIPE)
        # Unplugged in the pause after the first pass.
        vmlib.wait_for(lambda: len(reader.events) >= len(press), what="the first pass")
        self.touch.close()
        out, err = proc.communicate(timeout=60)
        vmlib.wait_for(lambda: len(reader.events) >= 2 * len(press), what="the second pass")
        reader.close()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out.decode(), "[1]replay delay us:1000000\n[0]replay delay us:1000000\n")
        self.assertRegex(err.decode(),
                         r"\A(write fd:\d+ event failed, No such device\n){%d}\Z" % touch_events)
        self.assertEqual(reader.triples(), press + press)

    def test_each_device_is_opened_once_however_many_lines_name_it(self):
        recorded = self.record_session(self.record)
        self.assertGreater(len(recorded), 30)
        # During the pause after the pass the replayer holds its devices;
        # the pass is over when the last events, the key press, are read.
        reader = vmlib.Reader(vmlib.node(self.keys))
        proc = vmlib.subprocess.Popen([EVTAPE, "-p", "-d", "5", self.record],
                                      stdout=vmlib.subprocess.PIPE, stderr=vmlib.subprocess.PIPE)
        names = {vmlib.node(self.touch), vmlib.node(self.keys)}

        def opened():
            try:
                links = [os.readlink(f"/proc/{proc.pid}/fd/{fd}")
                         for fd in os.listdir(f"/proc/{proc.pid}/fd")]
            except OSError:
                return None
            return sorted(link for link in links if link.startswith("/dev/input/"))
        vmlib.wait_for(lambda: len(reader.events) >= len(vmlib.flat(vmlib.key_press())),
                       what="the end of the pass")
        reader.close()
        held = opened()
        proc.kill()
        proc.communicate()
        self.assertEqual(held, sorted(names))

    def test_nodes_that_act_when_opened_are_left_unopened(self):
        # Opening a watchdog arms it; closing it without its magic write
        # leaves it running, and the machine reboots when its margin ends.
        watchdogs = [p for p in ("/dev/watchdog", "/dev/watchdog0") if os.path.exists(p)]
        if not watchdogs:
            self.skipTest("no watchdog in this guest")
        keys = vmlib.node(self.keys)
        lines = [f"[       1.000000] {p}: 0001 0002 00000003" for p in watchdogs]
        lines += [f"[       1.000000] {keys}: {t:04x} {c:04x} {v:08x}"
                  for t, c, v in vmlib.flat(vmlib.key_press())]
        with open(self.record, "w") as f:
            f.write("\n".join(lines) + "\n")
        kmsg = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
        os.lseek(kmsg, 0, os.SEEK_END)
        try:
            status, out, err, replayed = vmlib.replay_into(
                EVTAPE, self.keys, 4, "-p", "-c", "2", self.record)
            log = vmlib.kmsg_read(kmsg)
        finally:
            os.close(kmsg)
        self.assertNotIn("watchdog", log)
        self.assertEqual((status, out), (0, "[1]replay delay us:0\n[0]replay delay us:0\n"))
        self.assertEqual(err, "write fd:-1 event failed, Bad file descriptor\n"
                         * (2 * len(watchdogs)))
        self.assertEqual(replayed[:4], vmlib.flat(vmlib.key_press()))

    def test_getevent_captures_replay_into_real_devices(self):
        # The forms of getevent -t: of one device (no device column), numeric
        # and labelled, replayed with -i; and of all devices, notices and all.
        keys = vmlib.node(self.keys)
        touch = vmlib.node(self.touch)
        press = vmlib.flat(vmlib.key_press(e.KEY_VOLUMEUP))
        numeric = "".join(f"[    1564.{568377 + i:06d}] {t:04x} {c:04x} {v:08x}\n"
                          for i, (t, c, v) in enumerate(press))
        labelled = ("[    2311.461360] EV_KEY       KEY_VOLUMEUP         DOWN    \n"
                    "[    2311.461360] EV_SYN       SYN_REPORT           00000000\n"
                    "[    2311.561360] EV_KEY       KEY_VOLUMEUP         UP      \n"
                    "[    2311.561360] EV_SYN       SYN_REPORT           00000000\n")
        for name, text in (("numeric", numeric), ("labelled", labelled)):
            with self.subTest(name):
                with open(self.record, "w") as f:
                    f.write(f"add device 1: {keys}\n  name:     \"evtape-test keys\"\n" + text)
                status, out, err, replayed = vmlib.replay_into(
                    EVTAPE, self.keys, len(press), "-p", "-i", keys, self.record)
                self.assertEqual((status, out, err), (0, "[0]replay delay us:0\n", ""))
                self.assertEqual(replayed, press)

        gesture = vmlib.flat(vmlib.touch_gesture())
        # The notice of the touchscreen describes it as it is: played
        # into its node, saying nothing.
        info = evdev.InputDevice(touch).info
        lines = [f"add device 1: {touch}", f"  bus:      {info.bustype:04x}",
                 f"  vendor    {info.vendor:04x}", f"  product   {info.product:04x}",
                 '  name:     "evtape-test touch"',
                 "could not get driver version for /dev/input/mice, Not a typewriter",
                 f"add device 2: {keys}", '  name:     "evtape-test keys"']
        for i, (t, c, v) in enumerate(gesture):
            lines.append(f"[    1000.{i * 1000:06d}] {touch}: {t:04x} {c:04x} {v & 0xffffffff:08x}")
            if i == 5:
                lines += [f"remove device 3: /dev/input/event30",
                          f"[    1000.{i * 1000:06d}] {keys}: EV_KEY       KEY_VOLUMEUP         DOWN",
                          f"[    1000.{i * 1000:06d}] {keys}: EV_SYN       SYN_REPORT           00000000",
                          f"[    1000.{i * 1000 + 1:06d}] {keys}: EV_KEY       KEY_VOLUMEUP         UP",
                          f"[    1000.{i * 1000 + 1:06d}] {keys}: EV_SYN       SYN_REPORT           00000000"]
        with open(self.record, "w") as f:
            f.write("\n".join(lines) + "\n")
        key_reader = vmlib.Reader(keys)
        status, out, err, replayed = vmlib.replay_into(EVTAPE, self.touch, len(gesture),
                                                       "-p", self.record)
        vmlib.wait_for(lambda: len(key_reader.events) >= len(press), what="the key press")
        key_reader.close()
        self.assertEqual((status, out, err), (0, "[0]replay delay us:0\n", ""))
        self.assertEqual(replayed, gesture)
        self.assertEqual(key_reader.triples(), press)

    def test_recording_of_one_abi_replays_with_another(self):
        # 32-bit binaries move 16-byte events, 64-bit ones 24: the record
        # file between them is the same text.
        if not PEER or not os.path.exists(PEER):
            self.skipTest("no binary of another ABI given")
        for recorder, player in ((EVTAPE, PEER), (PEER, EVTAPE)):
            with self.subTest(recorder=recorder):
                rec = vmlib.Recorder(recorder, self.record)
                vmlib.inject(self.touch, vmlib.touch_gesture(), gap_s=0.005)
                rec.wait_lines(len(vmlib.flat(vmlib.touch_gesture())))
                rec.stop()
                recorded = vmlib.parse(rec.lines())
                status, out, err, replayed = vmlib.replay_into(
                    player, self.touch, len(recorded), "-p", self.record)
                self.assertEqual((status, out, err), (0, "[0]replay delay us:0\n", ""))
                self.assertEqual(replayed, vmlib.of_device(recorded, vmlib.node(self.touch)))

    def test_round_trip_record_replay_record(self):
        first = self.record_session(self.record)
        second_path = self.record + ".again"
        rec = vmlib.Recorder(EVTAPE, second_path)
        status, out, err = vmlib.run(EVTAPE, "-p", self.record)
        rec.wait_lines(len(first))
        rec.stop()
        second = vmlib.parse(rec.lines())
        self.assertEqual([ev[2:] for ev in second], [ev[2:] for ev in first])


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        EVTAPE = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and sys.argv[1].startswith("--peer="):
        PEER = os.path.abspath(sys.argv.pop(1)[len("--peer="):])
    test_twins.EVTAPE = EVTAPE
    test_fit.EVTAPE = EVTAPE
    test_edit.EVTAPE = EVTAPE
    test_checkpoint.EVTAPE = EVTAPE
    test_choose.EVTAPE = EVTAPE
    test_stream.EVTAPE = EVTAPE
    sys.exit(vmlib.tests_main())

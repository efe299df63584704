"""End-to-end tests of checkpoints on real event devices, run by test_e2e.py
inside the guest: a replay waits before a gesture until a stub screen (a
screencap on PATH that prints the raw image the test chooses) shows what
was recorded, and one whose screen never comes stops after its limit with
its line and status, nothing held and its twins gone."""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time

import test_fit
import vmlib
from vmlib import e, state_after

EVTAPE = None  # set by test_e2e.py

# The recorded screen on a 2x1 grid: dark left, white right.
CHECKPOINT = "checkpoint [1000000000.500000] 2x1 00ff"


def raw_screen(recorded):
    """A 2 x 1 RGBA image in screencap's raw form (four header words)."""
    left, right = (0, 255) if recorded else (255, 0)
    pixels = bytes([left] * 3 + [255] + [right] * 3 + [255])
    return struct.pack("<4I", 2, 1, 1, 1) + pixels


def frame_screen(recorded):
    """The same image as one of screenrecord's frames (five header words,
    RGB_888 rows)."""
    left, right = (0, 255) if recorded else (255, 0)
    return struct.pack("<5I", 16 + 6, 2, 1, 6, 3) + bytes([left] * 3 + [right] * 3)


class ScreenStub:
    """A screencap in a folder of its own that prints screen.raw and counts
    its runs; `show(recorded)` changes what it prints."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="screen-")
        script = os.path.join(self.dir, "screencap")
        with open(script, "w") as f:
            # The shell's builtins and one exec: a sample is quick under
            # the guest's emulation, as a phone's is (a checkpoint comes
            # from a sample begun at most 250 ms before its gesture).
            f.write(f"#!/bin/sh\nd={self.dir}\n"
                    "printf x >> $d/count\n"
                    "exec cat $d/screen.raw\n")
        os.chmod(script, 0o755)
        self.show(False)

    def frames_on(self, recorded):
        """A screenrecord beside it whose screen stays `recorded`'s: one
        frame at its start (counted once written), then nothing, as a
        still screen gives. A recorder's checkpoints come from its frames:
        under the guest's emulation a screencap sample takes long enough
        that few gestures would find one begun within 250 ms of them."""
        with open(os.path.join(self.dir, "frame.bin"), "wb") as f:
            f.write(frame_screen(recorded))
        script = os.path.join(self.dir, "screenrecord")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nd={self.dir}\n"
                    "cat $d/frame.bin || exit 1\n"
                    "printf x >> $d/frames\n"
                    "exec sleep 3600\n")
        os.chmod(script, 0o755)

    def frames(self):
        try:
            return os.path.getsize(os.path.join(self.dir, "frames"))
        except OSError:
            return 0

    def show(self, recorded):
        path = os.path.join(self.dir, "screen.raw")
        with open(path + ".new", "wb") as f:
            f.write(raw_screen(recorded))
        os.rename(path + ".new", path)

    def runs(self):
        try:
            return os.path.getsize(os.path.join(self.dir, "count"))
        except OSError:
            return 0

    def env(self):
        return dict(os.environ, PATH=self.dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


TAP = test_fit.FINGER[:1] + test_fit.FINGER[2:]
# Past the recorder's 150 ms of a still screen, its frame read (a user's
# look at the page, not a wait for something to happen).
STILL_S = 0.5


class CheckpointTest(vmlib.DeviceTest):
    def setUp(self):
        super().setUp()
        self.stub = ScreenStub()

    def tearDown(self):
        self.stub.close()
        super().tearDown()

    def write_record(self, path, first, second):
        """`first` packets, then the checkpoint, then `second` a second later."""
        lines = (test_fit.lines_of(path, first) + [CHECKPOINT] +
                 test_fit.lines_of(path, second, start_us=1000000000 + 1000000))
        with open(self.record, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, *args):
        return subprocess.Popen([EVTAPE, "-s", "screencap", *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.stub.env())

    def test_a_gesture_waits_until_the_screen_is_the_recorded_one(self):
        touch = self.device(test_fit.touch_device)
        self.write_record(touch.path, TAP, TAP)

        def lifts(reader):
            return [ev for ev in reader.events if ev[2:] == (e.EV_KEY, e.BTN_TOUCH, 0)]

        for timeline in ("-r", "-t"):
            with self.subTest(timeline=timeline):
                self.stub.show(False)
                reader = vmlib.Reader(touch.path)
                try:
                    proc = self.start("-p", timeline, self.record)
                    vmlib.wait_for(lambda: len(lifts(reader)) == 1 and self.stub.runs() >= 3,
                                   what="the first tap and samples")
                    # Past its recorded gap the second tap still waits.
                    time.sleep(1.2)
                    self.assertEqual(len(lifts(reader)), 1)
                    self.assertEqual(proc.poll(), None)
                    shown = time.monotonic()
                    self.stub.show(True)
                    out, err = proc.communicate(timeout=30)
                    vmlib.wait_for(lambda: len(lifts(reader)) == 2, what="the second tap")
                finally:
                    reader.close()
                self.assertEqual((proc.returncode, out, err), (0, "[0]replay delay us:0\n", ""))
                presses = [ev for ev in reader.events if ev[2:] == (e.EV_KEY, e.BTN_TOUCH, 1)]
                self.assertEqual(len(presses), 2)
                sec, usec = presses[1][:2]
                self.assertGreaterEqual(sec + usec / 1e6, shown)
                os.remove(os.path.join(self.stub.dir, "count"))

    def test_a_wait_past_its_limit_stops_the_replay_with_nothing_held(self):
        touch = self.device(test_fit.touch_device)
        # The finger is down when the wait starts.
        self.write_record(touch.path, test_fit.FINGER[:1], test_fit.FINGER[2:])
        line = ("checkpoint 1 [1000000000.500000]: the screen is not the recorded one after "
                "0.5 s (distance 100.0, a match is 2.0 or less); replay stopped\n")
        for twins in ([], ["-u"]):
            with self.subTest(twins=twins):
                reader = vmlib.Reader(touch.path)
                try:
                    proc = self.start("-p", "-t", "-c", "2", "-m", "0.5", *twins, self.record)
                    out, err = proc.communicate(timeout=60)
                    # Through a twin the system's reader is the twin's: the
                    # releases show there; here the twin is gone.
                    if not twins:
                        vmlib.wait_for(lambda: state_after(reader.triples()) ==
                                       (set(), set()) and len(reader.events) > 5,
                                       what="the release")
                finally:
                    reader.close()
                self.assertEqual(proc.returncode, 3)
                self.assertEqual(out, "")
                lines = err.splitlines(keepends=True)
                self.assertEqual(len(lines), 2, err)
                self.assertEqual(lines[0], line)
                self.assertRegex(lines[1], r"^screen \[ *\d+\.\d{6}\] 2x1 ff00\n$")
                if not twins:
                    self.assertEqual(reader.triples()[:len(vmlib.flat(test_fit.FINGER[:1]))],
                                     vmlib.flat(test_fit.FINGER[:1]))
                vmlib.wait_for(lambda: vmlib.nodes_named(test_fit.TOUCH) == [touch.path],
                               what="the twin gone")

    def test_a_recording_with_k_notes_the_settled_screen_ahead_of_a_tap(self):
        touch = self.device(test_fit.touch_device)
        self.stub.show(True)
        self.stub.frames_on(True)
        err_path = self.record + ".err"
        with open(err_path, "w") as err:
            proc = subprocess.Popen([EVTAPE, "-k", self.record],
                                    stdout=subprocess.PIPE, stderr=err, env=self.stub.env())
        try:
            vmlib.wait_for(lambda: self.stub.frames() >= 1, what="the screen's frame")
            time.sleep(STILL_S)
            vmlib.inject(touch, TAP, gap_s=0.01)
            count = len(vmlib.flat(TAP))

            def lines():
                with open(self.record) as f:
                    return f.read().splitlines()
            vmlib.wait_for(lambda: len(lines()) >= count + 1, what="the tap recorded")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
        recorded = lines()
        # A 2 x 1 screen on the 16 x 32 grid: each row half dark, half white.
        self.assertEqual(recorded[0].split()[-2:],
                         ["16x32", ("00" * 8 + "ff" * 8) * 32])
        stamp = float(recorded[0].split("[")[1].split("]")[0])
        events = vmlib.parse(recorded[1:])
        self.assertEqual(vmlib.of_device(events, touch.path), vmlib.flat(TAP))
        self.assertLessEqual(stamp, events[0][0] + events[0][1] / 1e6)
        # It replays once the screen is that one again, and not before.
        self.stub.show(False)
        proc = self.start("-p", "-m", "0.3", self.record)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 3, err)
        self.stub.show(True)
        reader = vmlib.Reader(touch.path)
        try:
            proc = self.start("-p", self.record)
            out, err = proc.communicate(timeout=30)
            vmlib.wait_for(lambda: (e.EV_KEY, e.BTN_TOUCH, 0) in reader.triples(),
                           what="the tap replayed")
        finally:
            reader.close()
        self.assertEqual((proc.returncode, out, err), (0, "[0]replay delay us:0\n", ""))

    def test_a_finger_in_the_slot_left_selected_holds_input(self):
        # A touchscreen of slots alone (no BTN_TOUCH) whose last touch left
        # slot 1 selected: the kernel writes no ABS_MT_SLOT for the next
        # finger there. It stays on while a second finger, in slot 0, comes
        # and lifts: no sample under it, and its lift gets no checkpoint.
        touch = self.device(vmlib.RawDevice, vmlib.DEVICE_PREFIX + "slot touch", {
            e.EV_ABS: [(e.ABS_MT_SLOT, (0, 0, 9, 0, 0, 0)),
                       (e.ABS_MT_TRACKING_ID, (0, 0, 65535, 0, 0, 0)),
                       (e.ABS_MT_POSITION_X, (0, 0, 1079, 0, 0, 0))],
        }, props=[e.INPUT_PROP_DIRECT])

        def contact(slot, tracking_id, x=0):
            return [(e.EV_ABS, e.ABS_MT_SLOT, slot), (e.EV_ABS, e.ABS_MT_TRACKING_ID, tracking_id),
                    (e.EV_ABS, e.ABS_MT_POSITION_X, x), (e.EV_SYN, e.SYN_REPORT, 0)]
        vmlib.inject(touch, [contact(1, 5, 10), contact(1, -1)])
        self.stub.frames_on(False)
        with open(self.record + ".err", "w") as err:
            proc = subprocess.Popen([EVTAPE, "-k", "-e", touch.path, self.record],
                                    stdout=subprocess.PIPE, stderr=err, env=self.stub.env())
        try:
            vmlib.wait_for(lambda: self.stub.frames() >= 1, what="the screen's frame")
            time.sleep(STILL_S)
            vmlib.inject(touch, [contact(1, 10, 100), contact(0, 11, 200), contact(0, -1)])
            time.sleep(0.05)
            runs = self.stub.runs()
            time.sleep(0.8)
            sampled = self.stub.runs() - runs
            vmlib.inject(touch, [contact(1, -1)])

            def lines():
                with open(self.record) as f:
                    return f.read().splitlines()
            vmlib.wait_for(lambda: sum(line.endswith(" 0003 0039 ffffffff") for line in lines())
                           == 2, what="both lifts recorded")
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
        self.assertEqual(sampled, 0)
        recorded = lines()
        self.assertEqual([i for i, line in enumerate(recorded) if line.startswith("checkpoint ")],
                         [0], "\n".join(recorded))

    def test_a_lift_lost_with_dropped_events_holds_nothing(self):
        # The recorder is stopped while the finger lifts and the device's
        # buffer overflows: the kernel drops the lift with what was queued.
        # Once it goes on and input is quiet, the screen is sampled again.
        touch = self.device(test_fit.touch_device)
        with open(self.record + ".err", "w") as err:
            proc = subprocess.Popen([EVTAPE, "-s", "screencap", "-k", "-e", touch.path,
                                     self.record],
                                    stdout=subprocess.PIPE, stderr=err, env=self.stub.env())
        try:
            vmlib.wait_for(lambda: self.stub.runs() >= 3, what="the screen settled")
            vmlib.inject(touch, test_fit.FINGER[:1])

            def recorded():
                with open(self.record) as f:
                    return f.read()
            vmlib.wait_for(lambda: " 0001 014a 00000001" in recorded(), what="the finger read")
            os.kill(proc.pid, signal.SIGSTOP)
            vmlib.inject(touch, test_fit.FINGER[2:] + [
                [(e.EV_ABS, e.ABS_MT_POSITION_X, 100 + i % 2), (e.EV_SYN, e.SYN_REPORT, 0)]
                for i in range(3000)])
            os.kill(proc.pid, signal.SIGCONT)
            vmlib.wait_for(lambda: " 0000 0003 00000000" in recorded(), what="SYN_DROPPED")
            runs = self.stub.runs()
            vmlib.wait_for(lambda: self.stub.runs() >= runs + 2, timeout=5,
                           what="a sample after the dropped lift")
        finally:
            os.kill(proc.pid, signal.SIGCONT)
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
        self.assertNotIn(" 0001 014a 00000000", recorded())

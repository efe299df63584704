"""evtape-edit's outputs replayed into real devices, run by test_e2e.py
inside the guest: every output plays whole, and leaves nothing held by
itself (the replay has nothing to release after it)."""

import fcntl
import os
import struct
import subprocess
import sys
import tempfile

import evdev
import test_fit
import vmlib
from vmlib import e

EVTAPE = None  # set by test_e2e.py

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "edit"))
import test_evtape_edit as fixtures  # noqa: E402

TOUCH = vmlib.DEVICE_PREFIX + "edit touch"
KEYS = vmlib.DEVICE_PREFIX + "edit keys"
S = 10**6


def touch_device():
    return vmlib.RawDevice(TOUCH, {
        e.EV_KEY: [e.BTN_TOUCH],
        e.EV_ABS: [(e.ABS_MT_SLOT, (0, 0, 9, 0, 0, 0)),
                   (e.ABS_MT_TRACKING_ID, (0, 0, 65535, 0, 0, 0)),
                   (e.ABS_MT_POSITION_X, (0, 0, 1079, 0, 0, 0)),
                   (e.ABS_MT_POSITION_Y, (0, 0, 2399, 0, 0, 0))],
    }, props=[e.INPUT_PROP_DIRECT])


def key_device():
    return vmlib.RawDevice(KEYS, {e.EV_KEY: [e.KEY_POWER, e.KEY_VOLUMEUP]}, ids=(0x19, 1, 2, 1))


def drained(dev):
    """What a reader of the device has queued: the replay has ended, and
    its writes reached the queues as it made them."""
    got = []
    while True:
        try:
            got += [(ev.type, ev.code, ev.value) for ev in dev.read()]
        except BlockingIOError:
            return got


def tracking_ids(path, slots=10):
    """The tracking id of each of the device's slots, as the kernel holds
    them (EVIOCGMTSLOTS)."""
    size = 4 * (slots + 1)
    request = (2 << 30) | (size << 16) | (ord("E") << 8) | 0x0a
    fd = os.open(path, os.O_RDONLY)
    try:
        got = fcntl.ioctl(fd, request, struct.pack(f"I{slots}i", e.ABS_MT_TRACKING_ID,
                                                   *[0] * slots))
    finally:
        os.close(fd)
    return list(struct.unpack(f"I{slots}i", got)[1:])


def slot_taken(touch, slot):
    """Leaves the device's kernel at `slot`, as a touch of its own would."""
    for t, c, v in [(e.EV_ABS, e.ABS_MT_SLOT, slot), (e.EV_ABS, e.ABS_MT_TRACKING_ID, 50),
                    (e.EV_ABS, e.ABS_MT_POSITION_X, 5), (e.EV_SYN, e.SYN_REPORT, 0),
                    (e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_SYN, e.SYN_REPORT, 0)]:
        touch.write(t, c, v)


class EditReplayTest(vmlib.DeviceTest):
    def test_every_output_replays_whole_and_leaves_nothing_held(self):
        t0 = 1000 * S

        def one(touch, keys):
            return {"a": fixtures.swipe(t0, touch) + fixtures.press(t0 + S, keys)}

        cases = [
            ("cut inside a swipe, widened", one, ["cut", "a", "--from", "0.02", "--to", "0.5"]),
            ("cut inside a swipe, released", one,
             ["cut", "a", "--from", "0.02", "--to", "0.04", "--strict"]),
            ("cut inside a swipe, released where the device had left its slot", one,
             ["cut", "a", "--from", "0.02", "--to", "0.04", "--strict"], 3),
            ("cut inside a key press, widened", one, ["cut", "a", "--from", "1.05", "--to", "1.1"]),
            ("cut inside a key press, started cleanly", one,
             ["cut", "a", "--from", "1.05", "--strict"]),
            # The kernel takes a repeat (2) as no press: a start with one
            # would have its release dropped, the key held for the reader.
            ("cut inside a repeating key press, started with a press", lambda touch, keys: {
                "a": fixtures.press(t0, keys, hold=300_000) + [
                    (t0 + 100_000 * i, keys, [(e.EV_KEY, e.KEY_POWER, 2), fixtures.REPORT])
                    for i in (1, 2)]},
             ["cut", "a", "--from", "0.15", "--strict"]),
            ("join of one device", lambda touch, keys: {
                "a": fixtures.swipe(t0, touch), "b": fixtures.swipe(5 * t0, touch, tid=9)},
             ["join", "a", "b", "--gap", "0.1"]),
            ("join of two devices", lambda touch, keys: {
                "a": fixtures.swipe(t0, touch), "b": fixtures.press(3 * t0, keys)},
             ["join", "a", "b", "--gap", "0.1"]),
            ("pauses capped", lambda touch, keys: {
                "a": fixtures.swipe(t0, touch) + fixtures.press(t0 + 5 * S, keys)},
             ["pauses", "a", "--max", "0.2"]),
            ("keep by kind", one, ["keep", "a", "--device", "keys"]),
            ("drop by kind", one, ["drop", "a", "--device", "touchscreen"]),
        ]
        for what, sources, args, *slot in cases:
            with self.subTest(what):
                touch, keys = self.device(touch_device), self.device(key_device)
                if slot:
                    slot_taken(touch, slot[0])
                folder = tempfile.mkdtemp(dir=self.dir)
                for name, frames in sources(touch.path, keys.path).items():
                    with open(os.path.join(folder, name), "w") as f:
                        f.write(fixtures.text_of(frames))
                edit = subprocess.run(
                    [sys.executable, os.path.join(ROOT, "host", "evtape-edit"), *args,
                     "-o", "out.txt"], cwd=folder, capture_output=True, text=True, timeout=120)
                self.assertEqual((edit.returncode, edit.stderr), (0, ""))
                out = fixtures.recording.read(os.path.join(folder, "out.txt"))
                readers = {d.path: evdev.InputDevice(d.path) for d in (touch, keys)}
                try:
                    status, _, err = vmlib.run(EVTAPE, "-p", os.path.join(folder, "out.txt"))
                    self.assertEqual((status, err), (0, ""))
                    for path, dev in readers.items():
                        got = drained(dev)
                        want = fixtures.triples(out.events, path)
                        # The kernel sends a slot's number only ahead of
                        # that slot's values: the slots aside, all of it.
                        self.assertEqual([t for t in got if t[1] != e.ABS_MT_SLOT or t[0] != e.EV_ABS],
                                         [t for t in want if t[1] != e.ABS_MT_SLOT or t[0] != e.EV_ABS])
                        self.assertEqual(test_fit.state_after(got), (set(), set()))
                        self.assertEqual(dev.active_keys(), [])
                    self.assertEqual(tracking_ids(touch.path), [-1] * 10)
                finally:
                    for dev in readers.values():
                        dev.close()
                for d in (touch, keys):
                    d.close()

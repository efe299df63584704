"""End-to-end tests of a replay that fits the devices it plays into, run by
test_e2e.py inside the guest: what it holds down is released when it is
stopped and when it ends, a described device is played into the node that
is that device with its axes scaled onto the node's, and -x changes the
speed."""

import os
import signal
import subprocess
import time

import test_twins
import vmlib
from vmlib import e, state_after

EVTAPE = None  # set by test_e2e.py

TOUCH = vmlib.DEVICE_PREFIX + "fit touch"
KEYS = vmlib.DEVICE_PREFIX + "fit keys"
TOUCH_IDS = (0x18, 0x1234, 0x5678, 3)
KEYS_IDS = (0x19, 0x0001, 0x0002, 1)


def touch_device(x_max=1079, y_max=2399, phys="i2c-3/input0"):
    return vmlib.RawDevice(TOUCH, {
        e.EV_KEY: [e.BTN_TOUCH],
        e.EV_ABS: [(e.ABS_MT_SLOT, (0, 0, 9, 0, 0, 0)),
                   (e.ABS_MT_TRACKING_ID, (0, 0, 65535, 0, 0, 0)),
                   (e.ABS_MT_POSITION_X, (0, 0, x_max, 0, 0, 0)),
                   (e.ABS_MT_POSITION_Y, (0, 0, y_max, 0, 0, 0))],
    }, ids=TOUCH_IDS, props=[e.INPUT_PROP_DIRECT], phys=phys)


def key_device():
    return vmlib.RawDevice(KEYS, {e.EV_KEY: [e.KEY_A, e.KEY_B, e.KEY_POWER]}, ids=KEYS_IDS)


def block(path, name, ids, axes=(), keys=(e.BTN_TOUCH,), location="", props=()):
    """getevent's -i block of a device: `axes` as (code, min, max)."""
    bus, vendor, product, version = ids
    lines = [f"add device 1: {path}",
             f"  bus:      {bus:04x}", f"  vendor    {vendor:04x}",
             f"  product   {product:04x}", f"  version   {version:04x}",
             f'  name:     "{name}"', f'  location: "{location}"', '  id:       ""',
             "  version:  1.0.1", "  events:",
             "    KEY (0001): " + " ".join(f"{k:04x}" for k in keys)]
    for i, (code, lo, hi) in enumerate(axes):
        head = "    ABS (0003): " if i == 0 else "                "
        lines.append(f"{head}{code:04x}  : value 0, min {lo}, max {hi}, fuzz 0, flat 0, "
                     "resolution 0")
    lines += ["  input props:"] + ([f"    {p:04x}" for p in props] or ["    <none>"])
    return lines


def lines_of(path, packets, start_us=1000000000, gap_us=10000):
    return test_twins.lines_of(path, packets, start_us, gap_us)


TWO_FINGERS_DOWN = [[(e.EV_ABS, e.ABS_MT_SLOT, 0), (e.EV_ABS, e.ABS_MT_TRACKING_ID, 7),
                     (e.EV_ABS, e.ABS_MT_POSITION_X, 100), (e.EV_ABS, e.ABS_MT_POSITION_Y, 200),
                     (e.EV_ABS, e.ABS_MT_SLOT, 1), (e.EV_ABS, e.ABS_MT_TRACKING_ID, 8),
                     (e.EV_ABS, e.ABS_MT_POSITION_X, 300), (e.EV_ABS, e.ABS_MT_POSITION_Y, 400),
                     (e.EV_KEY, e.BTN_TOUCH, 1), (e.EV_SYN, e.SYN_REPORT, 0)]]
TWO_FINGERS_UP = [[(e.EV_ABS, e.ABS_MT_SLOT, 0), (e.EV_ABS, e.ABS_MT_TRACKING_ID, -1),
                   (e.EV_ABS, e.ABS_MT_SLOT, 1), (e.EV_ABS, e.ABS_MT_TRACKING_ID, -1),
                   (e.EV_KEY, e.BTN_TOUCH, 0), (e.EV_SYN, e.SYN_REPORT, 0)]]
# One finger without slot events: a reader gets just what was written.
FINGER = [[(e.EV_ABS, e.ABS_MT_TRACKING_ID, 7), (e.EV_ABS, e.ABS_MT_POSITION_X, 100),
           (e.EV_ABS, e.ABS_MT_POSITION_Y, 200), (e.EV_KEY, e.BTN_TOUCH, 1),
           (e.EV_SYN, e.SYN_REPORT, 0)],
          [(e.EV_ABS, e.ABS_MT_POSITION_X, 120), (e.EV_ABS, e.ABS_MT_POSITION_Y, 210),
           (e.EV_SYN, e.SYN_REPORT, 0)],
          [(e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_KEY, e.BTN_TOUCH, 0),
           (e.EV_SYN, e.SYN_REPORT, 0)]]
KEY_DOWN = [[(e.EV_KEY, e.KEY_A, 1), (e.EV_SYN, e.SYN_REPORT, 0)]]
KEY_UP = [[(e.EV_KEY, e.KEY_A, 0), (e.EV_SYN, e.SYN_REPORT, 0)]]


class FitTest(vmlib.DeviceTest):
    def write_record(self, lines):
        with open(self.record, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, *args):
        return subprocess.Popen([EVTAPE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def test_stopped_while_holding_a_key_and_two_fingers_releases_them(self):
        touch, keys = self.device(touch_device), self.device(key_device)
        minute = 60 * 1000000
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.write_record(sorted(
                    lines_of(touch.path, TWO_FINGERS_DOWN + TWO_FINGERS_UP, gap_us=minute) +
                    lines_of(keys.path, KEY_DOWN + KEY_UP, 1000001000, gap_us=minute),
                    key=lambda l: l[:17]))
                readers = [vmlib.Reader(touch.path), vmlib.Reader(keys.path)]
                try:
                    proc = self.start("-p", "-c", "3", self.record)
                    # The kernel drops what changes nothing (the slot already
                    # selected): the readers are compared by the state they see.
                    vmlib.wait_for(lambda: state_after(readers[0].triples()) ==
                                   ({e.BTN_TOUCH}, {0, 1}) and
                                   state_after(readers[1].triples()) == ({e.KEY_A}, set()),
                                   what="the press")
                    sent = time.monotonic()
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=30)
                    ended_s = time.monotonic() - sent
                    vmlib.wait_for(lambda: state_after(readers[0].triples()) == (set(), set())
                                   and state_after(readers[1].triples()) == (set(), set()),
                                   what="the releases")
                finally:
                    for reader in readers:
                        reader.close()
                self.assertEqual((proc.returncode, out, err), (-sig, "", ""))
                # A bound with room for a loaded machine, far below the
                # minute the replay would otherwise sleep (how soon it ends
                # is measured by the benchmarks).
                self.assertLess(ended_s, 10.0)
                # The keyboard's release is exactly the key at 0 and a report.
                self.assertEqual(readers[1].triples()[len(vmlib.flat(KEY_DOWN)):],
                                 vmlib.flat(KEY_UP))

    def test_stopped_mid_touch_on_a_screen_at_another_slot_lifts_that_slot(self):
        touch = self.device(touch_device)
        reader = vmlib.Reader(touch.path)
        try:
            # The screen's own last touch was in slot 3: the kernel's slot
            # stays there, and a touch that selects none goes to it.
            for t, c, v in [(e.EV_ABS, e.ABS_MT_SLOT, 3), (e.EV_ABS, e.ABS_MT_TRACKING_ID, 5),
                            (e.EV_ABS, e.ABS_MT_POSITION_X, 50), (e.EV_SYN, e.SYN_REPORT, 0),
                            (e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_SYN, e.SYN_REPORT, 0)]:
                touch.write(t, c, v)
            self.write_record(lines_of(touch.path, FINGER[:1] + FINGER[2:], gap_us=60 * 1000000))
            proc = self.start("-p", self.record)
            vmlib.wait_for(lambda: state_after(reader.triples()) == ({e.BTN_TOUCH}, {3}),
                           what="the touch in slot 3")
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
            vmlib.wait_for(lambda: state_after(reader.triples()) == (set(), set()),
                           what="the lift of slot 3")
        finally:
            reader.close()
        self.assertEqual((proc.returncode, out, err), (-signal.SIGTERM, "", ""))

    def test_a_recording_ending_mid_gesture_is_released_after_the_last_pass(self):
        keys = self.device(key_device)
        self.write_record(lines_of(keys.path, KEY_DOWN))
        status, out, err, got = vmlib.replay_into(EVTAPE, keys, 4, "-p", "-c", "2", self.record)
        self.assertEqual((status, err), (0, ""))
        # The second pass's press is the same state: the kernel drops it.
        self.assertEqual(got, vmlib.flat(KEY_DOWN) + vmlib.flat(KEY_UP))

    def test_a_recording_that_releases_everything_gets_nothing_more(self):
        touch, keys = self.device(touch_device), self.device(key_device)
        finger = FINGER
        self.write_record(sorted(lines_of(touch.path, finger) +
                                 lines_of(keys.path, KEY_DOWN + KEY_UP, 1000001000),
                                 key=lambda l: l[:17]))
        readers = [vmlib.Reader(touch.path), vmlib.Reader(keys.path)]
        want = [vmlib.flat(finger), vmlib.flat(KEY_DOWN + KEY_UP)]
        try:
            for mode in ([], ["-t"]):
                status, out, err = vmlib.run(EVTAPE, "-p", *mode, self.record)
                self.assertEqual((status, err), (0, ""))
            for reader, events in zip(readers, want):
                vmlib.wait_for(lambda: len(reader.events) >= 2 * len(events), what="the events")
        finally:
            for reader in readers:
                reader.close()
        for reader, events in zip(readers, want):
            self.assertEqual(reader.triples(), events + events)

    def test_a_described_device_plays_into_its_node_not_into_the_named_one(self):
        keys, touch = self.device(key_device), self.device(touch_device)
        # The file names the keyboard's node for the touchscreen: as if the
        # nodes had been numbered otherwise where it was recorded.
        axes = [(e.ABS_MT_SLOT, 0, 9), (e.ABS_MT_TRACKING_ID, 0, 65535),
                (e.ABS_MT_POSITION_X, 0, 1079), (e.ABS_MT_POSITION_Y, 0, 2399)]
        gesture = vmlib.touch_gesture()
        gesture = [[ev for ev in p if ev[0] != e.EV_ABS or ev[1] not in (e.ABS_X, e.ABS_Y)]
                   for p in gesture]
        self.write_record(block(keys.path, TOUCH, TOUCH_IDS, axes, location="i2c-3/input0") +
                          lines_of(keys.path, gesture))
        readers = [vmlib.Reader(touch.path), vmlib.Reader(keys.path)]
        try:
            for mode in ([], ["-t"]):
                status, out, err = vmlib.run(EVTAPE, "-p", *mode, self.record)
                self.assertEqual(status, 0)
                self.assertEqual(err, f'"{TOUCH}" is {touch.path} here, not {keys.path}: '
                                      "its events go there\n")
            vmlib.wait_for(lambda: len(readers[0].events) >= 2 * len(vmlib.flat(gesture)),
                           what="the gesture on the touchscreen")
            self.assertEqual(readers[0].triples(), vmlib.flat(gesture) * 2)
            self.assertEqual(readers[1].events, [])
        finally:
            for reader in readers:
                reader.close()

    def test_a_described_device_that_is_not_here_is_not_played(self):
        keys = self.device(key_device)
        self.write_record(block(keys.path, "a phone's touchscreen", (0x18, 0x9, 0x9, 1)) +
                          lines_of(keys.path, KEY_DOWN + KEY_UP))
        reader = vmlib.Reader(keys.path)
        try:
            status, out, err = vmlib.run(EVTAPE, "-p", self.record)
        finally:
            reader.close()
        self.assertEqual((status, out), (0, "[0]replay delay us:0\n"))
        self.assertEqual(err, f"\"a phone's touchscreen\" of {keys.path} is not here (bus 0018 "
                              "vendor 0009 product 0009): its events are not played\n" +
                         "write fd:-1 event failed, Bad file descriptor\n" * 4)
        self.assertEqual(reader.events, [])

    def test_of_two_alike_the_one_at_the_recorded_location(self):
        first = self.device(touch_device, phys="i2c-1/input0")
        second = self.device(touch_device, phys="i2c-3/input0")
        keys = self.device(key_device)
        self.write_record(block(keys.path, TOUCH, TOUCH_IDS, location="i2c-3/input0") +
                          lines_of(keys.path, TWO_FINGERS_DOWN + TWO_FINGERS_UP))
        readers = [vmlib.Reader(first.path), vmlib.Reader(second.path)]
        try:
            status, out, err = vmlib.run(EVTAPE, "-p", self.record)
            vmlib.wait_for(lambda: readers[1].events, what="the touches")
        finally:
            for reader in readers:
                reader.close()
        self.assertEqual(err, f'"{TOUCH}" is {second.path} here, not {keys.path}: '
                              "its events go there\n")
        self.assertEqual(readers[0].events, [])
        # Elsewhere, the lowest-numbered of those alike, said so.
        self.write_record(block(keys.path, TOUCH, TOUCH_IDS, location="spi-0") +
                          lines_of(keys.path, KEY_DOWN))
        lowest = min((first.path, second.path), key=lambda p: int(p.rsplit("event", 1)[1]))
        status, out, err = vmlib.run(EVTAPE, "-p", self.record)
        self.assertEqual(err, f'"{TOUCH}" is {lowest} here, not {keys.path} (the lowest of 2 '
                              "alike): its events go there\n")

    def test_axes_of_another_screen_are_scaled_onto_the_node(self):
        touch = self.device(touch_device, x_max=2159, y_max=4799)
        axes = [(e.ABS_MT_SLOT, 0, 9), (e.ABS_MT_TRACKING_ID, 0, 65535),
                (e.ABS_MT_POSITION_X, 0, 1079), (e.ABS_MT_POSITION_Y, 0, 2399)]
        self.write_record(block(touch.path, TOUCH, TOUCH_IDS, axes) +
                          lines_of(touch.path, FINGER))
        status, out, err, got = vmlib.replay_into(EVTAPE, touch, len(vmlib.flat(FINGER)), "-p",
                                                  self.record)
        self.assertEqual(status, 0)
        self.assertEqual(err, f"{touch.path}: ABS_MT_POSITION_X 0..1079 scaled to 0..2159, "
                              "ABS_MT_POSITION_Y 0..2399 scaled to 0..4799\n")
        doubled = {e.ABS_MT_POSITION_X: 2, e.ABS_MT_POSITION_Y: 2}
        want = [(t, c, v * doubled.get(c, 1) if t == e.EV_ABS else v)
                for t, c, v in vmlib.flat(FINGER)]
        self.assertEqual(got, want)

    def test_speed_spans_against_the_kernel_stamps(self):
        keys = self.device(key_device)
        # A tenfold margin each way: -x 100 of 10 s must end far below the
        # 10 s it would take unscaled, -x 0.5 of 0.4 s takes at least 0.8 s.
        for mode in ([], ["-t"]):
            for speed, gap_us, low, high in (("100", 10000000, 0.1, 5.0),
                                             ("0.5", 400000, 0.8, None)):
                with self.subTest(mode=mode, speed=speed):
                    self.write_record(lines_of(keys.path, KEY_DOWN + KEY_UP, gap_us=gap_us))
                    reader = vmlib.Reader(keys.path)
                    try:
                        status, out, err = vmlib.run(EVTAPE, "-p", *mode, "-x", speed,
                                                     self.record)
                        vmlib.wait_for(lambda: len(reader.events) >= 4, what="the key")
                    finally:
                        reader.close()
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(reader.triples(), vmlib.flat(KEY_DOWN + KEY_UP))
                    first, last = reader.events[0], reader.events[2]
                    span = (last[0] - first[0]) + (last[1] - first[1]) / 1e6
                    # With -t the first write comes a moment after the pass's
                    # clock starts: its lateness may shorten the span.
                    self.assertGreaterEqual(span, low if not mode else 0.8 * low)
                    if high:
                        self.assertLess(span, high)

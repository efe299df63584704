"""End-to-end tests of replay through twins (-u), run by test_e2e.py inside
the guest: with the permission model of a stock phone, evtape plays a record
file into virtual copies of the devices it names, made through uinput, and
never into the devices themselves."""

import os
import signal
import subprocess
import threading
import time
import unittest

import vmlib
from vmlib import e

EVTAPE = None  # set by test_e2e.py

INPUT_GID, UHID_GID, SHELL_UID = 1004, 3011, 2000
TWIN_SETTLE_NS = 100 * 1000 * 1000  # how long a twin's reader gets to set up and to finish

TOUCH = vmlib.DEVICE_PREFIX + "twin touch"
KEYS = vmlib.DEVICE_PREFIX + "twin keys"


def touch_device():
    axis_x, axis_y = (0, 0, 1079, 4, 8, 12), (0, 0, 2399, 4, 8, 12)
    return vmlib.RawDevice(TOUCH, {
        e.EV_KEY: [e.BTN_TOUCH],
        e.EV_ABS: [(e.ABS_X, axis_x), (e.ABS_Y, axis_y),
                   (e.ABS_MT_SLOT, (0, 0, 9, 0, 0, 0)),
                   (e.ABS_MT_TRACKING_ID, (0, 0, 65535, 0, 0, 0)),
                   (e.ABS_MT_POSITION_X, (0, 0, 1079, 2, 0, 12)),
                   (e.ABS_MT_POSITION_Y, (0, 0, 2399, 2, 0, 12))],
    }, ids=(0x18, 0x1234, 0x5678, 3), props=[e.INPUT_PROP_DIRECT], phys="i2c-3/input0")


def key_device():
    return vmlib.RawDevice(KEYS, {
        e.EV_KEY: [e.KEY_A, e.KEY_VOLUMEUP, e.KEY_POWER],
        e.EV_MSC: [e.MSC_SCAN],
        e.EV_LED: [e.LED_CAPSL],
        e.EV_REP: [],
        e.EV_FF: [e.FF_RUMBLE],
    }, ids=(0x3, 0x45e, 0x7a5, 0x111), phys="usb-1/input0", ff_effects_max=4)


def lines_of(path, packets, start_us, gap_us):
    """Record lines of `packets`, one stamp a packet, `gap_us` apart."""
    lines = []
    for i, packet in enumerate(packets):
        sec, usec = divmod(start_us + i * gap_us, 1000000)
        lines += [f"[{sec:8d}.{usec:06d}] {path}: {t:04x} {c:04x} {v & 0xffffffff:08x}"
                  for t, c, v in packet]
    return lines


def held_key(code=e.KEY_A, hold_us=800000):
    """A key pressed, held `hold_us` and released, with its scan codes."""
    return [[(e.EV_MSC, e.MSC_SCAN, 4), (e.EV_KEY, code, 1), (e.EV_SYN, e.SYN_REPORT, 0)],
            [(e.EV_MSC, e.MSC_SCAN, 4), (e.EV_KEY, code, 0), (e.EV_SYN, e.SYN_REPORT, 0)]], hold_us


class TwinWatch:
    """Opens every twin of the devices named in `names` as it appears (after
    `delay_s`), reading it to the end: the system's input reader, as it
    were. The originals, `exclude`, are never taken for twins."""

    def __init__(self, names, exclude, delay_s=0.0, batch_s=None):
        self.names, self.exclude, self.delay_s = names, set(exclude), delay_s
        self.batch_s = batch_s
        self.readers, self.appeared, self.opened = {}, {}, {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set() and len(self.readers) < len(self.names):
            for name in self.names:
                if name in self.readers:
                    continue
                twins = [n for n in vmlib.nodes_named(name) if n not in self.exclude]
                if twins:
                    self.appeared[name] = time.monotonic()
                    if self.delay_s:
                        time.sleep(self.delay_s)
                    # evtape writes as soon as the twin is opened: a
                    # clock set now would drop what it queued.
                    try:
                        self.readers[name] = vmlib.Reader(twins[0], batch_s=self.batch_s,
                                                          monotonic=False)
                    except OSError:
                        continue  # its node not ready yet, or gone again
                    self.opened[name] = time.monotonic()
            time.sleep(0.001)

    def events(self, name, count):
        """The (type, code, value) read from the twin of `name`, once `count`
        have arrived."""
        vmlib.wait_for(lambda: name in self.readers and len(self.readers[name].events) >= count,
                       what=f"{count} events on the twin of {name}")
        return self.readers[name].triples()

    def close(self):
        self.stop.set()
        self.thread.join(10)
        for reader in self.readers.values():
            reader.close()


class TwinTest(unittest.TestCase):
    def setUp(self):
        self.dir = os.environ.get("TMPDIR", "/tmp")
        self.record = os.path.join(self.dir, f"{self.id()}.txt")
        self.touch, self.keys = touch_device(), key_device()
        self.originals = [self.touch.path, self.keys.path]
        # A stock phone: input nodes for group input, uinput for group uhid.
        self.saved = {}
        nodes = [os.path.join("/dev/input", n) for n in os.listdir("/dev/input")]
        for node in [n for n in nodes if not os.path.isdir(n)] + ["/dev/uinput"]:
            st = os.stat(node)
            self.saved[node] = (st.st_mode & 0o7777, st.st_uid, st.st_gid)
            gid = UHID_GID if node == "/dev/uinput" else INPUT_GID
            os.chown(node, 0, gid)
            os.chmod(node, 0o660 if node == "/dev/uinput" else 0o640)
        self.tape_dir = os.path.join(self.dir, "twins")
        os.makedirs(self.tape_dir, exist_ok=True)
        os.chmod(self.tape_dir, 0o755)

    def tearDown(self):
        for node, (mode, uid, gid) in self.saved.items():
            try:
                os.chown(node, uid, gid)
                os.chmod(node, mode)
            except FileNotFoundError:
                pass
        self.touch.close()
        self.keys.close()

    def write_record(self, lines):
        with open(self.record, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.record, 0o644)

    def start(self, *args, groups=(INPUT_GID, UHID_GID), stdin=None):
        """evtape as the adb shell runs it: uid 2000 in the given groups."""
        return subprocess.Popen([vmlib.user_binary(EVTAPE), *args], stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                user=SHELL_UID, group=SHELL_UID, extra_groups=list(groups))

    def gone(self, names):
        vmlib.wait_for(lambda: all(set(vmlib.nodes_named(n)) <= set(self.originals)
                                   for n in names), what="the twins to go")

    def two_device_record(self):
        gesture = vmlib.touch_gesture()
        press, hold_us = held_key()
        touch_lines = lines_of(self.touch.path, gesture, 1000000000, 8000)
        key_lines = lines_of(self.keys.path, press, 1000020000, hold_us)
        # One file, the devices' lines in time order as the recorder writes.
        lines = sorted(touch_lines + key_lines, key=lambda l: l[:17])
        self.write_record(lines)
        return vmlib.flat(gesture), vmlib.flat(press)

    def test_two_devices_replay_into_their_twins_every_pass(self):
        touch_events, key_events = self.two_device_record()
        original_readers = [vmlib.Reader(p) for p in self.originals]
        watch = TwinWatch([TOUCH, KEYS], self.originals)
        try:
            proc = self.start("-p", "-u", "-c", "2", self.record)
            out, err = proc.communicate(timeout=120)
            touch_got = watch.events(TOUCH, 2 * len(touch_events))
            key_got = watch.events(KEYS, 2 * len(key_events))
            twin_paths = {name: r.dev.path for name, r in watch.readers.items()}
        finally:
            watch.close()
            for reader in original_readers:
                reader.close()
        self.assertEqual((proc.returncode, out, err),
                         (0, "[1]replay delay us:0\n[0]replay delay us:0\n", ""))
        self.assertEqual(touch_got, touch_events * 2)
        # Held for 800 ms, well past the kernel's repeat delay: no repeat
        # that the file does not hold.
        self.assertEqual(key_got, key_events * 2)
        self.assertEqual([r.events for r in original_readers], [[], []])
        self.gone([TOUCH, KEYS])
        self.assertNotIn(twin_paths[TOUCH], os.listdir("/dev/input"))

    def test_twin_is_described_as_its_original_without_repeat_and_force_feedback(self):
        self.two_device_record()
        described = {}

        def describe_twins():
            for name in (TOUCH, KEYS):
                twins = [n for n in vmlib.nodes_named(name) if n not in self.originals]
                if name not in described and twins:
                    described[name] = vmlib.description(twins[0])
            return len(described) == 2

        proc = self.start("-p", "-u", self.record)
        try:
            vmlib.wait_for(describe_twins, what="both twins")
        finally:
            out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err), (0, ""))
        for original, name in ((self.touch.path, TOUCH), (self.keys.path, KEYS)):
            expected = vmlib.description(original)
            for left_out in (e.EV_REP, e.EV_FF, e.EV_SYN):
                expected["types"].pop(left_out, None)
            twin = described[name]
            twin["types"].pop(e.EV_SYN, None)
            self.assertEqual(twin, expected)
        self.assertEqual(described[TOUCH]["props"], [e.INPUT_PROP_DIRECT])
        self.assertEqual(described[TOUCH]["axes"][e.ABS_X], (0, 0, 1079, 4, 8, 12))
        self.assertEqual(described[KEYS]["ids"][:3], (0x3, 0x45e, 0x7a5))

    def test_reader_that_opens_the_twin_late_still_gets_every_event(self):
        gesture = vmlib.flat(vmlib.touch_gesture())
        self.write_record(lines_of(self.touch.path, vmlib.touch_gesture(), 1000000000, 8000))
        watch = TwinWatch([TOUCH], self.originals, delay_s=0.3)
        try:
            proc = self.start("-p", "-u", self.record)
            out, err = proc.communicate(timeout=120)
            got = watch.events(TOUCH, len(gesture))
        finally:
            watch.close()
        self.assertEqual((proc.returncode, out, err), (0, "[0]replay delay us:0\n", ""))
        self.assertEqual(got, gesture)

    def test_timeline_replay_through_a_twin(self):
        gesture = vmlib.touch_gesture(steps=20)
        self.write_record(lines_of(self.touch.path, gesture, 1000000000, 10000))
        watch = TwinWatch([TOUCH], self.originals)
        try:
            proc = self.start("-p", "-u", "-t", "-c", "2", self.record)
            out, err = proc.communicate(timeout=120)
            got = watch.events(TOUCH, 2 * len(vmlib.flat(gesture)))
            stamps = [s * 1000000 + u for s, u, t, _, _ in watch.readers[TOUCH].events
                      if t == e.EV_SYN]
        finally:
            watch.close()
        self.assertEqual((proc.returncode, err), (0, ""))
        self.assertEqual(got, vmlib.flat(gesture) * 2)
        # Each pass is paced, not one burst: its span falls short of the
        # recorded one by at most what a late first write is caught up by.
        per_pass = len(gesture)
        for first in (0, per_pass):
            span = stamps[first + per_pass - 1] - stamps[first]
            self.assertGreaterEqual(span, (per_pass - 1) * 10000 - 50000)

    def test_a_notice_with_a_name_alone_takes_the_nodes_own_description(self):
        # getevent -t's notice says a name, not what the device sends: the
        # twin is the node's, and plays.
        press, hold_us = held_key()
        self.write_record([f"add device 1: {self.keys.path}", f'  name:     "{KEYS}"'] +
                          lines_of(self.keys.path, press, 1000000000, hold_us))
        watch = TwinWatch([KEYS], self.originals)
        try:
            proc = self.start("-p", "-u", self.record)
            out, err = proc.communicate(timeout=120)
            got = watch.events(KEYS, len(vmlib.flat(press)))
        finally:
            watch.close()
        self.assertEqual((proc.returncode, out, err), (0, "[0]replay delay us:0\n", ""))
        self.assertEqual(got, vmlib.flat(press))

    def test_without_uinput_access_one_message_and_no_twin(self):
        self.write_record(lines_of(self.touch.path, vmlib.touch_gesture(), 1000000000, 8000))
        count = len(vmlib.flat(vmlib.touch_gesture()))
        proc = self.start("-p", "-u", self.record, groups=(INPUT_GID,))
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, "[0]replay delay us:0\n")
        self.assertEqual(err, f"could not make a twin of {self.touch.path}, could not open "
                              "/dev/uinput, Permission denied\n" +
                         "write fd:-1 event failed, Bad file descriptor\n" * count)
        self.assertEqual(vmlib.nodes_named(TOUCH), [self.touch.path])

    def test_a_twin_of_a_screen_at_another_slot_is_lifted_at_its_own(self):
        # The original's last touch left it at slot 3; a new device's touches
        # start at slot 0, the twin's too, whatever its original says.
        for t, c, v in [(e.EV_ABS, e.ABS_MT_SLOT, 3), (e.EV_ABS, e.ABS_MT_TRACKING_ID, 5),
                        (e.EV_SYN, e.SYN_REPORT, 0), (e.EV_ABS, e.ABS_MT_TRACKING_ID, -1),
                        (e.EV_SYN, e.SYN_REPORT, 0)]:
            self.touch.write(t, c, v)
        down = [[(e.EV_ABS, e.ABS_MT_TRACKING_ID, 7), (e.EV_ABS, e.ABS_MT_POSITION_X, 100),
                 (e.EV_KEY, e.BTN_TOUCH, 1), (e.EV_SYN, e.SYN_REPORT, 0)],
                [(e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_KEY, e.BTN_TOUCH, 0),
                 (e.EV_SYN, e.SYN_REPORT, 0)]]
        self.write_record(lines_of(self.touch.path, down, 1000000000, 60 * 1000000))
        watch = TwinWatch([TOUCH], self.originals)
        try:
            proc = self.start("-p", "-u", self.record)
            watch.events(TOUCH, len(down[0]))
            reader = watch.readers[TOUCH]
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
            vmlib.wait_for(lambda: vmlib.state_after(reader.triples()) == (set(), set()),
                           what="the lift through the twin")
        finally:
            watch.close()
        self.assertEqual(proc.returncode, -signal.SIGTERM)

    def test_the_twin_goes_no_sooner_than_the_settling_wait_after_its_last_event(self):
        # The kernel drops what a reader has not read from a device that
        # goes: a reader a few milliseconds late would lose the last lift.
        # A file that ends with its own, a stop (signalled again and again
        # meanwhile), a stream that ends.
        press = [[(e.EV_KEY, e.KEY_A, 1), (e.EV_SYN, e.SYN_REPORT, 0)],
                 [(e.EV_KEY, e.KEY_A, 0), (e.EV_SYN, e.SYN_REPORT, 0)]]
        for source in ("file", "stop", "stream"):
            with self.subTest(source=source):
                gap_us = 60 * 1000000 if source == "stop" else 8000
                self.write_record(lines_of(self.keys.path, press, 1000000000, gap_us))
                watch = TwinWatch([KEYS], self.originals)
                try:
                    if source == "stream":
                        with open(self.record) as f:
                            proc = self.start("-p", "-u", "-", stdin=f)
                    else:
                        proc = self.start("-p", "-u", self.record)
                    if source == "stop":
                        watch.events(KEYS, 2)
                        deadline = time.monotonic() + 30
                        while proc.poll() is None and time.monotonic() < deadline:
                            proc.send_signal(signal.SIGTERM)
                            time.sleep(0.01)
                    proc.communicate(timeout=120)
                    got = watch.events(KEYS, len(vmlib.flat(press)))
                    reader = watch.readers[KEYS]
                    vmlib.wait_for(lambda: reader.gone_ns is not None, what="the twin to go")
                finally:
                    watch.close()
                self.assertEqual(proc.returncode, -signal.SIGTERM if source == "stop" else 0)
                self.assertEqual(got, vmlib.flat(press))
                sec, usec = reader.events[-1][:2]
                self.assertGreaterEqual(reader.gone_ns - (sec * 10**9 + usec * 1000),
                                        TWIN_SETTLE_NS)

    def test_stopped_while_a_key_is_held_it_is_released_and_the_twin_goes(self):
        press = [[(e.EV_KEY, e.KEY_A, 1), (e.EV_SYN, e.SYN_REPORT, 0)],
                 [(e.EV_KEY, e.KEY_A, 0), (e.EV_SYN, e.SYN_REPORT, 0)]]
        self.write_record(lines_of(self.keys.path, press, 1000000000, 60 * 1000000))
        watch = TwinWatch([KEYS], self.originals)
        try:
            proc = self.start("-p", "-u", self.record)
            watch.events(KEYS, 2)
            reader = watch.readers[KEYS]
            self.assertEqual(reader.dev.active_keys(), [e.KEY_A])
            proc.send_signal(signal.SIGTERM)
            proc.communicate(timeout=30)
            # The system saw the key go up before the twin went.
            vmlib.wait_for(lambda: reader.triples()[2:] ==
                           [(e.EV_KEY, e.KEY_A, 0), (e.EV_SYN, e.SYN_REPORT, 0)],
                           what="the release through the twin")
        finally:
            watch.close()
        self.assertEqual(proc.returncode, -signal.SIGTERM)
        self.gone([KEYS])
        self.assertEqual(vmlib.nodes_named(KEYS), [self.keys.path])


class PortableTest(unittest.TestCase):
    """Recordings that carry their devices' descriptions (-u when recording,
    or getevent's blocks) replay through twins where the devices are not."""

    def setUp(self):
        self.dir = os.environ.get("TMPDIR", "/tmp")
        self.record = os.path.join(self.dir, f"{self.id()}.txt")

    def replay_into_twins(self, names, counts, *args):
        """Runs evtape -p -u while a reader opens each twin: (status, out,
        err, {name: (description, events)})."""
        watch = TwinWatch(names, [])
        got = {}
        try:
            proc = subprocess.Popen([EVTAPE, "-p", "-u", *args, self.record],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for name, count in zip(names, counts):
                events = watch.events(name, count)
                got[name] = (vmlib.description(watch.readers[name].dev.path), events)
            out, err = proc.communicate(timeout=120)
        finally:
            watch.close()
        return proc.returncode, out, err, got

    def test_recording_made_with_u_replays_into_twins_of_devices_gone(self):
        touch, keys = touch_device(), key_device()
        originals = {TOUCH: vmlib.description(touch.path), KEYS: vmlib.description(keys.path)}
        paths = {TOUCH: touch.path, KEYS: keys.path}
        rec = subprocess.Popen([EVTAPE, "-u", self.record], stderr=subprocess.PIPE)
        vmlib.wait_for(lambda: vmlib.in_poll(rec.pid), what="the recorder to wait for input")
        gesture, press = vmlib.touch_gesture(), vmlib.key_press(e.KEY_A)
        vmlib.inject(touch, gesture, gap_s=0.005)
        vmlib.inject(keys, press)
        count = len(vmlib.flat(gesture)) + len(vmlib.flat(press))
        vmlib.wait_for(lambda: len([l for l in open(self.record) if l.startswith("[")]) >= count,
                       what="the recorded lines")
        rec.send_signal(signal.SIGTERM)
        rec.wait(30)
        touch.close()
        keys.close()
        with open(self.record) as f:
            text = f.read()
        self.assertTrue(text.startswith("add device 1: "), text[:200])
        self.assertIn(f'  name:     "{TOUCH}"\n', text)
        self.assertIn("0035  : value 0, min 0, max 1079, fuzz 2, flat 0, resolution 12", text)
        for path in paths.values():
            self.assertNotIn(path, vmlib.nodes_named(TOUCH) + vmlib.nodes_named(KEYS))

        status, out, err, got = self.replay_into_twins(
            [TOUCH, KEYS], [len(vmlib.flat(gesture)), len(vmlib.flat(press))])
        self.assertEqual((status, out, err), (0, "[0]replay delay us:0\n", ""))
        self.assertEqual(got[TOUCH][1], vmlib.flat(gesture))
        self.assertEqual(got[KEYS][1], vmlib.flat(press))
        for name in (TOUCH, KEYS):
            expected, twin = originals[name], got[name][0]
            for left_out in (e.EV_REP, e.EV_FF, e.EV_SYN):
                expected["types"].pop(left_out, None)
            twin["types"].pop(e.EV_SYN, None)
            # The axes' ranges; their values are where the replay left them.
            for d in (expected, twin):
                d["axes"] = {code: info[1:] for code, info in d["axes"].items()}
            self.assertEqual(twin, expected)

        # Without -u the file plays into the devices it describes, which
        # are gone: said once for each.
        status, out, err = vmlib.run(EVTAPE, "-p", self.record)
        self.assertEqual(status, 0)
        self.assertIn(f'"{TOUCH}" of {paths[TOUCH]} is not here (bus 0018 vendor 1234 '
                      "product 5678): its events are not played\n", err)
        self.assertEqual(err.count("write fd:-1 event failed"), count)

    def test_getevent_capture_of_devices_that_are_not_here_replays_into_twins(self):
        touch, keys = "/dev/input/event90", "/dev/input/event91"
        name_touch, name_keys = vmlib.DEVICE_PREFIX + "far touch", vmlib.DEVICE_PREFIX + "far keys"
        lines = [
            f"add device 1: {keys}",
            f'  name:     "{name_keys}"',
            "  events:",
            "    KEY (0001): KEY_VOLUMEDOWN        KEY_VOLUMEUP          KEY_POWER",
            "  input props:",
            "    <none>",
            f"add device 2: {touch}",
            "  bus:      0018",
            "  vendor    1234",
            "  product   5678",
            "  version   0003",
            f'  name:     "{name_touch}"',
            '  location: "i2c-3"',
            '  id:       ""',
            "  version:  1.0.1",
            "  events:",
            "    KEY (0001): BTN_TOUCH",
            "    ABS (0003): ABS_MT_SLOT           : value 0, min 0, max 9, fuzz 0, flat 0, resolution 0",
            "                ABS_MT_TRACKING_ID    : value 0, min 0, max 65535, fuzz 0, flat 0, resolution 0",
            "                ABS_MT_POSITION_X     : value 0, min 0, max 1439, fuzz 0, flat 0, resolution 0",
            "                ABS_MT_POSITION_Y     : value 0, min 0, max 3119, fuzz 0, flat 0, resolution 0",
            "  input props:",
            "    INPUT_PROP_DIRECT",
        ]
        events = []
        for i, (t, c, v) in enumerate([("EV_ABS", "ABS_MT_TRACKING_ID", "00000001"),
                                       ("EV_ABS", "ABS_MT_POSITION_X", "00000100"),
                                       ("EV_KEY", "BTN_TOUCH", "DOWN"),
                                       ("EV_SYN", "SYN_REPORT", "00000000"),
                                       ("EV_ABS", "ABS_MT_POSITION_X", "00000180"),
                                       ("EV_SYN", "SYN_REPORT", "00000000"),
                                       ("EV_ABS", "ABS_MT_TRACKING_ID", "ffffffff"),
                                       ("EV_KEY", "BTN_TOUCH", "UP"),
                                       ("EV_SYN", "SYN_REPORT", "00000000")]):
            events.append(f"[    5000.{i * 8000:06d}] {touch}: {t:12s} {c:20s} {v}")
        events += [f"[    5001.000000] {keys}: EV_KEY       KEY_VOLUMEUP         DOWN",
                   f"[    5001.000000] {keys}: EV_SYN       SYN_REPORT           00000000             rate 1",
                   f"[    5001.100000] {keys}: EV_KEY       KEY_VOLUMEUP         UP",
                   f"[    5001.100000] {keys}: EV_SYN       SYN_REPORT           00000000"]
        with open(self.record, "w") as f:
            f.write("\n".join(lines[:6] + events[:4] + lines[6:] + events[4:]) + "\n")
        touch_events = [(e.EV_ABS, e.ABS_MT_TRACKING_ID, 1), (e.EV_ABS, e.ABS_MT_POSITION_X, 0x100),
                        (e.EV_KEY, e.BTN_TOUCH, 1), (e.EV_SYN, e.SYN_REPORT, 0),
                        (e.EV_ABS, e.ABS_MT_POSITION_X, 0x180), (e.EV_SYN, e.SYN_REPORT, 0),
                        (e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_KEY, e.BTN_TOUCH, 0),
                        (e.EV_SYN, e.SYN_REPORT, 0)]
        key_events = [(e.EV_KEY, e.KEY_VOLUMEUP, 1), (e.EV_SYN, e.SYN_REPORT, 0),
                      (e.EV_KEY, e.KEY_VOLUMEUP, 0), (e.EV_SYN, e.SYN_REPORT, 0)]
        status, out, err, got = self.replay_into_twins([name_touch, name_keys],
                                                       [len(touch_events), len(key_events)])
        self.assertEqual((status, out, err), (0, "[0]replay delay us:0\n", ""))
        self.assertEqual(got[name_touch][1], touch_events)
        self.assertEqual(got[name_keys][1], key_events)
        twin = got[name_touch][0]
        self.assertEqual(twin["ids"][:3], (0x18, 0x1234, 0x5678))
        self.assertEqual(twin["phys"], "i2c-3")
        self.assertEqual(twin["props"], [e.INPUT_PROP_DIRECT])
        self.assertEqual(twin["axes"][e.ABS_MT_POSITION_Y][:3], (0, 0, 3119))
        self.assertEqual(got[name_keys][0]["types"][e.EV_KEY],
                         sorted([e.KEY_VOLUMEDOWN, e.KEY_VOLUMEUP, e.KEY_POWER]))
        # Without -u: the devices are not there, said once for each.
        status, out, err = vmlib.run(EVTAPE, "-p", self.record)
        self.assertEqual(status, 0)
        self.assertEqual(err.count(f'"{name_touch}" of {touch} is not here'), 1)

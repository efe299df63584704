"""evtape-adb against Debian's real adb client and server, and two test phones
in x86-64 guests: one with Android 13's permission model (replay through
twins), one with Android 9's (replay into the devices). Each phone answers
adb with the project's stand-in daemon (tests/adb/adbd.py); no real phone
runs these tests.

    python3 tests/adb/test_evtape_adb.py EVTAPE [TESTS]
"""

import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import farm  # noqa: E402

EVTAPE = None
SERVER = SERVER_B = PHONES = BINARIES = None
EV_SYN, EV_KEY, EV_ABS = 0, 1, 3
KEY_VOLUMEUP = 115
ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID = 0x35, 0x36, 0x39


def setUpModule():
    global SERVER, SERVER_B, PHONES, BINARIES
    PHONES = {"13": farm.Phone("13"), "9": farm.Phone("9")}
    try:
        for phone in PHONES.values():
            phone.connect()
        SERVER = farm.AdbServer()
        for phone in PHONES.values():
            SERVER.connect(phone)
        # A second server on this machine, for the farm of two: the tests
        # that use it move a phone there and back.
        SERVER_B = farm.AdbServer()
    except Exception:
        tearDownModule()
        raise
    BINARIES = farm.binaries_of(EVTAPE)


def tearDownModule():
    for phone in (PHONES or {}).values():
        phone.stop()
    for server in (SERVER, SERVER_B):
        if server:
            server.stop()


def doubled(events):
    """Touches of the Android 13 model's screen on the Android 9 model's,
    twice as large."""
    return [(t, c, v * 2 if t == EV_ABS and c in (ABS_MT_POSITION_X, ABS_MT_POSITION_Y) else v)
            for t, c, v in events]


def record_events(path):
    """(device path, type, code, value) of every event line of a file."""
    events = []
    with open(path) as f:
        for line in f:
            m = re.match(r"^\[\s*\d+\.\d{6}\] (\S+): ([0-9a-f]{4}) ([0-9a-f]{4}) ([0-9a-f]{8})$",
                         line.rstrip("\n"))
            if m:
                v = int(m.group(4), 16)
                events.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16),
                               v - (1 << 32) if v >= 1 << 31 else v))
    return events


class Said:
    """A running evtape-adb whose messages are read as they come."""

    def __init__(self, proc):
        self.proc, self.err, self.lock = proc, [], threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.lock:
                self.err.append(line)
                self.lock.notify_all()

    def wait_for(self, text, timeout=60):
        with self.lock:
            if not self.lock.wait_for(lambda: any(text in line for line in self.err) or
                                      self.proc.poll() is not None, timeout):
                raise AssertionError(f"evtape-adb did not say {text!r}: {''.join(self.err)}")
            if not any(text in line for line in self.err):
                raise AssertionError(f"evtape-adb ended before it said {text!r}: "
                                     f"{''.join(self.err)}")

    def finish(self, timeout=120):
        out = self.proc.stdout.read()
        self.proc.wait(timeout)
        self.reader.join(10)
        return self.proc.returncode, out, "".join(self.err)


class EvtapeAdbTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="evtape-adb-test-")

    def run_adb(self, *args, **kwargs):
        return SERVER.evtape_adb("--binaries", BINARIES, *args, **kwargs)

    def wait_key(self, name, start, value, what, timeout=30):
        farm.wait_for(lambda: (KEY_VOLUMEUP, value) in
                      [ev[4:6] for ev in PHONES[name].events_since(start)],
                      timeout=timeout, what=f"{what} on phone {name}")

    def play_held_key(self, hold_s):
        """Starts evtape-adb play on both phones of a key held `hold_s`
        seconds, until the key is down on both: (its process, where each
        phone's events stood before)."""
        keys = PHONES["13"].paths["keys"]
        self.assertEqual(PHONES["9"].paths["keys"], keys)
        path = farm.key_file(os.path.join(self.dir, "held.txt"), keys, hold_s)
        starts = {name: len(p.events) for name, p in PHONES.items()}
        proc = SERVER.evtape_adb("--binaries", BINARIES, "-s", PHONES["13"].serial, "-s",
                                 PHONES["9"].serial, "play", path, stdin=None)
        for name in ("13", "9"):
            self.wait_key(name, starts[name], 1, "the key down", timeout=120)
        return proc, starts

    def test_devices_shows_the_mode_each_release_allows(self):
        status, out, err = self.run_adb("-s", f"{PHONES['13'].serial},{PHONES['9'].serial}",
                                        "devices")
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines, [
            f"{PHONES['13'].serial}  evtape test 13  Android 13 (API 33)  x86_64  twins",
            f"{PHONES['9'].serial}  evtape test 9  Android 9 (API 28)  x86_64  direct"])

    def record(self, seconds=None, interrupt=False, devices=()):
        phone = PHONES["13"]
        path = os.path.join(self.dir, "gesture.txt")
        args = ["-s", phone.serial, "record"] + (["--for", str(seconds)] if seconds else []) + \
            [a for d in devices for a in ("--device", d)] + [path]
        proc = SERVER.evtape_adb("--binaries", BINARIES, *args, stdin=None)
        farm.wait_for(lambda: phone.procs() == 1 or proc.poll() is not None, timeout=60,
                      what="the recorder on the phone")
        # The recorder is up once it has written the devices' blocks.
        time.sleep(0.5)
        phone.ask("inject")
        if interrupt:
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out, err, path

    def check_recording(self, status, out, err, path):
        self.assertEqual(status, 0, err)
        events = record_events(path)
        text = open(path).read()
        self.assertIn('name:     "evtape-test phone touch"', text)  # recorded with -u
        keys = [(t, c, v) for _, t, c, v in events if t == EV_KEY and c == KEY_VOLUMEUP]
        self.assertEqual(keys, [(EV_KEY, KEY_VOLUMEUP, 1), (EV_KEY, KEY_VOLUMEUP, 0)])
        ids = [v for _, t, c, v in events if t == EV_ABS and c == 0x39]  # ABS_MT_TRACKING_ID
        self.assertEqual(ids, [5, -1])
        # A checkpoint where the screen had settled before the gesture.
        self.assertRegex(out, rf"^{re.escape(path)}: {len(events)} events of 2 devices in "
                              r"\d+\.\d s(, 1 checkpoint)?\n$")
        # Nothing is left running, nor the phone's copy of the file.
        self.assertEqual(PHONES["13"].procs(), 0)
        listing = SERVER.run("-s", PHONES["13"].serial, "shell", "ls /data/local/tmp").stdout
        self.assertEqual(listing.split(), ["evtape"])

    def test_record_for_a_time_and_with_ctrl_c(self):
        self.check_recording(*self.record(seconds=3))
        self.check_recording(*self.record(interrupt=True))

    def test_record_only_the_devices_named(self):
        # By kind, name and node: the phone's recorder leaves the others out,
        # their events and their descriptions.
        paths = PHONES["13"].paths
        cases = [(["touchscreen"], {paths["touch"]}),
                 (["evtape-test phone keys"], {paths["keys"]}),
                 ([os.path.basename(paths["keys"]), paths["touch"]], {paths["keys"], paths["touch"]})]
        for devices, kept in cases:
            with self.subTest(devices):
                status, out, err, path = self.record(seconds=3, devices=devices)
                self.assertEqual(status, 0, err)
                self.assertEqual({device for device, *_ in record_events(path)}, kept)
                with open(path) as f:
                    described = re.findall(r"^add device \d+: (\S+)$", f.read(), re.M)
                self.assertEqual(set(described), kept)

    def test_play_on_both_phones_at_once(self):
        phone13, phone9 = PHONES["13"], PHONES["9"]
        status, out, err, path = self.record(seconds=3)
        self.assertEqual(status, 0, err)
        recorded = record_events(path)
        # A name that would run something if it reached a shell unquoted.
        odd = os.path.join(self.dir, "$(id);reboot.txt")
        os.rename(path, odd)
        starts = {name: len(p.events) for name, p in PHONES.items()}
        # The phone of twins is ready a good second after the other: its
        # system takes its twins up only 1.5 s after they appear.
        phone13.ask("twin-delay 1.5")
        try:
            # One pass: a second would repeat values the devices already
            # hold, which the kernel passes on to no reader.
            status, out, err = self.run_adb("-s", phone13.serial, "-s", phone9.serial,
                                            "play", "-c", "1", odd)
        finally:
            phone13.ask("twin-delay 0")
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out, rf"{re.escape(phone13.serial)} +twins +1/1 +0  done")
        # The other model's screen takes the touches, scaled onto its own
        # ranges, both said.
        self.assertRegex(out, rf"{re.escape(phone9.serial)} +direct +1/1 +2  done")
        self.assertIn(f'{phone9.serial}: "evtape-test phone touch" of {phone13.paths["touch"]} '
                      f'is not here: its events go to the touchscreen "evtape-test phone touch '
                      f'large", {phone9.paths["touch"]}\n', out)
        by_node = {}
        for device, t, c, v in recorded:
            by_node.setdefault(device, []).append((t, c, v))
        for name, kind in (("13", "twin"), ("9", "node")):
            phone = PHONES[name]
            got = farm.wait_for(lambda: len(phone.events_since(starts[name], kind=kind)) >=
                                len(recorded), timeout=120,
                                what=f"the replay on phone {name}")
            got = phone.events_since(starts[name], kind=kind)
            for device in ("touch", "keys"):
                seen = [ev[3:6] for ev in got if ev[1] == device]
                want = by_node[phone13.paths[device]]
                if name == "9" and device == "touch":
                    want = doubled(want)
                self.assertEqual(seen, want, f"phone {name}, {device}")
        # The phones' first events came together, the direct phone's not
        # the second or so before that its own set-up would allow.
        first = [PHONES[n].events_since(starts[n])[0][0] for n in ("13", "9")]
        self.assertLess(abs(first[0] - first[1]), 0.5, first)
        self.assertEqual(phone13.twins(), 0)

    def test_ctrl_c_during_play_stops_both_and_releases(self):
        phone13 = PHONES["13"]
        proc, starts = self.play_held_key(60)
        self.assertEqual(phone13.twins(), 1)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertNotEqual(proc.returncode, 0)
        self.assertRegex(out, r"stopped")
        for name in ("13", "9"):
            self.wait_key(name, starts[name], 0, "the key released")
            self.assertEqual(PHONES[name].procs(), 0)
        self.assertEqual(phone13.twins(), 0)

    def test_a_phone_that_disconnects_gets_its_row_and_the_other_plays_on(self):
        phone13, phone9 = PHONES["13"], PHONES["9"]
        try:
            proc, _ = self.play_held_key(5)
            SERVER.run("disconnect", phone9.serial)
            out, err = proc.communicate(timeout=120)
        finally:
            SERVER.connect(phone9)
        self.assertEqual(proc.returncode, 1, out + err)
        self.assertRegex(out, rf"{re.escape(phone13.serial)} +twins +1/1 +0  done")
        self.assertRegex(out, rf"{re.escape(phone9.serial)} +direct +0/1 +\d+  disconnected")
        farm.wait_for(lambda: phone9.procs() == 0, timeout=60, what="the player on phone 9 to end")

    def phone_files(self, phone):
        return SERVER.run("-s", phone.serial, "shell", "ls /data/local/tmp").stdout.split()

    def assert_left_nothing(self, phone):
        """No evtape runs, no file of the tool but the binary (if pushed yet)."""
        self.assertEqual(phone.procs(), 0)
        self.assertLessEqual(set(self.phone_files(phone)), {"evtape"})

    def key_presses(self, path):
        return [v for _, t, c, v in record_events(path) if t == EV_KEY and c == KEY_VOLUMEUP]

    def test_a_recording_outlives_its_folder_and_the_connection(self):
        phone = PHONES["13"]
        # FILE's folder missing, or FILE a folder: said before anything starts.
        missing = os.path.join(self.dir, "no-such-folder", "x.txt")
        for path, why in ((missing, f"the folder {os.path.dirname(missing)} does not exist"),
                          (self.dir, "it is a folder")):
            with self.subTest(path=path):
                status, out, err = self.run_adb("-s", phone.serial, "record", path)
                self.assertEqual((status, err), (1, f"evtape-adb: cannot record into {path}: "
                                                    f"{why}\n"))
                self.assert_left_nothing(phone)
        # Through a dropped connection: the events before, while and after
        # it was gone are all in FILE, in order.
        path = os.path.join(self.dir, "through.txt")
        proc = Said(self.run_adb("-s", phone.serial, "record", path, stdin=None))
        proc.wait_for("Ctrl-C ends it")
        for step in ("before", "away", "back"):
            if step == "away":
                SERVER.run("disconnect", phone.serial)
                proc.wait_for("went away; the recording goes on on the phone; waiting for it")
            if step == "back":
                SERVER.connect(phone)
                proc.wait_for(f"{phone.serial} is back")
            phone.ask("inject")
        time.sleep(1.5)  # the last inject read and written
        proc.proc.send_signal(signal.SIGINT)
        status, out, err = proc.finish()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.key_presses(path), [1, 0] * 3)
        self.assertRegex(out, rf"^{re.escape(path)}: \d+ events of 2 devices")
        self.assert_left_nothing(phone)
        # A folder gone when the pull comes: the phone keeps the recording
        # and says where, and how to fetch it.
        folder = os.path.join(self.dir, "gone")
        os.mkdir(folder)
        path = os.path.join(folder, "x.txt")
        proc = Said(self.run_adb("-s", phone.serial, "record", path, stdin=None))
        proc.wait_for("Ctrl-C ends it")
        phone.ask("inject")
        time.sleep(1)
        os.rmdir(folder)
        proc.proc.send_signal(signal.SIGINT)
        status, out, err = proc.finish()
        self.assertEqual(status, 1)
        # The command as the tool was called: its server too.
        m = re.search(r"the recording stays on the phone as (\S+): `adb -H localhost -P \d+ "
                      r"-s (\S+) pull \1 (.*)` fetches it\n$", err)
        self.assertTrue(m, err)
        self.assertEqual(m.group(3), path)
        kept = os.path.join(self.dir, "kept.txt")
        self.assertEqual(SERVER.run("-s", phone.serial, "pull", m.group(1), kept).returncode, 0)
        self.assertEqual(self.key_presses(kept), [1, 0])
        SERVER.run("-s", phone.serial, "shell", f"rm {m.group(1)}")
        self.assert_left_nothing(phone)

    def test_a_detached_recording_runs_until_stop(self):
        phone = PHONES["13"]
        path = os.path.join(self.dir, "field.txt")
        status, out, err = self.run_adb("-s", phone.serial, "record", "--detach", path)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, f"evtape-adb: recording on {phone.serial} without the laptop: "
                              f"`evtape-adb -H localhost:{SERVER.port} -s {phone.serial} stop` "
                              f"ends it and fetches it into {path}\n")
        try:
            self.assertEqual(phone.procs(), 1)
            phone.ask("inject")
            # One recording per phone: said, with its start, by record and devices.
            status, out, err = self.run_adb("-s", phone.serial, "record", "x.txt")
            self.assertEqual(status, 1)
            self.assertRegex(err, rf"^evtape-adb: {re.escape(phone.serial)}: a recording runs "
                                  rf"there since [0-9-]+ [0-9:]+: `evtape-adb -H "
                                  rf"localhost:{SERVER.port} -s "
                                  rf"{re.escape(phone.serial)} stop` ends it\n$")
            status, out, err = self.run_adb("-s", phone.serial, "devices")
            self.assertRegex(out, r"  twins  recording since [0-9-]+ [0-9:]+\n$")
            SERVER.run("disconnect", phone.serial)
            phone.ask("inject")
            SERVER.connect(phone)
            phone.ask("inject")
            time.sleep(1.5)
        finally:
            status, out, err = self.run_adb("-s", phone.serial, "stop")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.split(":")[0], path)
        self.assertEqual(self.key_presses(path), [1, 0] * 3)
        self.assert_left_nothing(phone)
        status, out, err = self.run_adb("-s", phone.serial, "stop", path)
        self.assertEqual((status, err), (1, f"evtape-adb: {phone.serial}: no recording runs "
                                            "there\n"))

    def wait_recorded(self, phone):
        """Until the phone's recording holds the press and release of the
        gesture injected."""
        farm.wait_for(lambda: SERVER.run("-s", phone.serial, "shell",
                                         "cat /data/local/tmp/evtape-adb-record-*.txt").stdout
                      .count(" 0001 0073 ") >= 2, timeout=30,
                      what=f"the key recorded on phone {phone.serial}")

    def test_two_runs_on_one_phone(self):
        # A records attached; B stops that recording, then starts one
        # detached; A's Ctrl-C then leaves B's alone.
        phone = PHONES["13"]
        a_path, b_path = (os.path.join(self.dir, n) for n in ("a.txt", "b.txt"))
        a = Said(self.run_adb("-s", phone.serial, "record", a_path, stdin=None))
        self.addCleanup(lambda: a.proc.poll() is None and a.proc.kill())
        a.wait_for("Ctrl-C ends it")
        phone.ask("inject")
        self.wait_recorded(phone)
        status, out, err = self.run_adb("-s", phone.serial, "stop")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.key_presses(a_path), [1, 0])
        status, out, err = self.run_adb("-s", phone.serial, "record", "--detach", b_path)
        self.assertEqual(status, 0, err)
        try:
            phone.ask("inject")
            a.proc.send_signal(signal.SIGINT)
            status, out, err = a.finish()
            self.assertEqual(status, 1, err)
            # A saw its recorder end before B took its file (and fetched it
            # too), or after.
            self.assertRegex(err, rf"evtape-adb: {re.escape(phone.serial)}: (the recording is no "
                                  r"longer on the phone: another `evtape-adb stop` ended it and "
                                  r"took it|the recorder ended after \d+\.\d s, before "
                                  r"Ctrl-C: it said nothing)\n$")
            self.assertEqual(self.key_presses(a_path), [1, 0])
            self.assertEqual(phone.procs(), 1)
            status, out, err = self.run_adb("-s", phone.serial, "devices")
            self.assertRegex(out, r"  twins  recording since [0-9-]+ [0-9:]+\n$")
            self.wait_recorded(phone)
        finally:
            status, out, err = self.run_adb("-s", phone.serial, "stop")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.split(":")[0], b_path)
        self.assertEqual(self.key_presses(b_path), [1, 0])
        self.assert_left_nothing(phone)

    def mirror(self, source, *args):
        proc = Said(self.run_adb("-s", PHONES[source].serial, "mirror", *args, stdin=None))
        self.addCleanup(lambda: proc.proc.poll() is None and proc.proc.kill())
        proc.wait_for("Ctrl-C ends", timeout=120)
        return proc

    def assert_rows(self, out, rows):
        """The table: each target's mode, events and status."""
        for serial, mode, events, status in rows:
            self.assertRegex(out, rf"\n{re.escape(serial)} +{mode} +{events} +\d+  {status}\n")

    def test_mirror_each_way_and_a_target_that_drops_out(self):
        phone13, phone9 = PHONES["13"], PHONES["9"]
        record = os.path.join(self.dir, "mirrored.txt")
        # From the model of twins into the other's nodes: its own screen
        # takes the touches, twice as large.
        start9 = len(phone9.events)
        proc = self.mirror("13", "--record", record)
        self.assertIn(f"mirroring {phone13.serial} to {phone9.serial}: Ctrl-C ends",
                      "".join(proc.err))
        phone13.ask("inject")
        farm.wait_for(lambda: (KEY_VOLUMEUP, 0) in [ev[4:6] for ev in
                                                    phone9.events_since(start9, kind="node")],
                      timeout=60, what="the key on phone 9")
        proc.proc.send_signal(signal.SIGINT)
        status, out, err = proc.finish()
        self.assertEqual(status, 0, out + err)
        got = phone9.events_since(start9, kind="node")
        touch = [ev[3:6] for ev in got if ev[1] == "touch"]
        ids = [v for t, c, v in touch if t == EV_ABS and c == ABS_MT_TRACKING_ID]
        xs = [v for t, c, v in touch if t == EV_ABS and c == ABS_MT_POSITION_X]
        self.assertEqual((ids, xs), ([5, -1], [600, 680]))  # 300 and 340, doubled
        self.assertEqual([ev[4:6] for ev in got if ev[1] == "keys" and ev[3] == EV_KEY],
                         [(KEY_VOLUMEUP, 1), (KEY_VOLUMEUP, 0)])
        self.assert_rows(out, [(phone9.serial, "direct", len(got), "done")])
        # The stream kept on the laptop is a recording of it.
        self.assertEqual(self.key_presses(record), [1, 0])
        self.assertIn('name:     "evtape-test phone touch"', open(record).read())
        for phone in (phone13, phone9):
            self.assert_left_nothing(phone)
        # And back, through twins, which carry the source's own screen; for
        # a time.
        start13 = len(phone13.events)
        proc = self.mirror("9", "--for", "4")
        phone9.ask("inject")
        status, out, err = proc.finish()
        self.assertEqual(status, 0, out + err)

        def xs():
            return [ev[5] for ev in phone13.events_since(start13, kind="twin")
                    if ev[1] == "touch" and ev[3:5] == (EV_ABS, ABS_MT_POSITION_X)]
        farm.wait_for(lambda: len(xs()) >= 2, timeout=30, what="the touches on phone 13")
        self.assertEqual(xs(), [300, 340])
        self.assert_rows(out, [(phone13.serial, "twins", r"\d+", "done")])
        self.assertEqual(phone13.twins(), 0)
        for phone in (phone13, phone9):
            self.assert_left_nothing(phone)
        # A target that goes away gets its row; with none left the mirror
        # ends.
        proc = self.mirror("13", "--to", phone9.serial)
        try:
            SERVER.run("disconnect", phone9.serial)
            status, out, err = proc.finish()
        finally:
            SERVER.connect(phone9)
        self.assertEqual(status, 1, out + err)
        self.assert_rows(out, [(phone9.serial, "direct", r"\d+", "disconnected")])
        farm.wait_for(lambda: phone9.procs() == 0 and phone13.procs() == 0, timeout=60,
                      what="no evtape left")

    def test_mirror_bad_input(self):
        phone13, phone9 = PHONES["13"], PHONES["9"]
        cases = [
            (["-s", phone13.serial, "mirror", "--to", phone13.serial],
             f"--to {phone13.serial}: that is the source"),
            (["-s", phone13.serial, "mirror", "--to", "127.0.0.1:1"],
             "127.0.0.1:1: no such phone"),
            (["mirror"], "mirror: name the source phone with one -s"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.run_adb(*args)
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(f"evtape-adb: {message}"), err)
                self.assertEqual(len(err.splitlines()), 1, err)
        phone9.ask("nodes-off")
        try:
            status, out, err = self.run_adb("-s", phone9.serial, "mirror")
            self.assertEqual(status, 1)
            self.assertRegex(err, rf"^evtape-adb: {re.escape(phone9.serial)}: its shell may "
                                  r"not read the input devices")
            # A target with no replay mode: its row says so, and why.
            status, out, err = self.run_adb("-s", phone13.serial, "mirror", "--to",
                                            phone9.serial)
        finally:
            phone9.ask("nodes-on")
        self.assertEqual(status, 1)
        self.assertIn(f"{phone9.serial}: its shell may not read the input devices", err)
        self.assert_rows(out, [(phone9.serial, "none", 0, "no replay mode")])
        for phone in (phone13, phone9):
            self.assert_left_nothing(phone)

    def test_bad_input_says_so_and_leaves_nothing(self):
        phone = PHONES["13"]
        offline = socket.socket()
        offline.bind(("127.0.0.1", 0))
        offline.listen()
        held = []
        threading.Thread(target=lambda: held.append(offline.accept()), daemon=True).start()
        mute = f"127.0.0.1:{offline.getsockname()[1]}"
        SERVER.run("connect", mute)
        locked = farm.locked_phone()
        unasked = f"127.0.0.1:{locked.getsockname()[1]}"
        SERVER.run("connect", unasked)
        prompt = "allow USB debugging on the phone's prompt"
        empty = tempfile.mkdtemp()
        missing = os.path.join(self.dir, "missing.txt")
        cases = [
            (["--adb", "/nonexistent/adb", "devices"], "no adb found at /nonexistent/adb "
             "(install Debian's adb package, or name it with --adb)"),
            (["-s", "127.0.0.1:1", "record", "x.txt"], "127.0.0.1:1: no such phone"),
            (["-s", mute, "play", __file__], f"{mute} is offline: reconnect it (adb reconnect)"),
            (["-s", unasked, "record", "x.txt"], f"{unasked} is unauthorized: {prompt}"),
            (["record", "x.txt"], "several phones attached, choose with -s or --all: "),
            (["-s", phone.serial, "play", missing],
             f"cannot read {missing}: No such file or directory"),
            (["-s", phone.serial, "--binaries", empty, "record", "x.txt"],
             f"{phone.serial}: no evtape for its ABI x86_64 in {empty} (run scripts/dist)"),
        ]
        try:
            for args, message in cases:
                with self.subTest(args=args):
                    status, out, err = SERVER.evtape_adb(*(["--binaries", BINARIES]
                                                           if "--binaries" not in args else []),
                                                         *args)
                    self.assertEqual(status, 1)
                    self.assertTrue(err.startswith("evtape-adb: " + message), err)
                    self.assertEqual(len(err.splitlines()), 1, err)
            # devices shows a phone that is not ready as such.
            status, out, err = self.run_adb("devices")
            self.assertEqual(status, 1)
            self.assertIn(f"{mute}  offline: reconnect it (adb reconnect)\n", out)
            self.assertIn(f"{unasked}  unauthorized: {prompt}\n", out)
            self.assertEqual(len(out.splitlines()), 4)
            phone.ask("tmp-off")
            status, out, err = self.run_adb("-s", phone.serial, "record", "x.txt")
            self.assertEqual((status, err), (1, f"evtape-adb: {phone.serial}: its shell cannot "
                                                "write /data/local/tmp\n"))
            # A shell that may not read the input devices records nothing: said.
            phone.ask("nodes-off")
            unreadable = ("its shell may not read the input devices (on some vendors' builds "
                          "until a developer option such as \"USB debugging (Security "
                          "settings)\" is on)")
            status, out, err = self.run_adb("-s", phone.serial, "devices")
            self.assertTrue(out.endswith(f"  x86_64  none: {unreadable}\n"), out)
            status, out, err = self.run_adb("-s", phone.serial, "record", "x.txt")
            self.assertEqual((status, err), (1, f"evtape-adb: {phone.serial}: {unreadable}\n"))
        finally:
            phone.ask("nodes-on")
            phone.ask("tmp-on")
            SERVER.run("disconnect", mute)
            SERVER.run("disconnect", unasked)
            offline.close()
            locked.close()
        self.assertEqual(phone.procs(), 0)


class FarmTest(unittest.TestCase):
    """Two adb servers on this machine, the Android 13 model on the first
    and the Android 9 model moved to the second."""
    wait_key = EvtapeAdbTest.wait_key
    phone_files = EvtapeAdbTest.phone_files
    assert_left_nothing = EvtapeAdbTest.assert_left_nothing

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="evtape-adb-test-")
        SERVER.run("disconnect", PHONES["9"].serial)
        SERVER_B.connect(PHONES["9"])
        self.addCleanup(self.move_back)

    def move_back(self):
        SERVER_B.run("disconnect", PHONES["9"].serial)
        SERVER.connect(PHONES["9"])

    def run_farm(self, *args, servers=None, **kwargs):
        return SERVER.evtape_adb("--binaries", BINARIES, *args,
                                 servers=servers or (SERVER, SERVER_B), **kwargs)

    def test_devices_across_servers_one_down_one_alien_a_serial_on_both(self):
        phone13, phone9 = PHONES["13"], PHONES["9"]
        a, b = (f"127.0.0.1:{s.port}" for s in (SERVER, SERVER_B))
        status, out, err = self.run_farm("devices")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            f"{phone13.serial}  {a}  evtape test 13  Android 13 (API 33)  x86_64  twins",
            f"{phone9.serial}  {b}  evtape test 9  Android 9 (API 28)  x86_64  direct"])
        # A server that is down, and a listener that is no adb server: a
        # line each, the others listed. Nothing starts a server of its own
        # on the free port meanwhile.
        down = farm.free_port()
        alien = socket.socket()
        alien.bind(("127.0.0.1", 0))
        alien.listen()
        self.addCleanup(alien.close)

        def answer():
            while True:
                try:
                    conn, _ = alien.accept()
                except OSError:
                    return
                with conn:
                    conn.recv(64)
                    conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
        threading.Thread(target=answer, daemon=True).start()
        other = f"127.0.0.1:{alien.getsockname()[1]}"
        hosts = f"{a},{b},127.0.0.1:{down},{other}"
        status, out, err = SERVER.evtape_adb("--binaries", BINARIES, "-H", hosts, "devices")
        self.assertEqual(status, 1)
        self.assertEqual(len(out.splitlines()), 2, out)
        self.assertEqual(err, f"evtape-adb: 127.0.0.1:{down}: no adb server there (Connection "
                              f"refused)\nevtape-adb: {other}: what listens there is no adb "
                              f"server\n")
        # play, mirror, record and stop stop before they touch a phone.
        key = farm.key_file(os.path.join(self.dir, "k.txt"), phone13.paths["keys"], 0.1)
        for args in (["--all", "play", key], ["-s", phone13.serial, "mirror"],
                     ["-s", phone13.serial, "record", "x.txt"], ["-s", phone13.serial, "stop"]):
            with self.subTest(args=args):
                status, out, err = SERVER.evtape_adb("--binaries", BINARIES, "-H",
                                                     f"{a},127.0.0.1:{down}", *args)
                self.assertEqual((status, err), (1, f"evtape-adb: 127.0.0.1:{down}: no adb "
                                                    "server there (Connection refused)\n"))
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", down)), 0)
        for phone in (phone13, phone9):
            self.assert_left_nothing(phone)
        # The same serial on both: the second server reaches it as the first
        # holds it (offline there). Each is named by its server; the serial
        # alone names neither.
        SERVER_B.run("connect", phone13.serial)
        try:
            status, out, err = self.run_farm("devices")
            self.assertIn(f"{a}/{phone13.serial}  {a}  evtape test 13", out)
            self.assertIn(f"{b}/{phone13.serial}  {b}  offline", out)
            status, out, err = self.run_farm("-s", phone13.serial, "record", "x.txt")
            self.assertEqual((status, err), (1, f"evtape-adb: {phone13.serial} is on several "
                                                f"adb servers: name it as {a}/{phone13.serial} "
                                                f"or {b}/{phone13.serial}\n"))
            status, out, err = self.run_farm("-s", f"{a}/{phone13.serial}", "devices")
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.startswith(f"{a}/{phone13.serial}  {a}  evtape test 13  "), out)
        finally:
            SERVER_B.run("disconnect", phone13.serial)

    def test_play_and_mirror_across_servers(self):
        phone13, phone9 = PHONES["13"], PHONES["9"]
        a, b = (f"127.0.0.1:{s.port}" for s in (SERVER, SERVER_B))
        keys = phone13.paths["keys"]
        path = farm.key_file(os.path.join(self.dir, "press.txt"), keys, 0.2)
        starts = {name: len(p.events) for name, p in PHONES.items()}
        # Every phone of every server set up, then started together; the
        # twins' phone made slower to set up, as in the play on one server.
        phone13.ask("twin-delay 1.5")
        try:
            status, out, err = self.run_farm("--all", "play", path)
        finally:
            phone13.ask("twin-delay 0")
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out, r"(?m)^phone +server +mode +passes")
        self.assertRegex(out, rf"\n{re.escape(phone13.serial)} +{re.escape(a)} +twins +1/1 +0  "
                              r"done\n")
        self.assertRegex(out, rf"\n{re.escape(phone9.serial)} +{re.escape(b)} +direct +1/1 +0  "
                              r"done\n")
        for name in ("13", "9"):
            self.wait_key(name, starts[name], 0, "the key released")
        first = [PHONES[n].events_since(starts[n])[0][0] for n in ("13", "9")]
        self.assertLess(abs(first[0] - first[1]), 0.5, first)
        # A mirror from the first server's phone to the second's, named as
        # SERVER/SERIAL.
        start9 = len(phone9.events)
        proc = Said(self.run_farm("-s", phone13.serial, "mirror", "--to",
                                  f"{b}/{phone9.serial}", stdin=None))
        self.addCleanup(lambda: proc.proc.poll() is None and proc.proc.kill())
        proc.wait_for(f"mirroring {phone13.serial} to {phone9.serial}: Ctrl-C ends", timeout=120)
        phone13.ask("inject")
        farm.wait_for(lambda: (KEY_VOLUMEUP, 0) in [ev[4:6] for ev in
                                                    phone9.events_since(start9, kind="node")],
                      timeout=60, what="the key on phone 9")
        proc.proc.send_signal(signal.SIGINT)
        status, out, err = proc.finish()
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out, rf"\n{re.escape(phone9.serial)} +{re.escape(b)} +direct +\d+ +\d+  "
                              r"done\n")
        for phone in (phone13, phone9):
            self.assert_left_nothing(phone)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        EVTAPE = os.path.abspath(sys.argv.pop(1))
    missing = [p for p in ("adb", "qemu-system-x86_64", "cpio") if not shutil.which(p)]
    if missing:
        print(f"test_evtape_adb: {', '.join(missing)} missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("EVTAPE_REQUIRE_VM") else 77)
    sys.exit(farm.vmlib.tests_main())

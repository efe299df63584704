"""Replays that wait for the app, on the test phones (tests/adb/phone.py,
their app, screencap and screenrecord in screen.py) through Debian's adb:
a recording made from the frames on a fast app (pages load in 0.3 s) by a
quick user, replayed on a slow one (3 s), with the frames' child restarted
at its time limit meanwhile; blind; on an app stuck on its loading page;
screencap where the frames cannot be had or are not wanted; without
screencap; on the other model's screen, of another size.

    python3 tests/adb/test_checkpoints.py EVTAPE [TESTS]
"""

import os
import re
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import farm  # noqa: E402
import screen  # noqa: E402
from test_evtape_adb import Said  # noqa: E402

EVTAPE = None
SERVER = PHONES = BINARIES = None
TAPS = 3
THINK_S = 1.0  # the user's look at each page, where no screencap shows when it settled
QUICK_S = 0.3  # a quick user's tap after the page's frame
LIMIT_S = 2    # the frames' time limit, made short: a restart every 2 s


def setUpModule():
    global SERVER, PHONES, BINARIES
    PHONES = {"13": farm.Phone("13"), "9": farm.Phone("9")}
    try:
        for phone in PHONES.values():
            phone.connect()
        SERVER = farm.AdbServer()
        for phone in PHONES.values():
            SERVER.connect(phone)
    except Exception:
        tearDownModule()
        raise
    BINARIES = farm.binaries_of(EVTAPE)


def tearDownModule():
    for phone in (PHONES or {}).values():
        phone.stop()
    if SERVER:
        SERVER.stop()


def checkpoint_lines(path):
    with open(path) as f:
        return [line for line in f if line.startswith("checkpoint ")]


def touch_downs(path):
    """The times (s) of the fingers' coming down in a record file."""
    with open(path) as f:
        return [int(m.group(1)) + int(m.group(2)) / 1e6 for m in
                re.finditer(r"^\[\s*(\d+)\.(\d{6})\] \S+: 0003 0039 (?!ffffffff)", f.read(), re.M)]


def png_size(path):
    """(width, height, colour type) of a PNG."""
    with open(path, "rb") as f:
        head = f.read(26)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", head
    width, height, _, kind = struct.unpack(">IIBB", head[16:26])
    return width, height, kind


class CheckpointsTest(unittest.TestCase):
    recording = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="evtape-checkpoints-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        for phone in PHONES.values():
            self.app(phone, 0.3)

    def tearDown(self):
        for phone in PHONES.values():
            phone.ask("screencap on")
            phone.ask("screenrecord on")
            phone.ask("screenrecord-limit -")
            phone.ask("app-load 0.3")

    def run_adb(self, *args, **kwargs):
        return SERVER.evtape_adb("--binaries", BINARIES, *args, **kwargs)

    def app(self, phone, load):
        phone.ask(f"app-load {load}")
        phone.ask("app-reset")

    def taps(self, phone, count=TAPS):
        """The app's log once it holds `count` taps: "PAGE:hit|miss" each."""
        try:
            farm.wait_for(lambda: len(phone.ask("app-taps")) > count, timeout=60,
                          what=f"{count} taps on phone {phone.model}")
        except AssertionError as err:
            raise AssertionError(f"{err}: {phone.ask('app-taps')[1:]}") from None
        return [":".join(w.split(":")[:2]) for w in phone.ask("app-taps")[1:]]

    def record_taps(self, phone, path, *options, settle="frames"):
        """A user's taps through the app's first pages, each once the page
        is there and: ("frames") QUICK_S after screenrecord wrote a frame of
        it, a quick user; ("screencap") screencap has taken it twice whole,
        the screen settled as the recorder sees it; (None) THINK_S later."""
        proc = Said(self.run_adb("-s", phone.serial, "record", *options, path, stdin=None))
        try:
            proc.wait_for("Ctrl-C ends it")
            for _ in range(TAPS):
                farm.wait_for(lambda: phone.ask("app-page")[1] != screen.LOADING, timeout=30,
                              what="the next page")
                page = phone.ask("app-page")[1]
                if settle == "frames":
                    farm.wait_for(lambda: phone.ask("frames")[2] == page, timeout=30,
                                  what=f"a frame of page {page}")
                    while True:
                        started = phone.ask("screenrecords")[1]
                        written = int(phone.ask("frames")[1])
                        time.sleep(QUICK_S)
                        if phone.ask("screenrecords")[1] == started:
                            break
                        # Restarted at its limit meanwhile: the recorder
                        # sees nothing until the new one's first frame,
                        # which the user then taps QUICK_S after.
                        farm.wait_for(lambda: int(phone.ask("frames")[1]) > written, timeout=30,
                                      what="the first frame after a restart")
                elif settle:
                    # The capture under way may hold the page before, and
                    # the next may have begun while the page was being
                    # drawn: two more take it whole.
                    seen = int(phone.ask("captures")[1])
                    farm.wait_for(lambda: int(phone.ask("captures")[1]) >= seen + 4, timeout=60,
                                  what="the screen taken twice")
                else:
                    time.sleep(THINK_S)
                phone.ask("tap-button")
                # The app has taken the tap: its page is another.
                farm.wait_for(lambda: phone.ask("app-page")[1] != page, timeout=30,
                              what=f"the tap on page {page}")
            self.assertEqual(self.taps(phone), ["0:hit", "1:hit", "2:hit"])
        except BaseException:
            # Ended, so that the next recording finds none running.
            proc.proc.send_signal(signal.SIGINT)
            proc.finish()
            raise
        proc.proc.send_signal(signal.SIGINT)
        return proc.finish()

    def recorded(self):
        """The recording made on the fast app of the Android 13 model, with
        checkpoints (made once, for every test here)."""
        if CheckpointsTest.recording is None:
            phone = PHONES["13"]
            path = os.path.join(tempfile.mkdtemp(prefix="evtape-checkpoints-"), "taps.txt")
            # Its frames restarted at their time limit meanwhile.
            phone.ask(f"screenrecord-limit {LIMIT_S}")
            started = int(phone.ask("screenrecords")[1])
            status, out, err = self.record_taps(phone, path)
            phone.ask("screenrecord-limit -")
            self.assertEqual(status, 0, err)
            self.assertNotIn("screenrecord", err)
            self.assertGreaterEqual(int(phone.ask("screenrecords")[1]) - started, 2)
            # Every tap came on a settled screen.
            self.assertEqual(len(checkpoint_lines(path)), TAPS, open(path).read())
            self.assertRegex(out, rf"^{re.escape(path)}: \d+ events of 1 devices in \d+\.\d s, "
                                  rf"{TAPS} checkpoints\n$")
            CheckpointsTest.recording = path
        path = os.path.join(self.dir, "taps.txt")
        shutil.copy(CheckpointsTest.recording, path)
        return path

    def slow(self, path):
        """A load time longer than any of the recording's gaps between taps
        (3 s at least): blind, a tap comes while its page still loads."""
        downs = touch_downs(path)
        return max([3.0] + [b - a + 1.0 for a, b in zip(downs, downs[1:])])

    def assert_left_nothing(self, phone):
        self.assertEqual(phone.procs(), 0)
        self.assertEqual(int(phone.ask("screenrecords-running")[1]), 0)
        self.assertEqual(phone.twins(), 0)
        listing = SERVER.run("-s", phone.serial, "shell", "ls /data/local/tmp").stdout.split()
        self.assertLessEqual(set(listing), {"evtape"})

    def test_a_slow_app_is_waited_for_on_each_phone_and_every_tap_lands(self):
        path = self.recorded()
        phone13, phone9 = PHONES["13"], PHONES["9"]
        # Each phone waits for its own screen: the other model's, smaller,
        # loading at another pace.
        self.app(phone13, self.slow(path))
        self.app(phone9, self.slow(path) - 1)
        # The Android 13 model's frames end at their limit during the
        # waits, and start again.
        phone13.ask(f"screenrecord-limit {LIMIT_S}")
        started = int(phone13.ask("screenrecords")[1])
        status, out, err = self.run_adb("-s", phone13.serial, "-s", phone9.serial, "play", path)
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("screenrecord", out + err)
        self.assertGreaterEqual(int(phone13.ask("screenrecords")[1]) - started, 2)
        self.assertRegex(out, rf"{re.escape(phone13.serial)} +twins +1/1 +0  done")
        self.assertRegex(out, rf"{re.escape(phone9.serial)} +direct +1/1 +\d+  done")
        for phone in (phone13, phone9):
            self.assertEqual(self.taps(phone), ["0:hit", "1:hit", "2:hit"], phone.model)
            self.assert_left_nothing(phone)

    def test_blind_the_same_replay_misses(self):
        path = self.recorded()
        phone = PHONES["13"]
        self.app(phone, self.slow(path))
        status, out, err = self.run_adb("-s", phone.serial, "play", "--no-wait", path)
        self.assertEqual(status, 0, out + err)
        taps = self.taps(phone)
        # The second tap comes while the second page still loads.
        self.assertEqual(taps[:2], ["0:hit", "loading:miss"])
        self.assertNotIn("hit", [t.split(":")[1] for t in taps[1:]])
        self.assert_left_nothing(phone)

    def test_an_app_stuck_loading_stops_the_replay_at_the_limit(self):
        path = self.recorded()
        phone = PHONES["13"]
        self.app(phone, "inf")
        began = time.monotonic()
        status, out, err = self.run_adb("-s", phone.serial, "play", "--wait-max", "3", path)
        self.assertGreaterEqual(time.monotonic() - began, 3)
        self.assertEqual(status, 1, out + err)
        self.assertRegex(out, rf"(?m)^{re.escape(phone.serial)}: checkpoint 2 \[ *\d+\.\d{{6}}\]: "
                              r"the screen is not the recorded one after 3\.0 s \(distance "
                              r"\d+\.\d, a match is \d+\.\d or less\); replay stopped\n")
        # Its row, and not the player's last sample of the screen.
        self.assertRegex(out, rf"{re.escape(phone.serial)} +twins +0/1 +1  "
                              r"checkpoint 2: timed out\n")
        self.assertNotIn("screen [", out + err)
        stem = os.path.join(self.dir, f"taps.{phone.serial.replace(':', '_')}.checkpoint-2")
        self.assertIn(f"{phone.serial}: checkpoint 2: the screen as recorded in "
                      f"{stem}.recorded.png, as it was in {stem}.screen.png\n", out)
        width, height, kind = png_size(stem + ".recorded.png")
        self.assertEqual(kind, 0)  # grey, a cell of the signature in a square of pixels
        self.assertEqual(png_size(stem + ".screen.png"), (*screen.SCREENS["13"][:2], 6))
        self.assertEqual(self.taps(phone, 1), ["0:hit"])
        # Nothing held: no twin, no player, no file.
        self.assert_left_nothing(phone)

    def test_without_screencap_it_records_and_replays_as_before(self):
        phone = PHONES["13"]
        path = os.path.join(self.dir, "blind.txt")
        phone.ask("screencap off")
        status, out, err = self.record_taps(phone, path, settle=None)
        self.assertEqual(status, 0, err)
        self.assertEqual(checkpoint_lines(path), [])
        self.assertIn(f"{phone.serial}: screencap: ", err)
        self.assertIn("; recording without checkpoints\n", err)
        self.assertRegex(out, rf"^{re.escape(path)}: \d+ events of 1 devices in \d+\.\d s\n$")
        # Played on its recorded timing, every tap lands, nothing said.
        phone.ask("screencap on")
        self.app(phone, 0.3)
        status, out, err = self.run_adb("-s", phone.serial, "play", path)
        self.assertEqual(status, 0, out + err)
        self.assertRegex(out, rf"{re.escape(phone.serial)} +twins +1/1 +0  done")
        self.assertEqual(self.taps(phone), ["0:hit", "1:hit", "2:hit"])
        # A file with checkpoints on a phone without screencap: said once,
        # played on its timing.
        checkpointed = self.recorded()
        phone.ask("screencap off")
        self.app(phone, 0.3)
        status, out, err = self.run_adb("-s", phone.serial, "play", checkpointed)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(len(re.findall(r"screencap: .*; the checkpoints are not waited for\n",
                                        out)), 1, out)
        self.assertEqual(self.taps(phone), ["0:hit", "1:hit", "2:hit"])
        self.assert_left_nothing(phone)

    def test_screencap_where_the_frames_cannot_be_had_or_are_not_wanted(self):
        phone13, phone9 = PHONES["13"], PHONES["9"]
        # Asked for: the frames are never started.
        path = os.path.join(self.dir, "screencap.txt")
        started = int(phone13.ask("screenrecords")[1])
        status, out, err = self.record_taps(phone13, path, "--screen", "screencap",
                                            settle="screencap")
        self.assertEqual(status, 0, err)
        # A sample of these phones takes longer than a checkpoint may be
        # old: a tap gets one only where a sample began just before it.
        self.assertLessEqual(len(checkpoint_lines(path)), TAPS)
        self.assertEqual(int(phone13.ask("screenrecords")[1]), started)
        self.assertNotIn("screenrecord", err)
        # Missing on one phone, refusing the frames on the other: said once
        # each, and every tap waits for its page through screencap.
        path = self.recorded()
        phone13.ask("screenrecord off")
        phone9.ask("screenrecord noframes")
        self.app(phone13, self.slow(path))
        self.app(phone9, self.slow(path))
        status, out, err = self.run_adb("-s", phone13.serial, "-s", phone9.serial, "play", path)
        self.assertEqual(status, 0, out + err)
        said = {phone13: "screenrecord: not found on PATH; the screen is sampled with screencap\n",
                phone9: "screenrecord: /tmp/phone-bin/screenrecord exited with status 2 before a "
                        "frame; the screen is sampled with screencap\n"}
        for phone in (phone13, phone9):
            self.assertEqual((out + err).count(f"{phone.serial}: {said[phone]}"), 1, out + err)
            self.assertEqual(self.taps(phone), ["0:hit", "1:hit", "2:hit"], phone.model)
            self.assert_left_nothing(phone)

    def test_no_checkpoints_asked(self):
        phone = PHONES["9"]
        path = os.path.join(self.dir, "plain.txt")
        status, out, err = self.record_taps(phone, path, "--no-checkpoints", settle=None)
        self.assertEqual((status, checkpoint_lines(path)), (0, []), err)
        self.assertNotIn("screencap", err)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        EVTAPE = os.path.abspath(sys.argv.pop(1))
    missing = [p for p in ("adb", "qemu-system-x86_64", "cpio") if not shutil.which(p)]
    if missing:
        print(f"test_checkpoints: {', '.join(missing)} missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("EVTAPE_REQUIRE_VM") else 77)
    sys.exit(farm.vmlib.tests_main())

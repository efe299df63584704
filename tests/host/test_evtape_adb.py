"""evtape-adb's plain parts, as tables: the replay mode a phone's probe
allows, the line `devices` prints, and a recording's summary. The whole
program runs against adb and test phones in tests/adb/."""

import contextlib
import io
import os
import sys
import tempfile
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
import evtape_adb as ea  # noqa: E402


def probe(nodes=5, readable=1, writable=0, uinput=1, **props):
    facts = {"serial": "emulator-5554", "nodes": nodes, "readable": readable,
             "writable": writable, "uinput": uinput, "tmp": 1,
             "ro.product.model": "Pixel 7", "ro.build.version.release": "14",
             "ro.build.version.sdk": "34", "ro.product.cpu.abi": "arm64-v8a"}
    facts.update(props)
    return facts


class ReplayModeTest(unittest.TestCase):
    def test_modes(self):
        cases = [
            ("Android 10 and later: uinput", probe(), False, "twins"),
            ("Android 8.1, 9: the nodes", probe(writable=1, uinput=0), False, "direct"),
            ("rooted: the nodes first", probe(writable=1), False, "direct"),
            ("-u forces twins", probe(writable=1), True, "twins"),
            ("not every node writable: not direct", probe(writable=0), False, "twins"),
            ("neither", probe(uinput=0), False, "none"),
            ("-u without uinput", probe(writable=1, uinput=0), True, "none"),
            ("nodes unreadable", probe(readable=0), False, "none"),
            ("no nodes at all", probe(nodes=0, readable=0), False, "twins"),
        ]
        for what, facts, twins, mode in cases:
            with self.subTest(what):
                self.assertEqual(ea.replay_mode(facts, twins)[0], mode)

    def test_why_none_is_said(self):
        self.assertIn("adb root", ea.replay_mode(probe(uinput=0))[1])
        self.assertIn("USB debugging (Security settings)", ea.replay_mode(probe(readable=0))[1])

    def test_devices_line(self):
        self.assertEqual(ea.phone_line(probe()),
                         "emulator-5554  Pixel 7  Android 14 (API 34)  arm64-v8a  twins")
        # A recording on the phone, running or left unfetched.
        for alive, tail in (("1", "  recording since 2026-12-19 10:00:00"),
                            ("0", "  a recording of 2026-12-19 10:00:00 not fetched")):
            with self.subTest(alive=alive):
                line = ea.phone_line(probe(record_alive=alive,
                                           record_started="2026-12-19 10:00:00"))
                self.assertTrue(line.endswith("  twins" + tail), line)


class RecordTest(unittest.TestCase):
    def test_folder_checked_before_anything_starts(self):
        top = tempfile.mkdtemp()
        cases = [
            (os.path.join(top, "a.txt"), None),
            (os.path.join(top, "gone", "a.txt"),
             f"the folder {os.path.join(top, 'gone')} does not exist"),
            (top, "it is a folder"),
        ]
        for path, why in cases:
            with self.subTest(path=path):
                if why is None:
                    ea.record_local_check(path)
                    continue
                with self.assertRaises(ea.Failure) as caught:
                    ea.record_local_check(path)
                self.assertEqual(str(caught.exception), f"cannot record into {path}: {why}")

    def test_the_phones_state_file(self):
        # The FILE given at the start comes back as given, whatever it holds.
        odd = "/home/me/$(id); a b.txt"
        text = ("alive=1\npid=4242\nstarted=2026-12-19 10:00:00\n"
                "recording=/data/local/tmp/evtape-adb-record-20261219-100000-7.txt\n"
                f"file={ea.urllib.parse.quote(odd)}\n")
        state = ea.record_state_of(ea.lines_of(text))
        self.assertEqual(state, {"pid": "4242", "started": "2026-12-19 10:00:00",
                                 "recording": "/data/local/tmp/evtape-adb-record-20261219-"
                                              "100000-7.txt", "file": odd, "alive": True})
        self.assertIsNone(ea.record_state_of(ea.lines_of("alive=0\n")))


class VersionTest(unittest.TestCase):
    def test_the_version_of_each_phone_binary_carried(self):
        folder = tempfile.mkdtemp()
        for abi, body in (("arm64-v8a", b"\x7fELF...evtape-version 1.2.0\0..."),
                          ("x86", b"\x7fELF without a marker")):
            with open(os.path.join(folder, f"evtape-{abi}"), "wb") as f:
                f.write(body)
        self.assertEqual(ea.binaries_versions(folder), {"arm64-v8a": "1.2.0", "x86": "unknown"})
        self.assertEqual(ea.version_line("evtape-adb", folder),
                         f"evtape-adb {ea.tool_version()} (phone binaries: arm64-v8a 1.2.0, "
                         "x86 unknown)")
        self.assertIn("none found in", ea.version_line("evtape-adb", "/nonexistent"))


class SummaryTest(unittest.TestCase):
    def test_events_devices_and_seconds(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("add device 1: /dev/input/event2\n  name:     \"keys\"\n"
                    "[    1000.250000] /dev/input/event2: 0001 0073 00000001\n"
                    "[    1000.250000] /dev/input/event2: 0000 0000 00000000\n"
                    "[    1002.750000] /dev/input/event4: 0003 0035 00000010\n")
        try:
            self.assertEqual(ea.record_summary(f.name), (3, 2, 2.5))
        finally:
            os.unlink(f.name)


class MirrorTargetTest(unittest.TestCase):
    """A target's queue and writer, on a real pipe in place of its adb."""

    def target(self):
        r, w = os.pipe()
        t = ea.Target("phone-1")
        t.proc = types.SimpleNamespace(stdin=os.fdopen(w, "wb", buffering=0))
        t.status = "playing"
        self.addCleanup(os.close, r)
        return t, r

    def test_what_comes_is_written_in_order_and_the_end_closes_it(self):
        t, r = self.target()
        writer = threading.Thread(target=t.write, daemon=True)
        writer.start()
        for chunk in (b"a\n", b"b\n", b"c\n"):
            self.assertTrue(t.put(chunk))
        t.close()
        writer.join(10)
        got = b""
        while chunk := os.read(r, 100):
            got += chunk
        self.assertEqual(got, b"a\nb\nc\n")

    def test_a_target_whose_stream_takes_nothing_falls_behind(self):
        t, r = self.target()
        writer = threading.Thread(target=t.write, daemon=True)
        writer.start()
        stall, ea.MIRROR_STALL_S = ea.MIRROR_STALL_S, 0.2
        try:
            # More than the pipe holds: the write waits for a reader that
            # never reads.
            self.assertTrue(t.put(b"x" * (1 << 20)))
            deadline = time.monotonic() + 10
            while t.writing_since is None and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.3)
            self.assertFalse(t.put(b"more\n"))
        finally:
            ea.MIRROR_STALL_S = stall
            t.close()
            # Read at last: the writer ends and closes its end.
            while os.read(r, 1 << 20):
                pass
            writer.join(10)

    def test_a_queue_past_its_bound_falls_behind(self):
        t, _ = self.target()  # no writer: everything waits
        self.assertTrue(t.put(b"x" * (ea.MIRROR_QUEUE_MAX - 10)))
        self.assertFalse(t.put(b"x" * 11))


class ArgumentsTest(unittest.TestCase):
    """Bad arguments of play are said before adb is asked anything."""

    def test_bad_numbers_touch_no_phone(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            for args, message in ((["-x", "0"], "-x 0: the speed factor must be a number above 0"),
                                  (["-x", "inf"], "-x inf: the speed factor must be a number above 0"),
                                  (["-c", "two"], "-c two: a whole number of passes")):
                with self.subTest(args=args):
                    err = io.StringIO()
                    # An adb that would fail loudly if it were run.
                    with contextlib.redirect_stderr(err):
                        status = ea.main(["--adb", sys.executable, "play", *args, f.name])
                    self.assertEqual((status, err.getvalue()), (1, f"evtape-adb: {message}\n"))


if __name__ == "__main__":
    unittest.main()

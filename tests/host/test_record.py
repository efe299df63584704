"""A recording's plain parts: FILE's folder checked before anything starts,
the phone's state file read back, and a record file's summary."""

import os
import sys
import tempfile
import unittest
import urllib.parse
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
from evtape import beside, mirror, record  # noqa: E402
from evtape.failure import Failure  # noqa: E402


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
                    record.record_local_check(path)
                    continue
                with self.assertRaises(Failure) as caught:
                    record.record_local_check(path)
                self.assertEqual(str(caught.exception), f"cannot record into {path}: {why}")

    def test_the_phones_state_file(self):
        # The FILE given at the start comes back as given, whatever it holds.
        odd = "/home/me/$(id); a b.txt"
        text = ("alive=1\npid=4242\nstarted=2026-12-19 10:00:00\n"
                "recording=/data/local/tmp/evtape-adb-record-20261219-100000-7.txt\n"
                f"file={urllib.parse.quote(odd)}\n")
        state = record.record_state_of(record.lines_of(text))
        self.assertEqual(state, {"pid": "4242", "started": "2026-12-19 10:00:00",
                                 "recording": "/data/local/tmp/evtape-adb-record-20261219-"
                                              "100000-7.txt", "file": odd, "alive": True})
        self.assertIsNone(record.record_state_of(record.lines_of("alive=0\n")))


class WriteWholeTest(unittest.TestCase):
    def test_a_stop_after_a_taken_name_leaves_that_file(self):
        # The first name picked is another's file; a Ctrl-C lands while
        # the next is picked: that file stays, and nothing of ours is left.
        top = tempfile.mkdtemp()
        out, theirs = os.path.join(top, "a.txt"), os.path.join(top, ".a.txt.aaaaaaaa.part")
        with open(theirs, "wb") as f:
            f.write(b"not ours\n")
        with mock.patch.object(beside, "name_beside",
                               side_effect=[theirs, KeyboardInterrupt]):
            with self.assertRaises(KeyboardInterrupt):
                beside.file_write_whole(out, b"data\n")
        self.assertEqual(sorted(os.listdir(top)), [".a.txt.aaaaaaaa.part"])

    def test_a_stop_as_the_file_beside_is_made_leaves_nothing(self):
        # The Ctrl-C lands once the file is made, before its maker returns.
        cases = [
            ("written whole", lambda path: beside.file_write_whole(path, b"x\n")),
            ("a recording pulled", lambda path: record.record_pull(None, "s", "/r", 1, path)),
            ("a mirror's stream kept", mirror.RecordOut),
        ]
        for what, call in cases:
            with self.subTest(what):
                top = tempfile.mkdtemp()
                with mock.patch.object(beside.os, "fdopen", side_effect=KeyboardInterrupt):
                    with self.assertRaises(KeyboardInterrupt):
                        call(os.path.join(top, "a.txt"))
                self.assertEqual(os.listdir(top), [])


class SummaryTest(unittest.TestCase):
    def test_events_devices_and_seconds(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("add device 1: /dev/input/event2\n  name:     \"keys\"\n"
                    "[    1000.250000] /dev/input/event2: 0001 0073 00000001\n"
                    "[    1000.250000] /dev/input/event2: 0000 0000 00000000\n"
                    "[    1002.750000] /dev/input/event4: 0003 0035 00000010\n")
        try:
            self.assertEqual(record.record_summary(f.name), (3, 2, 2.5))
        finally:
            os.unlink(f.name)


if __name__ == "__main__":
    unittest.main()

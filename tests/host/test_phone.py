"""The phone's plain parts, as tables: the replay mode a phone's probe
allows, the line `devices` prints, and the versions of the phone binaries
carried. The whole program runs against adb and test phones in tests/adb/."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
from evtape import phone  # noqa: E402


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
                self.assertEqual(phone.replay_mode(facts, twins)[0], mode)

    def test_why_none_is_said(self):
        self.assertIn("adb root", phone.replay_mode(probe(uinput=0))[1])
        self.assertIn("USB debugging (Security settings)", phone.replay_mode(probe(readable=0))[1])

    def test_devices_line(self):
        self.assertEqual(phone.phone_line(probe()),
                         "emulator-5554  Pixel 7  Android 14 (API 34)  arm64-v8a  twins")
        # A recording on the phone, running or left unfetched.
        for alive, tail in (("1", "  recording since 2026-12-19 10:00:00"),
                            ("0", "  a recording of 2026-12-19 10:00:00 not fetched")):
            with self.subTest(alive=alive):
                line = phone.phone_line(probe(record_alive=alive,
                                           record_started="2026-12-19 10:00:00"))
                self.assertTrue(line.endswith("  twins" + tail), line)


class VersionTest(unittest.TestCase):
    def test_the_version_of_each_phone_binary_carried(self):
        folder = tempfile.mkdtemp()
        for abi, body in (("arm64-v8a", b"\x7fELF...evtape-version 1.2.0\0..."),
                          ("x86", b"\x7fELF without a marker")):
            with open(os.path.join(folder, f"evtape-{abi}"), "wb") as f:
                f.write(body)
        self.assertEqual(phone.binaries_versions(folder), {"arm64-v8a": "1.2.0", "x86": "unknown"})
        self.assertEqual(phone.version_line("evtape-adb", folder),
                         f"evtape-adb {phone.tool_version()} (phone binaries: arm64-v8a 1.2.0, "
                         "x86 unknown)")
        self.assertIn("none found in", phone.version_line("evtape-adb", "/nonexistent"))


class RemoteNameTest(unittest.TestCase):
    def test_each_start_has_a_file_of_its_own(self):
        # Two laptops (containers that share one adb server) may run the
        # tool with one pid in the same second: their files on a phone
        # still differ, for a play as for a recording.
        for kind in ("play", "record"):
            with self.subTest(kind):
                names = {phone.remote_name(kind) for _ in range(100)}
                self.assertEqual(len(names), 100)
                for name in names:
                    self.assertRegex(name, rf"^/data/local/tmp/evtape-adb-{kind}-\d{{8}}-"
                                           rf"\d{{6}}-{os.getpid()}-[0-9a-f]{{8}}\.txt$")


if __name__ == "__main__":
    unittest.main()

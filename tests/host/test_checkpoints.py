"""evtape-adb's side of checkpoints: the phone player's report of a wait
that timed out, screencap's raw screens of both header forms read into
pictures, and the PNGs saved beside FILE, read back with zlib."""

import os
import struct
import sys
import tempfile
import threading
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
from evtape import checkpoints as cp  # noqa: E402
from evtape.failure import Failure  # noqa: E402


def png_read(path):
    """(width, height, colour type, pixels row by row) of a PNG this tool
    wrote: its chunks' CRCs checked, its rows unfiltered (filter 0)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    pos, chunks = 8, {}
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(tag + body) & 0xFFFFFFFF, tag
        chunks.setdefault(tag, b"")
        chunks[tag] += body
        pos += 12 + length
    width, height, depth, kind = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert depth == 8
    channels = {0: 1, 2: 3, 6: 4}[kind]
    raw = zlib.decompress(chunks[b"IDAT"])
    stride = width * channels + 1
    rows = [raw[y * stride:(y + 1) * stride] for y in range(height)]
    assert all(r[0] == 0 for r in rows)
    return width, height, kind, b"".join(r[1:] for r in rows)


def raw_screen(width, height, words, pixel=(10, 20, 30, 0)):
    header = [width, height, 1] + ([142671872] if words == 4 else [])
    return struct.pack(f"<{len(header)}I", *header) + bytes(pixel) * (width * height)


class ScreencapTest(unittest.TestCase):
    def test_both_headers_and_bad_screens(self):
        for words in (3, 4):
            with self.subTest(words=words):
                width, height, pixels, channels = cp.screencap_picture(raw_screen(3, 2, words))
                # Shown as it looked: opaque.
                self.assertEqual((width, height, channels, pixels),
                                 (3, 2, 4, bytes((10, 20, 30, 255)) * 6))
        rgb565 = struct.pack("<3I", 1, 1, 4) + struct.pack("<H", 0xF800)
        self.assertEqual(cp.screencap_picture(rgb565), (1, 1, bytes((255, 0, 0)), 3))
        bad = [(b"", "screencap gave 0 bytes, not a screen"),
               (raw_screen(3, 2, 4)[:-1], "screencap gave 39 bytes, not a 3x2 screen"),
               (raw_screen(3, 2, 4) + b"\0" * 4, "screencap gave 44 bytes, not a 3x2 screen"),
               (struct.pack("<3I", 3, 2, 77) + bytes(24),
                "screencap's pixel format 77 is not one this tool reads"),
               (struct.pack("<3I", 0, 2, 1), "screencap gave 12 bytes, not a 0x2 screen")]
        for data, message in bad:
            with self.subTest(message=message):
                with self.assertRaises(Failure) as caught:
                    cp.screencap_picture(data)
                self.assertEqual(str(caught.exception), message)


class LinesTest(unittest.TestCase):
    def test_the_players_report_and_signatures(self):
        stopped = ("checkpoint 3 [   20897.702414]: the screen is not the recorded one after "
                   "20.0 s (distance 41.2, a match is 2.0 or less); replay stopped\n")
        self.assertEqual(cp.timeout_number(stopped), 3)
        self.assertIsNone(cp.timeout_number("checkpoint 3: something else\n"))
        sig = cp.screen_line_signature("screen [   20917.802010] 2x1 00ff\n")
        self.assertEqual((sig.width, sig.height, sig.grey), (2, 1, b"\x00\xff"))
        for text in ("2x1 00ff later words", "2x1 00FF"):
            self.assertEqual(cp.signature_parse(text).grey, b"\x00\xff")
        for text in ("2x1 00f", "2x1 00ff00", "0x1 ", "65x1 " + "00" * 65, "2x1", "x 00"):
            with self.subTest(text=text):
                self.assertIsNone(cp.signature_parse(text))
        self.assertIsNone(cp.screen_line_signature("checkpoint [ 1.000000] 2x1 00ff"))


class PicturesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="evtape-checkpoints-test-")
        self.file = os.path.join(self.dir, "taps.txt")
        self.recorded = cp.Signature(2, 2, bytes((0, 85, 170, 255)))

    def test_as_recorded_enlarged_and_as_it_was(self):
        as_recorded, as_was, why = cp.pictures_save(self.file, "127.0.0.1:5555", 2,
                                                    self.recorded, raw_screen(3, 2, 3))
        self.assertEqual((as_recorded, as_was, why),
                         (os.path.join(self.dir, "taps.127.0.0.1_5555.checkpoint-2.recorded.png"),
                          os.path.join(self.dir, "taps.127.0.0.1_5555.checkpoint-2.screen.png"),
                          None))
        width, height, kind, grey = png_read(as_recorded)
        self.assertEqual((width, height, kind), (32, 32, 0))
        self.assertEqual([grey[y * 32 + x] for x, y in ((0, 0), (31, 0), (0, 31), (31, 31))],
                         [0, 85, 170, 255])
        self.assertEqual(png_read(as_was), (3, 2, 6, bytes((10, 20, 30, 255)) * 6))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(map(os.path.basename,
                                                                  (as_recorded, as_was))))

    def test_a_screen_that_is_none_falls_back_to_the_last_sample(self):
        sample = cp.Signature(1, 1, b"\x80")
        _, as_was, why = cp.pictures_save(self.file, "emulator-5554", 1, self.recorded,
                                          b"short", sample)
        self.assertEqual(why, "screencap gave 5 bytes, not a screen")
        self.assertEqual(png_read(as_was), (16, 16, 0, b"\x80" * 256))
        with self.assertRaises(Failure):
            cp.pictures_save(self.file, "emulator-5554", 1, self.recorded, None)

    def test_pictures_whose_names_nearly_fill_a_name(self):
        # The picture as recorded has a name of 250 bytes.
        file = os.path.join(self.dir, "t" * 222 + ".txt")
        as_recorded, as_was, _ = cp.pictures_save(file, "s", 1, self.recorded,
                                                  raw_screen(1, 1, 4))
        self.assertEqual(len(os.path.basename(as_recorded)), 250)
        self.assertEqual(png_read(as_recorded)[:2], (32, 32))
        self.assertEqual(png_read(as_was)[:2], (1, 1))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(map(os.path.basename,
                                                                  (as_recorded, as_was))))

    def test_pictures_saved_while_another_thread_makes_files(self):
        # Two phones' waits that time out together: neither thread's new
        # files may take a mode the umask does not allow, even for a moment
        # (threads switched as often as they can be, to meet it).
        old_umask, interval = os.umask(0o022), sys.getswitchinterval()
        self.addCleanup(os.umask, old_umask)
        self.addCleanup(sys.setswitchinterval, interval)
        sys.setswitchinterval(1e-6)
        modes, done = set(), threading.Event()

        def files_made():
            n = 0
            while not done.is_set():
                path = os.path.join(self.dir, f"other-{n}")
                with open(path, "w"):
                    pass
                modes.add(os.stat(path).st_mode & 0o777)
                os.unlink(path)
                n += 1

        other = threading.Thread(target=files_made)
        other.start()
        try:
            for n in range(1500):
                for path in cp.pictures_save(self.file, "s", n, self.recorded,
                                             raw_screen(1, 1, 4))[:2]:
                    modes.add(os.stat(path).st_mode & 0o777)
                    os.unlink(path)
        finally:
            done.set()
            other.join()
        self.assertEqual(modes, {0o644})

    def test_a_picture_that_cannot_be_written_is_said_and_leaves_nothing(self):
        # A folder where the picture would go: its name taken.
        as_recorded, _ = cp.pictures_names(self.file, "s", 1)
        os.mkdir(as_recorded)
        with self.assertRaises(Failure) as caught:
            cp.pictures_save(self.file, "s", 1, self.recorded, raw_screen(1, 1, 4))
        self.assertEqual(str(caught.exception), f"cannot write {as_recorded}: Is a directory")
        self.assertEqual(os.listdir(self.dir), [os.path.basename(as_recorded)])

if __name__ == "__main__":
    unittest.main()

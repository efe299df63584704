"""A mirror target's queue and writer."""

import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
from evtape import adbwire, mirror  # noqa: E402


class MirrorTargetTest(unittest.TestCase):
    """A target's queue and writer, on a real pipe in place of its adb."""

    def target(self):
        r, w = os.pipe()
        t = mirror.Target("phone-1")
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
        stall, mirror.MIRROR_STALL_S = mirror.MIRROR_STALL_S, 0.2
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
            mirror.MIRROR_STALL_S = stall
            t.close()
            # Read at last: the writer ends and closes its end.
            while os.read(r, 1 << 20):
                pass
            writer.join(10)

    def test_a_queue_past_its_bound_falls_behind(self):
        t, _ = self.target()  # no writer: everything waits
        self.assertTrue(t.put(b"x" * (mirror.MIRROR_QUEUE_MAX - 10)))
        self.assertFalse(t.put(b"x" * 11))


class MirrorSocketTargetTest(unittest.TestCase):
    """A target whose input is a remote shell's over the adb server's
    socket (a socket pair in its place), written by the pump where it takes
    the stream at once."""

    def test_a_packet_the_socket_took_in_part_is_finished_without_more_input(self):
        ours, theirs = socket.socketpair()
        self.addCleanup(theirs.close)
        t = mirror.Target("phone-1")
        t.proc = types.SimpleNamespace(stdin=adbwire.Input(ours, True))
        t.status = "playing"
        t.start()
        # The phone reads nothing yet: the pump's chunks fill the socket
        # until one is taken only in part. Then the source is quiet.
        chunk, sent = b"x" * 65535 + b"\n", 0
        while not t.proc.stdin.pending and sent < 1 << 26:
            self.assertTrue(t.put(chunk))
            sent += len(chunk)
        got, data = 0, b""
        theirs.settimeout(10)
        try:
            while got < sent:
                data += theirs.recv(1 << 20)
                while len(data) >= 5 and len(data) >= 5 + struct.unpack("<BI", data[:5])[1]:
                    kind, length = struct.unpack("<BI", data[:5])
                    self.assertEqual(kind, adbwire.STDIN)
                    got, data = got + length, data[5 + length:]
        except socket.timeout:
            pass
        finally:
            t.close()
            for th in t.threads:
                th.join(10)
            ours.close()
        self.assertEqual(got, sent)


class MirrorPumpTest(unittest.TestCase):
    """The pump from the source's recorder to the targets, on real pipes."""

    def test_a_line_not_yet_whole_when_the_mirror_ends_goes_to_no_target(self):
        # The transport delivers at any byte: the last piece read before
        # the end (the time, Ctrl-C, the source gone) may stop inside a
        # line. Its targets play what they get up to their stream's end,
        # and the kept file is read back: a cut value is another value.
        line = b"[       1.000000] /dev/input/event1: 0003 0035 00123456\n"
        for end in ("time", "stopped", "gone"):
            with self.subTest(end=end):
                r, w = os.pipe()
                source = types.SimpleNamespace(stdout=os.fdopen(r, "rb", buffering=0))
                self.addCleanup(source.stdout.close)
                t = mirror.Target("phone-1")
                t.proc = types.SimpleNamespace(poll=lambda: None)
                t.status = "playing"
                folder = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, folder)
                kept = mirror.RecordOut(os.path.join(folder, "m.txt"))
                stops = types.SimpleNamespace(count=0)
                os.write(w, line[20:] + line[:40])
                if end == "gone":
                    os.close(w)
                else:
                    self.addCleanup(os.close, w)
                ending = threading.Timer(0.3, lambda: setattr(stops, "count", 1))
                if end == "stopped":
                    ending.start()
                    self.addCleanup(ending.cancel)
                got = mirror.mirror_pump(None, source, "source", [t], kept,
                                         0.5 if end == "time" else None, stops, line[:20])
                self.assertEqual(got, end)
                self.assertEqual(b"".join(t.queue), line)
                kept.close()
                with open(kept.path, "rb") as f:
                    self.assertEqual(f.read(), line)


class RecordOutTest(unittest.TestCase):
    def test_a_kept_stream_whose_name_nearly_fills_a_name(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "m" * 246 + ".txt")
        kept = mirror.RecordOut(path)
        line = b"[       1.000000] /dev/input/event1: 0003 0035 00123456\n"
        kept.write(line)
        kept.close()
        self.assertEqual((kept.failed, kept.placed), (None, True))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), line)
        self.assertEqual(os.listdir(folder), [os.path.basename(path)])


if __name__ == "__main__":
    unittest.main()

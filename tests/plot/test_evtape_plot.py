"""evtape-plot: the turning of events into contacts, keys and reports as
tables of cases, and the command on small fixtures."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "..", "..", "host")
sys.path.insert(0, HOST)
from evtape import plot as ep  # noqa: E402
from evtape.failure import Failure  # noqa: E402
from evtape.recording import parse  # noqa: E402

SYN, KEY, ABS = 0, 1, 3
T, X, Y, SLOT, TID = ep.ABS_MT_TOUCH_MAJOR if hasattr(ep, "ABS_MT_TOUCH_MAJOR") else 0x30, \
    ep.ABS_MT_POSITION_X, ep.ABS_MT_POSITION_Y, ep.ABS_MT_SLOT, ep.ABS_MT_TRACKING_ID


def events(*frames, path="/dev/input/event1"):
    """Events of (t, [(type, code, value)...]) frames."""
    return [ep.Event(t, path, ty, c, v) for t, evs in frames for ty, c, v in evs]


def report(*evs):
    return list(evs) + [(SYN, 0, 0)]


class ContactsTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("protocol B, two fingers, one lifted first", events(
                (0, report((ABS, SLOT, 0), (ABS, TID, 5), (ABS, X, 10), (ABS, Y, 20),
                           (ABS, SLOT, 1), (ABS, TID, 6), (ABS, X, 100), (ABS, Y, 200))),
                (10, report((ABS, SLOT, 0), (ABS, X, 11), (ABS, SLOT, 1), (ABS, Y, 210))),
                (20, report((ABS, SLOT, 0), (ABS, TID, -1))),
                (30, report((ABS, SLOT, 1), (ABS, X, 105))),
                (40, report((ABS, TID, -1)))),
             [[(0, 10, 20), (10, 11, 20)], [(0, 100, 200), (10, 100, 210), (30, 105, 210)]]),
            ("protocol B, a slot taken again is a new contact", events(
                (0, report((ABS, TID, 1), (ABS, X, 1), (ABS, Y, 1))),
                (10, report((ABS, TID, -1))),
                (20, report((ABS, TID, 2), (ABS, X, 5))),
                (30, report((ABS, TID, -1)))),
             [[(0, 1, 1)], [(20, 5, 1)]]),
            ("protocol A, matched by place in the frame", events(
                (0, [(ABS, X, 1), (ABS, Y, 2), (SYN, 2, 0), (ABS, X, 50), (ABS, Y, 60),
                     (SYN, 2, 0), (SYN, 0, 0)]),
                (10, [(ABS, X, 3), (ABS, Y, 4), (SYN, 2, 0), (SYN, 0, 0)]),
                (20, [(SYN, 2, 0), (SYN, 0, 0)])),
             [[(0, 1, 2), (10, 3, 4)], [(0, 50, 60)]]),
            ("single touch, down and up by BTN_TOUCH", events(
                (0, report((KEY, ep.BTN_TOUCH, 1), (ABS, 0, 7), (ABS, 1, 8))),
                (10, report((ABS, 0, 9))),
                (20, report((KEY, ep.BTN_TOUCH, 0))),
                (30, report((ABS, 0, 99))),  # hovering: no contact
                (40, report((KEY, ep.BTN_TOUCH, 1), (ABS, 1, 1))),
                (50, report((KEY, ep.BTN_TOUCH, 0)))),
             [[(0, 7, 8), (10, 9, 8)], [(40, 99, 1)]]),
            ("keys only: no contact", events((0, report((KEY, 30, 1))), (5, report((KEY, 30, 0)))),
             []),
        ]
        for what, evs, want in cases:
            with self.subTest(what):
                self.assertEqual([c.points for c in ep.contacts(evs)], want)

    def test_keys_touch_buttons_aside_and_held_at_the_end(self):
        evs = events((0, report((KEY, 114, 1))), (5, report((KEY, 114, 2))),
                     (10, report((KEY, ep.BTN_TOUCH, 1), (KEY, 0x145, 1))),
                     (20, report((KEY, 114, 0))), (30, report((KEY, 116, 1))))
        self.assertEqual(ep.keys(evs), [ep.Key(114, 0, 20), ep.Key(116, 30, None)])
        self.assertEqual(ep.name_of(114), "KEY_VOLUMEDOWN")


class ReportsTest(unittest.TestCase):
    def test_timing_error_cases(self):
        cases = [
            ("on time, shifted start", [0, 10, 20], [500, 510, 520], [0, 0, 0]),
            ("a stall in the second", [0, 10, 20, 30], [100, 110, 170, 180], [0, 0, 50, 50]),
            ("drifting slower", [0, 10, 20], [0, 11, 22], [0, 1, 2]),
            ("fewer replayed: matched in order", [0, 10, 20], [5, 15], [0, 0]),
            ("nothing replayed", [0, 10], [], []),
        ]
        for what, a, b, want in cases:
            with self.subTest(what):
                self.assertEqual([e for _, e in ep.timing_error(a, b)], want)

    def test_reports_and_rate(self):
        evs = events((0, report((ABS, X, 1))), (500000, report((ABS, X, 2))),
                     (1000000, [(SYN, 2, 0)]))
        self.assertEqual(ep.reports(evs), [0, 500000])
        centres, rates = ep.rate([0, 100000, 200000, 1500000], 0, 2000000, bins=2)
        self.assertEqual(rates, [3.0, 1.0])


class PanelsTest(unittest.TestCase):
    def test_contacts_keep_their_shape(self):
        # A flick of 90x17 pixels, no description: one scale on both axes.
        (x0, x1), (y0, y1) = ep.contact_limits([100, 190], [500, 517])
        self.assertAlmostEqual(x1 - x0, y1 - y0)
        self.assertLessEqual(x0, 100)
        self.assertGreaterEqual(x1, 190)
        self.assertTrue(y0 <= 500 and y1 >= 517)
        # Described: the screen itself.
        self.assertEqual(ep.contact_limits([100, 190], [500, 517], (0, 1079), (0, 2399)),
                         ((0, 1079), (0, 2399)))
        # One point: still a window around it.
        (x0, x1), (y0, y1) = ep.contact_limits([5], [7])
        self.assertTrue(x0 < 5 < x1 and y0 < 7 < y1)

    def test_the_rate_stands_above_the_bars(self):
        for lanes in (0, 1, 3):
            lo, hi = ep.rate_band(lanes, 120)
            # 0 reports/s at the bars' top, the peak below the panel's top.
            self.assertAlmostEqual((0 - lo) / (hi - lo), (lanes + 0.2) / (lanes + 0.8))
            self.assertAlmostEqual((120 - lo) / (hi - lo), 0.95)


class WordsTest(unittest.TestCase):
    def test_counts_and_the_rate_line_where_it_says_something(self):
        self.assertEqual([ep.counted(n, "contact") for n in (0, 1, 2)],
                         ["0 contacts", "1 contact", "2 contacts"])
        second = 1_000_000
        cases = [
            ("a swipe of 60 reports over half a second", [i * 8333 for i in range(60)],
             0, second // 2, True),
            ("a key's two reports", [0, 100_000], 0, 5 * second, False),
            ("many reports in a file of one step", [i * 1000 for i in range(50)], 0, 50_000,
             False),
        ]
        for what, stamps, start, end, shown in cases:
            with self.subTest(what):
                self.assertEqual(ep.rate_shown(stamps, start, end), shown)


class ParseTest(unittest.TestCase):
    def test_forms(self):
        text = ("add device 1: /dev/input/event2\n"
                '  name:     "touch"\n'
                "  events:\n"
                "    ABS (0003): 0035  : value 0, min 0, max 1079, fuzz 0, flat 0, resolution 0\n"
                "                ABS_MT_POSITION_Y     : value 0, min 0, max 2399, fuzz 0, flat 0, resolution 0\n"
                "could not get driver version for /dev/input/mice, Not a typewriter\n"
                "[    1564.568377] /dev/input/event2: 0003 0035 0000001a\n"
                "[    1564.568377] /dev/input/event2: EV_SYN       SYN_REPORT           00000000             rate 117\n"
                "[    1564.600000] /dev/input/event3: EV_KEY       KEY_POWER            DOWN\n"
                "[    1564.600001] /dev/input/event3: 0001 0074 ffffffff\n")
        rec = parse(text)
        evs, ranges = rec.events, ep.axis_ranges(rec)
        self.assertEqual(evs, [ep.Event(1564568377, "/dev/input/event2", 3, 0x35, 0x1a),
                               ep.Event(1564568377, "/dev/input/event2", 0, 0, 0),
                               ep.Event(1564600000, "/dev/input/event3", 1, 116, 1),
                               ep.Event(1564600001, "/dev/input/event3", 1, 0x74, -1)])
        self.assertEqual(ranges, {"/dev/input/event2": {0x35: (0, 1079), 0x36: (0, 2399)}})
        one = parse("[       1.000000] EV_KEY KEY_POWER UP\n", device="/dev/input/event0").events
        self.assertEqual(one, [ep.Event(1000000, "/dev/input/event0", 1, 116, 0)])

    def test_text_of_no_known_form_names_its_line(self):
        for text, line in (("[  1.000000] /dev/x: 0001 0002\n", 1),
                           ("[  1.000000] /dev/x: 0001 0002 00000003\nhello\n", 2),
                           ("[  1.000000] /dev/x: EV_ABS KEY_POWER 1\n", 1)):
            with self.subTest(text):
                with self.assertRaises(Failure) as caught:
                    parse(text, "f.txt")
                self.assertIn(f"cannot read f.txt at line {line}", str(caught.exception))


def gesture_file(path, steps=200, start=1000):
    with open(path, "w") as f:
        f.write("add device 1: /dev/input/event1\n  name:     \"t\"\n  events:\n"
                "    ABS (0003): 0035  : value 0, min 0, max 1079, fuzz 0, flat 0, resolution 0\n"
                "                0036  : value 0, min 0, max 2399, fuzz 0, flat 0, resolution 0\n")
        for i in range(steps):
            t = start * 1_000_000 + i * 8333
            for ty, c, v in ([(3, 0x39, 1)] if i == 0 else []) + [(3, 0x35, 100 + i * 4),
                                                                  (3, 0x36, 200 + i * 9),
                                                                  (0, 0, 0)]:
                f.write(f"[{t // 1000000:8d}.{t % 1000000:06d}] /dev/input/event1: "
                        f"{ty:04x} {c:04x} {v:08x}\n")
        t = start * 1_000_000 + steps * 8333
        f.write(f"[{t // 1000000:8d}.{t % 1000000:06d}] /dev/input/event1: 0003 0039 ffffffff\n"
                f"[{t // 1000000:8d}.{t % 1000000:06d}] /dev/input/event1: 0001 0074 00000001\n"
                f"[{t // 1000000:8d}.{t % 1000000:06d}] /dev/input/event1: 0000 0000 00000000\n")


class CommandTest(unittest.TestCase):
    def run_plot(self, *args):
        return subprocess.run([sys.executable, os.path.join(HOST, "evtape-plot"), *args],
                              capture_output=True, text=True, timeout=120)

    def test_writes_an_image_of_the_asked_format_and_size(self):
        with tempfile.TemporaryDirectory() as d:
            rec, again = os.path.join(d, "rec.txt"), os.path.join(d, "again.txt")
            gesture_file(rec)
            gesture_file(again, start=2000)
            png = os.path.join(d, "out.png")
            r = self.run_plot("-o", png, "--size", "800x600", rec, again)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            with open(png, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", head[16:24]), (800, 600))
            svg = os.path.join(d, "out.svg")
            r = self.run_plot("-o", svg, "--size", "640x480", rec)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(svg) as f:
                text = f.read()
            self.assertIn("<svg", text)
            self.assertIn('width="460.8pt" height="345.6pt"', text)  # 640x480 px at 100 dpi

    def test_a_file_it_cannot_read_gives_the_message_and_no_image(self):
        with tempfile.TemporaryDirectory() as d:
            bad, out = os.path.join(d, "bad.txt"), os.path.join(d, "out.png")
            with open(bad, "w") as f:
                f.write("[    1.000000] /dev/input/event1: 0003 0035 00000001\nnot a line\n")
            cases = [([bad], f"evtape-plot: cannot read {bad} at line 2: 'not a line'\n"),
                     ([os.path.join(d, "missing.txt")],
                      f"evtape-plot: cannot read {os.path.join(d, 'missing.txt')}: "
                      "No such file or directory\n")]
            for args, message in cases:
                with self.subTest(args):
                    r = self.run_plot("-o", out, *args)
                    self.assertEqual((r.returncode, r.stderr), (1, message))
                    self.assertFalse(os.path.exists(out))

    def test_a_picture_it_cannot_write_gives_one_line_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "rec.txt")
            gesture_file(rec)
            folder = os.path.join(d, "folder.png")
            os.mkdir(folder)
            missing = os.path.join(d, "no", "out.png")
            cases = [(missing, f"evtape-plot: cannot write {missing}: No such file or directory\n"),
                     (folder, f"evtape-plot: cannot write {folder}: Is a directory\n")]
            for out, message in cases:
                with self.subTest(out):
                    r = self.run_plot("-o", out, rec)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", message))
                    self.assertEqual(sorted(os.listdir(d)), ["folder.png", "rec.txt"])
                    self.assertEqual(os.listdir(folder), [])

    def test_no_matplotlib_a_stop_and_a_name_that_is_no_utf8(self):
        # Each: how the command runs, its status, what it says, whether
        # OUT is there at the end; nothing else is left beside it.
        def without_matplotlib(argv, d):
            fake = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, fake)
            with open(os.path.join(fake, "matplotlib.py"), "w") as f:
                f.write("raise ModuleNotFoundError(\"No module named 'matplotlib'\", "
                        "name='matplotlib')\n")
            return subprocess.run(argv, capture_output=True, timeout=120,
                                  env=dict(os.environ, PYTHONPATH=fake))

        def stopped_while_drawing(argv, d):
            # Ctrl-C as a terminal sends it, whatever a shell that ran
            # the suite in the background left ignored.
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                     signal.SIG_DFL))
            deadline = time.monotonic() + 120
            while not any(n.endswith(".part") for n in os.listdir(d)) and proc.poll() is None:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
            return subprocess.CompletedProcess(argv, proc.returncode, out, err)

        def stopped_twice(argv, d):
            # A second Ctrl-C once the first is said, while it exits.
            proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                     signal.SIG_DFL))
            deadline = time.monotonic() + 120
            while not any(n.endswith(".part") for n in os.listdir(d)) and proc.poll() is None:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            proc.send_signal(signal.SIGINT)
            first = proc.stderr.readline()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
            return subprocess.CompletedProcess(argv, proc.returncode, out, first + err)

        def stopped_while_saying_so(argv, d):
            # Its standard output a full pipe: `wrote OUT` waits, and a
            # kill comes once the picture is in place.
            r, w = os.pipe()
            self.addCleanup(os.close, r)
            os.set_blocking(w, False)
            for chunk in (65536, 1):
                try:
                    while True:
                        os.write(w, b"x" * chunk)
                except BlockingIOError:
                    pass
            os.set_blocking(w, True)
            proc = subprocess.Popen(argv, stdout=w, stderr=subprocess.PIPE)
            os.close(w)
            deadline = time.monotonic() + 120

            def state():
                with open(f"/proc/{proc.pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0]
            while not (os.path.exists(argv[-2]) and state() == "S") and proc.poll() is None:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=120)
            return subprocess.CompletedProcess(argv, proc.returncode, b"", err)

        def output_closed(argv, d):
            # What reads its output has gone (`| head -c 0`).
            r, w = os.pipe()
            os.close(r)
            try:
                r = subprocess.run(argv, stdout=w, stderr=subprocess.PIPE, timeout=120)
            finally:
                os.close(w)
            return subprocess.CompletedProcess(argv, r.returncode, b"", r.stderr)

        def strict_utf8(argv, d):
            return subprocess.run(argv, capture_output=True, timeout=120,
                                  env=dict(os.environ, PYTHONIOENCODING="utf-8"))

        name = b"\xe4-latin-1.png"
        cases = [
            ("without matplotlib", without_matplotlib, b"out.png", 1, b"",
             b"evtape-plot: the picture needs matplotlib (python3-matplotlib): "
             b"No module named 'matplotlib'\n", False),
            ("a Ctrl-C while it draws", stopped_while_drawing, b"out.png", 1, b"",
             b"evtape-plot: stopped; no picture written\n", False),
            ("a second Ctrl-C while it ends", stopped_twice, b"out.png", 1, b"",
             b"evtape-plot: stopped; no picture written\n", False),
            ("a kill while it says the picture is written", stopped_while_saying_so, b"out.png",
             1, b"", b"evtape-plot: stopped; wrote %s\n", True),
            ("its output closed by its reader", output_closed, b"out.png", 1, b"", b"", True),
            ("a name that is no UTF-8, said as given", strict_utf8, name, 0,
             b"evtape-plot: wrote %s\n", b"", True),
        ]
        for what, run, base, status, said, err, made in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                rec = os.path.join(d, "rec.txt")
                gesture_file(rec, steps=200_000 if run in (stopped_while_drawing, stopped_twice)
                             else 200)
                out = os.path.join(os.fsencode(d), base)
                r = run([sys.executable, os.path.join(HOST, "evtape-plot"), b"-o", out, rec], d)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (status, said.replace(b"%s", out), err.replace(b"%s", out)))
                self.assertEqual(sorted(os.listdir(os.fsencode(d))),
                                 sorted([b"rec.txt", base] if made else [b"rec.txt"]))

    def test_a_picture_whose_name_nearly_fills_a_name(self):
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "rec.txt")
            gesture_file(rec)
            out = os.path.join(d, "p" * 246 + ".png")
            r = self.run_plot("-o", out, rec)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (0, f"evtape-plot: wrote {out}\n", ""))
            self.assertEqual(sorted(os.listdir(d)), sorted(["rec.txt", os.path.basename(out)]))

    def test_every_form_the_replay_reads_and_a_hint_for_lines_of_one_device(self):
        with tempfile.TemporaryDirectory() as d:
            labelled, bare = os.path.join(d, "labelled.txt"), os.path.join(d, "bare.txt")
            out = os.path.join(d, "out.png")
            with open(labelled, "w") as f:
                f.write("checkpoint [    2311.400000] 1x1 80\n"
                        "[    2311.461360] /dev/input/event4: EV_ABS       ABS_MT_TRACKING_ID   00000001\n"
                        "[    2311.461360] /dev/input/event4: EV_ABS       ABS_MT_POSITION_X    0000013f\n"
                        "[    2311.461360] /dev/input/event4: EV_ABS       ABS_MT_POSITION_Y    0000013f\n"
                        "[    2311.461360] /dev/input/event4: EV_SYN       SYN_REPORT           00000000\n"
                        "[    2311.500000] /dev/input/event2: EV_KEY       KEY_POWER            DOWN    \n"
                        "[    2311.500000] /dev/input/event2: EV_SYN       SYN_REPORT           00000000\n"
                        "[    2313.600000] /dev/input/event2: EV_KEY       KEY_POWER            UP      \n"
                        "[    2313.600000] /dev/input/event2: EV_SYN       SYN_REPORT           00000000\n")
            with open(bare, "w") as f:
                f.write("[    1564.568377] 0001 0074 00000001\n[    1564.568377] 0000 0000 00000000\n")
            cases = [([labelled], 0, ""),
                     ([bare], 1, f"evtape-plot: cannot read {bare} at line 1: "
                      "'[    1564.568377] 0001 0074 00000001': its lines have no device column; "
                      "name the device with -i\n"),
                     (["-i", "/dev/input/event2", bare], 0, "")]
            for args, status, err in cases:
                with self.subTest(args):
                    r = self.run_plot("-o", out, *args)
                    self.assertEqual((r.returncode, r.stderr), (status, err))
                    self.assertEqual(os.path.exists(out), status == 0)
                    if status == 0:
                        os.unlink(out)

    def test_a_million_events_plot_in_seconds(self):
        # Not a timing assertion: the run is bounded only by the suite's limit.
        with tempfile.TemporaryDirectory() as d:
            rec = os.path.join(d, "big.txt")
            gesture_file(rec, steps=333_334)
            r = self.run_plot("-o", os.path.join(d, "big.png"), rec)
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()

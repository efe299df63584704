"""evtape-edit and the laptop's reader of recordings: tables of small
recordings per form and per verb, run as users run the command."""

import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
HOST = os.path.join(ROOT, "host")
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")
FOUND = os.path.join(ROOT, "tests", "fuzz", "found")
LOAD_DUMP = os.environ.get("EVTAPE_LOAD_DUMP", os.path.join(ROOT, "build", "tests", "load_dump"))
sys.path.insert(0, HOST)
from evtape import edit, recording  # noqa: E402
from evtape.failure import Failure  # noqa: E402
from evtape.recording import Event  # noqa: E402

SYN, KEY, ABS = 0, 1, 3
SLOT, X, Y, TID = 0x2f, 0x35, 0x36, 0x39
BTN_TOUCH, KEY_POWER, KEY_VOLUMEUP, KEY_VOLUMEDOWN, ABS_DISTANCE = 0x14a, 116, 115, 114, 0x19
TOUCH, KEYS, PROX = "/dev/input/event1", "/dev/input/event0", "/dev/input/event5"
REPORT = (SYN, 0, 0)


def swipe(t, path=TOUCH, steps=4, gap=10_000, tid=7):
    """(t, path, events) reports of a one-finger swipe from t (us)."""
    frames = [(t, path, [(ABS, TID, tid), (ABS, X, 100), (ABS, Y, 200), (KEY, BTN_TOUCH, 1), REPORT])]
    for i in range(1, steps + 1):
        frames.append((t + i * gap, path, [(ABS, X, 100 + 20 * i), (ABS, Y, 200 + 30 * i), REPORT]))
    frames.append((t + (steps + 1) * gap, path, [(ABS, TID, -1), (KEY, BTN_TOUCH, 0), REPORT]))
    return frames


def press(t, path=KEYS, code=KEY_POWER, hold=100_000):
    return [(t, path, [(KEY, code, 1), REPORT]), (t + hold, path, [(KEY, code, 0), REPORT])]


def events_of(frames):
    return [Event(t, p, *e) for t, p, evs in sorted(frames, key=lambda f: f[0]) for e in evs]


def text_of(frames, head=""):
    return head + "".join(f"[{ev.t // 10**6:8d}.{ev.t % 10**6:06d}] {ev.path}: {ev.type:04x} "
                          f"{ev.code:04x} {ev.value & 0xffffffff:08x}\n"
                          for ev in events_of(frames))


def block(path, name, ids=(0x18, 0x1234, 0x5678, 3), keys=(BTN_TOUCH,), axes=((X, 0, 1079),
                                                                            (Y, 0, 2399)),
          props=("INPUT_PROP_DIRECT",)):
    lines = [f"add device 1: {path}", f"  bus:      {ids[0]:04x}", f"  vendor    {ids[1]:04x}",
             f"  product   {ids[2]:04x}", f"  version   {ids[3]:04x}", f'  name:     "{name}"',
             '  location: ""', "  events:"]
    if keys:
        lines.append("    KEY (0001): " + " ".join(f"{k:04x}" for k in keys))
    for i, (code, lo, hi) in enumerate(axes):
        lines.append(("    ABS (0003): " if i == 0 else "                ") +
                     f"{code:04x}  : value 0, min {lo}, max {hi}, fuzz 0, flat 0, resolution 0")
    lines += ["  input props:"] + [f"    {p}" for p in props or ["<none>"]]
    return "\n".join(lines) + "\n"


TOUCH_BLOCK = block(TOUCH, "sec_touchscreen")
KEYS_BLOCK = block(KEYS, "gpio-keys", ids=(0x19, 1, 2, 1), keys=(KEY_VOLUMEUP, KEY_POWER), axes=(),
                   props=())
PROX_BLOCK = block(PROX, "proximity", ids=(0, 0, 0, 0), keys=(), axes=((ABS_DISTANCE, 0, 5),),
                   props=())
T0 = 1000 * 10**6


def triples(events, path=None):
    return [(ev.type, ev.code, ev.value) for ev in events if path is None or ev.path == path]


def nothing_held(rec):
    return not any(h.holding() for h in edit.held_after(rec.events).values())


class Command(unittest.TestCase):
    """Runs host/evtape-edit in a temp folder."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def edit(self, *args):
        r = subprocess.run([sys.executable, os.path.join(HOST, "evtape-edit"), *args],
                           capture_output=True, text=True, timeout=60, cwd=self.dir)
        return r.returncode, r.stdout, r.stderr

    def made(self, *args):
        """Runs a verb that writes -o OUT and returns OUT read back, after
        checking that it replays to nothing held."""
        out = os.path.join(self.dir, "out.txt")
        status, stdout, stderr = self.edit(*args, "-o", out)
        self.assertEqual((status, stdout, stderr), (0, "", ""))
        rec = recording.read(out)
        self.assertTrue(nothing_held(rec), "the output leaves something held")
        return rec


class ReaderTest(unittest.TestCase):
    def test_every_form_the_binary_reads(self):
        power_down = Event(1564600000, "/dev/input/event2", KEY, KEY_POWER, 1)
        cases = [
            ("the recorder's lines, CRLF, several on a line, 0x and signs",
             "[   20897.702414] /dev/input/event1: 0003 0035 000000b1\r\n"
             "[20897.702415] /dev/input/event1: 0x3 0X36 -1 [ 20897.7] /dev/input/event1: 0 0 0",
             None, [Event(20897702414, TOUCH, ABS, X, 0xb1), Event(20897702415, TOUCH, ABS, Y, -1),
                    Event(20897000007, TOUCH, 0, 0, 0)]),
            ("getevent -t: notices and error lines skipped",
             "add device 1: /dev/input/event2\n  name:     \"gpio-keys\"\n"
             "could not get driver version for /dev/input/mice, Not a typewriter\n"
             "[    1564.600000] /dev/input/event2: 0001 0074 00000001\n"
             "remove device 1: /dev/input/event2\n", None, [power_down]),
            ("getevent -lt labelled, -r's rate",
             "[    1564.600000] /dev/input/event2: EV_KEY       KEY_POWER            DOWN    \n"
             "[    1564.600001] /dev/input/event2: EV_SYN       SYN_REPORT           00000000"
             "             rate 117\n", None,
             [power_down, Event(1564600001, "/dev/input/event2", 0, 0, 0)]),
            ("one device's lines, the device given",
             "[    1564.600000] 0001 0074 00000001\n[    1564.600001] EV_SYN SYN_REPORT 0\n",
             "/dev/input/event2", [power_down, Event(1564600001, "/dev/input/event2", 0, 0, 0)]),
        ]
        for what, text, device, want in cases:
            with self.subTest(what):
                self.assertEqual(recording.parse(text, "f.txt", device).events, want)

    def test_descriptions_and_checkpoints(self):
        text = (TOUCH_BLOCK + "checkpoint [    1000.000000] 2x1 00ff later words\n" +
                text_of(swipe(T0)) + KEYS_BLOCK + "checkpoint [    1001.000000] 1x1 80\n")
        rec = recording.parse(text)
        d = rec.descriptions[TOUCH]
        self.assertEqual((d.name, d.ids, d.axes, d.props), ("sec_touchscreen", (0x18, 0x1234, 0x5678, 3),
                                                            {X: (0, 1079), Y: (0, 2399)}, {1}))
        self.assertEqual(rec.descriptions[KEYS].types, {KEY: {KEY_VOLUMEUP, KEY_POWER}})
        self.assertEqual(rec.checkpoints, [recording.Checkpoint(T0, 0, "2x1 00ff later words"),
                                           recording.Checkpoint(T0 + 10**6, 20, "1x1 80")])
        # One of no known form is passed over, as the replay passes it over.
        for bad in ("checkpoint 32x32 00", "checkpoint [1.2] 2x1 00f", "checkpoint [-1.0] 1x1 00",
                    "checkpoint [1.0] 65x1 " + "00" * 65, "checkpoint [1.0] 01x1 00"):
            with self.subTest(bad):
                self.assertEqual(recording.parse(bad + "\n" + text_of(swipe(T0))).checkpoints, [])
        # Written back and read again, nothing changes.
        again = recording.parse(recording.format_recording(rec))
        self.assertEqual(again.events, rec.events)
        self.assertEqual(again.checkpoints, rec.checkpoints)
        self.assertEqual({p: d.lines for p, d in again.descriptions.items()},
                         {p: d.lines for p, d in rec.descriptions.items()})

    def test_text_the_binary_stops_at_names_its_line(self):
        cases = [
            ("[  1.000000] /dev/x: 0001 0002 00000003\nhello\n", "line 2: 'hello'"),
            ("[  1.000000] /dev/x: 0001 0002\n", "line 1"),
            ("\n[  1.000000] /dev/x: 0001 0002 00000003\n", "line 2"),
            ("[  1.000000] /dev/x: EV_ABS KEY_POWER 1\n", "line 1"),
            ("[1.1234567] /dev/x: 0001 0002 00000003\n", "line 1"),
            ("checkpoints [1.2] 1x1 00\n", "line 1"),
            ("[    1564.568377] 0001 0074 00000001\n",
             "line 1: '[    1564.568377] 0001 0074 00000001': its lines have no device column; "
             "name the device with -i"),
            ("[    2311.461360] EV_ABS       ABS_MT_POSITION_X    0000013f\n",
             "name the device with -i"),
        ]
        for text, where in cases:
            with self.subTest(text):
                with self.assertRaises(Failure) as caught:
                    recording.parse(text, "f.txt")
                self.assertIn(f"cannot read f.txt at {where}" if where.startswith("line")
                              else where, str(caught.exception))


class LoaderTest(Command):
    """The reader against the replay's own loader (tests/load_dump.cpp) on
    the same files (odd ones, the fuzz corpus, what the fuzzer found): the
    same events and checkpoints, or, where the loader stops before the
    end, a failure."""

    def loaded(self, path, device):
        r = subprocess.run([LOAD_DUMP, path] + ([device] if device else []), capture_output=True,
                           timeout=60)
        events, checkpoints = [], []
        for line in r.stdout.decode().splitlines():
            words = line.split(" ")
            if words[0] == "checkpoint":
                checkpoints.append((int(words[1]), int(words[2]) * 10**6 + int(words[3])))
            else:
                sec, usec, type_, code, value, hex_path = words
                events.append((int(sec) * 10**6 + int(usec),
                               bytes.fromhex(hex_path).decode("utf-8", "surrogateescape"),
                               int(type_), int(code), int(value)))
        return events, checkpoints, b"could not read" in r.stderr

    def test_the_same_as_the_replay_loads(self):
        if not os.access(LOAD_DUMP, os.X_OK):
            self.skipTest(f"no {LOAD_DUMP}: build the tests first")
        texts = [
            ("a path holding a separator \\x1c", b"[1.000000] /dev/input/event1: 0001 0074 1\n"
             b"[1.000000] /dev/x\x1cy: 0000 0000 00000000\n[1.000001] /dev/input/event1: 1 74 0\n"),
            ("a no-break space between fields",
             b"[1.000000] /dev/input/event1:\xc2\xa00001 0074 00000001\n"),
            ("another script's digits in a stamp",
             b"[ \xd9\xa1.000000] /dev/input/event1: 0001 0074 00000001\n"),
            ("and in a rate", b"[1.000000] /dev/a: 0001 0074 00000001 rate 1\xd9\xa1\n"),
            ("and in a checkpoint", b"checkpoint [\xd9\xa1.000000] 1x1 00\n[1.0] /dev/a: 1 2 3\n"),
            ("a name of linux/input.h", b"[1.000000] /dev/a: EV_VERSION 0074 00000001\n"),
            ("a token ending in a character of two bytes",
             b"[1.000000] /dev/input\xcf\xbb 0001 0074 1\n[1.000000] /dev/input\xcf: 0 0 0\n"),
            ("a token holding a NUL", b"[1.000000] /dev/a\x00b: 0001 0074 1\n"),
        ]
        files = [(what, self.file(f"{n}.txt", ""), data) for n, (what, data) in enumerate(texts)]
        for _, path, data in files:
            with open(path, "wb") as f:
                f.write(data)
        files += [(name, os.path.join(folder, name), None) for folder in (CORPUS, FOUND)
                  for name in sorted(os.listdir(folder))]
        for what, path, _ in files:
            for device in (None, "/dev/input/event9"):
                with self.subTest(what, device=device):
                    events, checkpoints, stopped = self.loaded(path, device)
                    try:
                        rec = recording.read(path, device)
                    except Failure:
                        self.assertTrue(stopped, "the reader fails where the replay reads")
                        continue
                    self.assertFalse(stopped, "the reader reads where the replay stops")
                    self.assertEqual([(ev.t, ev.path, ev.type, ev.code, ev.value)
                                      for ev in rec.events], events)
                    self.assertEqual([(c.before, c.t) for c in rec.checkpoints], checkpoints)


class InfoTest(Command):
    def test_the_suites_real_captures(self):
        cases = [
            ("devices.txt", [], 1.297587, [("/dev/input/event1", "touchscreen", 6),
                                           ("/dev/input/event0", "keys", 4)],
             [("/dev/input/event1", "touch", 0.0, 1.297587),
              ("/dev/input/event0", "KEY_POWER", 0.397586, 0.527586)]),
            ("getevent_all.txt", [], 0.131623, [("/dev/input/event4", "touchscreen", 3),
                                                ("/dev/input/event2", "other", 0)],
             [("/dev/input/event4", "touch", 0.0, 0.131623)]),
            ("getevent_described.txt", [], 0.031623,
             [("/dev/input/event2", "touchscreen", 2), ("/dev/input/event0", "keys", 1),
              ("/dev/input/event1", "touchscreen", 0)],
             [("/dev/input/event0", "KEY_POWER", 0.031623, 0.031623)]),
            ("getevent_labelled.txt", [], 0.33864, [("/dev/input/event4", "touchscreen", 3),
                                                     ("/dev/input/event2", "keys", 2)],
             [("/dev/input/event2", "KEY_POWER", 0.03864, 0.13864)]),
            ("getevent_one_device.txt", ["-i", "/dev/input/event2"], 0.031623,
             [("/dev/input/event2", "keys", 3)],
             [("/dev/input/event2", "KEY_POWER KEY_VOLUMEUP", 0.0, 0.031623)]),
            ("record.txt", [], 0.0, [("/dev/input/event1", "touchscreen", 2)], []),
        ]
        for name, args, length, devices, gestures in cases:
            with self.subTest(name):
                status, out, err = self.edit("info", "--json", *args, os.path.join(CORPUS, name))
                self.assertEqual((status, err), (0, ""))
                facts = json.loads(out)
                self.assertEqual(facts["length"], length)
                self.assertEqual([(d["node"], d["kind"], d["events"]) for d in facts["devices"]],
                                 devices)
                self.assertEqual([(g["device"], g["what"], g["start"], g["end"])
                                  for g in facts["gestures"]], gestures)
                status, text, err = self.edit("info", *args, os.path.join(CORPUS, name))
                self.assertEqual((status, err), (0, ""))
                self.assertIn(f"{length:.3f} s", text.splitlines()[0])

    def test_names_that_are_not_utf8_said_as_the_file_has_them(self):
        # A vendor's name in Latin-1; a terminal that takes strict UTF-8.
        path = os.path.join(self.dir, "latin.txt")
        with open(path, "wb") as f:
            f.write(block(TOUCH, "Ger\xe4t").encode("latin-1") + text_of(swipe(T0)).encode())
        r = subprocess.run([sys.executable, os.path.join(HOST, "evtape-edit"), "info", path],
                           capture_output=True, timeout=60,
                           env=dict(os.environ, PYTHONIOENCODING="utf-8"))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b'"Ger\xe4t"  touchscreen', r.stdout)

    def test_gestures_pauses_and_checkpoints_for_people(self):
        path = self.file("rec.txt", TOUCH_BLOCK + "checkpoint [    1000.000000] 2x1 00ff\n" +
                         text_of(swipe(T0) + press(T0 + 3 * 10**6)))
        status, out, err = self.edit("info", path)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, f"{path}: 3.100 s, 24 events of 2 devices, 2 gestures, 1 checkpoint\n"
                         f'  {TOUCH}  "sec_touchscreen"  touchscreen: 20 events, 6 reports\n'
                         f"  {KEYS}  (not described)  keys: 4 events, 2 reports\n"
                         "gestures (seconds from the first event):\n"
                         f"    1       0.000 to      0.050  {TOUCH}  touch (1 contact)\n"
                         f"    2       3.000 to      3.100  {KEYS}  KEY_POWER\n"
                         "pauses over 1 s:\n"
                         "            0.050  for 2.950 s\n"
                         "checkpoints:\n"
                         "    1       0.000  2x1\n")


class CutTest(Command):
    def test_cases(self):
        # A swipe from 0 to 0.05 s, a key press from 1 to 1.1 s, a checkpoint
        # ahead of the key press.
        frames = swipe(T0) + press(T0 + 10**6)
        text = text_of(frames)
        head, tail = text.split(f"[    1001.000000] {KEYS}", 1)
        text = head + "checkpoint [    1000.900000] 1x1 80\n" + f"[    1001.000000] {KEYS}" + tail
        press_down = [(KEY, KEY_POWER, 1), REPORT]
        press_up = [(KEY, KEY_POWER, 0), REPORT]
        cases = [
            ("inside a swipe: the whole swipe", ["--from", "0.02", "--to", "0.5"],
             triples(events_of(swipe(T0))), 0),
            ("inside a swipe, --strict: started where it stood and released",
             ["--from", "0.02", "--to", "0.04", "--strict"],
             [(ABS, TID, 7), (ABS, X, 120), (ABS, Y, 230), (KEY, BTN_TOUCH, 1), REPORT,
              (ABS, X, 140), (ABS, Y, 260), REPORT, (ABS, X, 160), (ABS, Y, 290), REPORT,
              (ABS, X, 180), (ABS, Y, 320), REPORT,
              (KEY, BTN_TOUCH, 0), (ABS, TID, -1), REPORT], 0),
            ("inside a key press: the whole press, its checkpoint with it",
             ["--from", "1.05", "--to", "1.1"], press_down + press_up, 1),
            ("inside a key press, --strict", ["--from", "1.05", "--strict"],
             press_down + press_up, 0),
            ("gestures by number", ["--gestures", "2"], press_down + press_up, 1),
            ("gestures 1-2: all of it", ["--gestures", "1-2"], triples(events_of(frames)), 1),
        ]
        path = self.file("rec.txt", TOUCH_BLOCK + KEYS_BLOCK + text)
        for what, args, want, checkpoints in cases:
            with self.subTest(what):
                rec = self.made("cut", path, *args)
                self.assertEqual(triples(rec.events), want)
                self.assertEqual(len(rec.checkpoints), checkpoints)
                if checkpoints:
                    self.assertEqual(rec.checkpoints[0].t, T0 + 900_000)
                    self.assertEqual(rec.events[rec.checkpoints[0].before].code, KEY_POWER)
                # The devices it keeps keep their descriptions.
                self.assertEqual(set(rec.descriptions), set(ev.path for ev in rec.events))

    def test_a_cut_off_repeating_key_starts_with_a_press(self):
        # The kernel takes a repeat (2) as no press and would drop the
        # release after it: the reader would hold the key for ever.
        frames = press(T0, hold=300_000) + [(T0 + 100_000 * i, KEYS, [(KEY, KEY_POWER, 2), REPORT])
                                            for i in (1, 2)]
        rec = self.made("cut", self.file("repeat.txt", text_of(frames)), "--from", "0.15",
                        "--strict")
        self.assertEqual(triples(rec.events), [(KEY, KEY_POWER, 1), REPORT, (KEY, KEY_POWER, 2),
                                               REPORT, (KEY, KEY_POWER, 0), REPORT])

    def test_a_cut_off_multitouch_start_selects_its_slots(self):
        frames = [(T0, TOUCH, [(ABS, SLOT, 0), (ABS, TID, 5), (ABS, X, 10), (ABS, SLOT, 1),
                               (ABS, TID, 6), (ABS, X, 50), REPORT]),
                  (T0 + 10_000, TOUCH, [(ABS, X, 60), REPORT]),
                  (T0 + 20_000, TOUCH, [(ABS, SLOT, 0), (ABS, TID, -1), (ABS, SLOT, 1),
                                        (ABS, TID, -1), REPORT])]
        rec = self.made("cut", self.file("mt.txt", text_of(frames)), "--from", "0.01", "--to",
                        "0.01", "--strict")
        self.assertEqual(triples(rec.events),
                         [(ABS, SLOT, 0), (ABS, TID, 5), (ABS, X, 10), (ABS, SLOT, 1),
                          (ABS, TID, 6), (ABS, X, 50), REPORT, (ABS, X, 60), REPORT,
                          (ABS, SLOT, 0), (ABS, TID, -1), (ABS, SLOT, 1), (ABS, TID, -1), REPORT])


class HeldTest(Command):
    """Edits whose output starts from what the input left and leaves
    nothing held: each case its inputs, the verb's arguments (FILE for
    each input, in order), the events of the output, the stamps of some of
    them ({index: stamp}) and its checkpoints (stamp, the event each stands
    ahead of)."""

    def test_cases(self):
        # Slot 1 taken and lifted, then a contact that goes to it unselected.
        slot_one = [(T0, TOUCH, [(ABS, SLOT, 1), (ABS, TID, 5), (ABS, X, 10), REPORT]),
                    (T0 + 10_000, TOUCH, [(ABS, TID, -1), REPORT]),
                    (T0 + 10**6, TOUCH, [(ABS, TID, 6), (ABS, X, 20), REPORT]),
                    (T0 + 10**6 + 10_000, TOUCH, [(ABS, X, 30), REPORT]),
                    (T0 + 10**6 + 20_000, TOUCH, [(ABS, TID, -1), REPORT])]
        # A contact and a key held to the end of the file.
        held = [(T0, TOUCH, [(ABS, SLOT, 0), (ABS, TID, 5), (ABS, X, 10), REPORT]),
                (T0 + 10_000, KEYS, [(KEY, KEY_VOLUMEDOWN, 1), REPORT]),
                (T0 + 20_000, KEYS, [(KEY, KEY_VOLUMEDOWN, 2), REPORT])]
        # A checkpoint ahead of a swipe, one ahead of a key press, one ahead
        # of a press and a swipe that starts while the key is down.
        guarded = "".join(
            [f"checkpoint [    {t // 10**6}.{t % 10**6:06d}] 1x1 {n}0\n" + text_of(frames)
             for n, (t, frames) in enumerate(
                 [(T0 - 100_000, swipe(T0)), (T0 + 900_000, press(T0 + 10**6)),
                  (T0 + 1_900_000, press(T0 + 2 * 10**6) + swipe(T0 + 2_001_000))])])
        cases = [
            ("a strict cut after a slot selection selects it first", [text_of(slot_one)],
             ["cut", "FILE", "--from", "0.5", "--to", "1.005", "--strict"],
             [(ABS, SLOT, 1), REPORT, (ABS, TID, 6), (ABS, X, 20), REPORT,
              (ABS, SLOT, 1), (ABS, TID, -1), REPORT], {}, []),
            ("so does a cut of whole gestures", [text_of(slot_one)],
             ["cut", "FILE", "--gestures", "2"],
             [(ABS, SLOT, 1), REPORT, (ABS, TID, 6), (ABS, X, 20), REPORT, (ABS, X, 30), REPORT,
              (ABS, TID, -1), REPORT], {0: T0 + 10**6}, []),
            ("a strict part of key presses alone gets no report of the touchscreen",
             [text_of(slot_one[:2] + press(T0 + 10**6))],
             ["cut", "FILE", "--from", "0.5", "--to", "1.1", "--strict"],
             triples(events_of(press(T0 + 10**6))), {}, []),
            ("a join releases what the first file holds at its end, there",
             [text_of(held), text_of(swipe(5000 * 10**6, tid=9))], ["join", "FILE", "FILE"],
             triples(events_of(held)) + [(ABS, SLOT, 0), (ABS, TID, -1), REPORT,
                                         (KEY, KEY_VOLUMEDOWN, 0), REPORT] +
             triples(events_of(swipe(0, tid=9))), {6: T0 + 20_000, 10: T0 + 20_000}, []),
            ("a join with a gap shorter than a checkpoint's lead keeps it behind the first file",
             [text_of(swipe(T0)),
              "checkpoint [    4999.600000] 1x1 00\n" + text_of(swipe(5000 * 10**6, tid=9))],
             ["join", "FILE", "FILE", "--gap", "0.1"],
             triples(events_of(swipe(0))) + triples(events_of(swipe(0, tid=9))),
             {20: T0 + 150_000}, [(T0 + 50_000, 20)]),
            ("and one that ends the first file stays ahead of the next one's events",
             [text_of(swipe(T0)) + "checkpoint [    1000.500000] 1x1 00\n",
              text_of(swipe(5000 * 10**6, tid=9))],
             ["join", "FILE", "FILE", "--gap", "0.1"],
             triples(events_of(swipe(0))) + triples(events_of(swipe(0, tid=9))),
             {20: T0 + 150_000}, [(T0 + 150_000, 20)]),
            ("drop keeps the checkpoints of the gestures it keeps", [guarded],
             ["drop", "FILE", "--device", "keys"],
             triples(events_of(swipe(T0) + swipe(T0 + 2_001_000))),
             {}, [(T0 - 100_000, 0), (T0 + 1_900_000, 20)]),
            ("and so does keep", [guarded], ["keep", "FILE", "--device", "keys"],
             triples(events_of(press(T0 + 10**6) + press(T0 + 2 * 10**6))),
             {}, [(T0 + 900_000, 0), (T0 + 1_900_000, 4)]),
        ]
        for what, texts, args, want, stamps, checkpoints in cases:
            with self.subTest(what):
                files = iter([self.file(f"in{n}.txt", text) for n, text in enumerate(texts)])
                rec = self.made(*[next(files) if a == "FILE" else a for a in args])
                self.assertEqual(triples(rec.events), want)
                self.assertEqual({i: rec.events[i].t for i in stamps}, stamps)
                self.assertEqual([(c.t, c.before) for c in rec.checkpoints], checkpoints)
                # Every event and checkpoint in order of its stamp.
                marks = sorted([(ev.t, i, 1) for i, ev in enumerate(rec.events)] +
                               [(c.t, c.before, 0) for c in rec.checkpoints])
                self.assertEqual([(i, what) for _, i, what in marks],
                                 sorted((i, what) for _, i, what in marks))


class DrawnTest(Command):
    def test_an_output_is_drawn_with_its_descriptions_and_checkpoints(self):
        a = self.file("a.txt", TOUCH_BLOCK + "checkpoint [     999.000000] 1x1 00\n" +
                      text_of(swipe(T0)))
        b = self.file("b.txt", KEYS_BLOCK + text_of(press(2 * T0)))
        self.made("join", a, b)
        png = os.path.join(self.dir, "out.png")
        r = subprocess.run([sys.executable, os.path.join(HOST, "evtape-plot"), "-o", png,
                            os.path.join(self.dir, "out.txt")], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class JoinTest(Command):
    def test_cases(self):
        other_touch = block(TOUCH, "another touchscreen", ids=(0x18, 0x4321, 1, 1))
        cases = [
            ("one device described alike in both: one device",
             TOUCH_BLOCK, TOUCH_BLOCK.replace(TOUCH, "/dev/input/event3"), {TOUCH}, TOUCH),
            ("two devices at one path: kept apart",
             TOUCH_BLOCK, other_touch, {TOUCH, "/dev/input/event2"}, "/dev/input/event2"),
            ("not described: one device by its path", "", "", {TOUCH}, TOUCH),
        ]
        for what, head_a, head_b, devices, second in cases:
            with self.subTest(what):
                a = self.file("a.txt", head_a + text_of(swipe(T0)))
                path_b = "/dev/input/event3" if "event3" in head_b else TOUCH
                b = self.file("b.txt", head_b + "checkpoint [    5000.000000] 1x1 00\n" +
                              text_of(swipe(5000 * 10**6, path=path_b, tid=9)))
                rec = self.made("join", a, b, "--gap", "0.5")
                self.assertEqual(set(ev.path for ev in rec.events), devices)
                self.assertEqual(set(rec.descriptions), devices if head_a else set())
                half = len(rec.events) // 2
                self.assertEqual(rec.events[half].t, T0 + 50_000 + 500_000)
                self.assertEqual({ev.path for ev in rec.events[half:]}, {second})
                self.assertEqual(triples(rec.events[half:]),
                                 triples(events_of(swipe(0, tid=9))))
                self.assertEqual(rec.checkpoints,
                                 [recording.Checkpoint(T0 + 550_000, half, "1x1 00")])


    def test_a_device_told_by_its_path_keeps_it(self):
        # The second file's keys are told by their path alone, which the
        # first file's touchscreen took: the touchscreen, found by what it
        # is, moves, so that neither plays into the other.
        # So are the devices of getevent's notices, which give a name but
        # no ids: nothing to tell them by but their path.
        notice = f'add device 1: {TOUCH}\n  name:     "gpio-keys"\n'
        for files in ((TOUCH_BLOCK + text_of(swipe(T0)), text_of(press(2 * T0, path=TOUCH))),
                      (text_of(press(T0, path=TOUCH)), TOUCH_BLOCK + text_of(swipe(2 * T0))),
                      (TOUCH_BLOCK + text_of(swipe(T0)), notice + text_of(press(2 * T0, path=TOUCH))),
                      (notice + text_of(press(T0, path=TOUCH)), TOUCH_BLOCK + text_of(swipe(2 * T0)))):
            with self.subTest(a=files[0][:12], b=files[1][:12]):
                a, b = self.file("a.txt", files[0]), self.file("b.txt", files[1])
                rec = self.made("join", a, b)
                keys = {ev.path for ev in rec.events if ev.type == KEY and ev.code == KEY_POWER}
                touch = {ev.path for ev in rec.events if ev.type == ABS}
                self.assertEqual(keys, {TOUCH})
                self.assertEqual(len(touch), 1)
                self.assertNotEqual(getattr(rec.descriptions.get(TOUCH), "name", None),
                                    "sec_touchscreen")
                self.assertEqual(rec.descriptions[touch.pop()].name, "sec_touchscreen")

    def test_devices_of_notices_are_told_by_their_paths(self):
        # Two captures of getevent -t, each naming its touchscreen in a
        # notice: the replay opens each by its path, so the join does.
        notice = 'add device 1: {}\n  name:     "sec_touchscreen"\n'
        a = self.file("a.txt", notice.format(TOUCH) + text_of(swipe(T0)))
        b = self.file("b.txt", notice.format("/dev/input/event4") +
                      text_of(swipe(2 * T0, path="/dev/input/event4")))
        rec = self.made("join", a, b)
        half = len(rec.events) // 2
        self.assertEqual({ev.path for ev in rec.events[:half]}, {TOUCH})
        self.assertEqual({ev.path for ev in rec.events[half:]}, {"/dev/input/event4"})


class PausesTest(Command):
    def test_pauses_capped_and_gestures_untouched(self):
        # A swipe, 5 s of nothing, a key held 3 s, 2 s of nothing, a press.
        frames = swipe(T0) + press(T0 + 5 * 10**6, hold=3 * 10**6) + \
            press(T0 + 10 * 10**6, code=KEY_VOLUMEUP)
        text = text_of(frames).replace(f"[    1010.000000]",
                                       "checkpoint [    1009.500000] 1x1 00\n[    1010.000000]", 1)
        path = self.file("rec.txt", text)
        rec = self.made("pauses", path, "--max", "1")
        starts = [ev.t - T0 for ev in rec.events if ev.type == KEY and ev.value == 1 and
                  ev.code != BTN_TOUCH]
        ends = [ev.t - T0 for ev in rec.events if ev.type == KEY and ev.value == 0 and
                ev.code != BTN_TOUCH]
        self.assertEqual(starts, [1_050_000, 5_050_000])  # 4.95 s and 2 s shortened to 1 s
        self.assertEqual(ends, [4_050_000, 5_150_000])  # the 3 s hold kept
        self.assertEqual(triples(rec.events), triples(events_of(frames)))
        # A checkpoint in a pause keeps its distance to the gesture it guards.
        self.assertEqual(rec.checkpoints[0].t - T0, 5_050_000 - 500_000)


class KeepDropTest(Command):
    def test_cases(self):
        frames = swipe(T0) + press(T0 + 10**5) + [
            (T0 + 2 * 10**5, PROX, [(ABS, ABS_DISTANCE, 5), REPORT]),
            (T0 + 3 * 10**5, PROX, [(ABS, ABS_DISTANCE, 0), REPORT])]
        path = self.file("rec.txt", TOUCH_BLOCK + KEYS_BLOCK + PROX_BLOCK + text_of(frames))
        cases = [
            (["drop", "--device", "sensor"], {TOUCH, KEYS}),
            (["keep", "--device", "touchscreen"], {TOUCH}),
            (["keep", "--device", "proximity", "--device", "event0"], {PROX, KEYS}),
            (["drop", "--device", KEYS], {TOUCH, PROX}),
        ]
        for args, kept in cases:
            with self.subTest(args):
                rec = self.made(args[0], path, *args[1:])
                self.assertEqual(set(ev.path for ev in rec.events), kept)
                self.assertEqual(set(rec.descriptions), kept)
                for p in kept:
                    self.assertEqual(triples(rec.events, p), triples(events_of(frames), p))


class BadInputTest(Command):
    def test_one_line_status_1_nothing_written(self):
        good = self.file("good.txt", text_of(swipe(T0)))
        bad = self.file("bad.txt", "hello\n")
        empty = self.file("empty.txt", "")
        out = os.path.join(self.dir, "out.txt")
        fifo = os.path.join(self.dir, "fifo.txt")  # a node renaming would replace
        os.mkfifo(fifo)
        cases = [
            (["cut", bad, "-o", out], f"evtape-edit: cannot read {bad} at line 1: 'hello'\n"),
            (["info", empty], f"evtape-edit: {empty} holds no event\n"),
            (["cut", good, "--from", "2", "-o", out],
             f"evtape-edit: --from 2.0 --to 0.05: {good} runs from 0 to 0.050000 s\n"),
            (["cut", good, "--from", "0.04", "--to", "0.01", "-o", out],
             "evtape-edit: --from 0.04 is after --to 0.01\n"),
            (["cut", good, "--gestures", "2-3", "-o", out],
             f"evtape-edit: --gestures 2-3: {good} has gestures 1 to 1\n"),
            (["pauses", good, "--max", "1", "-o", good],
             f"evtape-edit: {good}: the output may not be an input\n"),
            (["join", good, bad, "-o", out], f"evtape-edit: cannot read {bad} at line 1: 'hello'\n"),
            (["join", good, good, "--gap", "1e19", "-o", out],
             "evtape-edit: --gap 1e+19: the joined times pass the largest stamp a recording "
             "holds\n"),
            (["keep", good, "--device", "keys", "-o", out],
             f"evtape-edit: {good}: no device is 'keys' (it has {TOUCH} touchscreen)\n"),
            (["drop", good, "--device", "touchscreen", "-o", out],
             f"evtape-edit: {good}: no event would be left\n"),
            (["pauses", good, "--max", "1", "-o", os.path.join(self.dir, "no", "out.txt")],
             f"evtape-edit: {os.path.join(self.dir, 'no', 'out.txt')}: no folder "
             f"{os.path.join(self.dir, 'no')}\n"),
            (["pauses", good, "--max", "1", "-o", fifo],
             f"evtape-edit: cannot write {fifo}: not a regular file\n"),
            (["pauses", good, "--max", "-1", "-o", out],
             "evtape-edit pauses: argument --max: '-1': seconds are 0 or more\n"),
            (["info", os.path.join(self.dir, "missing.txt")],
             f"evtape-edit: cannot read {os.path.join(self.dir, 'missing.txt')}: "
             "No such file or directory\n"),
        ]
        with open(good) as f:
            before = f.read()
        for args, message in cases:
            with self.subTest(args):
                self.assertEqual(self.edit(*args), (1, "", message))
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["bad.txt", "empty.txt", "fifo.txt", "good.txt"])
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        with open(good) as f:
            self.assertEqual(f.read(), before)

    def test_an_interrupted_write_leaves_nothing(self):
        rec = recording.parse(text_of(swipe(T0)))
        out = self.file("out.txt", "old\n")
        real_fsync = os.fsync

        def interrupted(fd):
            raise KeyboardInterrupt

        os.fsync = interrupted
        try:
            with self.assertRaises(KeyboardInterrupt):
                recording.write(rec, out)
        finally:
            os.fsync = real_fsync
        self.assertEqual(os.listdir(self.dir), ["out.txt"])
        with open(out) as f:
            self.assertEqual(f.read(), "old\n")

    def test_an_output_whose_name_nearly_fills_a_name(self):
        # 254 bytes, the temporary's share of them cut inside a character.
        good = self.file("good.txt", text_of(swipe(T0)))
        out = os.path.join(self.dir, "a" + "\xe9" * 124 + "b.txt")
        self.assertEqual(len(os.fsencode(os.path.basename(out))), 254)
        self.assertEqual(self.edit("pauses", good, "--max", "1", "-o", out), (0, "", ""))
        self.assertEqual(recording.read(out).events, recording.read(good).events)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["good.txt", os.path.basename(out)]))

    def test_a_stop_while_it_writes_leaves_nothing_beside_the_output(self):
        # A long output, stopped once its file beside OUT is there.
        long = self.file("long.txt", "".join(
            f"[{1000 + i // 1000:8d}.{i % 1000 * 1000:06d}] {TOUCH}: 0003 0035 {i:08x}\n"
            for i in range(200_000)))
        out = self.file("out.txt", "old\n")
        for sig, twice in ((signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGINT, True)):
            with self.subTest(signal=sig.name, twice=twice):
                proc = subprocess.Popen(
                    [sys.executable, os.path.join(HOST, "evtape-edit"), "pauses", long, "--max",
                     "1", "-o", out], stderr=subprocess.PIPE, text=True,
                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                deadline = time.monotonic() + 60
                while not any(n.endswith(".part") for n in os.listdir(self.dir)):
                    self.assertIsNone(proc.poll(), "it ended before it wrote")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.001)
                proc.send_signal(sig)
                first = ""
                if twice:  # once the first is said, while it exits
                    first = proc.stderr.readline()
                    proc.send_signal(sig)
                _, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, first + err),
                                 (1, "evtape-edit: stopped; nothing written\n"))
                self.assertEqual(sorted(os.listdir(self.dir)), ["long.txt", "out.txt"])
                with open(out) as f:
                    self.assertEqual(f.read(), "old\n")

    def test_an_output_replaced_whole(self):
        good = self.file("good.txt", text_of(swipe(T0)))
        out = self.file("out.txt", "old\n")
        os.chmod(self.dir, 0o555)  # no temporary file can be made beside it
        try:
            if os.access(self.dir, os.W_OK):
                self.skipTest("running as root: the folder stays writable")
            status, _, err = self.edit("pauses", good, "--max", "1", "-o", out)
        finally:
            os.chmod(self.dir, 0o755)
        self.assertEqual((status, err), (1, f"evtape-edit: cannot write {out}: Permission denied\n"))
        with open(out) as f:
            self.assertEqual(f.read(), "old\n")


if __name__ == "__main__":
    unittest.main()

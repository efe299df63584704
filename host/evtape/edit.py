"""evtape-edit: inspect, cut, join and clean recordings.

    evtape-edit info [--json] FILE
    evtape-edit cut FILE (--from S --to S | --gestures N[-M]) [--strict] -o OUT
    evtape-edit join A B... [--gap S] -o OUT
    evtape-edit pauses FILE --max S -o OUT
    evtape-edit keep|drop FILE --device NAME|NODE|KIND... -o OUT

Every output is a recording that `evtape` replays and `evtape-plot` draws,
with the descriptions and checkpoints of what it keeps. The verbs are plain
functions of Recordings (recording.py), which the command line wraps.
"""

import argparse
import bisect
import json
import re
import sys
from collections import namedtuple

from .recording import (ABS_MT_POSITION_X, ABS_MT_SLOT, ABS_MT_TRACKING_ID, ABS_X, BTN_TOOL_FINGER,
                        BTN_TOUCH, EV_ABS, EV_KEY, EV_MSC, EV_REL, EV_SW, EV_SYN,
                        INPUT_PROP_ACCELEROMETER, INPUT_PROP_DIRECT, INPUT_PROP_POINTER, KEY_MAX,
                        LONG_MAX, SYN_REPORT, Event, Recording, by_device, name_of, paths, read, write)
from .failure import Failure
from .interrupts import stops_interrupt_once
from .phone import binaries_default, version_line

SLOT_MAX = 64  # slots the replay tracks, as it does
ABS_MT_FIRST, ABS_MT_LAST = 0x2f, 0x3f
KINDS = ("touchscreen", "touchpad", "mouse", "keys", "switch", "sensor", "other")

# A stretch of one device's events from nothing held to nothing held again:
# events `start` to `end` (indices into the recording's events, whole
# reports), `what` "touch" or the keys' names, `contacts` for a touch,
# `open` when the file ends with it held.
Gesture = namedtuple("Gesture", "path start end what contacts open")
Pause = namedtuple("Pause", "after length")  # the gap behind event `after`, in us


class Held:
    """What a device holds by the replay's rule: keys and buttons whose last
    value was not 0, the slots whose last tracking id was not negative, and
    the slot last selected; with what a clean start needs (each slot's last
    multitouch values, the other axes' last values)."""

    def __init__(self):
        self.keys, self.slots = {}, {}  # code -> value; slot -> tracking id
        self.slot, self.slot_written = 0, False
        self.slot_axes, self.axes = {}, {}  # slot -> {code: value}; code -> value

    def note(self, ev):
        if ev.type == EV_SYN:
            return
        if ev.type == EV_KEY and ev.code <= KEY_MAX:
            if ev.value:
                self.keys[ev.code] = ev.value
            else:
                self.keys.pop(ev.code, None)
        elif ev.type == EV_ABS and ev.code == ABS_MT_SLOT:
            self.slot = ev.value if 0 <= ev.value < SLOT_MAX else -1
            self.slot_written = True
        elif ev.type == EV_ABS and ev.code == ABS_MT_TRACKING_ID:
            if self.slot >= 0:
                if ev.value >= 0:
                    self.slots[self.slot] = ev.value
                else:
                    self.slots.pop(self.slot, None)
        elif ev.type == EV_ABS and ABS_MT_FIRST <= ev.code <= ABS_MT_LAST:
            if self.slot >= 0:
                self.slot_axes.setdefault(self.slot, {})[ev.code] = ev.value
        elif ev.type == EV_ABS:
            self.axes[ev.code] = ev.value

    def holding(self):
        return bool(self.keys or self.slots)

    def release(self):
        """(type, code, value) that leave nothing held, as the replay writes
        them when it stops: keys up, each held slot selected and lifted (the
        device's own where the recording selects none), the selected slot
        selected again, SYN_REPORT; [] when nothing is held."""
        out = [(EV_KEY, code, 0) for code in sorted(self.keys)]
        selected = self.slot
        for slot in sorted(self.slots):
            # Where the recording selects no slot, its touch goes to the
            # slot the device has selected, whichever that is: lift that one.
            if self.slot_written:
                out.append((EV_ABS, ABS_MT_SLOT, slot))
            out.append((EV_ABS, ABS_MT_TRACKING_ID, -1))
            selected = slot
        if out and self.slot_written and self.slot >= 0 and selected != self.slot:
            out.append((EV_ABS, ABS_MT_SLOT, self.slot))
        return out + [(EV_SYN, SYN_REPORT, 0)] if out else []

    def start(self):
        """(type, code, value) that put a device into the held state from
        nothing held: each held slot with its tracking id and last values,
        the other axes, the held keys pressed, the selected slot, SYN_REPORT.
        Where nothing is held but the recording selected a slot, the
        selection alone: the part's first contact goes to that slot, as its
        release will."""
        chosen = self.slot_written and self.slot >= 0
        if not self.holding():
            return [(EV_ABS, ABS_MT_SLOT, self.slot), (EV_SYN, SYN_REPORT, 0)] if chosen else []
        out, selected = [], None
        for slot in sorted(self.slots):
            if self.slot_written:
                out.append((EV_ABS, ABS_MT_SLOT, slot))
                selected = slot
            out.append((EV_ABS, ABS_MT_TRACKING_ID, self.slots[slot]))
            out += [(EV_ABS, c, v) for c, v in sorted(self.slot_axes.get(slot, {}).items())
                    if c not in (ABS_MT_SLOT, ABS_MT_TRACKING_ID)]
        if chosen and selected != self.slot:
            out.append((EV_ABS, ABS_MT_SLOT, self.slot))
        out += [(EV_ABS, c, v) for c, v in sorted(self.axes.items())]
        # A press, whatever the last value was: the kernel takes a repeat
        # (2) as no press, and would then drop the release that follows.
        out += [(EV_KEY, c, 1) for c in sorted(self.keys)]
        return out + [(EV_SYN, SYN_REPORT, 0)]


def held_after(events, states=None):
    """{path: Held} once `events` are played in order, from `states`."""
    states = states if states is not None else {}
    for ev in events:
        (states.get(ev.path) or states.setdefault(ev.path, Held())).note(ev)
    return states


def gestures(recording):
    """The gestures of a recording, in order of their start."""
    found, states, report_start, open_ = [], {}, {}, {}  # open_: path -> [start, what, contacts]
    pending = {}  # path -> gesture released, whose report ends at its SYN_REPORT
    events = recording.events
    for i, ev in enumerate(events):
        path = ev.path
        if path not in report_start:
            report_start[path] = i
        if ev.type == EV_KEY or ev.type == EV_ABS:  # only they hold or let go
            h = states.get(path) or states.setdefault(path, Held())
            was = bool(h.keys or h.slots)
            h.note(ev)
            now = bool(h.keys or h.slots)
            if not was and now:
                if path in pending:  # taken again within the report that lifted it
                    open_[path] = pending.pop(path)
                else:
                    open_[path] = [report_start[path], {}, 0]
            g = open_.get(path)
            if g is not None:
                if ev.type == EV_ABS and ev.code == ABS_MT_TRACKING_ID and ev.value >= 0:
                    g[2] += 1
                if ev.type == EV_KEY and ev.value:
                    g[1]["touch" if ev.code == BTN_TOUCH or 0x140 <= ev.code <= 0x14f
                         else name_of(ev.code)] = True
                if ev.type == EV_ABS and ev.code in (ABS_MT_TRACKING_ID, ABS_MT_SLOT):
                    g[1]["touch"] = True
            if was and not now:
                pending[path] = open_.pop(path)
        elif ev.type == EV_SYN and ev.code == SYN_REPORT:
            del report_start[path]
            if path in pending:
                start, what, contacts = pending.pop(path)
                found.append(_gesture(path, start, i, what, contacts, False))
    last = {}
    for i, ev in enumerate(events):
        last[ev.path] = i
    for path, (start, what, contacts) in list(pending.items()):
        found.append(_gesture(path, start, last[path], what, contacts, False))
    for path, (start, what, contacts) in open_.items():
        found.append(_gesture(path, start, last[path], what, contacts, True))
    return sorted(found, key=lambda g: (g.start, g.end))


def _gesture(path, start, end, what, contacts, open_):
    if "touch" in what:
        return Gesture(path, start, end, "touch", max(contacts, 1), open_)
    return Gesture(path, start, end, " ".join(what) or "keys", 0, open_)  # in order pressed


def pauses(recording, longer_than_us):
    """The gaps between events longer than `longer_than_us` while nothing
    is held (a gesture's own stillness is no pause)."""
    found, states, holding = [], {}, set()
    events = recording.events
    for i, ev in enumerate(events[:-1]):
        if ev.type == EV_KEY or ev.type == EV_ABS:  # only they hold or let go
            h = states.get(ev.path) or states.setdefault(ev.path, Held())
            h.note(ev)
            (holding.add if h.keys or h.slots else holding.discard)(ev.path)
        if events[i + 1].t - ev.t > longer_than_us and not holding:
            found.append(Pause(i, events[i + 1].t - ev.t))
    return found


def kind(recording, path):
    """What a device is (touchscreen, touchpad, mouse, keys, switch, sensor,
    other): by its description where the file has one, else by its events."""
    d = recording.descriptions.get(path)
    if d is not None and d.types:
        types, props = {t: set(c) for t, c in d.types.items()}, set(d.props)
    else:
        types, props = {}, set()
        for ev in recording.events:
            if ev.path == path and ev.type != EV_SYN:
                types.setdefault(ev.type, set()).add(ev.code)
    keys, absolute = types.get(EV_KEY, set()), types.get(EV_ABS, set())
    if INPUT_PROP_ACCELEROMETER in props:
        return "sensor"
    if absolute & {ABS_MT_POSITION_X, ABS_MT_TRACKING_ID, ABS_MT_SLOT} or (ABS_X in absolute and
                                                                   BTN_TOUCH in keys):
        pad = INPUT_PROP_POINTER in props or (BTN_TOOL_FINGER in keys and
                                               INPUT_PROP_DIRECT not in props)
        return "touchpad" if pad else "touchscreen"
    if types.get(EV_REL):
        return "mouse"
    if any(c < 0x100 or c >= 0x160 for c in keys):
        return "keys"
    if types.get(EV_SW):
        return "switch"
    if absolute or types.get(EV_MSC):
        return "sensor"
    return "keys" if keys else "other"


def _seconds(us):
    return round(us / 1e6, 6)


def info(recording):
    """What a recording holds, as a plain dict (what `info --json` prints):
    times in seconds from its first event."""
    events = recording.events
    t0 = events[0].t if events else 0
    per = by_device(events)
    devices = []
    for path in paths(recording):
        d = recording.descriptions.get(path)
        evs = per.get(path, [])
        devices.append({"node": path, "name": d.name if d else None, "kind": kind(recording, path),
                        "described": d is not None, "events": len(evs),
                        "reports": sum(ev.type == EV_SYN and ev.code == SYN_REPORT for ev in evs)})
    return {
        "length": _seconds(events[-1].t - t0) if events else 0,
        "events": len(events),
        "devices": devices,
        "gestures": [{"number": n, "start": _seconds(events[g.start].t - t0),
                      "end": _seconds(events[g.end].t - t0), "device": g.path, "what": g.what,
                      "contacts": g.contacts, "held_at_end": g.open}
                     for n, g in enumerate(gestures(recording), 1)],
        "pauses": [{"start": _seconds(events[p.after].t - t0), "length": _seconds(p.length)}
                   for p in pauses(recording, 1_000_000)],
        "checkpoints": [{"number": n, "time": _seconds(c.t - t0),
                         "grid": (c.text.split() or [""])[0]}
                        for n, c in enumerate(recording.checkpoints, 1)],
    }


def info_text(name, facts):
    """`info` for people."""
    def count(n, word):
        return f"{n} {word}" + ("" if n == 1 else "s")

    out = [f"{name}: {facts['length']:.3f} s, {count(facts['events'], 'event')} of "
           f"{count(len(facts['devices']), 'device')}, {count(len(facts['gestures']), 'gesture')}, "
           f"{count(len(facts['checkpoints']), 'checkpoint')}"]
    for d in facts["devices"]:
        name_part = f'"{d["name"]}"' if d["name"] is not None else "(not described)"
        out.append(f"  {d['node']}  {name_part}  {d['kind']}: {count(d['events'], 'event')}, "
                   f"{count(d['reports'], 'report')}")
    if facts["gestures"]:
        out.append("gestures (seconds from the first event):")
    for g in facts["gestures"]:
        what = g["what"] + (f" ({count(g['contacts'], 'contact')})" if g["what"] == "touch"
                            else "")
        out.append(f"  {g['number']:3d}  {g['start']:10.3f} to {g['end']:10.3f}  {g['device']}  "
                   f"{what}" + ("  held at the end" if g["held_at_end"] else ""))
    if facts["pauses"]:
        out.append("pauses over 1 s:")
    for p in facts["pauses"]:
        out.append(f"       {p['start']:10.3f}  for {p['length']:.3f} s")
    if facts["checkpoints"]:
        out.append("checkpoints:")
    for c in facts["checkpoints"]:
        out.append(f"  {c['number']:3d}  {c['time']:10.3f}  {c['grid']}")
    return "\n".join(out) + "\n"


def _select(recording, keep_event, extra=None, marks=None):
    """The recording of the events for which `keep_event(i)` holds, with
    `extra` ({index: [Event]}: written ahead of event `index`, behind the
    last for len(events)) and the checkpoints standing ahead of an index
    `marks(index)` takes (default all), ahead of the same kept event as
    before; the descriptions of the devices left."""
    events, out, new_index = recording.events, [], []
    extra = extra or {}
    for i, ev in enumerate(events):
        new_index.append(len(out))  # a checkpoint stands ahead of what starts there
        out.extend(extra.get(i, ()))
        if keep_event(i):
            out.append(ev)
    new_index.append(len(out))
    out.extend(extra.get(len(events), ()))
    return Recording(out, [c._replace(before=new_index[c.before]) for c in recording.checkpoints
                           if marks is None or marks(c.before)],
                     _described(recording, out))


def _described(recording, events):
    left = set(ev.path for ev in events)
    return {p: d for p, d in recording.descriptions.items() if p in left}


def _need_events(recording, name):
    if not recording.events:
        raise Failure(f"{name} holds no event")


def cut(recording, start_us=None, end_us=None, gesture_range=None, strict=False, name="FILE"):
    """The part of a recording from `start_us` to `end_us` (from its first
    event) or of gestures N to M (`gesture_range`, from 1). A gesture the
    bounds split is taken whole, or with `strict` cut there: ended with the
    releases that leave nothing held and started with the presses and
    positions it had, so that the part replays cleanly on its own."""
    _need_events(recording, name)
    events = recording.events
    t0, length = events[0].t, events[-1].t - events[0].t
    found = gestures(recording)
    if gesture_range is not None:
        first, last = gesture_range
        if not found:
            raise Failure(f"{name} holds no gesture")
        if not 1 <= first <= last <= len(found):
            raise Failure(f"--gestures {first}-{last}: {name} has gestures 1 to "
                                 f"{len(found)}")
        lo, hi = found[first - 1].start, max(g.end for g in found[first - 1:last])
    else:
        start_us = 0 if start_us is None else start_us
        end_us = length if end_us is None else end_us
        if not (0 <= start_us <= length and 0 <= end_us <= length):
            raise Failure(f"--from {_seconds(start_us)} --to {_seconds(end_us)}: {name} "
                                 f"runs from 0 to {length / 1e6:.6f} s")
        if start_us > end_us:
            raise Failure(f"--from {_seconds(start_us)} is after --to {_seconds(end_us)}")
        inside = [i for i, ev in enumerate(events) if start_us <= ev.t - t0 <= end_us]
        if not inside:
            raise Failure(f"{name} has no event from {_seconds(start_us)} to "
                                 f"{_seconds(end_us)} s")
        lo, hi = inside[0], inside[-1]
    if not strict:
        grown = True
        while grown:
            grown = False
            for g in found:
                if g.start <= hi and g.end >= lo and (g.start < lo or g.end > hi):
                    lo, hi, grown = min(lo, g.start), max(hi, g.end), True
    # Each device of the part starts as it stood at `lo`: with what it held
    # there (nothing, for whole gestures) and the slot it had selected, so
    # that a first contact that selects none goes where its lift goes.
    # A device that holds nothing and has no event in the part gets none.
    before = held_after(events[:lo])
    inside = {ev.path for ev in events[lo:hi + 1]}
    starts = [Event(events[lo].t, path, *e) for path, h in before.items()
              if path in inside or h.holding() for e in h.start()]
    if not strict:
        return _select(recording, lambda i: lo <= i <= hi, {lo: starts},
                       marks=lambda i: lo <= i <= hi)
    after = held_after(events[lo:hi + 1], before)
    ends = [Event(events[hi].t, path, *e) for path, h in after.items() for e in h.release()]
    return _select(recording, lambda i: lo <= i <= hi, {lo: starts, hi + 1: ends},
                   marks=lambda i: lo <= i <= hi)


def join(recordings, gap_us=1_000_000):
    """One recording of several: each one's events and checkpoints moved to
    follow the one before by `gap_us`; a device described alike in two is
    one device, others are kept apart (a path already taken by another
    device gets one of its own). What a file holds at its end is released
    at its last stamp, as a strict cut releases it, before the next file
    starts; a checkpoint stays behind the events ahead of it, however
    short the gap."""
    events, checkpoints, described = [], [], {}
    # A device without a description (or with a notice's, without ids) is
    # told by its path, in every file: no described device may take that
    # path, whichever file comes first.
    used = {path for rec in recordings for path in paths(rec)
            if _by_path(rec.descriptions.get(path))}
    recordings = [rec for rec in recordings if rec.events]
    for n, rec in enumerate(recordings):
        shift = (events[-1].t + gap_us - rec.events[0].t) if events else 0
        rename = {}
        for path in paths(rec):
            d = rec.descriptions.get(path)
            new = rename[path] = _place(d, path, described, used)
            used.add(new)
            if d is not None and new not in described:
                described[new] = d._replace(path=new)
        base, behind = len(events), events[-1].t if events else None
        events += [ev._replace(t=ev.t + shift, path=rename[ev.path]) for ev in rec.events]
        if n + 1 < len(recordings):
            last = events[-1].t
            events += [Event(last, rename[path], *e) for path, h in held_after(rec.events).items()
                       for e in h.release()]
        # A checkpoint sampled longer before its gesture than the gap lasts
        # would stand among the last file's events: it waits at its end.
        checkpoints += [c._replace(t=c.t + shift if behind is None else max(c.t + shift, behind),
                                   before=c.before + base if c.before < len(rec.events)
                                   else len(events))
                        for c in rec.checkpoints]
    # One that stood last in its file (its gesture cut off) stands ahead of
    # the next file's first event: never stamped after it.
    checkpoints = [c._replace(t=min(c.t, events[c.before].t)) if c.before < len(events) else c
                   for c in checkpoints]
    # The replay reads a stamp's seconds into a long, saturating beyond it:
    # times past it would all read as its last second.
    seconds = [t // 1_000_000 for t in (min(ev.t for ev in events), max(ev.t for ev in events))]
    if seconds[0] < -LONG_MAX - 1 or seconds[1] > LONG_MAX:
        raise Failure(f"--gap {_seconds(gap_us)}: the joined times pass the largest stamp a "
                      "recording holds")
    return Recording(events, checkpoints, described)


def _identity(d):
    return (d.name, d.ids, d.phys)


def _by_path(d):
    """Whether the replay tells a device by its path alone: it has no
    description, or one without ids (a notice of getevent -t)."""
    return d is None or d.ids is None


def _place(d, path, described, used):
    """The path of the joined recording for a device of one of its files."""
    if _by_path(d):
        return path  # told by its path alone, as the replay tells it
    if path in described and _identity(described[path]) == _identity(d):
        return path
    for other, known in described.items():
        if _identity(known) == _identity(d):
            return other
    if path not in used:
        return path
    numbers = [int(m.group(1)) for p in used for m in [re.search(r"event(\d+)$", p)] if m]
    folder = path.rsplit("/", 1)[0] if "/" in path else "/dev/input"
    return f"{folder}/event{max(numbers + [-1]) + 1}"


def cap_pauses(recording, max_us):
    """Every pause longer than `max_us` (see pauses()) shortened to it; the
    events and checkpoints behind it moved with it."""
    events = recording.events
    shorten = {p.after: p.length - max_us for p in pauses(recording, max_us)}
    moved, shift = [], 0
    shifts = []  # the shift of each event
    for i, ev in enumerate(events):
        moved.append(ev._replace(t=ev.t - shift))
        shifts.append(shift)
        shift += shorten.get(i, 0)
    checkpoints = []
    for c in recording.checkpoints:
        if c.before < len(events):
            # It keeps its distance to the gesture it guards, within the pause.
            t = c.t - shifts[c.before]
            if c.before > 0:
                t = max(t, moved[c.before - 1].t)
        else:
            t = c.t - shift
        checkpoints.append(c._replace(t=t))
    return Recording(moved, checkpoints, dict(recording.descriptions))


def matching(recording, selectors, name="FILE"):
    """The devices that `selectors` name (each a node, its last part
    "event2", a device's name or a kind); a selector that names none is an
    error."""
    found = set()
    kinds = {p: kind(recording, p) for p in paths(recording)}
    for sel in selectors:
        hit = [p for p in kinds
               if sel in (p, p.rsplit("/", 1)[-1], kinds[p])
               or (p in recording.descriptions and recording.descriptions[p].name == sel)]
        if not hit:
            names = ", ".join(_device_word(recording, p, kinds[p]) for p in kinds)
            raise Failure(f"{name}: no device is {sel!r} (it has {names})")
        found.update(hit)
    return found


def _device_word(recording, path, kind_):
    d = recording.descriptions.get(path)
    return f"{path} {kind_}" + (f' "{d.name}"' if d and d.name else "")


def keep(recording, selectors, drop=False, name="FILE"):
    """The events and descriptions of the devices `selectors` name (or,
    with `drop`, of the others), and the checkpoints of the gestures kept."""
    _need_events(recording, name)
    chosen = matching(recording, selectors, name)
    found = gestures(recording)
    starts = [g.start for g in found]

    def guards_one_kept(before):
        # A checkpoint guards the gesture after it and those that start
        # before that one ends (the recorder samples no screen while one
        # holds): where all of them go, it would make the next kept
        # gesture wait for a screen that came before others.
        first = bisect.bisect_left(starts, before)
        guarded = [g for g in found[first:] if g.start <= found[first].end]
        return not guarded or any((g.path in chosen) != drop for g in guarded)

    out = _select(recording, lambda i: (recording.events[i].path in chosen) != drop,
                  marks=guards_one_kept)
    if not out.events:
        raise Failure(f"{name}: no event would be left")
    out.descriptions.update({p: d for p, d in recording.descriptions.items()
                             if (p in chosen) != drop and p not in out.descriptions})
    return out


def _nonnegative_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds")
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r}: seconds are 0 or more")
    return round(value * 1e6)


def _gesture_range(text):
    m = re.fullmatch(r"(\d+)(?:-(\d+))?", text)
    if not m:
        raise argparse.ArgumentTypeError(f"{text!r}: N or N-M, gestures as info numbers them")
    return int(m.group(1)), int(m.group(2) or m.group(1))


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(1, f"{self.prog}: {message}\n")


def parser():
    p = _Parser(prog="evtape-edit", description=__doc__.split("\n\n")[0])
    p.add_argument("--version", action="store_true",
                   help="this version and that of the phone binaries it carries")
    verbs = p.add_subparsers(dest="verb", metavar="VERB", parser_class=_Parser)

    def verb(name, help_, inputs="one"):
        v = verbs.add_parser(name, help=help_, description=help_)
        if inputs == "one":
            v.add_argument("file", metavar="FILE")
        else:
            v.add_argument("files", metavar="FILE", nargs="+")
        v.add_argument("-i", "--input-device", metavar="DEVICE",
                       help="the device of lines without a device column")
        if name != "info":
            v.add_argument("-o", "--output", metavar="OUT", required=True,
                           help="the recording to write (never an input)")
        return v

    v = verb("info", "length, devices, gestures, pauses and checkpoints of a recording")
    v.add_argument("--json", action="store_true", help="as JSON, for scripts")
    v = verb("cut", "a part of a recording, by time or by gestures, never splitting a gesture")
    v.add_argument("--from", dest="start", type=_nonnegative_seconds, metavar="S",
                   help="seconds from the first event (default 0)")
    v.add_argument("--to", dest="end", type=_nonnegative_seconds, metavar="S",
                   help="seconds from the first event (default: the end)")
    v.add_argument("--gestures", type=_gesture_range, metavar="N-M",
                   help="gestures N to M as info numbers them")
    v.add_argument("--strict", action="store_true",
                   help="cut at the bounds: a gesture split there is released and started "
                   "cleanly, not taken whole")
    v = verb("join", "recordings one after the other", inputs="many")
    v.add_argument("--gap", type=_nonnegative_seconds, default=1_000_000, metavar="S",
                   help="seconds from one file's last event to the next one's first (default 1)")
    v = verb("pauses", "every pause longer than S shortened to S")
    v.add_argument("--max", dest="max_us", type=_nonnegative_seconds, required=True, metavar="S")
    for name, help_ in (("keep", "only the events of the devices named"),
                        ("drop", "the events of all devices but those named")):
        v = verb(name, help_)
        v.add_argument("--device", action="append", required=True, metavar="NAME|NODE|KIND",
                       help="a node (/dev/input/event2, event2), a device's name or a kind: "
                       + ", ".join(KINDS) + " (repeatable)")
    return p


def run(args, out=sys.stdout):
    """Runs one parsed command line; raises Failure."""
    files = getattr(args, "files", None) or [args.file]
    recordings = [read(f, args.input_device) for f in files]
    first, name = recordings[0], files[0]
    if args.verb == "info":
        _need_events(first, name)
        facts = info(first)
        if args.json:
            out.write(json.dumps(dict(file=name, **facts), indent=1) + "\n")
        else:
            out.write(info_text(name, facts))
        return
    if args.verb == "cut":
        if args.gestures is not None and (args.start is not None or args.end is not None):
            raise Failure("cut: --gestures or --from/--to, not both")
        result = cut(first, args.start, args.end, args.gestures, args.strict, name)
    elif args.verb == "join":
        for rec, f in zip(recordings, files):
            _need_events(rec, f)
        result = join(recordings, args.gap)
    elif args.verb == "pauses":
        _need_events(first, name)
        result = cap_pauses(first, args.max_us)
    else:
        result = keep(first, args.device, args.verb == "drop", name)
    write(result, args.output, files)


def main(argv=None):
    # Names and paths that are not UTF-8 are read as surrogates: they go out
    # as the file's own bytes, where a UTF-8 terminal's strict encoding
    # would end `info` with a traceback.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="surrogateescape")
    # A kill or a hang-up stops it as a Ctrl-C does: the output's file
    # beside it removed, one line said.
    stops_interrupt_once()
    p = parser()
    args = p.parse_args(argv)
    if args.version:
        print(version_line("evtape-edit", binaries_default()))
        return 0
    if not args.verb:
        p.print_usage(sys.stderr)
        return 1
    try:
        run(args)
    except Failure as err:
        print(f"evtape-edit: {err}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        return 1
    except KeyboardInterrupt:
        print("evtape-edit: stopped; nothing written", file=sys.stderr)
        return 1
    return 0

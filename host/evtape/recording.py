"""The one reader (and writer) of recordings on the laptop.

It reads every form the phone binary reads: evtape's own lines, getevent's
-t captures with their notices and error lines, lines of one device without
a device column (the device given as `device`), getevent -lt's labelled
fields (the kernel's names, UP/DOWN/REPEAT for keys), getevent -r's `rate N`,
the description blocks of getevent -p/-lp/-i (which `evtape -u` writes) and
checkpoint lines. It reads them by the binary's own rules (white space
separates fields, numbers as the C library scans them), so that what the
laptop sees is what a replay plays; where the binary would stop before the
end, this reader fails, naming the line.

The writer puts a Recording back as the recorder writes: the description
blocks first, then one line per event and checkpoint.
"""

import os
import re
from collections import namedtuple

from .beside import file_write_whole
from .failure import Failure

Event = namedtuple("Event", "t path type code value")  # t in microseconds
# Stands ahead of the event `before` (an index into the events); `text` is
# the rest of its line after the stamp (grid, signature, later words).
Checkpoint = namedtuple("Checkpoint", "t before text")
# A device's block: `lines` its lines after "add device N: PATH", as read;
# `ids` (bus, vendor, product, version) or None where the block gives none;
# `types` {type: set of codes}, `axes` {code: (min, max)}, `props` a set.
Description = namedtuple("Description", "path lines name ids phys types axes props")
Recording = namedtuple("Recording", "events checkpoints descriptions")  # descriptions: {path: ...}

EV_SYN, EV_KEY, EV_REL, EV_ABS, EV_MSC, EV_SW = 0, 1, 2, 3, 4, 5
SYN_REPORT, SYN_MT_REPORT = 0, 2
KEY_MAX = 0x2ff
ABS_X, ABS_Y = 0x00, 0x01
ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID = 0x2f, 0x35, 0x36, 0x39
BTN_TOUCH, BTN_TOOL_FINGER = 0x14a, 0x145
INPUT_PROP_POINTER, INPUT_PROP_DIRECT, INPUT_PROP_ACCELEROMETER = 0, 1, 6

TYPE_PREFIXES = {EV_SYN: ("SYN_",), EV_KEY: ("KEY_", "BTN_"), EV_REL: ("REL_",),
                 EV_ABS: ("ABS_",), EV_MSC: ("MSC_",), EV_SW: ("SW_",), 0x11: ("LED_",),
                 0x12: ("SND_",), 0x14: ("REP_",)}
KEY_STATES = {"UP": 0, "DOWN": 1, "REPEAT": 2}
PATH_MAX = 4095  # the longest device token the binary takes
NAME_MAX = 48  # longer words are no names


def _kernel_names():
    """The kernel's event names and their values, from linux/input-event-codes.h
    as the binary takes them at build time: the lines of it the package
    carries (input_names.py, made by the build), else the C library's
    header, else python-evdev's table where it is installed."""
    define = re.compile(r"(?a)^#define[ \t]+((?:EV|SYN|KEY|BTN|REL|ABS|MSC|SW|LED|SND|REP|INPUT_PROP)"
                        r"_[A-Z0-9_]+)[ \t]+\(?([A-Za-z0-9_]+)(?:[ \t]*\+[ \t]*(\d+))?\)?",
                        re.M)
    texts = []
    try:
        from .input_names import DEFINES
        texts.append(DEFINES)
    except ImportError:
        # The binary's table is input-event-codes.h alone: input.h adds
        # names such as EV_VERSION that no labelled line may carry.
        for header in ("/usr/include/linux/input-event-codes.h", "/usr/include/linux/input.h"):
            try:
                with open(header) as f:
                    texts.append(f.read())
                break
            except OSError:
                continue
    names = {}
    for text in texts:
        for name, value, plus in define.findall(text):
            number = int(value, 0) if value[0].isdigit() else names.get(value)
            if number is not None:
                names[name] = number + int(plus or 0)
    if names:
        return names
    try:
        from evdev import ecodes
        return {n: v for n, v in ecodes.ecodes.items() if isinstance(v, int)}
    except ImportError:
        return {}


NAMES = _kernel_names()


def name_value(word, field, type_):
    """The value of the kernel's name `word` for a field (0 type, 1 code,
    2 value, 3 property) of an event of `type_`, or None."""
    if field == 2:
        return KEY_STATES.get(word) if type_ == EV_KEY else None
    prefixes = {0: ("EV_",), 3: ("INPUT_PROP_",)}.get(field) or TYPE_PREFIXES.get(type_, ())
    return NAMES.get(word) if word.startswith(prefixes) else None


def name_of(code, type_=EV_KEY):
    """The kernel's name of a code (the first of a type's prefixes), else hex."""
    for prefix in TYPE_PREFIXES.get(type_, ()):
        for name, value in NAMES.items():
            if value == code and name.startswith(prefix) and not name.endswith(("_MAX", "_CNT")):
                return name
    return f"{code:04x}"


# The binary's fields, as scanf reads "[%ld.%6ld] %4095s %4x %4x %8x ".
# Every pattern is ASCII (?a): the C library's white space and digits are
# these, where Python's \s, \S and \d would also take the separators
# \x1c-\x1f, a no-break space or another script's digits, and so read
# what the binary stops at or drop an event of a path holding them.
_SPACES = " \t\n\v\f\r"
_SPACE = re.compile(r"(?a)[ \t\n\v\f\r]*")
_FAST = re.compile(r"(?a)\[ *(-?\d+)\.(\d{6})\] (\S+) ([0-9a-f]{4}) ([0-9a-f]{4}) ([0-9a-f]{8})"
                   r"(?=[ \t]*(?:\r?\n|$))")
_FAST_BARE = re.compile(r"(?a)\[ *(-?\d+)\.(\d{6})\] ([0-9a-f]{4}) ([0-9a-f]{4}) ([0-9a-f]{8})"
                        r"(?=[ \t]*(?:\r?\n|$))")
# Runs of whole lines in the recorder's own form, read at once.
_RUN = re.compile(r"(?a)(?:\[ *\d{1,18}\.\d{6}\] [^ \t\n\v\f\r]{1,%d} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{8}"
                  r"[ \t]*\r?\n)+" % (PATH_MAX + 1))
_RUN_LINE = re.compile(r"(?a)\[ *(\d+\.\d{6})\] (\S+) ([0-9a-f]{4}) ([0-9a-f]{4}) ([0-9a-f]{8})")
_RUN_BARE = re.compile(r"(?a)(?:\[ *\d{1,18}\.\d{6}\] [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{8}[ \t]*\r?\n)+")
_RUN_BARE_LINE = re.compile(r"(?a)\[ *(\d+\.\d{6})\] ([0-9a-f]{4}) ([0-9a-f]{4}) ([0-9a-f]{8})")
_STAMP = re.compile(r"(?a)\[[ \t\n\v\f\r]*([+-]?\d+)\.[ \t\n\v\f\r]*([+-]\d{1,5}|\d{1,6})\]")
_TOKEN = re.compile(r"(?a)[ \t\n\v\f\r]*(?=([^ \t\n\v\f\r]{1,%d}))\1" % PATH_MAX)
_WORD = re.compile(r"(?a)[ \t\n\v\f\r]*(?=([A-Za-z0-9_]{1,%d}))\1" % (NAME_MAX + 1))
_HEX = {w: re.compile(r"(?a)[ \t\n\v\f\r]*([+-]?)((?:0[xX]?)?[0-9a-fA-F]*)") for w in (4, 8)}
_RATE = re.compile(r"(?a)[ \t]+rate[ \t]+\d+(?=[ \t\n\v\f\r]|$)")
# As the binary takes them: a stamp of digits, then the signature's grid
# (sides 1 to 64) and its grey levels; other words after it are for later.
_CHECKPOINT = re.compile(r"(?a)checkpoint[ \t]+\[[ \t]*(\d{1,18})\.(\d{1,6})\][ \t]*"
                         r"(([1-9]\d{0,2})x([1-9]\d{0,2})[ \t]([0-9a-fA-F]*)(?:[ \t\r].*)?)$")
SCREEN_SIDE_MAX = 64
_BARE = re.compile(r"(?a)[0-9a-fA-F]{0,7}_|EV_\w*")
LONG_MAX = (1 << 63) - 1


_PATHS = {}  # token -> path, as they repeat


def _path_of(token):
    """The device path of a token, as the binary takes it: a C string (up
    to a NUL) less its last byte (the colon), not its last character."""
    path = _PATHS.get(token)
    if path is None:
        text = token.split("\0", 1)[0]
        if text.isascii():
            path = text[:-1]
        else:
            path = text.encode("utf-8", "surrogateescape")[:-1].decode("utf-8", "surrogateescape")
        if len(_PATHS) < 4096:
            _PATHS[token] = path
    return path


def _signed(value):
    return value - (1 << 32) if value >= 1 << 31 else value


def _saturate(number):
    return max(-LONG_MAX - 1, min(LONG_MAX, number))


def _stamp(sec, usec):
    return _saturate(int(sec)) * 1_000_000 + int(usec)


def _hex_field(text, pos, width):
    """A hexadecimal number of at most `width` characters (sign and 0x
    included), as %x reads it: (value, end) or None."""
    m = _HEX[width].match(text, pos)
    start = m.start(1)
    sign, body = m.group(1), m.group(2)[:width - len(m.group(1))]
    if not body:
        return None
    digits = body[2:] if body[:2] in ("0x", "0X") else body
    value = int(digits, 16) if digits else 0
    if sign == "-":
        value = -value
    return value & 0xffffffff, start + len(sign) + len(body)


def _field(text, pos, field, type_, width):
    """A field of an event: the kernel's name where the binary would take
    one, else a number: (value, end) or None."""
    m = _WORD.match(text, pos)
    if m:
        word = m.group(1)
        if len(word) <= NAME_MAX and ("_" in word or (field == 2 and type_ == EV_KEY
                                                      and len(word) >= 2)):
            value = name_value(word, field, type_)
            if value is not None:
                return value, m.end()
    return _hex_field(text, pos, width)


def _event_slow(text, pos, device):
    """One event at `pos` by the binary's rules: (Event, end) or None."""
    m = _STAMP.match(text, pos)
    if not m:
        return None
    t, pos = _stamp(m.group(1), m.group(2)), m.end()
    if device is None:
        m = _TOKEN.match(text, pos)
        if not m:
            return None
        path, pos = _path_of(m.group(1)), m.end()
    else:
        path = device
    fields = []
    for field, width in ((0, 4), (1, 4), (2, 8)):
        got = _field(text, pos, field, fields[0] & 0xffff if fields else 0, width)
        if got is None:
            return None
        fields.append(got[0])
        pos = got[1]
    type_, code, value = fields
    if value >= 1 << 31:
        value -= 1 << 32
    return Event(t, path, type_ & 0xffff, code & 0xffff, value), pos


def _hex_word(word, digits):
    return int(word, 16) if 0 < len(word) <= digits and re.fullmatch(r"(?a)[0-9a-fA-F]+", word) \
        else None


def _block_value(word, field, type_):
    word = word[:-1] if word.endswith("*") else word  # getevent marks a key that is down
    value = _hex_word(word, 4)
    return value if value is not None else name_value(word, field, type_)


class _Block:
    """A description block being read, as the binary reads it."""

    def __init__(self, path):
        self.path, self.lines = path, []
        self.name = self.ids = None
        self.bus = self.vendor = self.product = self.version = 0
        self.phys, self.types, self.axes, self.props = "", {}, {}, set()
        self.section, self.type = 0, None

    def line(self, raw):
        self.lines.append(raw)
        t = raw.strip(_SPACES)

        def hex_after(key):
            m = re.match(r"(?a)[ \t]*([0-9a-fA-F]+)", t[len(key):])
            value = _hex_word(m.group(1), 4) if m else None
            return value

        def quoted_after(key):
            rest = t[len(key):]
            if '"' not in rest or rest.rfind('"') == rest.find('"'):
                return None
            return rest[rest.find('"') + 1:rest.rfind('"')]

        for key, field in (("bus:", "bus"), ("vendor", "vendor"), ("product", "product")):
            if t.startswith(key):
                value = hex_after(key)
                if value is not None:
                    setattr(self, field, value)
                if field == "bus":
                    self.ids = True
                return
        if t.startswith("version:"):
            return  # the driver's version
        if t.startswith("version"):
            value = hex_after("version")
            if value is not None:
                self.version = value
        elif t.startswith("name:"):
            self.name = quoted_after("name:")
        elif t.startswith("location:"):
            phys = quoted_after("location:")
            self.phys = self.phys if phys is None else phys
        elif t.startswith("events:"):
            self.section, self.type = 1, None
        elif t.startswith("input props:"):
            self.section = 2
        elif self.section == 1:
            m = re.match(r"(?a)(\S{0,3}[ \t]*)\(([0-9a-fA-F]+)\):", t)
            if m and len(m.group(1)) <= 4 and _hex_word(m.group(2), 4) is not None:
                self.type = int(m.group(2), 16)
                if 0 < self.type <= 0x1f:
                    self.types.setdefault(self.type, set())
                t = t[m.end():]
            if self.type is not None and self.type <= 0x1f:
                self._codes(t)
        elif self.section == 2:
            value = _block_value(t, 3, 0)
            if value is not None:
                self.props.add(value)

    def _codes(self, t):
        for word in re.findall(r"(?a)[^ \t:]+", t) if self.type != EV_ABS else re.findall(
                r"^[ \t]*([^ \t:]+)", t):
            code = _block_value(word, 1, self.type)
            if code is None:
                continue
            self.types.setdefault(self.type, set()).add(code)
            if self.type == EV_ABS:
                lo = re.search(r"(?a)(?<![A-Za-z0-9_])min[ \t]*(-?\d+)", t)
                hi = re.search(r"(?a)(?<![A-Za-z0-9_])max[ \t]*(-?\d+)", t)
                self.axes[code] = (int(lo.group(1)) if lo else 0, int(hi.group(1)) if hi else 0)

    def description(self):
        ids = (self.bus, self.vendor, self.product, self.version) if self.ids else None
        return Description(self.path, self.lines, self.name, ids, self.phys, self.types,
                           self.axes, self.props)


def _line_at(text, pos):
    end = text.find("\n", pos)
    return text[pos:] if end < 0 else text[pos:end]


def _line_number(text, pos):
    return text.count("\n", 0, pos) + 1


def parse(text, source="recording", device=None):
    """The Recording that `text` holds. `device` names the device of lines
    without a device column (getevent DEVICE, `evtape -i`). Raises
    Failure at text the binary would stop at, naming its line."""
    events, checkpoints, described = [], [], {}
    block = None
    in_notice = False
    fast = _FAST if device is None else _FAST_BARE
    n = len(text)
    pos = _SPACE.match(text, 0).end()
    if pos and pos < n:
        # As the binary does: white space ahead of everything ends the reading.
        raise _stop(text, pos, source, device)

    def end_block():
        nonlocal block
        if block is not None and block.name is not None and block.path:
            described[block.path] = block.description()
        block = None

    while pos < n:
        c = text[pos]
        run = c == "[" and (_RUN if device is None else _RUN_BARE).match(text, pos)
        if run:
            if device is None:
                # Stamps of at most 18 digits of seconds, never negative: the
                # microseconds are the digits without the point.
                events.extend([Event(int(stamp.replace(".", "")), _path_of(token), int(ty, 16),
                                     int(co, 16), _signed(int(va, 16)))
                               for stamp, token, ty, co, va in _RUN_LINE.findall(run.group(0))])
            else:
                events.extend([Event(int(stamp.replace(".", "")), device, int(ty, 16),
                                     int(co, 16), _signed(int(va, 16)))
                               for stamp, ty, co, va in _RUN_BARE_LINE.findall(run.group(0))])
            pos = run.end()
            if in_notice:
                end_block()
            in_notice = False
            pos = _SPACE.match(text, pos).end()
            continue
        if c == "[":
            m = fast.match(text, pos)
            if m and len(m.group(3)) <= PATH_MAX + 1:
                if device is None:
                    sec, usec, token, ty, co, va = m.groups()
                    path = _path_of(token)
                else:
                    sec, usec, ty, co, va = m.groups()
                    path = device
                value = int(va, 16)
                events.append(Event(_stamp(sec, usec), path, int(ty, 16), int(co, 16),
                                    value - (1 << 32) if value >= 1 << 31 else value))
                pos = m.end()
            else:
                got = _event_slow(text, pos, device)
                if got is None or (device is None and _BARE.fullmatch(got[0].path + "_")
                                   and _event_slow(text, pos, "-")):
                    # A number or a type where the device should stand:
                    # the lines of one device, which the binary would
                    # play into no device at all.
                    raise _stop(text, pos, source, device)
                events.append(got[0])
                pos = got[1]
            if in_notice:
                end_block()
            in_notice = False
            m = _RATE.match(text, pos)
            if m:
                pos = m.end()
            pos = _SPACE.match(text, pos).end()
            continue
        indented = pos > 0 and text[pos - 1] in " \t\v\f\r"
        line = _line_at(text, pos)
        if re.match(r"(?a)checkpoint[ \t]", line):
            end_block()
            in_notice = False
            checkpoint = _checkpoint(line.rstrip("\r"), len(events))
            if checkpoint is not None:
                # One of no known form is passed over, as the replay does.
                checkpoints.append(checkpoint)
        elif line.startswith("add device "):
            end_block()
            in_notice = True
            path = line.split(":", 1)[1].strip(_SPACES) if ":" in line else ""
            block = _Block(path)
        elif line.startswith("remove device "):
            end_block()
            in_notice = False
        elif in_notice and indented:
            if block is not None and block.path:
                start = text.rfind("\n", 0, pos) + 1
                block.line(_line_at(text, start).rstrip(_SPACES))
        elif not line.startswith("could not "):
            raise _stop(text, pos, source, device)
        pos += len(line)
        pos = _SPACE.match(text, pos).end()
    end_block()
    return Recording(events, checkpoints, described)


def _checkpoint(line, before):
    m = _CHECKPOINT.match(line)
    if not m:
        return None
    cols, rows, levels = int(m.group(4)), int(m.group(5)), m.group(6)
    if cols > SCREEN_SIDE_MAX or rows > SCREEN_SIDE_MAX or len(levels) != 2 * cols * rows:
        return None
    return Checkpoint(_stamp(m.group(1), m.group(2)), before, m.group(3).rstrip(_SPACES))


def _stop(text, pos, source, device):
    line = _line_at(text, text.rfind("\n", 0, pos) + 1).rstrip("\r")
    message = f"cannot read {source} at line {_line_number(text, pos)}: {line[:80]!r}"
    if device is None and _event_slow(text, pos, "-") is not None:
        message += ": its lines have no device column; name the device with -i"
    return Failure(message)


def read(path, device=None):
    """The Recording of the file `path` (see parse)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as err:
        raise Failure(f"cannot read {path}: {err.strerror}") from None
    # Bytes that are no UTF-8 pass through to the output unchanged.
    return parse(data.decode("utf-8", "surrogateescape"), path, device)


def by_device(events):
    """The events of each device, in file order, devices in order of first
    appearance."""
    devices = {}
    for ev in events:
        devices.setdefault(ev.path, []).append(ev)
    return devices


def paths(recording):
    """The devices a recording names: the described ones, then those its
    events name, each once."""
    found = dict.fromkeys(recording.descriptions)
    found.update(dict.fromkeys(ev.path for ev in recording.events))
    return list(found)


def _stamp_text(t):
    return f"[{t // 1_000_000:8d}.{t % 1_000_000:06d}]"


def format_recording(recording):
    """The text of a recording as the recorder writes it: a block for each
    described device, then the events and checkpoints in order."""
    out = []
    for number, d in enumerate(recording.descriptions.values(), 1):
        out.append(f"add device {number}: {d.path}\n")
        out.extend(line + "\n" for line in d.lines)
    marks = sorted(recording.checkpoints, key=lambda c: c.before)
    k = 0
    for i, ev in enumerate(recording.events):
        while k < len(marks) and marks[k].before <= i:
            out.append(f"checkpoint {_stamp_text(marks[k].t)} {marks[k].text}\n".replace(" \n", "\n"))
            k += 1
        out.append(f"{_stamp_text(ev.t)} {ev.path}: {ev.type:04x} {ev.code:04x} "
                   f"{ev.value & 0xffffffff:08x}\n")
    for c in marks[k:]:
        out.append(f"checkpoint {_stamp_text(c.t)} {c.text}\n".replace(" \n", "\n"))
    return "".join(out)


def write(recording, path, inputs=()):
    """Writes `recording` to `path` through a temporary file beside it,
    renamed into place once whole, so that a failure leaves nothing behind
    and no half file. Refuses a path that names one of `inputs` and a
    folder that does not exist."""
    folder = os.path.dirname(os.path.abspath(path))
    for source in inputs:
        if os.path.abspath(source) == os.path.abspath(path) or (
                os.path.exists(path) and os.path.exists(source)
                and os.path.samefile(source, path)):
            raise Failure(f"{path}: the output may not be an input")
    if not os.path.isdir(folder):
        raise Failure(f"{path}: no folder {folder}")
    if os.path.isdir(path):
        raise Failure(f"{path}: is a folder")
    data = format_recording(recording).encode("utf-8", "surrogateescape")
    # A Ctrl-C while a long file is written leaves no part of it either.
    file_write_whole(path, data)

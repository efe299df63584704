"""evtape-plot: a picture of a record file, its gestures and its timing, and
of a second file (the recording of its replay) against it.

    evtape-plot [-o OUT.png|OUT.svg] [--size WxH] [-i DEVICE] RECORD [REPLAYED]

Reads what `evtape -p` reads: evtape's own lines, getevent's -t and -lt
captures with their notices (the description blocks give the axes' ranges),
and the lines of one device without a device column (-i names it).

The turning of events into contacts, touches, keys and reports is plain
functions of the events, tested on their own (tests/plot/).
"""

import re
from collections import namedtuple

Event = namedtuple("Event", "t path type code value")  # t in microseconds
Contact = namedtuple("Contact", "points")  # [(t, x, y)], in time order
Key = namedtuple("Key", "code down up")

EV_SYN, EV_KEY, EV_ABS = 0, 1, 3
SYN_REPORT, SYN_MT_REPORT = 0, 2
ABS_X, ABS_Y = 0x00, 0x01
ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID = 0x2f, 0x35, 0x36, 0x39
BTN_TOUCH, BTN_TOOL_FIRST, BTN_TOOL_LAST = 0x14a, 0x140, 0x14f
TYPE_PREFIXES = {0: ("SYN_",), 1: ("KEY_", "BTN_"), 2: ("REL_",), 3: ("ABS_",), 4: ("MSC_",),
                 5: ("SW_",), 0x11: ("LED_",), 0x12: ("SND_",), 0x14: ("REP_",)}
KEY_STATES = {"UP": 0, "DOWN": 1, "REPEAT": 2}


class ReadError(Exception):
    def __init__(self, path, line, text):
        super().__init__(f"cannot read {path} at line {line}: {text[:80]!r}")


def kernel_names():
    """The kernel's event names and their values: python-evdev's table where
    it is installed, else the C library's linux/input-event-codes.h."""
    try:
        from evdev import ecodes
        return {n: v for n, v in ecodes.ecodes.items() if isinstance(v, int)}
    except ImportError:
        pass
    names = {}
    define = re.compile(r"#define\s+([A-Z][A-Z0-9_]*)\s+(0x[0-9a-fA-F]+|\d+|[A-Z][A-Z0-9_]*)\b")
    for header in ("/usr/include/linux/input-event-codes.h", "/usr/include/linux/input.h"):
        try:
            text = open(header).read()
        except OSError:
            continue
        for name, value in define.findall(text):
            number = int(value, 0) if value[0].isdigit() else names.get(value)
            if number is not None:
                names[name] = number
    return names


NAMES = kernel_names()


def name_of(code, type_=EV_KEY):
    """The kernel's name of a code (the first of a type's prefixes), else hex."""
    for prefix in TYPE_PREFIXES.get(type_, ()):
        for name, value in NAMES.items():
            if value == code and name.startswith(prefix) and not name.endswith(("_MAX", "_CNT")):
                return name
    return f"{code:04x}"


def field_value(word, field, type_):
    """A field as the loader reads it: hexadecimal, or a kernel name of its
    field (0 type, 1 code, 2 value) and type."""
    try:
        return int(word, 16) & 0xffffffff if field == 2 else int(word, 16)
    except ValueError:
        pass
    if field == 2:
        if type_ == EV_KEY and word in KEY_STATES:
            return KEY_STATES[word]
        raise ValueError(word)
    prefixes = ("EV_",) if field == 0 else TYPE_PREFIXES.get(type_, ())
    if word.startswith(prefixes) and word in NAMES:
        return NAMES[word]
    raise ValueError(word)


def parse(text, source="record", device=None):
    """The events of a record file and the axis ranges its description blocks
    give: ([Event], {path: {code: (min, max)}}). Raises ReadError at the
    first line of no known form."""
    events, ranges = [], {}
    block = None  # the path whose notice is being read
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line:
            continue
        if line.startswith("["):
            end = line.find("]")
            words = line[end + 1:].split()
            try:
                sec, usec = line[1:end].strip().split(".")
                t = int(sec) * 1_000_000 + int(usec)
                if words[-2:-1] == ["rate"]:
                    words = words[:-2]
                if device is None:
                    path, words = words[0][:-1], words[1:]
                else:
                    path = device
                if len(words) != 3:
                    raise ValueError(line)
                type_ = field_value(words[0], 0, 0)
                code = field_value(words[1], 1, type_)
                value = field_value(words[2], 2, type_)
            except (ValueError, IndexError):
                raise ReadError(source, number, raw) from None
            if value >= 1 << 31:
                value -= 1 << 32
            events.append(Event(t, path, type_, code, value))
            block = None
        elif line.startswith("add device "):
            block = line.split(":", 1)[1].strip() if ":" in line else None
            if block:
                ranges[block] = {}
        elif line.startswith(("remove device ", "could not ")):
            block = None
        elif block is not None and raw[:1].isspace():
            axis = re.match(r"(?:ABS \(0003\):\s*)?(\S+)\s*:\s*value\s+-?\d+,\s*min\s+(-?\d+),"
                            r"\s*max\s+(-?\d+)", line)
            if axis:
                try:
                    code = field_value(axis.group(1), 1, EV_ABS)
                except ValueError:
                    continue
                ranges[block][code] = (int(axis.group(2)), int(axis.group(3)))
        else:
            raise ReadError(source, number, raw)
    return events, ranges


def by_device(events):
    """The events of each device, in file order, devices in order of first
    appearance."""
    devices = {}
    for ev in events:
        devices.setdefault(ev.path, []).append(ev)
    return devices


def contacts(events):
    """The paths of the contacts of one device's events: multitouch protocol
    B (slots and tracking ids), protocol A (SYN_MT_REPORT), or single touch
    (ABS_X/ABS_Y, down and up by BTN_TOUCH), each a Contact whose points are
    taken at every SYN_REPORT that moved it."""
    if any(ev.type == EV_SYN and ev.code == SYN_MT_REPORT for ev in events):
        return _contacts_a(events)
    if any(ev.type == EV_ABS and ev.code in (ABS_MT_TRACKING_ID, ABS_MT_SLOT) for ev in events):
        return _contacts_b(events)
    return _contacts_single(events)


def _contacts_b(events):
    # A slot keeps its position from contact to contact, as the kernel's do.
    done, open_, where, slot = [], {}, {}, 0  # open_: slot -> [points, moved]
    for ev in events:
        if ev.type == EV_ABS and ev.code == ABS_MT_SLOT:
            slot = ev.value
        elif ev.type == EV_ABS and ev.code == ABS_MT_TRACKING_ID:
            if open_.get(slot, [[]])[0]:
                done.append(Contact(open_[slot][0]))
            open_.pop(slot, None)
            if ev.value >= 0:
                open_[slot] = [[], True]
        elif ev.type == EV_ABS and ev.code in (ABS_MT_POSITION_X, ABS_MT_POSITION_Y):
            where.setdefault(slot, [None, None])[ev.code == ABS_MT_POSITION_Y] = ev.value
            if slot in open_:
                open_[slot][1] = True
        elif ev.type == EV_SYN and ev.code == SYN_REPORT:
            for s, (points, moved) in open_.items():
                x, y = where.get(s, [None, None])
                if moved and x is not None and y is not None:
                    points.append((ev.t, x, y))
                open_[s][1] = False
    done += [Contact(points) for points, _ in open_.values() if points]
    return sorted(done, key=lambda c: c.points[0][0])


def _contacts_a(events):
    # Each contact is [first seen, points], so that contacts of one frame
    # keep their order there.
    done, open_, frame, current, seen_count = [], {}, [], {}, 0
    for ev in events:
        if ev.type == EV_ABS and ev.code == ABS_MT_POSITION_X:
            current["x"] = ev.value
        elif ev.type == EV_ABS and ev.code == ABS_MT_POSITION_Y:
            current["y"] = ev.value
        elif ev.type == EV_ABS and ev.code == ABS_MT_TRACKING_ID:
            current["id"] = ev.value
        elif ev.type == EV_SYN and ev.code == SYN_MT_REPORT:
            if "x" in current and "y" in current:
                frame.append(current)
            current = {}
        elif ev.type == EV_SYN and ev.code == SYN_REPORT:
            # Contacts are told apart by tracking id where given, else by
            # their place in the frame.
            seen = {}
            for i, c in enumerate(frame):
                key = c.get("id", i)
                if key not in open_:
                    open_[key] = [seen_count, []]
                    seen_count += 1
                seen[key] = open_.pop(key)
                seen[key][1].append((ev.t, c["x"], c["y"]))
            done += open_.values()
            open_, frame, current = seen, [], {}
    done += open_.values()
    return [Contact(points) for _, points in sorted(done, key=lambda c: (c[1][0][0], c[0]))]


def _contacts_single(events):
    done, points, down, x, y, moved = [], [], None, None, None, False
    uses_touch = any(ev.type == EV_KEY and ev.code == BTN_TOUCH for ev in events)
    for ev in events:
        if ev.type == EV_ABS and ev.code in (ABS_X, ABS_Y):
            x, y = (ev.value, y) if ev.code == ABS_X else (x, ev.value)
            moved = True
        elif ev.type == EV_KEY and ev.code == BTN_TOUCH:
            if ev.value and not down:
                down, moved = True, True
            elif not ev.value and down:
                down = False
                if points:
                    done.append(Contact(points))
                points = []
        elif ev.type == EV_SYN and ev.code == SYN_REPORT:
            if moved and (down or not uses_touch) and x is not None and y is not None:
                points.append((ev.t, x, y))
            moved = False
    if points:
        done.append(Contact(points))
    return done


def keys(events):
    """Keys and buttons pressed (touch and tool buttons aside): Key(code,
    down, up), up None when the file ends with it held."""
    held, done = {}, []
    for ev in events:
        if ev.type != EV_KEY or ev.code == BTN_TOUCH or BTN_TOOL_FIRST <= ev.code <= BTN_TOOL_LAST:
            continue
        if ev.value == 1 and ev.code not in held:
            held[ev.code] = ev.t
        elif ev.value == 0 and ev.code in held:
            done.append(Key(ev.code, held.pop(ev.code), ev.t))
    done += [Key(code, t, None) for code, t in held.items()]
    return sorted(done, key=lambda k: k.down)


def reports(events):
    """The stamps of a device's reports (its SYN_REPORT events)."""
    return [ev.t for ev in events if ev.type == EV_SYN and ev.code == SYN_REPORT]


def timing_error(recorded, replayed):
    """Each report's timing error of `replayed` against `recorded` (report
    stamps, matched in order), measured from the first report: [(t of the
    recorded report, error)], in microseconds."""
    if not recorded or not replayed:
        return []
    return [(a, (b - replayed[0]) - (a - recorded[0])) for a, b in zip(recorded, replayed)]


def rate(stamps, start, end, bins=None):
    """Reports per second over [start, end] in `bins` steps (by default as
    many as make steps of at least 0.1 s, at most 200): (centres, rates)."""
    span = max(end - start, 1)
    if bins is None:
        bins = max(1, min(200, int(span / 100_000)))
    width = span / bins
    counts = [0] * bins
    for t in stamps:
        counts[min(int((t - start) / width), bins - 1)] += 1
    return ([start + (i + 0.5) * width for i in range(bins)],
            [c / (width / 1e6) for c in counts])


def contact_limits(xs, ys, x_range=None, y_range=None):
    """The x and y limits of a contact panel, drawn with one scale on both
    axes: the device's ranges where the file describes them (the screen's
    own shape), else a square around the data, so that a short flick stays
    a short flick and is not stretched to fill the panel."""
    if x_range and y_range:
        return tuple(x_range), tuple(y_range)
    half = max(max(max(xs) - min(xs), max(ys) - min(ys)) * 0.55, 1)
    cx, cy = (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2
    return (tuple(x_range) if x_range else (cx - half, cx + half),
            tuple(y_range) if y_range else (cy - half, cy + half))


def rate_band(lanes, peak):
    """The limits of the reports/s axis of a device's timing panel, whose
    bars fill `lanes` lanes (y 0 to lanes, the panel -0.2 to lanes + 0.6):
    the rate, 0 to `peak`, is drawn in the band above the bars, never behind
    them."""
    bottom = (lanes + 0.2) / (lanes + 0.8)  # where y = lanes stands in the panel
    span = max(peak, 1) / (0.95 - bottom)
    return -bottom * span, -bottom * span + span


def plot(first, second, out, size):
    """Draws the picture of `first` (and `second` against it) into `out`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    (events, ranges), other = first, second
    devices = by_device(events)
    other_devices = by_device(other[0]) if other else {}
    where = {p: contacts(evs) for p, evs in devices.items()}
    where = {p: c for p, c in where.items() if c}
    t0 = events[0].t if events else 0
    o0 = other[0][0].t if other and other[0] else 0
    end = max([ev.t for ev in events] + [t0 + 1])

    width, height = size
    dpi = 100
    fig = plt.figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    rows = [3] * bool(where) + [1.2] * len(devices) + [1.5] * bool(other)
    grid = fig.add_gridspec(len(rows), max(len(where), 1), height_ratios=rows, hspace=0.6)
    row = 0
    cmap = plt.get_cmap("viridis")
    for col, (path, found) in enumerate(where.items()):
        ax = fig.add_subplot(grid[0, col])
        for c in found:
            xy = [(x, y) for _, x, y in c.points]
            ts = [(t - t0) / (end - t0) for t, _, _ in c.points]
            if len(xy) > 1:
                lines = LineCollection([xy[i:i + 2] for i in range(len(xy) - 1)],
                                       colors=cmap(ts[:-1]), linewidths=2)
                ax.add_collection(lines)
            ax.plot(*xy[0], "o", color=cmap(ts[0]), markersize=6)
            ax.plot(*xy[-1], "x", color=cmap(ts[-1]), markersize=7)
        for c in contacts(other_devices.get(path, [])):
            xy = [(x, y) for _, x, y in c.points]
            ax.plot([p[0] for p in xy], [p[1] for p in xy], "--", color="tab:red", linewidth=1,
                    alpha=0.8)
        r = ranges.get(path, {})
        xr = r.get(ABS_MT_POSITION_X) or r.get(ABS_X)
        yr = r.get(ABS_MT_POSITION_Y) or r.get(ABS_Y)
        xs = [x for c in found for _, x, _ in c.points]
        ys = [y for c in found for _, _, y in c.points]
        (x_lo, x_hi), (lo, hi) = contact_limits(xs, ys, xr, yr)
        ax.set_xlim(x_lo, x_hi)
        ax.set_ylim(hi, lo)  # screen coordinates: y grows downwards
        ax.set_aspect("equal", adjustable="box")
        ax.set_title(f"{path}: {len(found)} contacts" + (" (dashed: replayed)" if other else ""),
                     fontsize=9)
        ax.tick_params(labelsize=7)
    row = 1 if where else 0
    shared = None
    for path, evs in devices.items():
        ax = fig.add_subplot(grid[row, :], sharex=shared)
        shared = shared or ax
        row += 1
        stamps = reports(evs)
        lanes = len({k.code for k in keys(evs)}) + bool(where.get(path))
        if stamps:
            xs, ys = rate(stamps, t0, end)
            twin = ax.twinx()
            if len(xs) == 1:  # a short file: its one rate across it
                xs, ys = [t0, end], ys * 2
            twin.plot([(x - t0) / 1e6 for x in xs], ys, color="tab:gray", linewidth=1.5)
            twin.set_ylim(*rate_band(lanes, max(ys)))
            twin.set_yticks([0, round(max(ys))])
            twin.set_ylabel("reports/s", fontsize=7)
            twin.tick_params(labelsize=7)
        lanes = 0
        touches = [(c.points[0][0], c.points[-1][0]) for c in where.get(path, [])]
        if touches:
            ax.broken_barh([((a - t0) / 1e6, max((b - a) / 1e6, 0.002)) for a, b in touches],
                           (lanes, 0.8), color="tab:blue")
            ax.text(0, lanes + 0.4, "touch ", ha="right", va="center", fontsize=7,
                    transform=ax.get_yaxis_transform())
            lanes += 1
        for code in sorted({k.code for k in keys(evs)}):
            presses = [k for k in keys(evs) if k.code == code]
            ax.broken_barh([((k.down - t0) / 1e6, max(((k.up or end) - k.down) / 1e6, 0.002))
                            for k in presses], (lanes, 0.8), color="tab:orange")
            ax.text(0, lanes + 0.4, name_of(code) + " ", ha="right", va="center", fontsize=7,
                    transform=ax.get_yaxis_transform())
            lanes += 1
        ax.set_ylim(-0.2, lanes + 0.6)
        ax.set_yticks([])
        ax.set_title(f"{path}: {len(stamps)} reports, {len(evs)} events", fontsize=9, loc="left")
        ax.tick_params(labelsize=7)
    if other:
        ax = fig.add_subplot(grid[row, :], sharex=shared)
        for path, evs in devices.items():
            errors = timing_error(reports(evs), reports(other_devices.get(path, [])))
            if errors:
                ax.plot([(a - t0) / 1e6 for a, _ in errors], [e / 1000 for _, e in errors],
                        linewidth=1, label=path)
        ax.axhline(0, color="black", linewidth=0.5)
        ax.set_ylabel("ms", fontsize=7)
        ax.set_title("timing error of each replayed report, from the first", fontsize=9, loc="left")
        ax.legend(fontsize=7, loc="upper left")
        ax.tick_params(labelsize=7)
    if shared is not None or other:
        fig.axes[-1].set_xlabel("seconds", fontsize=8)
    fig.savefig(out, dpi=dpi)
    plt.close(fig)

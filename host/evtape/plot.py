"""evtape-plot: a picture of a record file, its gestures and its timing, and
of a second file (the recording of its replay) against it.

    evtape-plot [-o OUT.png|OUT.svg] [--size WxH] [-i DEVICE] RECORD [REPLAYED]

Reads what `evtape -p` reads, through the package's one reader
(recording.py): evtape's own lines, getevent's -t and -lt captures with
their notices (the description blocks give the axes' ranges), checkpoint
lines, and the lines of one device without a device column (-i names it).

The turning of events into contacts, touches, keys and reports is plain
functions of the events, tested on their own (tests/plot/).
"""

from collections import namedtuple

from .edit import gestures, pauses
from .recording import (ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_SLOT, ABS_MT_TRACKING_ID,
                        ABS_X, ABS_Y, BTN_TOUCH, EV_ABS, EV_KEY, EV_SYN, SYN_MT_REPORT, SYN_REPORT,
                        Event, by_device, name_of)

Contact = namedtuple("Contact", "points")  # [(t, x, y)], in time order
Key = namedtuple("Key", "code down up")

BTN_TOOL_FIRST, BTN_TOOL_LAST = 0x140, 0x14f
# A rate line of fewer reports, or over less than two of its steps, is a
# flat line or a few spikes: it says nothing.
RATE_MIN_REPORTS = 10

__all__ = ["Event", "name_of"]  # handed on: the tests build events with them


def axis_ranges(recording):
    """The axis ranges the recording's descriptions give: {path: {code:
    (min, max)}}."""
    return {p: dict(d.axes) for p, d in recording.descriptions.items()}


def counted(n, word):
    """"1 contact", "2 contacts"."""
    return f"{n} {word}" + ("" if n == 1 else "s")


def rate_shown(stamps, start, end):
    """Whether a device's rate line says something: enough reports over at
    least two of its steps."""
    return len(stamps) >= RATE_MIN_REPORTS and len(rate(stamps, start, end)[0]) >= 2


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


def plot(first, second, out, size, form=None):
    """Draws the picture of the Recording `first` (and of `second` against
    it) into `out` (a path, or a file open for writing), as `form` ("png"
    or "svg"; by the path's extension where None)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    events, ranges, other = first.events, axis_ranges(first), second
    devices = by_device(events)
    other_devices = by_device(other.events) if other else {}
    where = {p: contacts(evs) for p, evs in devices.items()}
    where = {p: c for p, c in where.items() if c}
    t0 = events[0].t if events else 0
    end = max([ev.t for ev in events] + [t0 + 1])
    # Where evtape-edit would cut: its gestures by number, its pauses.
    numbered = {}
    for n, g in enumerate(gestures(first), 1):
        numbered.setdefault(g.path, []).append((n, events[g.start].t))
    idle = [(events[p.after].t, events[p.after].t + p.length) for p in pauses(first, 1_000_000)]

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
        ax.set_title(f"{path}: {counted(len(found), 'contact')}" +
                     (" (dashed: replayed)" if other else ""), fontsize=9)
        ax.tick_params(labelsize=7)
    row = 1 if where else 0
    shared = None
    for path, evs in devices.items():
        ax = fig.add_subplot(grid[row, :], sharex=shared)
        shared = shared or ax
        top = ax is shared
        row += 1
        stamps = reports(evs)
        lanes = len({k.code for k in keys(evs)}) + bool(where.get(path))
        if rate_shown(stamps, t0, end):
            xs, ys = rate(stamps, t0, end)
            twin = ax.twinx()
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
        for a, b in idle:
            ax.axvspan((a - t0) / 1e6, (b - t0) / 1e6, color="0.93", zorder=0)
        for n, t in numbered.get(path, []):
            ax.text((t - t0) / 1e6, -0.18, str(n), fontsize=6, color="0.3", va="bottom")
        marks(ax, first.checkpoints, t0, label=top)
        ax.set_ylim(-0.2, lanes + 0.6)
        ax.set_yticks([])
        ax.set_title(f"{path}: {counted(len(stamps), 'report')}, {counted(len(evs), 'event')}"
                     + ("; numbers: gestures, grey: pauses over 1 s" if top and (numbered or idle)
                        else ""), fontsize=9, loc="left")
        ax.set_xlabel("seconds from the first event", fontsize=7)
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
        marks(ax, first.checkpoints, t0)
        ax.set_xlabel("seconds from the first event", fontsize=7)
        ax.tick_params(labelsize=7)
    fig.savefig(out, dpi=dpi, format=form.lower() if form else None)
    plt.close(fig)


def marks(ax, checkpoints, t0, label=False):
    """The checkpoints on a time axis, named on the first panel."""
    for n, c in enumerate(checkpoints, 1):
        x = (c.t - t0) / 1e6
        ax.axvline(x, color="tab:green", linestyle=":", linewidth=1)
        if label:
            ax.text(x, 1.0, f" checkpoint {n}", color="tab:green", fontsize=6, va="top",
                    transform=ax.get_xaxis_transform())

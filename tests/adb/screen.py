"""The test phone's app and screen, for the tests of replays that wait for
what the screen shows. phone.py runs the app in a process of its own, and
hands it the touches as the system does an app: its input reader (phone.py's
watch) reads the touchscreens, the nodes and every twin that appears, and
passes on each touchscreen's ranges and events, which the app scales onto
its screen; what the reader has read reaches the app even when a twin goes
at once after its last event. The app keeps pages with one button each in a
known place, and goes from
one page to the next on a tap inside the button, through a loading page
that lasts the load time set for the test. It draws the current page, with
the noise every screen has (a clock in the status bar, a blinking cursor,
a spinner while it loads), into a framebuffer file that holds exactly what
the phone's `screencap` prints: the raw format, a header of 32-bit little-
endian words (width, height, pixel format, and on Android 10 and later the
colour space), then the RGBA pixels. Every tap is logged: the page it landed
on, whether it hit the button, and how long after that page was drawn the
finger came down.

The layout (PAGES, button) is plain data, read by the host's tests too.
"""

import os
import random
import select
import struct
import sys
import time

APP_DIR = "/run/app"
FRAME = APP_DIR + "/fb"          # the screen, as screencap prints it
STATE = APP_DIR + "/state"       # "GENERATION PAGE", replaced whole at every change
TAPS = APP_DIR + "/taps"         # "PAGE hit|miss DELAY_MS" a line per tap
CAPTURES = APP_DIR + "/captures"  # a line per screencap that ended
FRAMES = APP_DIR + "/frames"      # a line per frame screenrecord wrote: "PAGE"
RECORDS = APP_DIR + "/screenrecords"  # a line per screenrecord started
RECORD_LIMIT = APP_DIR + "/screenrecord-limit"  # seconds: its time limit, made short
SCREENCAP = "/tmp/phone-bin/screencap"
SCREENRECORD = "/tmp/phone-bin/screenrecord"
EV_SYN, EV_ABS, SYN_REPORT = 0, 3, 0
ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID = 0x2f, 0x35, 0x36, 0x39

# Each model's screen: pixels across and down, and whether its screencap
# writes the colour space (Android 10 and later). The layout is in
# fractions of the screen, so both show the same pages at their sizes.
SCREENS = {"13": (270, 600, True), "9": (180, 400, False)}
PIXEL_FORMAT_RGBA_8888 = 1
DATASPACE_SRGB = 142671872

# Page name: background, button colour, button (x0, y0, x1, y1) as fractions.
# Pages differ in both tone and button place, as an app's do.
PAGES = {
    "0": ((240, 240, 240), (30, 120, 220), (0.20, 0.70, 0.80, 0.80)),
    "1": ((200, 170, 120), (200, 60, 40), (0.10, 0.30, 0.45, 0.40)),
    "2": ((90, 140, 90), (240, 240, 60), (0.55, 0.50, 0.90, 0.60)),
    "3": ((60, 60, 140), (250, 250, 250), (0.30, 0.85, 0.70, 0.93)),
}
ORDER = ["0", "1", "2", "3"]
LOADING = "loading"
STATUS_BAR = (0.0, 0.0, 1.0, 0.04)
FIELD = (0.10, 0.15, 0.90, 0.20)   # a text field with its blinking cursor

DIGITS = {  # 3x5 cells each, row by row
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111",
    "3": "111001111001111", "4": "101101111001001", "5": "111100111001111",
    "6": "111100111101111", "7": "111001001001001", "8": "111101111101111",
    "9": "111101111001111", ":": "000010000010000",
}


def button(page):
    return PAGES[page][2]


def next_page(page):
    return ORDER[(ORDER.index(page) + 1) % len(ORDER)]


def header(model):
    width, height, colour_space = SCREENS[model]
    words = [width, height, PIXEL_FORMAT_RGBA_8888] + ([DATASPACE_SRGB] if colour_space else [])
    return struct.pack(f"<{len(words)}I", *words)


class Canvas:
    def __init__(self, width, height, fill=(0, 0, 0)):
        self.width, self.height = width, height
        self.pixels = bytearray(bytes((*fill, 255)) * (width * height))

    def rect(self, x0, y0, x1, y1, colour):
        """A rectangle in pixels, clipped to the screen."""
        x0, x1 = max(0, x0), min(self.width, x1)
        row = bytes((*colour, 255)) * max(0, x1 - x0)
        for y in range(max(0, y0), min(self.height, y1)):
            start = (y * self.width + x0) * 4
            self.pixels[start:start + len(row)] = row

    def frac(self, box, colour):
        x0, y0, x1, y1 = box
        self.rect(round(x0 * self.width), round(y0 * self.height),
                  round(x1 * self.width), round(y1 * self.height), colour)

    def text(self, x, y, cell, string, colour):
        for i, ch in enumerate(string):
            bits = DIGITS.get(ch, "0" * 15)
            for k, bit in enumerate(bits):
                if bit == "1":
                    cx, cy = x + (i * 4 + k % 3) * cell, y + k // 3 * cell
                    self.rect(cx, cy, cx + cell, cy + cell, colour)


def page_base(model, page):
    """A page without its noise."""
    width, height, _ = SCREENS[model]
    if page == LOADING:
        canvas = Canvas(width, height, (20, 20, 20))
    else:
        background, colour, box = PAGES[page]
        canvas = Canvas(width, height, background)
        canvas.frac((0.0, 0.04, 1.0, 0.12), tuple(c // 2 for c in background))  # title bar
        canvas.frac(FIELD, (255, 255, 255))
        canvas.frac(box, colour)
    canvas.frac(STATUS_BAR, (30, 30, 30))
    return bytes(canvas.pixels)


def frame(model, base, page, now, moving=False):
    """The page with its noise at time `now`; `moving`: a band sliding
    across it, an animation that does not end."""
    width, height, _ = SCREENS[model]
    canvas = Canvas(1, 1)
    canvas.width, canvas.height, canvas.pixels = width, height, bytearray(base)
    cell = max(1, height // 240)
    canvas.text(cell * 2, cell, cell, time.strftime("%H:%M:%S", time.localtime(now)),
                (230, 230, 230))
    if page == LOADING:
        # Eight dots round the middle, one lit, turning four steps a second.
        lit = int(now * 4) % 8
        r, size = width // 8, max(2, width // 40)
        offsets = [(1, 0), (0.7, 0.7), (0, 1), (-0.7, 0.7), (-1, 0), (-0.7, -0.7), (0, -1),
                   (0.7, -0.7)]
        for i, (dx, dy) in enumerate(offsets):
            cx, cy = width // 2 + round(dx * r), height // 2 + round(dy * r)
            shade = (240, 240, 240) if i == lit else (90, 90, 90)
            canvas.rect(cx - size, cy - size, cx + size, cy + size, shade)
    if moving:
        x = int(now * 0.5 % 1 * width)
        canvas.rect(x, height * 45 // 100, x + width // 4, height * 55 // 100, (250, 120, 0))
    if page == LOADING:
        pass
    elif int(now * 2) % 2 == 0:
        x0, y0, _, y1 = FIELD
        x = round((x0 + 0.02) * width)
        canvas.rect(x, round(y0 * height) + 2, x + max(1, width // 200), round(y1 * height) - 2,
                    (0, 0, 0))
    return bytes(canvas.pixels)


def write_whole(path, data, mode=0o644):
    """Replaced in one rename: a reader gets the old content or the new."""
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.rename(tmp, path)


def screencap_install(how):
    """The phone's screencap: "on" prints the app's frame (raw only, as the
    tool asks), "off" removes it from PATH, "broken" fails as a screencap
    does on a screen it may not capture."""
    if how == "off":
        if os.path.lexists(SCREENCAP):
            os.unlink(SCREENCAP)
        return
    if how == "broken":
        body = 'echo "screencap: Capturing failed." >&2\nexit 1\n'
    else:
        body = (f'for a in "$@"; do\n  case $a in -p) echo "screencap: this test phone prints '
                f'raw frames only" >&2; exit 1;; esac\ndone\ncat {FRAME}\ns=$?\n'
                f'echo >>{CAPTURES}\nexit $s\n')
    write_whole(SCREENCAP, ("#!/bin/mksh\n" + body).encode(), 0o755)


# The phone's screenrecord, frames mode only: a frame each time the app's
# screen changes (its framebuffer replaced) and at its start, nothing while
# it is still, the screen scaled to --size (nearest pixels: a GPU's
# sampling, not an average) with black bars where the size's aspect is
# another. Up to Android 13 --time-limit takes 1 to 180 s (180 by default)
# and refuses 0 with status 2; RECORD_LIMIT makes the limit short for the
# tests. The Android 13 model's loop ends at its limit, the Android 9
# model's runs until stopped.
SCREENRECORD_BODY = r'''
import ctypes, os, select, signal, struct, sys, time
from operator import itemgetter
APP, FRAME, STATE, FRAMES, RECORDS, LIMIT = %r
ENDS_AT_LIMIT = %r
args = sys.argv[1:]
fmt, size, limit, out = "mp4", None, 180.0, None
i = 0
while i < len(args):
    a = args[i]
    if a.startswith("--output-format="):
        fmt = a.split("=", 1)[1]
    elif a == "--output-format":
        i += 1; fmt = args[i]
    elif a.startswith("--size="):
        size = a.split("=", 1)[1]
    elif a == "--size":
        i += 1; size = args[i]
    elif a == "--time-limit":
        i += 1; limit = float(args[i])
        if not 1 <= limit <= 180:
            sys.stderr.write("Time limit %%ds outside acceptable range [1,180]\n" %% limit)
            sys.exit(2)
    elif a.startswith("-") and a != "-":
        sys.stderr.write("Unrecognized option %%s\n" %% a); sys.exit(2)
    else:
        out = a
    i += 1
if fmt != "frames" or out != "-":
    sys.stderr.write("screenrecord: this test phone writes frames to standard output only\n")
    sys.exit(2)
try:
    width, height = (int(v) for v in size.split("x"))
except (AttributeError, ValueError):
    sys.stderr.write("Invalid size '%%s', must be width x height\n" %% size); sys.exit(2)
try:
    with open(LIMIT) as f:
        limit = float(f.read())
except (OSError, ValueError):
    pass
with open(RECORDS, "a") as f:
    f.write("%%d\n" %% os.getpid())
signal.signal(signal.SIGINT, lambda *_: os._exit(0))
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(0o2000000)
libc.inotify_add_watch(watch, APP.encode(), 0x80)  # IN_MOVED_TO
plan = None

def scaled(data):
    global plan
    w, h = struct.unpack("<2I", data[:8])
    start = len(data) - w * h * 4
    if plan is None or plan[0] != (w, h):
        s = min(width / w, height / h)
        cw, ch = max(1, round(w * s)), max(1, round(h * s))
        x0, y0 = (width - cw) // 2, (height - ch) // 2
        pick = itemgetter(*[4 * int((x + 0.5) * w / cw) + k for x in range(cw) for k in range(3)])
        rows = [int((y - y0 + 0.5) * h / ch) if y0 <= y < y0 + ch else -1 for y in range(height)]
        plan = ((w, h), pick, rows, bytes(3 * x0), bytes(3 * (width - cw - x0)), bytes(3 * width))
    _, pick, rows, left, right, black = plan
    parts = [struct.pack("<5I", 16 + 3 * width * height, width, height, 3 * width, 3)]
    for sy in rows:
        if sy < 0:
            parts.append(black)
        else:
            at = start + sy * w * 4
            parts.append(left + bytes(pick(data[at:at + w * 4])) + right)
    return b"".join(parts)

def send():
    with open(FRAME, "rb") as f:
        data = f.read()
    try:
        with open(STATE) as f:
            page = f.read().split()[1]
    except (OSError, IndexError):
        page = "-"
    os.write(1, scaled(data))
    with open(FRAMES, "a") as f:
        f.write(page + "\n")

began = time.monotonic()
try:
    send()
    while True:
        left = began + limit - time.monotonic()
        if left <= 0:
            if ENDS_AT_LIMIT:
                break
            left = 3600
        if select.select([watch], [], [], left)[0]:
            events = os.read(watch, 4096)
            at, changed = 0, False
            while at + 16 <= len(events):
                _, _, _, n = struct.unpack("iIII", events[at:at + 16])
                changed |= events[at + 16:at + 16 + n].rstrip(b"\0") == b"fb"
                at += 16 + n
            if changed:
                send()
except (BrokenPipeError, KeyboardInterrupt):
    pass
'''


def screenrecord_install(how, model):
    """The phone's screenrecord: "on" writes frames as above, "off" removes
    it from PATH, "noframes" refuses the frames format as a release without
    it does."""
    if how == "off":
        if os.path.lexists(SCREENRECORD):
            os.unlink(SCREENRECORD)
        return
    if how == "noframes":
        body = ("#!/bin/mksh\necho \"Unknown format '${1#--output-format=}'\" >&2\nexit 2\n")
    else:
        body = ("#!/usr/bin/python3\n" + SCREENRECORD_BODY % (
            (APP_DIR, FRAME, STATE, FRAMES, RECORDS, RECORD_LIMIT), model == "13"))
    write_whole(SCREENRECORD, body.encode(), 0o755)


def screenrecord_limit(seconds):
    """Its time limit from now on, in seconds; "-" for the release's own."""
    if seconds == "-":
        if os.path.exists(RECORD_LIMIT):
            os.unlink(RECORD_LIMIT)
    else:
        write_whole(RECORD_LIMIT, seconds.encode())


def frames_written():
    """(how many frames screenrecord wrote, the page of the last)."""
    try:
        with open(FRAMES) as f:
            pages = f.read().split()
    except OSError:
        pages = []
    return len(pages), pages[-1] if pages else "-"


def screenrecords():
    """How many screenrecords were started."""
    try:
        with open(RECORDS) as f:
            return len(f.read().split())
    except OSError:
        return 0


class Touch:
    """One touchscreen as the app sees it: its ranges, and slot 0's finger."""

    def __init__(self, x_max, y_max):
        self.x_max, self.y_max = x_max, y_max
        self.slot, self.down, self.was_down = 0, False, False
        self.x = self.y = 0
        self.down_at, self.down_pos, self.down_page, self.down_drawn = 0.0, (0.0, 0.0), None, None

    def position(self):
        """Where the finger is, in fractions of the screen."""
        return self.x / (self.x_max + 1), self.y / (self.y_max + 1)


def inside(box, pos):
    x0, y0, x1, y1 = box
    return x0 <= pos[0] < x1 and y0 <= pos[1] < y1


class Event:
    """One event as the reader passes it on: "ev PATH TYPE CODE VALUE SEC USEC"."""

    def __init__(self, words):
        self.type, self.code, self.value = map(int, words[2:5])
        self.stamp = int(words[5]) + int(words[6]) / 1e6

    def timestamp(self):
        return self.stamp


class App:
    def __init__(self, model):
        self.model = model
        self.bases = {p: page_base(model, p) for p in ORDER + [LOADING]}
        self.header = header(model)
        self.touches = {}
        self.load_s = 0.3
        self.moving = False
        self.noise = True
        self.generation = 0
        self.show("0")

    def show(self, page):
        # The state follows the page's first frame: a page is there once
        # it is drawn.
        self.page, self.page_drawn, self.drawn_key = page, None, None
        self.loaded_at = None

    def state(self):
        write_whole(STATE, f"{self.generation} {self.page}\n".encode())

    def draw(self, now):
        # What changes: the clock each second, the cursor twice a second,
        # the spinner four times.
        if not self.noise:
            now = 0.0  # no clock, no cursor: a screen that does not change
        key = (self.page, int(now * (20 if self.moving else 4 if self.page == LOADING else 2)))
        if key == self.drawn_key:
            return
        write_whole(FRAME, self.header + frame(self.model, self.bases[self.page], self.page, now,
                                               self.moving))
        self.drawn_key = key
        if self.page_drawn is None:
            self.page_drawn = time.time()
            self.state()

    def command(self, line):
        words = line.split()
        if words[:1] == ["load"]:
            # "inf": stuck on its loading page; "A-B": each load drawn from A to B s
            self.load_s = words[1]
        elif words[:1] == ["move"]:
            self.moving = words[1] == "on"
        elif words[:1] == ["noise"]:
            self.noise = words[1] == "on"
        elif words[:1] == ["reset"]:
            self.generation = int(words[1])
            with open(TAPS, "w"):
                pass
            self.show("0")

    def input(self, line):
        """A line of the reader: "open PATH X_MAX Y_MAX", "ev PATH ...",
        "close PATH"."""
        words = line.split()
        if words[:1] == ["open"]:
            self.touches[words[1]] = Touch(int(words[2]), int(words[3]))
        elif words[:1] == ["close"]:
            self.touches.pop(words[1], None)
        elif words[:1] == ["ev"] and words[1] in self.touches:
            self.event(self.touches[words[1]], Event(words))

    def event(self, touch, ev):
        if ev.type == EV_ABS:
            if ev.code == ABS_MT_SLOT:
                touch.slot = ev.value
            elif touch.slot == 0 and ev.code == ABS_MT_TRACKING_ID:
                touch.down = ev.value != -1
            elif touch.slot == 0 and ev.code == ABS_MT_POSITION_X:
                touch.x = ev.value
            elif touch.slot == 0 and ev.code == ABS_MT_POSITION_Y:
                touch.y = ev.value
        elif ev.type == EV_SYN and ev.code == SYN_REPORT:
            if touch.down and not touch.was_down:
                touch.down_at, touch.down_pos = ev.timestamp(), touch.position()
                touch.down_page, touch.down_drawn = self.page, self.page_drawn
            elif touch.was_down and not touch.down:
                self.tap(touch)
            touch.was_down = touch.down

    def tap(self, touch):
        """A click as an app takes it: down and up inside the button, on the
        same page."""
        page = touch.down_page
        hit = (page != LOADING and page == self.page and inside(button(page), touch.down_pos)
               and inside(button(page), touch.position()))
        drawn = touch.down_drawn
        delay = f"{(touch.down_at - drawn) * 1000:.0f}" if drawn else "-"
        with open(TAPS, "a") as f:
            f.write(f"{page} {'hit' if hit else 'miss'} {delay}\n")
        if hit:
            self.to_load = next_page(page)
            self.show(LOADING)
            low, _, high = self.load_s.partition("-")
            load = random.uniform(float(low), float(high)) if high else float(low)
            self.loaded_at = time.monotonic() + load

    def run(self, commands, events):
        pending = {commands: b"", events: b""}
        handle = {commands: self.command, events: self.input}
        while True:
            ready, _, _ = select.select([commands, events], [], [], 0.05)
            for fd in ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return
                pending[fd] += chunk
                while b"\n" in pending[fd]:
                    line, pending[fd] = pending[fd].split(b"\n", 1)
                    handle[fd](line.decode())
            if self.loaded_at is not None and time.monotonic() >= self.loaded_at:
                self.show(self.to_load)
            self.draw(time.time())


def app_main(model, commands, events):
    os.makedirs(APP_DIR, exist_ok=True)
    os.chmod(APP_DIR, 0o755)
    for path in (TAPS, CAPTURES, FRAMES, RECORDS):
        with open(path, "w"):
            pass
        os.chmod(path, 0o666)  # screencap and screenrecord run as the shell
    app = App(model)
    app.draw(time.time())
    screenrecord_install("on", model)
    screencap_install("on")
    app.run(commands, events)


def app_state():
    """(generation, page) as the app last wrote them."""
    try:
        with open(STATE) as f:
            generation, page = f.read().split()
            return int(generation), page
    except (OSError, ValueError):
        return -1, ""


def captures():
    """How many screencaps have ended."""
    try:
        with open(CAPTURES, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def app_taps():
    """Every tap since the last reset: "PAGE:hit|miss:DELAY_MS" words."""
    try:
        with open(TAPS) as f:
            return [":".join(line.split()) for line in f if line.strip()]
    except OSError:
        return []


if __name__ == "__main__":
    sys.exit("screen.py is run by phone.py")

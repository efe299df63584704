"""Helpers of the guest tests: virtual devices through python-evdev's uinput
API, the evtape binary as users run it, and record files read back."""

import ctypes
import errno
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import evdev
from evdev import AbsInfo, UInput
from evdev import ecodes as e

DEVICE_PREFIX = "evtape-test "  # nothing else takes our devices for hardware

LINE = re.compile(
    r"^\[ *(-?\d+)\.(\d{6})\] (\S+): ([0-9a-f]{4}) ([0-9a-f]{4}) ([0-9a-f]{8})$")


def touchscreen(name="touch"):
    absinfo = AbsInfo(value=0, min=0, max=1079, fuzz=0, flat=0, resolution=0)
    caps = {
        e.EV_KEY: [e.BTN_TOUCH],
        e.EV_ABS: [
            (e.ABS_X, absinfo), (e.ABS_Y, absinfo),
            (e.ABS_MT_SLOT, AbsInfo(0, 0, 9, 0, 0, 0)),
            (e.ABS_MT_TRACKING_ID, AbsInfo(0, 0, 65535, 0, 0, 0)),
            (e.ABS_MT_POSITION_X, absinfo), (e.ABS_MT_POSITION_Y, absinfo),
        ],
    }
    return UInput(caps, name=DEVICE_PREFIX + name, input_props=[e.INPUT_PROP_DIRECT])


def keyboard(name="keyboard"):
    caps = {e.EV_KEY: [e.KEY_A, e.KEY_B, e.KEY_ENTER, e.KEY_POWER, e.KEY_VOLUMEUP]}
    return UInput(caps, name=DEVICE_PREFIX + name)


def node(ui):
    return ui.path if isinstance(ui, RawDevice) else ui.device.path


def touch_gesture(x0=100, y0=200, steps=5, tracking_id=7):
    """A swipe as (type, code, value) packets, each closed by SYN_REPORT; it ends
    in a state unlike its start, so a replay is not filtered as repeated."""
    packets = [[(e.EV_ABS, e.ABS_MT_TRACKING_ID, tracking_id),
                (e.EV_ABS, e.ABS_MT_POSITION_X, x0), (e.EV_ABS, e.ABS_MT_POSITION_Y, y0),
                (e.EV_KEY, e.BTN_TOUCH, 1), (e.EV_ABS, e.ABS_X, x0), (e.EV_ABS, e.ABS_Y, y0)]]
    for i in range(1, steps + 1):
        x, y = x0 + 20 * i, y0 + 30 * i
        packets.append([(e.EV_ABS, e.ABS_MT_POSITION_X, x), (e.EV_ABS, e.ABS_MT_POSITION_Y, y),
                        (e.EV_ABS, e.ABS_X, x), (e.EV_ABS, e.ABS_Y, y)])
    packets.append([(e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_KEY, e.BTN_TOUCH, 0)])
    return [p + [(e.EV_SYN, e.SYN_REPORT, 0)] for p in packets]


def state_after(triples):
    """(keys down, slots with a tracking id) once `triples` are read in order,
    as a reader of the device sees them."""
    keys, slots, slot = set(), set(), 0
    for t, c, v in triples:
        if t == e.EV_KEY:
            (keys.add if v else keys.discard)(c)
        elif t == e.EV_ABS and c == e.ABS_MT_SLOT:
            slot = v
        elif t == e.EV_ABS and c == e.ABS_MT_TRACKING_ID:
            (slots.add if v >= 0 else slots.discard)(slot)
    return keys, slots


def key_press(code=e.KEY_POWER):
    return [[(e.EV_KEY, code, 1), (e.EV_SYN, e.SYN_REPORT, 0)],
            [(e.EV_KEY, code, 0), (e.EV_SYN, e.SYN_REPORT, 0)]]


def inject(ui, packets, gap_s=0.0):
    for packet in packets:
        for t, c, v in packet:
            ui.write(t, c, v)
        if gap_s:
            time.sleep(gap_s)


def inject_bursts(rec, devices, packets, per_burst):
    """Injects `packets` into every device, `per_burst` packets per device at
    once, and lets the recorder catch up after each burst. A burst stays within
    the kernel's queue of each reader (64 events for these devices): what a
    device sends faster than its reader drains beyond that, the kernel drops
    and reports as SYN_DROPPED, whatever the reader."""
    injected = len(rec.lines())
    for start in range(0, len(packets), per_burst):
        for ui in devices:
            inject(ui, packets[start:start + per_burst])
            injected += len(flat(packets[start:start + per_burst]))
        rec.wait_lines(injected)
    return injected


def flat(packets):
    return [ev for p in packets for ev in p]


def monotonic_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def wait_for(predicate, timeout=20.0, what="condition"):
    """Polls a condition with a bound; tests never sleep a fixed time instead."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def ends_with_parent():
    """For a child's preexec_fn: SIGTERM when the process that started it
    ends, however it ends, so that no guest outlives its test."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def in_poll(pid):
    """True once the process blocks in its wait for input."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            if "poll" in f.read():
                return True
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] in ("7", "271", "73")  # poll, ppoll
    except (OSError, IndexError):
        return False


def wait_admitted(pid, path, what):
    """Until the recorder holds `path` and waits for input again: it has set
    the device's clock by then, which drops what the device queued before."""
    wait_for(lambda: path in held(pid), what=what)
    wait_for(lambda: in_poll(pid), what=what + " (the recorder waiting again)")


def _libc_call(name, *args):
    # Called directly: the arm64 guest's package tree has no mount command.
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{name}: {os.strerror(err)}")


def mount_tmpfs(path, options):
    _libc_call("mount", b"tmpfs", path.encode(), b"tmpfs", 0, options.encode())


def umount(path):
    _libc_call("umount2", path.encode(), 0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def event_size(binary):
    """The size of the binary's own input_event: 16 bytes for a 32-bit ELF
    file (the kernel's compat layer), 24 for a 64-bit one."""
    with open(binary, "rb") as f:
        header = f.read(5)
    return 16 if header[4] == 1 else 24


_user_copies = {}


def user_binary(binary):
    """A copy of `binary` that any user may run: the tree it was built in may
    be closed to them (a clone in root's home folder, mode 0700)."""
    if binary not in _user_copies:
        folder = tempfile.mkdtemp(prefix="evtape-user-")
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(binary))
        shutil.copy(binary, copy)
        os.chmod(copy, 0o755)
        _user_copies[binary] = copy
    return _user_copies[binary]


def as_user(uid):
    """Popen's arguments that run a command as `uid` alone, in no group of
    root's (the shell user of Android is uid and gid 2000)."""
    return {} if uid is None else {"user": uid, "group": uid, "extra_groups": []}


def held(pid):
    """The /dev/input nodes the process holds open."""
    try:
        links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    except OSError:
        return []
    return sorted(link for link in links if link.startswith("/dev/input/"))


def kmsg_read(fd):
    """The kernel log's records from where `fd` stands, as text."""
    records = []
    while True:
        try:
            records.append(os.read(fd, 8192).decode(errors="replace"))
        except BlockingIOError:
            return "".join(records)
        except OSError as err:
            if err.errno != errno.EPIPE:  # records overwritten meanwhile
                raise


class DeviceTest(unittest.TestCase):
    """A test that makes its own devices, closed after it, and has a record
    file named after it."""

    def setUp(self):
        self.dir = os.environ.get("TMPDIR", "/tmp")
        self.record = os.path.join(self.dir, f"{self.id()}.txt")
        self.devices = []

    def tearDown(self):
        for d in self.devices:
            d.close()

    def device(self, make, *args, **kwargs):
        d = make(*args, **kwargs)
        self.devices.append(d)
        return d


class Recorder:
    """evtape in record mode, started and stopped as a user would."""

    def __init__(self, evtape, path, user=None):
        self.path = path
        self.err_path = path + ".err"
        if user is not None:
            evtape = user_binary(evtape)
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([evtape, path], stdout=subprocess.PIPE, stderr=err,
                                         **as_user(user))
        wait_for(lambda: self.proc.poll() is not None or in_poll(self.proc.pid),
                 what="the recorder to wait for input")

    def state(self):
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{self.proc.pid}/stack") as f:
                return stat + f.read()
        except OSError as err:
            return str(err)

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def lines(self):
        try:
            with open(self.path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_lines(self, count, timeout=30.0):
        try:
            return wait_for(lambda: len(self.lines()) >= count and self.lines(), timeout,
                            f"{count} recorded lines")
        except AssertionError:
            raise AssertionError(f"{len(self.lines())} of {count} lines recorded; "
                                 f"stderr: {self.err()!r}; last: {self.lines()[-3:]}; "
                                 f"recorder: {self.state()}")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, _ = self.proc.communicate(timeout=30)
        return self.proc.returncode, out.decode(), self.err()


def parse(lines):
    """(sec, usec, path, type, code, value) of each line; fails on a bad line."""
    events = []
    for line in lines:
        m = LINE.match(line)
        assert m, "not a record line: %r" % line
        value = int(m.group(6), 16)
        if value >= 1 << 31:
            value -= 1 << 32
        events.append((int(m.group(1)), int(m.group(2)), m.group(3),
                       int(m.group(4), 16), int(m.group(5), 16), value))
    return events


def of_device(events, path):
    return [(t, c, v) for _, _, p, t, c, v in events if p == path]


class Reader:
    """Reads every event of one device in a thread, with the kernel's stamps
    on the monotonic clock. With `batch_s` it takes what is queued every
    `batch_s` seconds instead of waiting on the device, so that whoever writes
    the device never has to wake it (the kernel's queue holds a batch).
    `gone_ns` is when it found the device gone, on the clock of its stamps."""

    def __init__(self, path, batch_s=None, monotonic=True):
        self.dev = evdev.InputDevice(path)
        self.clock = time.CLOCK_MONOTONIC if monotonic else time.CLOCK_REALTIME
        self.gone_ns = None
        if monotonic:
            # Drops what is queued: not for a device already being written.
            EVIOCSCLOCKID = 0x400445a0
            fcntl.ioctl(self.dev.fd, EVIOCSCLOCKID, struct.pack("i", time.CLOCK_MONOTONIC))
        self.events = []
        self.batch_s = batch_s
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        watched = [self.stop_r] if self.batch_s else [self.dev.fd, self.stop_r]
        while True:
            r, _, _ = select.select(watched, [], [], self.batch_s)
            if self.stop_r in r:
                return
            try:
                for ev in self.dev.read():
                    self.events.append((ev.sec, ev.usec, ev.type, ev.code, ev.value))
            except OSError as err:
                if err.errno in (errno.EAGAIN,):
                    continue
                if err.errno == errno.ENODEV:
                    self.gone_ns = time.clock_gettime_ns(self.clock)
                return

    def triples(self):
        return [(t, c, v) for _, _, t, c, v in self.events]

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(10)
        self.dev.close()


def run(evtape, *args, timeout=120):
    proc = subprocess.run([evtape, *args], capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def replay_into(evtape, ui, count, *args):
    """Runs `evtape *args` while reading `ui`, until `count` events arrived
    there: (status, stdout, stderr, the (type, code, value) read)."""
    reader = Reader(node(ui))
    status, out, err = run(evtape, *args)
    try:
        wait_for(lambda: len(reader.events) >= count, what=f"{count} replayed events")
    finally:
        reader.close()
    return status, out, err, reader.triples()


# uinput's setup requests, for devices python-evdev cannot describe (key
# repeat, ids and axis resolution of one's choosing). The generic ioctl
# encoding, the same on x86-64 and arm64.
UI_DEV_CREATE = 0x5501
UI_DEV_SETUP = 0x405c5503
UI_ABS_SETUP = 0x401c5504
UI_SET_BIT = {"ev": 0x40045564, e.EV_KEY: 0x40045565, e.EV_REL: 0x40045566,
              e.EV_ABS: 0x40045567, e.EV_MSC: 0x40045568, e.EV_LED: 0x40045569,
              e.EV_SND: 0x4004556a, e.EV_FF: 0x4004556b, e.EV_SW: 0x4004556d,
              "prop": 0x4004556e}
UI_SET_PHYS = 0x4008556c


def ui_get_sysname(size):
    return 0x80000000 | (size << 16) | 0x552c


class RawDevice:
    """A uinput device set up request by request: `caps` maps each event type
    to its codes, EV_ABS to (code, (value, min, max, fuzz, flat, resolution))
    pairs. Written and closed like python-evdev's UInput."""

    def __init__(self, name, caps, ids=(0x18, 0x1234, 0x5678, 3), props=(), phys=None,
                 ff_effects_max=0):
        self.fd = os.open("/dev/uinput", os.O_RDWR)
        self.name = name
        for etype, codes in caps.items():
            fcntl.ioctl(self.fd, UI_SET_BIT["ev"], etype)
            for code in codes:
                code = code[0] if etype == e.EV_ABS else code
                if etype != e.EV_REP:
                    fcntl.ioctl(self.fd, UI_SET_BIT[etype], code)
        for prop in props:
            fcntl.ioctl(self.fd, UI_SET_BIT["prop"], prop)
        if phys:
            ioctl = ctypes.CDLL(None, use_errno=True).ioctl
            ioctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_char_p)
            if ioctl(self.fd, UI_SET_PHYS, phys.encode()) != 0:
                raise OSError(ctypes.get_errno(), "UI_SET_PHYS")
        for code, info in caps.get(e.EV_ABS, []):
            fcntl.ioctl(self.fd, UI_ABS_SETUP, struct.pack("HH6i", code, 0, *info))
        setup = struct.pack("4H80sI", *ids, name.encode(), ff_effects_max)
        fcntl.ioctl(self.fd, UI_DEV_SETUP, setup)
        fcntl.ioctl(self.fd, UI_DEV_CREATE)
        sysname = fcntl.ioctl(self.fd, ui_get_sysname(64), bytes(64)).rstrip(b"\0").decode()
        sysdir = f"/sys/devices/virtual/input/{sysname}"
        event = wait_for(lambda: [n for n in os.listdir(sysdir) if n.startswith("event")],
                         what="the event node")[0]
        self.path = f"/dev/input/{event}"
        wait_for(lambda: os.path.exists(self.path), what=self.path)

    def write(self, etype, code, value):
        sec, nsec = divmod(time.clock_gettime_ns(time.CLOCK_MONOTONIC), 10**9)
        os.write(self.fd, struct.pack("llHHi", sec, nsec // 1000, etype, code, value))

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def description(path):
    """What a device says of itself: name, ids, physical path, properties,
    its types with their codes, and each axis's range."""
    dev = evdev.InputDevice(path)
    try:
        caps = dev.capabilities(absinfo=True)
        axes = {code: tuple(info) for code, info in caps.pop(e.EV_ABS, [])}
        EVIOCGPROP = 0x80004509 | (8 << 16)
        props = fcntl.ioctl(dev.fd, EVIOCGPROP, bytes(8))
        return {"name": dev.name, "ids": tuple(dev.info), "phys": dev.phys,
                "props": [i for i in range(64) if props[i // 8] >> (i % 8) & 1],
                "types": {t: sorted(c) for t, c in caps.items()}, "axes": axes}
    finally:
        dev.close()


def nodes_named(name):
    """The event nodes whose device is named `name`, found in sysfs: without
    opening any node (an open is what tells evtape that a twin is ready).
    A device is in sysfs a moment before its node is in /dev: only those
    whose node is there count."""
    found = []
    for event in os.listdir("/sys/class/input"):
        if not event.startswith("event"):
            continue
        try:
            with open(f"/sys/class/input/{event}/device/name") as f:
                if f.read().rstrip("\n") == name and os.path.exists(f"/dev/input/{event}"):
                    found.append(f"/dev/input/{event}")
        except OSError:
            continue
    return sorted(found)


def tests_main():
    """Runs the tests of the module __main__ (as unittest.main does) and
    ends with a line "N passed, N failed, N skipped"; returns the exit
    status."""
    runner = unittest.TextTestRunner(verbosity=2)
    result = unittest.main(testRunner=runner, exit=False).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed - len(result.skipped)} passed, {failed} failed, "
          f"{len(result.skipped)} skipped")
    return 1 if failed or not result.wasSuccessful() else 0

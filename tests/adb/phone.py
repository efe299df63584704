"""A test phone, run inside a guest (scripts/vm) for the tests of evtape-adb:
the permission model of an Android release, a getprop that answers its
ABI, release and model, a touchscreen and keys, and the stand-in adbd on
the virtio port "adb". On the port "ctl" it reports every event that reaches
the phone's devices or their twins, one line each as the host reads them
("ev touch node 3 53 100", "ev keys twin 1 30 1"), and takes commands:
"inject" (a gesture into both devices, "inject done" once written), "procs" (how many evtape processes
run), "twins" (how many twins exist), "tmp-off"/"tmp-on" (/data/local/tmp
closed to the shell and open again), "nodes-off"/"nodes-on" (the input
nodes likewise), "twin-delay S" (the reader opens a new twin only S
seconds after it appears), "quit".

Its screen (screen.py): an app of pages with a button each, drawn into the
framebuffer that the phone's `screencap` prints. Commands: "app-load S"
(each page loads in S seconds from now on; "inf" never; "A-B" drawn from A
to B seconds each time), "app-move on|off" (a band slides across the page
twenty times a second, or not), "app-noise on|off" (the clock and the
blinking cursor drawn, or a screen that does not change), "app-reset" (the
first page, the tap log emptied), "app-page" (the page shown), "app-taps"
(the log: a "PAGE:hit|miss:DELAY_MS" word per tap, the delay from that
page's drawing to the finger's coming down), "tap-button" (a tap at the
middle of the shown page's button, into the touchscreen), "tap FX FY" (a
tap there, in fractions of the screen), "screencap on|off|broken",
"captures" (how many screencaps have ended), "screenrecord on|off|noframes",
"screenrecord-limit S|-" (its time limit made S seconds, or its own),
"screenrecords" (how many were started), "screenrecords-running", "frames" (how many frames they
wrote, and the page of the last).

    python3 tests/adb/phone.py MODEL      (MODEL: 13 or 9)
"""

import os
import select
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import adbd  # noqa: E402
import evdev  # noqa: E402
import screen  # noqa: E402
import vmlib  # noqa: E402
from vmlib import e  # noqa: E402

INPUT_GID, BLUETOOTH_GID, UHID_GID = 1004, 1002, 3011
TOUCH = vmlib.DEVICE_PREFIX + "phone touch"
KEYS = vmlib.DEVICE_PREFIX + "phone keys"
# The two models' touchscreens: another name and product, twice the ranges.
TOUCHES = {"13": (TOUCH, 0x5678, 1079, 2399),
           "9": (vmlib.DEVICE_PREFIX + "phone touch large", 0x5679, 2159, 4799)}

# What each release's stock shell may do, after the platform's sources: the
# nodes' mode and group, /dev/uinput's group, the shell's groups.
MODELS = {
    "13": {"release": "13", "sdk": "33", "node_mode": 0o640, "uinput_gid": UHID_GID,
           "groups": [INPUT_GID, UHID_GID]},
    "9": {"release": "9", "sdk": "28", "node_mode": 0o660, "uinput_gid": BLUETOOTH_GID,
          "groups": [INPUT_GID]},
}


def devices(name):
    touch_name, product, x_max, y_max = TOUCHES[name]
    touch = vmlib.RawDevice(touch_name, {
        e.EV_KEY: [e.BTN_TOUCH],
        e.EV_ABS: [(e.ABS_MT_SLOT, (0, 0, 9, 0, 0, 0)),
                   (e.ABS_MT_TRACKING_ID, (0, 0, 65535, 0, 0, 0)),
                   (e.ABS_MT_POSITION_X, (0, 0, x_max, 0, 0, 0)),
                   (e.ABS_MT_POSITION_Y, (0, 0, y_max, 0, 0, 0))],
    }, ids=(0x18, 0x1234, product, 1), props=[e.INPUT_PROP_DIRECT], phys="i2c-3/input0")
    keys = vmlib.RawDevice(KEYS, {e.EV_KEY: [e.KEY_VOLUMEUP, e.KEY_POWER]},
                           ids=(0x19, 0x1, 0x2, 1), phys="gpio-keys/input0")
    return touch, keys


def permissions(model):
    for name in os.listdir("/dev/input"):
        path = os.path.join("/dev/input", name)
        if not os.path.isdir(path):
            os.chown(path, 0, INPUT_GID)
            os.chmod(path, model["node_mode"])
    os.chown("/dev/uinput", 0, model["uinput_gid"])
    os.chmod("/dev/uinput", 0o660)


def phone_files(name, model):
    os.makedirs("/data/local/tmp", exist_ok=True)
    os.chown("/data/local/tmp", 2000, 2000)
    os.chmod("/data/local/tmp", 0o771)
    bin_dir = "/tmp/phone-bin"
    os.makedirs(bin_dir, exist_ok=True)
    props = {"ro.product.cpu.abi": "x86_64", "ro.build.version.release": model["release"],
             "ro.build.version.sdk": model["sdk"], "ro.product.model": f"evtape test {name}",
             "ro.product.name": f"evtape_{name}", "ro.product.device": f"evtape_{name}"}
    with open(f"{bin_dir}/props", "w") as f:
        f.write("".join(f"{k}={v}\n" for k, v in props.items()))
    with open(f"{bin_dir}/getprop", "w") as f:
        # As Android's: one property's value, or every one as "[name]: [value]".
        f.write('#!/bin/mksh\nif [ $# -eq 0 ]; then\n'
                '  sed "s/^\\([^=]*\\)=\\(.*\\)$/[\\1]: [\\2]/" /tmp/phone-bin/props\n'
                'else\n  sed -n "s/^$1=//p" /tmp/phone-bin/props\nfi\n')
    # A phone's userland: mksh as sh and toybox's commands, nothing else.
    applets = subprocess.run(["/bin/toybox"], capture_output=True, text=True).stdout.split()
    for applet in applets + ["sh"]:
        link = f"{bin_dir}/{applet}"
        if not os.path.lexists(link):
            os.symlink("/bin/mksh" if applet == "sh" else "/bin/toybox", link)
    os.chmod(bin_dir, 0o755)
    os.chmod(f"{bin_dir}/props", 0o644)
    os.chmod(f"{bin_dir}/getprop", 0o755)
    return props, bin_dir


class Control:
    def __init__(self):
        self.fd = os.open(adbd.port_path("ctl"), os.O_RDWR)
        self.lock = threading.Lock()

    def say(self, line):
        with self.lock:
            try:
                os.write(self.fd, (line + "\n").encode())
            except OSError:
                pass

    def lines(self):
        pending = b""
        while True:
            select.select([self.fd], [], [])
            chunk = os.read(self.fd, 4096)
            if not chunk:
                time.sleep(0.05)
                continue
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                yield line.decode().strip()


def app_open(app, dev, path):
    """Tells the app of a touchscreen: its path and ranges."""
    x_max = dev.absinfo(e.ABS_MT_POSITION_X).max
    y_max = dev.absinfo(e.ABS_MT_POSITION_Y).max
    os.write(app, f"open {path} {x_max} {y_max}\n".encode())


def watch(control, originals, app):
    """Reads the devices and every twin of them, as the system's input
    reader would, reporting each event to the host, and passing the
    touchscreens' on to the app (the pipe `app`)."""
    readers = {}
    for name, path in originals.items():
        readers[path] = (evdev.InputDevice(path), name, "node")
        if name == "touch":
            app_open(app, readers[path][0], path)
    seen = {}
    names = [touch for touch, _, _, _ in TOUCHES.values()] + [KEYS]
    while True:
        for name in names:
            for path in vmlib.nodes_named(name):
                if path not in readers:
                    # A system slow to take a new device up opens it late.
                    first = seen.setdefault(path, time.monotonic())
                    if time.monotonic() - first < twin_open_delay():
                        continue
                    try:
                        readers[path] = (evdev.InputDevice(path),
                                         "keys" if name == KEYS else "touch", "twin")
                        seen.pop(path, None)
                        if name != KEYS:
                            app_open(app, readers[path][0], path)
                    except OSError:
                        pass
        ready, _, _ = select.select([r[0].fd for r in readers.values()], [], [], 0.01)
        for path, (dev, name, kind) in list(readers.items()):
            if dev.fd not in ready:
                continue
            try:
                for ev in dev.read():
                    control.say(f"ev {name} {kind} {ev.type} {ev.code} {ev.value} "
                                f"{ev.sec}.{ev.usec:06d}")
                    if name == "touch":
                        os.write(app, f"ev {path} {ev.type} {ev.code} {ev.value} {ev.sec} "
                                      f"{ev.usec}\n".encode())
            except BlockingIOError:
                pass
            except OSError:
                dev.close()
                del readers[path]
                if name == "touch":
                    os.write(app, f"close {path}\n".encode())


TWIN_OPEN_DELAY = "/run/twin-open-delay"


def twin_open_delay():
    try:
        with open(TWIN_OPEN_DELAY) as f:
            return float(f.read())
    except (OSError, ValueError):
        return 0.0


def evtape_processes(name="evtape"):
    count = 0
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/comm") as f:
                count += f.read().strip() == name
        except OSError:
            continue
    return count


GESTURE = [[(e.EV_ABS, e.ABS_MT_TRACKING_ID, 5), (e.EV_ABS, e.ABS_MT_POSITION_X, 300),
            (e.EV_ABS, e.ABS_MT_POSITION_Y, 600), (e.EV_KEY, e.BTN_TOUCH, 1),
            (e.EV_SYN, e.SYN_REPORT, 0)],
           [(e.EV_ABS, e.ABS_MT_POSITION_X, 340), (e.EV_SYN, e.SYN_REPORT, 0)],
           [(e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_KEY, e.BTN_TOUCH, 0),
            (e.EV_SYN, e.SYN_REPORT, 0)]]
PRESS = [[(e.EV_KEY, e.KEY_VOLUMEUP, 1), (e.EV_SYN, e.SYN_REPORT, 0)],
         [(e.EV_KEY, e.KEY_VOLUMEUP, 0), (e.EV_SYN, e.SYN_REPORT, 0)]]


def tap(touch, x_max, y_max, fx, fy, tracking_id):
    """A finger down at (fx, fy) of the screen and up again 50 ms later."""
    for t, c, v in ((e.EV_ABS, e.ABS_MT_TRACKING_ID, tracking_id),
                    (e.EV_ABS, e.ABS_MT_POSITION_X, round(fx * (x_max + 1))),
                    (e.EV_ABS, e.ABS_MT_POSITION_Y, round(fy * (y_max + 1))),
                    (e.EV_KEY, e.BTN_TOUCH, 1), (e.EV_SYN, e.SYN_REPORT, 0)):
        touch.write(t, c, v)
    time.sleep(0.05)
    for t, c, v in ((e.EV_ABS, e.ABS_MT_TRACKING_ID, -1), (e.EV_KEY, e.BTN_TOUCH, 0),
                    (e.EV_SYN, e.SYN_REPORT, 0)):
        touch.write(t, c, v)


def start_app(name, events):
    """The app in a process of its own, as an app is: its commands through
    a pipe, its touches through `events` from the reader."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(write_end)
        try:
            screen.app_main(name, read_end, events)
        finally:
            os._exit(0)
    os.close(read_end)
    return pid, write_end


def main():
    name = sys.argv[1]
    model = MODELS[name]
    touch, keys = devices(name)
    permissions(model)
    props, path = phone_files(name, model)
    control = Control()
    adb = adbd.connection("adb", props, model["groups"], path, "/data/local/tmp")
    threading.Thread(target=adb.serve, daemon=True).start()
    # The reader in a process of its own, as the system's is: it opens a twin
    # as soon as it appears, whatever the daemon's threads are busy with.
    app_events, to_app = os.pipe()
    watcher = os.fork()
    if watcher == 0:
        os.close(app_events)
        try:
            watch(control, {"touch": touch.path, "keys": keys.path}, to_app)
        finally:
            os._exit(0)
    os.close(to_app)
    app, app_commands = start_app(name, app_events)
    vmlib.wait_for(lambda: os.path.exists(screen.SCREENCAP), timeout=60, what="the app's screen")
    generation, tracking_id = 0, 100
    width, height, _ = screen.SCREENS[name]
    _, _, x_max, y_max = TOUCHES[name]
    control.say(f"hello {name} touch {touch.path} keys {keys.path} screen {width}x{height}")
    for line in control.lines():
        if line == "inject":
            for packets, dev in ((GESTURE, touch), (PRESS, keys)):
                for packet in packets:
                    for t, c, v in packet:
                        dev.write(t, c, v)
                    time.sleep(0.01)
            control.say("inject done")
        elif line.startswith("swipe "):
            # A finger down, N moves at 120 Hz, up: a fling's reports.
            n = int(line.split()[1])
            touch.write(e.EV_ABS, e.ABS_MT_TRACKING_ID, 9)
            touch.write(e.EV_ABS, e.ABS_MT_POSITION_X, 10)
            touch.write(e.EV_KEY, e.BTN_TOUCH, 1)
            touch.write(e.EV_SYN, e.SYN_REPORT, 0)
            start = time.monotonic()
            for i in range(1, n + 1):
                time.sleep(max(0.0, start + i / 120 - time.monotonic()))
                touch.write(e.EV_ABS, e.ABS_MT_POSITION_X, 10 + i % 1000)
                touch.write(e.EV_SYN, e.SYN_REPORT, 0)
            touch.write(e.EV_ABS, e.ABS_MT_TRACKING_ID, -1)
            touch.write(e.EV_KEY, e.BTN_TOUCH, 0)
            touch.write(e.EV_SYN, e.SYN_REPORT, 0)
            control.say("swipe done")
        elif line == "procs":
            control.say(f"procs {evtape_processes()}")
        elif line == "twins":
            twins = [p for n in [t for t, _, _, _ in TOUCHES.values()] + [KEYS]
                     for p in vmlib.nodes_named(n) if p not in (touch.path, keys.path)]
            control.say(f"twins {len(twins)}")
        elif line.startswith("twin-delay "):
            with open(TWIN_OPEN_DELAY, "w") as f:
                f.write(line.split()[1])
            control.say("twin-delay")
        elif line in ("tmp-off", "tmp-on"):
            # A phone whose shell cannot reach /data/local/tmp, and back.
            os.chown("/data/local/tmp", 0 if line == "tmp-off" else 2000, 0 if line == "tmp-off" else 2000)
            os.chmod("/data/local/tmp", 0o700 if line == "tmp-off" else 0o771)
            control.say(line)
        elif line in ("nodes-off", "nodes-on"):
            # A vendor's build that denies the shell the input devices, and back.
            permissions(dict(model, node_mode=0o600) if line == "nodes-off" else model)
            control.say(line)
        elif line.startswith("app-noise "):
            os.write(app_commands, f"noise {line.split()[1]}\n".encode())
            control.say("app-noise")
        elif line.startswith("app-move "):
            os.write(app_commands, f"move {line.split()[1]}\n".encode())
            control.say("app-move")
        elif line.startswith("app-load "):
            os.write(app_commands, f"load {line.split()[1]}\n".encode())
            control.say("app-load")
        elif line == "app-reset":
            generation += 1
            os.write(app_commands, f"reset {generation}\n".encode())
            vmlib.wait_for(lambda: screen.app_state()[0] == generation, timeout=30,
                           what="the app's reset")
            control.say("app-reset")
        elif line == "app-page":
            control.say(f"app-page {screen.app_state()[1]}")
        elif line == "app-taps":
            control.say(" ".join(["app-taps"] + screen.app_taps()))
        elif line == "tap-button" or line.startswith("tap "):
            page = screen.app_state()[1]
            if line == "tap-button":
                # The loading page has no button: its middle.
                x0, y0, x1, y1 = screen.button(page) if page in screen.PAGES else (0, 0, 1, 1)
                fx, fy = (x0 + x1) / 2, (y0 + y1) / 2
            else:
                fx, fy = map(float, line.split()[1:3])
            tracking_id += 1
            tap(touch, x_max, y_max, fx, fy, tracking_id)
            control.say(f"{line.split()[0]} {page}")
        elif line == "captures":
            control.say(f"captures {screen.captures()}")
        elif line.startswith("screenrecord "):
            screen.screenrecord_install(line.split()[1], name)
            control.say("screenrecord")
        elif line.startswith("screenrecord-limit "):
            screen.screenrecord_limit(line.split()[1])
            control.say("screenrecord-limit")
        elif line == "screenrecords-running":
            control.say(f"screenrecords-running {evtape_processes('screenrecord')}")
        elif line == "screenrecords":
            control.say(f"screenrecords {screen.screenrecords()}")
        elif line == "frames":
            count, page = screen.frames_written()
            control.say(f"frames {count} {page}")
        elif line.startswith("screencap "):
            screen.screencap_install(line.split()[1])
            control.say("screencap")
        elif line == "quit":
            control.say("bye")
            os.kill(watcher, signal.SIGKILL)
            os.kill(app, signal.SIGKILL)
            return


if __name__ == "__main__":
    main()

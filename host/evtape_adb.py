"""evtape-adb: evtape on one phone or many, from the laptop, through adb.

    evtape-adb [-s SERIAL]... [--all] [--adb PATH] [--binaries DIR] [-H HOST] [-P PORT]
               COMMAND ...
      devices
      record [--for SECONDS] FILE
      play [-t] [-u] [-x FACTOR] [-c COUNT] [-d MIN[,MAX]] [-i DEVICE] FILE

It pushes the evtape binary for each phone's ABI to /data/local/tmp (when the
phone's copy differs), chooses the replay mode that the phone's release
allows, stops remote recorders and players itself (a Ctrl-C in adb shell
does not always reach them), and starts the replays of many phones together
(evtape -w). Everything that reaches a phone's shell is quoted for sh; the
files on the phone have the tool's own names, never the user's.
"""

import argparse
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

PROG = "evtape-adb"
REMOTE_DIR = "/data/local/tmp"
REMOTE_BINARY = REMOTE_DIR + "/evtape"
EVENT_LINE = re.compile(r"^\[\s*(\d+)\.(\d{6})\]\s+(\S+):\s")
PASS_LINE = re.compile(r"^\[(-?\d+)\]replay delay us:\d+$")
STATUS_WORD = "evtape-adb-status"  # the line after a remote player ends
ROOT_HINT = "a root shell (adb root, on userdebug builds and emulators) can do both"


class Failure(Exception):
    """A fault that ends the command: one line, naming the thing."""


def say(text):
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


class Adb:
    """How to run adb: its path and the server options (-H, -P)."""

    def __init__(self, path, host=None, port=None):
        found = shutil.which(path) if path else None
        if not found:
            raise Failure(f"no adb found{' at ' + path if path != 'adb' else ''} "
                          "(install Debian's adb package, or name it with --adb)")
        self.base = [found]
        if host:
            self.base += ["-H", host]
        if port:
            self.base += ["-P", str(port)]

    def args(self, serial, *args):
        return self.base + (["-s", serial] if serial else []) + list(args)

    def run(self, serial, *args, timeout=120, stdin=subprocess.DEVNULL):
        try:
            return subprocess.run(self.args(serial, *args), stdin=stdin, capture_output=True,
                                  text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{serial}: adb {args[0]} did not answer in {timeout} s")

    def shell(self, serial, words, timeout=120):
        """Runs one command line on the phone, every word quoted for sh."""
        return self.run(serial, "shell", " ".join(shlex.quote(w) for w in words),
                        timeout=timeout)

    def script(self, serial, text, timeout=120):
        """Runs a script of the tool's own (no user text in it) on the phone."""
        return self.run(serial, "shell", text, timeout=timeout)

    def popen(self, serial, line):
        return subprocess.Popen(self.args(serial, "shell", line), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                bufsize=1, start_new_session=True)


def phones_listed(adb):
    """(serial, state) of every phone the adb server knows."""
    out = adb.run(None, "devices")
    if out.returncode != 0:
        raise Failure(f"adb devices failed: {(out.stderr or out.stdout).strip()}")
    listed = []
    for line in out.stdout.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 2 and not line.startswith("*"):
            listed.append((fields[0], fields[1]))
    return listed


def phones_chosen(adb, serials, every):
    """The serials to work on, each in state `device`, else a Failure."""
    listed = phones_listed(adb)
    states = dict(listed)
    if every:
        chosen = [s for s, state in listed if state == "device"]
        if not chosen:
            raise Failure("no phone attached (adb devices lists none ready)")
        return chosen
    if not serials and os.environ.get("ANDROID_SERIAL"):
        serials = [os.environ["ANDROID_SERIAL"]]
    if not serials:
        if not listed:
            raise Failure("no phone attached (adb devices lists none)")
        if len(listed) > 1:
            raise Failure("several phones attached, choose with -s or --all: " +
                          ", ".join(s for s, _ in listed))
        serials = [listed[0][0]]
    for serial in serials:
        state = states.get(serial)
        if state is None:
            raise Failure(f"{serial}: no such phone (adb devices lists "
                          f"{', '.join(s for s, _ in listed) or 'none'})")
        if state != "device":
            raise Failure(f"{serial} is {state}: "
                          f"{STATE_ADVICE.get(state, 'reconnect it (adb reconnect)')}")
    return serials


# What a phone is and may do, asked in one shell call: its properties, and
# open probes that write nothing (an input node opened read-write is not
# written; uinput opened is no device yet): readable, whether one node opens
# for reading; writable, whether every node opens read-write.
PROBE = r"""
getprop
n=0; r=0; w=1
for f in /dev/input/event*; do
  [ -e "$f" ] || continue
  n=$((n+1))
  [ $r = 1 ] || { (exec 3<"$f") 2>/dev/null && r=1; }
  [ $w = 0 ] || { (exec 3<>"$f") 2>/dev/null || w=0; }
done
[ $n -gt 0 ] || w=0
echo "nodes=$n"; echo "readable=$r"; echo "writable=$w"
u=0
for f in /dev/uinput /dev/input/uinput /dev/misc/uinput; do
  if (exec 3<>"$f") 2>/dev/null; then u=1; break; fi
done
echo "uinput=$u"
s=$( (sha256sum /data/local/tmp/evtape || sha1sum /data/local/tmp/evtape ||
      md5sum /data/local/tmp/evtape) 2>/dev/null)
echo "sum=${s%% *}"
if [ -d /data/local/tmp ] && [ -w /data/local/tmp ] && [ -x /data/local/tmp ]; then
  echo tmp=1
else
  echo tmp=0
fi
"""


def phone_probe(adb, serial):
    out = adb.script(serial, PROBE)
    if out.returncode != 0 and not out.stdout:
        raise Failure(f"{serial}: its shell did not answer "
                      f"({(out.stderr or 'adb shell failed').strip()})")
    # getprop lists every property as "[name]: [value]"; the probes say
    # "name=value".
    facts = {}
    for line in out.stdout.splitlines():
        prop = re.match(r"^\[([^\]]+)\]: \[(.*)\]$", line)
        if prop:
            facts[prop.group(1)] = prop.group(2)
        elif "=" in line:
            key, value = line.split("=", 1)
            facts[key] = value
    for key in ("nodes", "readable", "writable", "uinput", "tmp"):
        facts[key] = int(facts.get(key, "0") or 0)
    facts["serial"] = serial
    return facts


def replay_mode(facts, twins=False):
    """("direct" | "twins" | "none", why) for a phone's probe."""
    if facts["nodes"] > 0 and facts["readable"] == 0:
        return "none", ("its shell may not read the input devices (on some vendors' builds "
                        "until a developer option such as \"USB debugging (Security "
                        "settings)\" is on)")
    if twins:
        if facts["uinput"]:
            return "twins", ""
        return "none", f"-u: its shell may not open /dev/uinput ({ROOT_HINT})"
    if facts["nodes"] > 0 and facts["writable"]:
        return "direct", ""
    if facts["uinput"]:
        return "twins", ""
    return "none", f"its shell may write neither the input devices nor /dev/uinput ({ROOT_HINT})"


def phone_line(facts):
    mode, why = replay_mode(facts)
    return (f"{facts['serial']}  {facts.get('ro.product.model', '?')}  Android "
            f"{facts.get('ro.build.version.release', '?')} (API "
            f"{facts.get('ro.build.version.sdk', '?')})  {facts.get('ro.product.cpu.abi', '?')}  "
            f"{mode}{': ' + why if why else ''}")


def binaries_default():
    """dist/ of the checkout this program runs from, else the installed
    share/evtape/."""
    here = os.path.dirname(os.path.realpath(__file__))
    if os.path.isfile(os.path.join(here, "..", "CMakeLists.txt")):
        return os.path.normpath(os.path.join(here, "..", "dist"))  # host/ of the checkout
    return here  # installed: share/evtape holds this module and the binaries


def binary_for(binaries, facts):
    abi = facts.get("ro.product.cpu.abi", "")
    path = os.path.join(binaries, f"evtape-{abi}")
    if not abi or not os.path.isfile(path):
        raise Failure(f"{facts['serial']}: no evtape for its ABI {abi or '(unknown)'} in "
                      f"{binaries} (run scripts/dist)")
    return path


def binary_ensure(adb, serial, facts, binaries):
    """Pushes the phone's evtape unless its copy is the same. True when it
    pushed."""
    if not facts["tmp"]:
        raise Failure(f"{serial}: its shell cannot write {REMOTE_DIR}")
    local = binary_for(binaries, facts)
    remote = facts.get("sum", "")  # the probe's checksum of the phone's copy
    with open(local, "rb") as f:
        data = f.read()
    algorithm = {64: "sha256", 40: "sha1", 32: "md5"}.get(len(remote))
    if algorithm and hashlib.new(algorithm, data).hexdigest() == remote:
        return False
    push(adb, serial, local, REMOTE_BINARY)
    adb.shell(serial, ["chmod", "755", REMOTE_BINARY])
    return True


def push(adb, serial, local, remote):
    out = adb.run(serial, "push", local, remote, timeout=300)
    if out.returncode != 0:
        raise Failure(f"{serial}: could not push {local}: "
                      f"{(out.stderr or out.stdout).strip().splitlines()[-1:] or ['adb push failed']}")


def remote_name(kind):
    return f"{REMOTE_DIR}/evtape-adb-{os.getpid()}-{kind}.txt"


def record_summary(path):
    """(events, devices, seconds) of a record file."""
    events, devices, first, last = 0, set(), None, None
    with open(path, errors="replace") as f:
        for line in f:
            m = EVENT_LINE.match(line)
            if not m:
                continue
            stamp = int(m.group(1)) + int(m.group(2)) / 1e6
            first = stamp if first is None else first
            last = stamp
            events += 1
            devices.add(m.group(3).rstrip(":"))
    return events, len(devices), (last - first) if events else 0.0


class Interrupts:
    """Counts Ctrl-C (and SIGTERM) instead of raising, for the commands that
    must stop their remote processes themselves."""

    def __init__(self):
        self.count = 0
        self.event = threading.Event()
        self.saved = {}
        for sig in (signal.SIGINT, signal.SIGTERM):
            self.saved[sig] = signal.signal(sig, self.caught)

    def caught(self, sig, frame):
        self.count += 1
        self.event.set()

    def restore(self):
        for sig, handler in self.saved.items():
            signal.signal(sig, handler)


def remote_stop(adb, serial, pid, sig="TERM"):
    adb.shell(serial, ["kill", f"-{sig}", str(pid)], timeout=30)


def remote_alive(adb, serial, pid):
    out = adb.shell(serial, ["kill", "-0", str(pid)], timeout=30)
    return out.returncode == 0


def started_line(proc):
    """The remote shell's first line, "pid N", or None when it ended first."""
    line = proc.stdout.readline()
    m = re.match(r"^pid (\d+)$", line.strip())
    return int(m.group(1)) if m else None


STATE_ADVICE = {"unauthorized": "allow USB debugging on the phone's prompt",
                "offline": "reconnect it (adb reconnect)"}


def command_devices(adb, serials, every):
    """One line per phone; those not ready with their state. Without -s,
    every phone adb lists (--all: those ready)."""
    listed = phones_listed(adb)
    states = dict(listed)
    if not serials:
        serials = phones_chosen(adb, [], True) if every else [s for s, _ in listed]
        if not serials:
            raise Failure("no phone attached (adb devices lists none)")
    status = 0
    for serial in serials:
        state = states.get(serial)
        if state != "device":
            print(f"{serial}  {state or 'not attached'}" +
                  (f": {STATE_ADVICE[state]}" if state in STATE_ADVICE else ""), flush=True)
            status = 1
            continue
        try:
            print(phone_line(phone_probe(adb, serial)), flush=True)
        except Failure as err:
            say(str(err))
            status = 1
    return status


def command_record(adb, serial, binaries, path, seconds):
    facts = phone_probe(adb, serial)
    mode, why = replay_mode(facts)
    if facts["nodes"] > 0 and facts["readable"] == 0:
        raise Failure(f"{serial}: {why}")
    binary_ensure(adb, serial, facts, binaries)
    remote = remote_name("record")
    # exec: the recorder is the process whose number the shell printed. In
    # the foreground of the remote shell, so it keeps SIGINT and SIGTERM.
    line = f"echo pid $$; exec {REMOTE_BINARY} -u {shlex.quote(remote)}"
    stops = Interrupts()
    proc = adb.popen(serial, line)
    try:
        pid = started_line(proc)
        if pid is None:
            raise Failure(f"{serial}: the recorder did not start: {proc.stderr.read().strip()}")
        errors = threading.Thread(target=lambda: [say(f"{serial}: {l.rstrip()}")
                                                  for l in proc.stderr], daemon=True)
        errors.start()
        print(f"{PROG}: recording on {serial}" +
              (f" for {seconds:g} s" if seconds is not None else ", Ctrl-C ends it"),
              file=sys.stderr, flush=True)
        deadline = None if seconds is None else time.monotonic() + seconds
        while proc.poll() is None and not stops.count:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                break
            stops.event.wait(0.2 if left is None else min(0.2, left))
        if proc.poll() is None:
            # The recorder syncs its file on the stop signal, then ends.
            remote_stop(adb, serial, pid)
            while remote_alive(adb, serial, pid):
                if stops.count >= 2:
                    say(f"{serial}: not waiting for the recorder any longer")
                    remote_stop(adb, serial, pid, "KILL")
                    break
                time.sleep(0.1)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        errors.join(2)
        out = adb.run(serial, "pull", remote, path, timeout=300)
        adb.shell(serial, ["rm", "-f", remote])
        if out.returncode != 0:
            raise Failure(f"{serial}: could not pull the recording: "
                          f"{(out.stderr or out.stdout).strip()}")
    finally:
        stops.restore()
        if proc.poll() is None:
            proc.kill()
    events, devices, span = record_summary(path)
    print(f"{path}: {events} events of {devices} devices in {span:.1f} s")
    return 0


class Player:
    """One phone's replay: its set-up, its remote evtape, its outcome."""

    def __init__(self, serial):
        self.serial, self.mode, self.status = serial, "-", "not started"
        self.passes, self.messages, self.pid, self.proc = 0, 0, None, None
        self.remote_status = None  # how the remote player ended, None: unknown
        self.ready = threading.Event()
        self.remote = remote_name("play")
        self.out_thread = self.err_thread = None
        self.lock = threading.Lock()

    def out(self, text):
        with self.lock:
            print(f"{self.serial}: {text}", flush=True)

    def setup(self, adb, binaries, local, options, cancel):
        try:
            facts = phone_probe(adb, self.serial)
            self.mode, why = replay_mode(facts, "-u" in options)
            if self.mode == "none":
                self.status = "no replay mode"
                self.out(why)
                return
            binary_ensure(adb, self.serial, facts, binaries)
            push(adb, self.serial, local, self.remote)
            if cancel.is_set():
                self.status = "stopped"
                return
            words = [REMOTE_BINARY, "-p", "-w"] + (["-u"] if self.mode == "twins" and
                                                    "-u" not in options else []) + options
            # The player is the inner shell's process (exec); the outer one
            # says how it ended, so that a phone that went away mid-play
            # (whose adb shell may end as if all was well) is told apart.
            inner = "echo pid $$; exec " + " ".join(shlex.quote(w) for w in words + [self.remote])
            line = f"sh -c {shlex.quote(inner)}; echo \"{STATUS_WORD} $?\""
            self.proc = adb.popen(self.serial, line)
            self.pid = started_line(self.proc)
            if self.pid is None:
                self.status = "did not start"
                return
            self.err_thread = threading.Thread(target=self.read_errors, daemon=True)
            self.err_thread.start()
            # Up to "ready": the file loaded, devices open, twins set up.
            for text in self.proc.stdout:
                if text.strip() == "ready":
                    self.status = "ready"
                    break
            else:
                self.status = "ended before it was ready"
        except Failure as err:
            self.status = "failed"
            self.out(str(err).removeprefix(self.serial + ": "))
        finally:
            self.ready.set()

    def read_errors(self):
        for text in self.proc.stderr:
            self.messages += 1
            self.out(text.rstrip())

    def go(self):
        try:
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
            self.status = "playing"
        except OSError:
            self.status = "disconnected"
        self.out_thread = threading.Thread(target=self.read_passes, daemon=True)
        self.out_thread.start()

    def read_passes(self):
        for text in self.proc.stdout:
            words = text.split()
            if words[:1] == [STATUS_WORD] and len(words) == 2 and words[1].isdigit():
                self.remote_status = int(words[1])
                continue
            if PASS_LINE.match(text.strip()):
                self.passes += 1
            self.out(text.rstrip())

    def finish(self, stopped):
        self.proc.wait()
        if self.out_thread:
            self.out_thread.join(5)
        if self.err_thread:
            self.err_thread.join(5)
        code = self.remote_status
        if code is None:
            self.status = "disconnected"
        elif stopped:
            self.status = "stopped"
        elif code == 0:
            self.status = "done"
        elif code > 128:
            self.status = f"ended by signal {code - 128}"
        else:
            self.status = f"exit {code}"


def command_play(adb, serials, binaries, local, options, count):
    """Plays `local`, which the caller found readable, on every phone."""
    players = [Player(s) for s in serials]
    stops = Interrupts()
    cancel = threading.Event()
    stopped = False
    try:
        threads = [threading.Thread(target=p.setup, args=(adb, binaries, local, options, cancel),
                                    daemon=True) for p in players]
        for t in threads:
            t.start()
        while not all(p.ready.is_set() for p in players) and not stops.count:
            stops.event.wait(0.1)
        started = [p for p in players if p.status == "ready"]
        if not stops.count:
            # Every phone set up: their first passes start together.
            for p in started:
                p.go()
        while any(p.proc.poll() is None for p in started) and not stops.count:
            stops.event.wait(0.2)
        if stops.count:
            stopped = True
            # No phone starts once stopped; those started are stopped, also
            # those still setting up.
            cancel.set()
            signalled = set()
            deadline = time.monotonic() + 60
            while True:
                for p in players:
                    if p.pid and p.serial not in signalled and p.proc.poll() is None:
                        signalled.add(p.serial)
                        threading.Thread(target=remote_stop, args=(adb, p.serial, p.pid),
                                         daemon=True).start()
                if not any(t.is_alive() for t in threads) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
        for p in players:
            if p.proc and p.pid:
                p.finish(stopped)
            elif p.proc and p.proc.poll() is None:
                p.proc.kill()
    finally:
        stops.restore()
        for p in players:
            if p.proc and p.proc.poll() is None:
                p.proc.kill()
            if p.status not in ("failed", "no replay mode"):
                try:
                    adb.shell(p.serial, ["rm", "-f", p.remote], timeout=30)
                except Failure:
                    pass
    print(f"{'phone':24s} {'mode':7s} {'passes':>7s} {'messages':>9s}  status")
    ok = True
    for p in players:
        asked = "-" if count is None or count < 0 else str(count)
        print(f"{p.serial:24s} {p.mode:7s} {f'{p.passes}/{asked}':>7s} {p.messages:9d}  "
              f"{p.status}")
        ok &= p.status == "done" and (count is None or count < 0 or p.passes == count)
    return 0 if ok else (130 if stopped else 1)


def parser():
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    p.add_argument("-s", dest="serials", action="append", default=[], metavar="SERIAL",
                   help="a phone (repeatable, or a comma list); default $ANDROID_SERIAL, "
                        "else the only one attached")
    p.add_argument("--all", action="store_true", help="every phone adb lists as ready")
    p.add_argument("--adb", default="adb", help="the adb client (default: adb on PATH)")
    p.add_argument("--binaries", help="where evtape-<abi> are (default: dist/ of this "
                                      "checkout, else the installed share/evtape/)")
    p.add_argument("-H", dest="host", help="the adb server's host")
    p.add_argument("-P", dest="port", help="the adb server's port")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    sub.add_parser("devices", help="each phone: model, release, ABI, the replay mode it allows")
    rec = sub.add_parser("record", help="record on one phone into FILE")
    rec.add_argument("--for", dest="seconds", type=float, metavar="SECONDS",
                     help="stop after SECONDS (default: Ctrl-C)")
    rec.add_argument("file", metavar="FILE")
    play = sub.add_parser("play", help="replay FILE on every chosen phone at once")
    play.add_argument("-t", action="store_true", help="on the recorded timeline")
    play.add_argument("-u", action="store_true", help="through twins on every phone")
    play.add_argument("-x", metavar="FACTOR", help="speed factor")
    play.add_argument("-c", metavar="COUNT", help="passes (default 1)")
    play.add_argument("-d", metavar="MIN[,MAX]", help="pause after each pass, seconds")
    play.add_argument("-i", metavar="DEVICE", help="the device of a file without device column")
    play.add_argument("file", metavar="FILE")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    serials = [s for group in args.serials for s in group.split(",") if s]
    try:
        adb = Adb(args.adb, args.host, args.port)
        binaries = args.binaries or binaries_default()
        count = 1
        if args.command == "play":
            # The file and the numbers first: nothing is touched on any
            # phone for a bad one.
            try:
                with open(args.file, "rb") as f:
                    f.read(1)
            except OSError as err:
                raise Failure(f"cannot read {args.file}: {err.strerror}")
            if args.c is not None:
                try:
                    count = int(args.c)
                except ValueError:
                    raise Failure(f"-c {args.c}: a whole number of passes")
            if args.x is not None:
                try:
                    speed = float(args.x)
                except ValueError:
                    speed = 0.0
                if not (0 < speed < float("inf")):
                    raise Failure(f"-x {args.x}: the speed factor must be a number above 0")
        if args.command == "devices":
            return command_devices(adb, serials, args.all)
        chosen = phones_chosen(adb, serials, args.all)
        if args.command == "record":
            if len(chosen) != 1:
                raise Failure("record works on one phone: choose it with -s")
            if args.seconds is not None and not args.seconds > 0:
                raise Failure(f"--for {args.seconds:g}: a number of seconds above 0")
            return command_record(adb, chosen[0], binaries, args.file, args.seconds)
        options = []
        for flag in ("t", "u"):
            if getattr(args, flag):
                options.append("-" + flag)
        for flag in ("x", "c", "d", "i"):
            if getattr(args, flag) is not None:
                options += ["-" + flag, getattr(args, flag)]
        return command_play(adb, chosen, binaries, args.file, options, count)
    except Failure as err:
        say(str(err))
        return 1

"""evtape-adb: evtape on one phone or many, from the laptop, through adb.

    evtape-adb [-s SERIAL]... [--all] [--adb PATH] [--binaries DIR] [-H HOST] [-P PORT]
               COMMAND ...
      devices
      record [--for SECONDS | --detach] FILE
      stop [FILE]
      play [-t] [-u] [-x FACTOR] [-c COUNT] [-d MIN[,MAX]] [-i DEVICE] FILE
      mirror [--to SERIAL]... [--for SECONDS] [--record FILE] [-u] [--delay MS]

It pushes the evtape binary for each phone's ABI to /data/local/tmp (when the
phone's copy differs), chooses the replay mode that the phone's release
allows, stops remote recorders and players itself (a Ctrl-C in adb shell
does not always reach them), and starts the replays of many phones together
(evtape -w). Everything that reaches a phone's shell is quoted for sh; the
files on the phone have the tool's own names, never the user's.
"""

import argparse
import collections
import hashlib
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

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

    def popen(self, serial, line, binary=False):
        """A remote command whose pipes are the caller's: text lines, or with
        `binary` bytes as they come."""
        return subprocess.Popen(self.args(serial, "shell", line), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=not binary, bufsize=0 if binary else 1,
                                start_new_session=True)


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
if [ -f /data/local/tmp/evtape-adb-record.state ]; then
  p=$(sed -n 's/^pid=//p' /data/local/tmp/evtape-adb-record.state)
  if [ -n "$p" ] && grep -q evtape /proc/$p/cmdline 2>/dev/null; then a=1; else a=0; fi
  echo "record_alive=$a"
  sed -n 's/^started=/record_started=/p' /data/local/tmp/evtape-adb-record.state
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
    recording = ""
    if "record_alive" in facts:
        recording = (f"  recording since {facts.get('record_started', '?')}"
                     if facts["record_alive"] == "1" else
                     f"  a recording of {facts.get('record_started', '?')} not fetched")
    return (f"{facts['serial']}  {facts.get('ro.product.model', '?')}  Android "
            f"{facts.get('ro.build.version.release', '?')} (API "
            f"{facts.get('ro.build.version.sdk', '?')})  {facts.get('ro.product.cpu.abi', '?')}  "
            f"{mode}{': ' + why if why else ''}{recording}")


def tool_version():
    """This evtape's version: written down where it is installed, else
    CMake's project version of the checkout it runs from."""
    here = os.path.dirname(os.path.realpath(__file__))
    try:
        with open(os.path.join(here, "evtape_version.py")) as f:
            m = re.search(r'VERSION = "([^"]+)"', f.read())
    except OSError:
        try:
            with open(os.path.join(here, "..", "CMakeLists.txt")) as f:
                m = re.search(r"project\(evtape VERSION (\S+)", f.read())
        except OSError:
            m = None
    return m.group(1) if m else "unknown"


def binaries_versions(binaries):
    """{ABI: version} of the phone binaries in `binaries`, as each says."""
    found = {}
    try:
        names = sorted(os.listdir(binaries))
    except OSError:
        return found
    for name in names:
        if not name.startswith("evtape-") or name.endswith((".py", ".txt")):
            continue
        try:
            with open(os.path.join(binaries, name), "rb") as f:
                m = re.search(rb"evtape-version ([0-9A-Za-z.+~-]+)\0", f.read())
        except OSError:
            continue
        found[name[len("evtape-"):]] = m.group(1).decode() if m else "unknown"
    return found


def version_line(prog, binaries):
    abis = binaries_versions(binaries)
    carried = (", ".join(f"{abi} {v}" for abi, v in abis.items()) if abis
               else f"none found in {binaries}")
    return f"{prog} {tool_version()} (phone binaries: {carried})"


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


def started_line(proc):
    """The remote shell's first line, "pid N", or None when it ended first;
    its output read as text or as bytes."""
    line = proc.stdout.readline()
    if isinstance(line, bytes):
        line = line.decode(errors="replace")
    m = re.match(r"^pid (\d+)$", line.strip())
    return int(m.group(1)) if m else None


def stream_recorder(adb, source):
    """The source's recorder writing its lines to adb (evtape -u -): its adb
    process, whose output is bytes as they come, and its pid on the phone
    (None when it did not start)."""
    proc = adb.popen(source, f"echo pid $$; exec {REMOTE_BINARY} -u -", binary=True)
    return proc, started_line(proc)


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


# The phone's one recording: its file has a name of its own (a recording
# kept after a failed pull is never overwritten), the recorder's messages go
# to its log, and the state file says which recorder runs, since when, and
# the FILE it was started for.
RECORD_STATE = REMOTE_DIR + "/evtape-adb-record.state"
RECORD_LOG = REMOTE_DIR + "/evtape-adb-record.log"
POLL_S = 1.0  # how often an attached record looks at its phone

# Whether the state's recorder runs: its pid is an evtape.
ALIVE = r"""p=$(sed -n 's/^pid=//p' {state} 2>/dev/null)
if [ -n "$p" ] && grep -q evtape /proc/$p/cmdline 2>/dev/null; then a=1; else a=0; fi
"""

# Starts the recorder apart from the shell: its hang-up ignored (adbd sends
# one when the connection goes) and nothing of it on adb's pipes, so it goes
# on unplugged. A recording that runs, or ended unfetched, is said instead.
RECORD_START = r"""cd {dir} || exit 1
if [ -f {state} ]; then
""" + ALIVE + r"""  echo "alive=$a"; cat {state}; exit 0
fi
trap '' HUP
{binary} -u {recording} </dev/null >/dev/null 2>{log} &
p=$!
printf 'pid=%s
started=%s
recording=%s
file=%s
' "$p" {started} {recording} {file}   >{state}.new && mv {state}.new {state}
echo "pid=$p"
"""

# The recorder's state, size and messages from byte `offset` of its log.
RECORD_POLL = ALIVE + r"""echo "alive=$a"
echo "size=$(stat -c %s {recording} 2>/dev/null)"
echo log:
tail -c +{offset} {log} 2>/dev/null
"""

RECORD_TERM = ALIVE + r"""[ $a = 0 ] || kill -{sig} $p
echo "alive=$a"
"""


def record_local_check(path):
    """FILE's folder exists and takes files, and FILE is no folder: checked
    before anything starts, so that nothing is recorded for nowhere."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Failure(f"cannot record into {path}: it is a folder")
    if not os.path.isdir(folder):
        raise Failure(f"cannot record into {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Failure(f"cannot record into {path}: the folder {folder} is not writable")


def lines_of(text):
    """key=value lines, as the phone's scripts print them."""
    facts = {}
    for line in text.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            facts.setdefault(key, value)
    return facts


def record_state_of(facts):
    """A recording as a phone's state file says: (pid, started, recording,
    FILE, alive) or None."""
    if "recording" not in facts:
        return None
    return {"pid": facts.get("pid", ""), "started": facts.get("started", "?"),
            "recording": facts["recording"], "file": urllib.parse.unquote(facts.get("file", "")),
            "alive": facts.get("alive") == "1"}


def record_state(adb, serial):
    out = adb.script(serial, ALIVE.format(state=RECORD_STATE) +
                     f'echo "alive=$a"; cat {RECORD_STATE} 2>/dev/null', timeout=60)
    if out.returncode != 0 and "alive=" not in out.stdout:
        raise Failure(f"{serial}: its shell did not answer "
                      f"({(out.stderr or 'adb shell failed').strip()})")
    return record_state_of(lines_of(out.stdout))


def record_busy(serial, state):
    if state["alive"]:
        return (f"{serial}: a recording runs there since {state['started']}: "
                f"`{PROG} -s {serial} stop` ends it")
    return (f"{serial}: its recording of {state['started']} ended without being fetched: "
            f"`{PROG} -s {serial} stop` fetches it")


class Recording:
    """A recorder on a phone, as the laptop follows it."""

    def __init__(self, serial, state):
        self.serial, self.state = serial, state
        self.log_offset = 1  # tail -c +N counts from 1
        self.size = None

    def poll(self, adb):
        """True while the recorder runs, False once it ended, None when the
        phone did not answer. Its new messages are said."""
        try:
            out = adb.script(self.serial, RECORD_POLL.format(
                state=RECORD_STATE, recording=shlex.quote(self.state["recording"]),
                log=RECORD_LOG, offset=self.log_offset), timeout=30)
        except Failure:
            return None
        head, marker, log = out.stdout.partition("log:\n")
        facts = lines_of(head)
        if "alive" not in facts or not marker:
            return None
        if facts.get("size", "").isdigit():
            self.size = int(facts["size"])
        self.log_offset += len(log.encode())
        for line in log.splitlines():
            say(f"{self.serial}: {line}")
        return facts["alive"] == "1"

    def signal(self, adb, sig):
        try:
            adb.script(self.serial, RECORD_TERM.format(state=RECORD_STATE, sig=sig), timeout=30)
        except Failure:
            pass


def phone_present(adb, serial):
    try:
        return adb.run(serial, "get-state", timeout=10).stdout.strip() == "device"
    except Failure:
        return False


def record_wait_back(adb, rec, stops, path):
    """Until the phone that went away is back: True, or False after a
    Ctrl-C meanwhile (the recording goes on on the phone)."""
    serial = rec.serial
    say(f"{serial} went away; the recording goes on on the phone; waiting for it")
    base = stops.count
    while not phone_present(adb, serial) or rec.poll(adb) is None:
        if stops.count > base:
            say(f"the recording goes on on {serial}: `{PROG} -s {serial} stop` ends it and "
                f"fetches it into {path}")
            return False
        stops.event.wait(0.5)
        stops.event.clear()
    say(f"{serial} is back")
    return True


def record_pull(adb, serial, remote, size, path):
    """Pulls `remote` (`size` bytes when known) into a file beside `path`,
    renamed over it once whole: None, or what failed."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, part = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.",
                                    suffix=".part")
        os.close(fd)
    except OSError as err:
        return f"could not write {path}: {err.strerror}"
    try:
        out = adb.run(serial, "pull", remote, part, timeout=600)
        if out.returncode != 0 or (size is not None and os.path.getsize(part) < size):
            why = (out.stderr or out.stdout).strip().splitlines()[-1:] or ["short"]
            return f"could not pull the recording into {path} ({why[0]})"
        os.replace(part, path)
        return None
    except (OSError, Failure) as err:
        return f"could not pull the recording into {path} ({getattr(err, 'strerror', None) or err})"
    finally:
        try:
            os.unlink(part)  # gone already once renamed
        except OSError:
            pass


def record_fetch(adb, serial, rec, path):
    """Pulls the recording into FILE; the phone's copy goes only once it is
    whole there. A failed pull leaves it on the phone, named."""
    remote = rec.state["recording"]
    failed = record_pull(adb, serial, remote, rec.size, path)
    if not failed:
        adb.shell(serial, ["rm", "-f", remote, RECORD_LOG, RECORD_STATE], timeout=30)
        return
    try:
        adb.shell(serial, ["rm", "-f", RECORD_LOG, RECORD_STATE], timeout=30)
    except Failure:
        pass
    raise Failure(f"{serial}: {failed}; the recording stays on the phone as {remote}: "
                  f"`adb -s {serial} pull {remote} {shlex.quote(path)}` fetches it")


def record_end(adb, rec, stops, path):
    """Stops the recorder (SIGTERM: it syncs, then ends), waits for it,
    fetches its file. False when the user chose to leave it on the phone."""
    rec.signal(adb, "TERM")
    base, killed = stops.count, False
    while True:
        alive = rec.poll(adb)
        if alive is False:
            break
        if alive is None:
            if not record_wait_back(adb, rec, stops, path):
                return False
            rec.signal(adb, "TERM")
            base = stops.count
            continue
        if stops.count > base and not killed:
            say(f"{rec.serial}: not waiting for the recorder any longer")
            rec.signal(adb, "KILL")
            killed = True
        time.sleep(0.1)
    record_fetch(adb, rec.serial, rec, path)
    events, devices, span = record_summary(path)
    print(f"{path}: {events} events of {devices} devices in {span:.1f} s")
    return True


def command_record(adb, serial, binaries, path, seconds, detach=False):
    facts = phone_probe(adb, serial)
    mode, why = replay_mode(facts)
    if facts["nodes"] > 0 and facts["readable"] == 0:
        raise Failure(f"{serial}: {why}")
    binary_ensure(adb, serial, facts, binaries)
    started = time.strftime("%Y-%m-%d %H:%M:%S")
    recording = (f"{REMOTE_DIR}/evtape-adb-record-{time.strftime('%Y%m%d-%H%M%S')}-"
                 f"{os.getpid()}.txt")
    out = adb.script(serial, RECORD_START.format(
        dir=REMOTE_DIR, state=RECORD_STATE, binary=REMOTE_BINARY, recording=recording,
        log=RECORD_LOG, started=shlex.quote(started),
        file=shlex.quote(urllib.parse.quote(os.path.abspath(path)))))
    reply = lines_of(out.stdout)
    if "alive" in reply:
        raise Failure(record_busy(serial, record_state_of(reply)))
    if not reply.get("pid", "").isdigit():
        raise Failure(f"{serial}: the recorder did not start: "
                      f"{(out.stderr or out.stdout).strip() or 'adb shell failed'}")
    rec = Recording(serial, {"pid": reply["pid"], "started": started, "recording": recording,
                             "file": os.path.abspath(path), "alive": True})
    stops = Interrupts()
    try:
        # Up once it has written its devices' descriptions.
        deadline = time.monotonic() + 30
        while True:
            alive = rec.poll(adb)
            if alive is False:
                adb.shell(serial, ["rm", "-f", recording, RECORD_LOG, RECORD_STATE], timeout=30)
                raise Failure(f"{serial}: the recorder did not start")
            if (alive and rec.size) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if detach:
            print(f"{PROG}: recording on {serial} without the laptop: `{PROG} -s {serial} stop` "
                  f"ends it and fetches it into {path}", file=sys.stderr, flush=True)
            return 0
        print(f"{PROG}: recording on {serial}" +
              (f" for {seconds:g} s" if seconds is not None else ", Ctrl-C ends it"),
              file=sys.stderr, flush=True)
        deadline = None if seconds is None else time.monotonic() + seconds
        polled = time.monotonic()
        while not stops.count:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            if now - polled >= POLL_S:
                polled = now
                alive = rec.poll(adb)
                if alive is False:
                    break
                if alive is None and not record_wait_back(adb, rec, stops, path):
                    return 1
            left = POLL_S if deadline is None else min(POLL_S, deadline - now)
            stops.event.wait(max(0.0, min(left, polled + POLL_S - now)))
        return 0 if record_end(adb, rec, stops, path) else 1
    finally:
        stops.restore()


def command_stop(adb, serial, path):
    """Ends the phone's recording, fetches it into `path` (default: the FILE
    it was started for)."""
    state = record_state(adb, serial)
    if state is None:
        raise Failure(f"{serial}: no recording runs there")
    path = path or state["file"]
    if not path:
        raise Failure(f"{serial}: name the FILE to fetch the recording into")
    record_local_check(path)
    stops = Interrupts()
    try:
        rec = Recording(serial, state)
        return 0 if record_end(adb, rec, stops, path) else 1
    finally:
        stops.restore()


def player_line(words, remove=None):
    """The remote shell line of a player: `words` quoted, their process the
    inner shell's (exec), which says "pid N" first; the outer shell says how
    it ended, so that a phone that went away mid-play (whose adb shell may
    end as if all was well) is told apart. adbd hangs up the outer one when
    the connection goes: it passes that on, and the player ends as on a
    stop, releasing what it holds; then the file `remove` goes, which the
    laptop could not remove without the connection. (A job in the
    background reads /dev/null unless given the shell's input, through fd
    3.)"""
    inner = "echo pid $$; exec " + " ".join(shlex.quote(w) for w in words)
    return (f"trap 'kill -HUP $p 2>/dev/null' HUP; exec 3<&0; "
            f"sh -c {shlex.quote(inner)} <&3 3<&- & p=$!; wait $p; s=$?; "
            f"while kill -0 $p 2>/dev/null; do wait $p; s=$?; done; " +
            (f"rm -f {shlex.quote(remove)}; " if remove else "") +
            f"echo \"{STATUS_WORD} $s\"")


def player_status(code, stopped=False):
    """A remote player's row status from how it ended (None: unknown)."""
    if code is None:
        return "disconnected"
    if stopped:
        return "stopped"
    if code == 0:
        return "done"
    if code > 128:
        return f"ended by signal {code - 128}"
    return f"exit {code}"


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
            self.proc = adb.popen(self.serial, player_line(words + [self.remote], self.remote))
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
        self.status = player_status(self.remote_status, stopped)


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


# A target whose stream takes nothing for this long has fallen behind: it is
# dropped rather than hold up the others. What waits for one is bounded too.
MIRROR_STALL_S = 5.0
MIRROR_QUEUE_MAX = 8 * 1024 * 1024
PLAYED_LINE = re.compile(rb"^stream: (\d+) events played$")


class Target:
    """One phone that follows the source: its set-up, its player of the
    stream, its own queue and writer, its outcome."""

    def __init__(self, serial):
        self.serial, self.mode, self.status = serial, "-", "not started"
        self.played, self.messages, self.remote_status = 0, 0, None
        self.proc = self.pid = None
        self.queue, self.queued = collections.deque(), 0
        self.wake = threading.Condition()
        self.closed = False      # nothing more comes: its input ends once sent
        self.writing_since = None  # a write under way since then
        self.threads = []
        self.lock = threading.Lock()

    def say(self, text):
        with self.lock:
            print(f"{self.serial}: {text}", file=sys.stderr, flush=True)

    def setup(self, adb, binaries, descriptions, twins, delay_ms):
        """Up to "ready": the player started with the source's devices."""
        try:
            facts = phone_probe(adb, self.serial)
            self.mode, why = replay_mode(facts, twins)
            if self.mode == "none":
                self.status = "no replay mode"
                self.say(why)
                return
            binary_ensure(adb, self.serial, facts, binaries)
            words = ([REMOTE_BINARY, "-p", "-w", "-b", f"{delay_ms:g}"] +
                     (["-u"] if self.mode == "twins" else []) + ["-"])
            self.proc = adb.popen(self.serial, player_line(words), binary=True)
            self.pid = started_line(self.proc)
            if self.pid is None:
                self.status = "did not start"
                return
            self.threads.append(threading.Thread(target=self.read_errors, daemon=True))
            self.threads[-1].start()
            self.proc.stdin.write(descriptions)
            self.proc.stdin.flush()
            for line in self.proc.stdout:
                if line.strip() == b"ready":
                    self.status = "ready"
                    break
            else:
                self.status = "ended before it was ready"
        except (Failure, OSError) as err:
            self.status = "failed"
            self.say(str(err).removeprefix(self.serial + ": "))

    def start(self):
        for run, name in ((self.read_output, "output"), (self.write, "writer")):
            self.threads.append(threading.Thread(target=run, name=name, daemon=True))
            self.threads[-1].start()

    def read_errors(self):
        for line in self.proc.stderr:
            self.messages += 1
            self.say(line.decode(errors="replace").rstrip())

    def read_output(self):
        for line in self.proc.stdout:
            words = line.split()
            if words[:1] == [STATUS_WORD.encode()] and len(words) == 2 and words[1].isdigit():
                self.remote_status = int(words[1])
            m = PLAYED_LINE.match(line.strip())
            if m:
                self.played = int(m.group(1))

    def put(self, data):
        """Queues `data` for this target; False when it fell behind."""
        with self.wake:
            if self.closed:
                return True
            stalled = (self.writing_since is not None and
                       time.monotonic() - self.writing_since > MIRROR_STALL_S)
            if stalled or self.queued + len(data) > MIRROR_QUEUE_MAX:
                return False
            self.queue.append(data)
            self.queued += len(data)
            self.wake.notify()
            return True

    def write(self):
        """The target's writer: what is queued, as one write, until closed."""
        while True:
            with self.wake:
                while not self.queue and not self.closed:
                    self.wake.wait()
                data = b"".join(self.queue)
                self.queue.clear()
                self.queued = 0
                if data:
                    self.writing_since = time.monotonic()
                elif self.closed:
                    break
            try:
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
            except (OSError, ValueError):
                return
            finally:
                self.writing_since = None
        try:
            self.proc.stdin.close()  # the stream's end: the player ends
        except OSError:
            pass

    def close(self):
        with self.wake:
            self.closed = True
            self.wake.notify()

    def drop(self, adb, why):
        self.status = why
        self.close()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.pid:
            threading.Thread(target=remote_stop, args=(adb, self.serial, self.pid),
                             daemon=True).start()

    def finish(self, adb):
        """Waits for the player to end after its stream did; the row."""
        if not self.proc:
            return
        if not any(t.name == "writer" for t in self.threads):
            # Stopped before it played: its stream ends here.
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            if self.pid:
                remote_stop(adb, self.serial, self.pid)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        for t in self.threads:
            t.join(5)
        if self.status in ("ready", "playing"):
            self.status = player_status(self.remote_status)


# The source's devices described: its recorder's first lines, read until
# the first event or a quiet moment, then stopped.
DESCRIBE_QUIET_S = 1.0


def source_descriptions(adb, source):
    proc, pid = stream_recorder(adb, source)
    fd = proc.stdout.fileno()
    text = b""
    deadline = time.monotonic() + 30
    try:
        while pid and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], DESCRIBE_QUIET_S)
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            text += chunk
            if b"\n[" in b"\n" + text:
                break
    finally:
        if pid:
            remote_stop(adb, source, pid)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
    if pid is None:
        raise Failure(f"{source}: the recorder did not start: "
                      f"{proc.stderr.read().decode(errors='replace').strip()}")
    # Up to the first event line: the blocks.
    at = (b"\n" + text).find(b"\n[")
    return text if at < 0 else text[:at]


def mirror_start(adb, serials, args, binaries):
    """Checks what mirror was asked before any phone is touched."""
    if len(serials) != 1:
        raise Failure("mirror: name the source phone with one -s")
    source = serials[0]
    if args.seconds is not None and not args.seconds > 0:
        raise Failure(f"--for {args.seconds:g}: a number of seconds above 0")
    if not 0 <= args.delay <= 60000:
        raise Failure(f"--delay {args.delay:g}: a number of milliseconds, 0 to 60000")
    if args.record:
        record_local_check(args.record)
    listed = phones_listed(adb)
    phones_chosen(adb, [source], False)
    wanted = [s for group in args.to for s in group.split(",") if s]
    if source in wanted:
        raise Failure(f"--to {source}: that is the source")
    if wanted:
        targets = phones_chosen(adb, wanted, False)
    else:
        targets = [s for s, state in listed if state == "device" and s != source]
    if not targets:
        raise Failure(f"no phone to mirror {source} to (adb devices lists no other ready)")
    return command_mirror(adb, source, list(dict.fromkeys(targets)), binaries, args.seconds,
                          args.record, args.u, args.delay)


def command_mirror(adb, source, targets, binaries, seconds, record, twins, delay_ms):
    facts = phone_probe(adb, source)
    if facts["nodes"] > 0 and facts["readable"] == 0:
        raise Failure(f"{source}: {replay_mode(facts)[1]}")
    binary_ensure(adb, source, facts, binaries)
    descriptions = source_descriptions(adb, source)
    rows = [Target(t) for t in targets]
    stops = Interrupts()
    out = None
    recorder = None
    ended = "stopped"
    try:
        threads = [threading.Thread(target=t.setup,
                                    args=(adb, binaries, descriptions, twins, delay_ms),
                                    daemon=True) for t in rows]
        for th in threads:
            th.start()
        while any(th.is_alive() for th in threads) and not stops.count:
            stops.event.wait(0.1)
        ready = [t for t in rows if t.status == "ready"]
        if ready and not stops.count:
            if record:
                out = open(record, "wb")
            recorder, source_pid = stream_recorder(adb, source)
            threading.Thread(target=lambda: [say(f"{source}: {l.decode(errors='replace').rstrip()}")
                                             for l in recorder.stderr], daemon=True).start()
            for t in ready:
                t.status = "playing"
                t.start()
            # The recorder is up once its devices are described: what they
            # send from then on is read.
            head = b""
            deadline = time.monotonic() + 30
            while b"add device" not in head and time.monotonic() < deadline:
                if not select.select([recorder.stdout], [], [], 0.5)[0]:
                    continue
                chunk = os.read(recorder.stdout.fileno(), 65536)
                if not chunk:
                    break
                head += chunk
            say(f"mirroring {source} to {', '.join(t.serial for t in ready)}: Ctrl-C ends")
            ended = mirror_pump(adb, recorder, source, ready, out, seconds, stops, head)
            if source_pid:
                remote_stop(adb, source, source_pid)
    finally:
        stops.restore()
        if recorder:
            try:
                recorder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                recorder.kill()
        for t in rows:
            t.close()
        for t in rows:
            t.finish(adb)
        if out:
            out.flush()
            os.fsync(out.fileno())
            out.close()
    if ended == "gone":
        say(f"{source} went away: the mirror ended")
    print(f"{'target':24s} {'mode':7s} {'events':>7s} {'messages':>9s}  status")
    for t in rows:
        print(f"{t.serial:24s} {t.mode:7s} {t.played:7d} {t.messages:9d}  {t.status}")
    if record and out:
        events, devices, span = record_summary(record)
        print(f"{record}: {events} events of {devices} devices in {span:.1f} s")
    return 0 if rows and all(t.status == "done" for t in rows) else 1


def mirror_pump(adb, recorder, source, targets, out, seconds, stops, head):
    """Passes the source's stream, from `head` (what came of it already),
    to every target and to `out`, until a stop, the time, or the source's
    end: which of "stopped", "time", "gone", "no target"."""
    fd = recorder.stdout.fileno()
    deadline = None if seconds is None else time.monotonic() + seconds
    synced = time.monotonic()
    while not stops.count:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            return "time"
        ready = [fd] if head else select.select([fd], [], [],
                                                0.2 if left is None else min(0.2, left))[0]
        if ready:
            chunk, head = head or os.read(fd, 65536), b""
            if not chunk:
                return "gone"
            for t in targets:
                if t.status == "playing" and not t.put(chunk):
                    t.say("fell behind: dropped, the others go on")
                    t.drop(adb, "dropped: fell behind")
            if out:
                out.write(chunk)
        for t in targets:
            if t.status == "playing" and t.proc.poll() is not None:
                t.status = player_status(None)
        if not any(t.status == "playing" for t in targets):
            return "no target"
        if out and time.monotonic() - synced >= 1.0:
            # The stream kept on the laptop is durable once a second.
            out.flush()
            os.fsync(out.fileno())
            synced = time.monotonic()
    return "stopped"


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
    p.add_argument("--version", action="store_true",
                   help="this version and that of the phone binaries it carries")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    sub.add_parser("devices", help="each phone: model, release, ABI, the replay mode it allows")
    rec = sub.add_parser("record", help="record on one phone into FILE")
    rec.add_argument("--for", dest="seconds", type=float, metavar="SECONDS",
                     help="stop after SECONDS (default: Ctrl-C)")
    rec.add_argument("--detach", action="store_true",
                     help="start the recording and return: it runs without the laptop "
                          "until `stop`")
    rec.add_argument("file", metavar="FILE")
    stop = sub.add_parser("stop", help="end the phone's recording and fetch it into FILE")
    stop.add_argument("file", metavar="FILE", nargs="?",
                      help="default: the FILE the recording was started for")
    play = sub.add_parser("play", help="replay FILE on every chosen phone at once")
    play.add_argument("-t", action="store_true", help="on the recorded timeline")
    play.add_argument("-u", action="store_true", help="through twins on every phone")
    play.add_argument("-x", metavar="FACTOR", help="speed factor")
    play.add_argument("-c", metavar="COUNT", help="passes (default 1)")
    play.add_argument("-d", metavar="MIN[,MAX]", help="pause after each pass, seconds")
    play.add_argument("-i", metavar="DEVICE", help="the device of a file without device column")
    play.add_argument("file", metavar="FILE")
    mirror = sub.add_parser("mirror", help="the phone of -s live on the others: each event "
                                           "it gets played on them as it comes")
    mirror.add_argument("--to", action="append", default=[], metavar="SERIAL",
                        help="a phone to follow the source (repeatable, or a comma list); "
                             "default: every other phone adb lists as ready")
    mirror.add_argument("--for", dest="seconds", type=float, metavar="SECONDS",
                        help="end after SECONDS (default: Ctrl-C)")
    mirror.add_argument("--record", metavar="FILE", help="keep the stream in FILE, a record "
                                                         "file as record writes it")
    mirror.add_argument("-u", action="store_true", help="through twins on every target")
    mirror.add_argument("--delay", type=float, default=10.0, metavar="MS",
                        help="each event played this long after its recorded time "
                             "(default 10)")
    return p


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    if args.version:
        print(version_line(PROG, args.binaries or binaries_default()))
        return 0
    if not args.command:
        p.error("a COMMAND is required")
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
        if args.command == "mirror":
            return mirror_start(adb, serials, args, binaries)
        if args.command == "record":
            if args.seconds is not None and not args.seconds > 0:
                raise Failure(f"--for {args.seconds:g}: a number of seconds above 0")
            if args.seconds is not None and args.detach:
                raise Failure("--for and --detach: a detached recording runs until `stop`")
            record_local_check(args.file)
        chosen = phones_chosen(adb, serials, args.all)
        if args.command in ("record", "stop") and len(chosen) != 1:
            raise Failure(f"{args.command} works on one phone: choose it with -s")
        if args.command == "record":
            return command_record(adb, chosen[0], binaries, args.file, args.seconds,
                                  args.detach)
        if args.command == "stop":
            return command_stop(adb, chosen[0], args.file)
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

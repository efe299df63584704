"""A phone: what it is and may do (one probe), the replay mode it allows,
its line in `devices`, the evtape binary for its ABI and the versions of
the binaries carried."""

import glob
import hashlib
import os
import re
import secrets
import threading
import time

from .adb import STATE_ADVICE, phone_named, phones_index, push, servers_listed
from .failure import Failure, say


REMOTE_DIR = "/data/local/tmp"
REMOTE_BINARY = REMOTE_DIR + "/evtape"
# The folder of this package: in a checkout, host/evtape.
PACKAGE = os.path.dirname(os.path.realpath(__file__))
ROOT_HINT = "a root shell (adb root, on userdebug builds and emulators) can do both"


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
  r=$(sed -n 's/^recording=//p' /data/local/tmp/evtape-adb-record.state)
  if [ -n "$p" ] && [ -n "$r" ] && grep -qF -e "$r" /proc/$p/cmdline 2>/dev/null; then
    a=1
  else
    a=0
  fi
  echo "record_alive=$a"
  sed -n 's/^started=/record_started=/p' /data/local/tmp/evtape-adb-record.state
fi
"""


def phone_probe(adb, serial):
    out = adb.script(serial, PROBE)
    if out.returncode != 0 and not out.stdout:
        raise Failure(f"{serial}: its shell did not answer "
                      f"({(out.stderr or 'adb shell failed').strip()})", "phone gone", str(serial))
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


def phone_line(facts, server=False):
    """The phone's line of `devices`; with `server` its server after its
    name."""
    mode, why = replay_mode(facts)
    recording = ""
    if "record_alive" in facts:
        recording = (f"  recording since {facts.get('record_started', '?')}"
                     if facts["record_alive"] == "1" else
                     f"  a recording of {facts.get('record_started', '?')} not fetched")
    where = f"  {facts['serial'].server}" if server else ""
    return (f"{facts['serial']}{where}  {facts.get('ro.product.model', '?')}  Android "
            f"{facts.get('ro.build.version.release', '?')} (API "
            f"{facts.get('ro.build.version.sdk', '?')})  {facts.get('ro.product.cpu.abi', '?')}  "
            f"{mode}{': ' + why if why else ''}{recording}")


def tool_version():
    """This evtape's version: the package's version module where it is
    installed (CMake writes it), else CMake's project version of the
    checkout it runs from."""
    try:
        from .version import VERSION
        return VERSION
    except ImportError:
        pass
    try:
        with open(os.path.join(PACKAGE, "..", "..", "CMakeLists.txt")) as f:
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
    """dist/ of the checkout this program runs from; else the phone binaries
    installed with it: in the package's folder (the wheel), or in
    lib/evtape of the prefix whose lib/python3/dist-packages holds the
    package (the Debian package)."""
    top = os.path.normpath(os.path.join(PACKAGE, "..", ".."))
    if os.path.isfile(os.path.join(top, "CMakeLists.txt")):
        return os.path.join(top, "dist")  # host/evtape/ of the checkout
    if glob.glob(os.path.join(PACKAGE, "evtape-*")):
        return PACKAGE
    return os.path.normpath(os.path.join(PACKAGE, "..", "..", "..", "evtape"))


def binary_for(binaries, facts):
    abi = facts.get("ro.product.cpu.abi", "")
    path = os.path.join(binaries, f"evtape-{abi}")
    if not abi or not os.path.isfile(path):
        raise Failure(f"{facts['serial']}: no evtape for its ABI {abi or '(unknown)'} in "
                      f"{binaries} (run scripts/dist)", "no binary", str(facts['serial']))
    return path


def binary_ensure(adb, serial, facts, binaries):
    """Pushes the phone's evtape unless its copy is the same. True when it
    pushed."""
    if not facts["tmp"]:
        raise Failure(f"{serial}: its shell cannot write {REMOTE_DIR}", "no binary", str(serial))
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


def remote_name(kind):
    """A file of the tool's on the phone, this start's own: two runs with
    one pid (on two laptops, or containers, that share an adb server) never
    take each other's."""
    return (f"{REMOTE_DIR}/evtape-adb-{kind}-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}-"
            f"{secrets.token_hex(4)}.txt")


def command_devices(adb, serials, every):
    """One line per phone; those not ready with their state. Without -s,
    every phone the servers list (--all: those ready). A server that did
    not answer is said and the others go on; with several servers each line
    names its phone's after the phone."""
    listed, down = servers_listed(adb)
    for why in down:
        say(why)
    status = 1 if down else 0
    if serials:
        chosen, index = [], phones_index(listed)
        for name in serials:
            try:
                chosen.append(phone_named(adb, listed, name, index))
            except Failure as err:
                say(str(err))
                status = 1
    elif every:
        chosen = [(p, state) for p, state in listed if state == "device"]
    else:
        chosen = listed
    if not chosen and not down and status == 0:
        raise Failure("no phone attached (adb devices lists none" +
                      (" ready)" if every else ")"))
    several = len(adb.servers) > 1
    # Every phone probed at once; the lines in the servers' order.
    probes = {}

    def probe(phone):
        try:
            probes[phone] = phone_probe(adb, phone)
        except Failure as err:
            probes[phone] = err
    threads = {phone: threading.Thread(target=probe, args=(phone,), daemon=True)
               for phone, state in chosen if state == "device"}
    for t in threads.values():
        t.start()
    for phone, state in chosen:
        where = f"  {phone.server}" if several else ""
        if state != "device":
            print(f"{phone}{where}  {state}" +
                  (f": {STATE_ADVICE[state]}" if state in STATE_ADVICE else ""), flush=True)
            status = 1
            continue
        threads[phone].join()
        if isinstance(probes[phone], Failure):
            say(str(probes[phone]))
            status = 1
        else:
            print(phone_line(probes[phone], several), flush=True)
    return status

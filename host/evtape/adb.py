"""The adb client: the calls to adb with the server's options, the phones it
lists and those chosen (-s, --all, $ANDROID_SERIAL), shell lines quoted for
sh, push, and the remote processes of the tool (their pid, how they ended,
their stop). Every other module reaches a phone through this one."""

import os
import re
import shlex
import shutil
import subprocess

from .failure import Failure


STATUS_WORD = "evtape-adb-status"  # the line after a remote player ends


class Adb:
    """How to run adb: its path and the server options (-H, -P)."""

    def __init__(self, path, host=None, port=None):
        found = shutil.which(path) if path else None
        if not found:
            raise Failure(f"no adb found{' at ' + path if path != 'adb' else ''} "
                          "(install Debian's adb package, or name it with --adb)")
        self.base = [found]
        self.given = [path]  # as the tool was called: for a command it tells
        if host:
            self.base += ["-H", host]
        if port:
            self.base += ["-P", str(port)]
        self.given += self.base[1:]

    def args(self, serial, *args):
        return self.base + (["-s", serial] if serial else []) + list(args)

    def command(self, serial, *args):
        """The adb command line that does `args`, for the user to run: the
        client and server as the tool was given them."""
        return " ".join(shlex.quote(w) for w in self.given + ["-s", serial] + list(args))

    def run(self, serial, *args, timeout=120, stdin=subprocess.DEVNULL):
        # Apart from the terminal's Ctrl-C, as every adb this tool runs:
        # what a Ctrl-C does is the tool's to decide, not a call's to die of.
        try:
            return subprocess.run(self.args(serial, *args), stdin=stdin, capture_output=True,
                                  text=True, timeout=timeout, start_new_session=True)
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


STATE_ADVICE = {"unauthorized": "allow USB debugging on the phone's prompt",
                "offline": "reconnect it (adb reconnect)"}


def push(adb, serial, local, remote):
    out = adb.run(serial, "push", local, remote, timeout=300)
    if out.returncode != 0:
        said = (out.stderr or out.stdout).strip().splitlines()
        raise Failure(f"{serial}: could not push {local}: "
                      f"{said[-1] if said else 'adb push failed'}")


STOP_ANSWER_S = 10.0  # a phone that takes longer to answer a kill does not answer it


def remote_stop(adb, serial, pid, sig="TERM"):
    adb.shell(serial, ["kill", f"-{sig}", str(pid)], timeout=STOP_ANSWER_S)


def remote_stop_answered(adb, serial, pid, sig="TERM"):
    """remote_stop where a phone that does not answer is no fault of the
    command's: whether it answered."""
    try:
        remote_stop(adb, serial, pid, sig)
        return True
    except Failure:
        return False


def started_line(proc):
    """The remote shell's first line, "pid N", or None when it ended first;
    its output read as text or as bytes."""
    line = proc.stdout.readline()
    if isinstance(line, bytes):
        line = line.decode(errors="replace")
    m = re.match(r"^pid (\d+)$", line.strip())
    return int(m.group(1)) if m else None


def phone_present(adb, serial):
    try:
        return adb.run(serial, "get-state", timeout=10).stdout.strip() == "device"
    except Failure:
        return False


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

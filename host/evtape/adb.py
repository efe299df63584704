"""The adb client and the servers it speaks to: the servers named (-H,
-P, $ANDROID_ADB_SERVER_ADDRESS), whether each answers, the phones each
lists and their names across them, those chosen (-s, --all,
$ANDROID_SERIAL), the calls to adb for a phone on its server, shell lines
quoted for sh, push, and the remote processes of the tool (their pid, how
they ended, their stop). Every other module reaches a phone through this
one, by its Phone record."""

import dataclasses
import os
import re
import shlex
import shutil
import subprocess
import threading
import time

from . import adbwire
from .failure import Failure, unprefixed


STATUS_WORD = "evtape-adb-status"  # the line after a remote player ends
DEFAULT_PORT = 5037  # adb's
# How long a named server has to list its phones: one that does not answer
# (a listener that is no adb server and says nothing) is said within this.
SERVER_ANSWER_S = 10.0
LIST_S = 30.0  # adb's own local server, which adb may have to start first
# How long close() waits for the calls under way to end on its stop (then
# as long again on a second one): a play's players, a recording fetched.
CLOSE_STOP_S = 30.0


@dataclasses.dataclass(frozen=True)
class Server:
    """An adb server as named: its host and port. `named` is False for
    adb's own local server, the one meant when none is named, which the
    client starts where none runs; a named one is only ever spoken to."""
    host: str
    port: int
    named: bool = True

    def __str__(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def address(self):
        """The host adb and the probe are given (see server_args)."""
        return "127.0.0.1" if self.host == "localhost" else self.host

    def client_host(self):
        """The host as adb's -H takes it: an IPv6 address in brackets, as
        adb otherwise reads its last part as a port (-H ::1 is ::1:PORT
        at adb's port 5555)."""
        host = self.address()
        return f"[{host}]" if ":" in host else host

    def key(self):
        return self.address(), self.port


@dataclasses.dataclass(frozen=True)
class Phone:
    """A phone: its server, its serial there, and its name in this command,
    the serial where no other server lists it, else SERVER/SERIAL. It prints
    as its name."""
    server: Server
    serial: str
    name: str

    def __str__(self):
        return self.name

    def __format__(self, how):
        return format(self.name, how)


def port_of(text, what):
    if not re.fullmatch(r"\d{1,5}", str(text)) or not 0 < int(text) < 65536:
        raise Failure(f"{what}: a port is a number from 1 to 65535")
    return int(text)


def server_parse(text, port, what="-H"):
    """HOST, HOST:PORT, [V6], [V6]:PORT or V6 alone as a Server, its port
    `port` unless it names one."""
    m = re.fullmatch(r"\[([^\]]+)\](?::(.*))?", text)
    if m:
        host, given = m.group(1), m.group(2)
    elif text.count(":") == 1:
        host, given = text.split(":")
    else:
        host, given = text, None
    if not host or any(c.isspace() or c in "/,@" for c in host):
        raise Failure(f"{what} {text}: a host, HOST:PORT")
    return Server(host, port if given is None else port_of(given, f"{what} {text}"))


def port_default(port=None, env=None):
    """The port of a server named without one: -P's, else
    $ANDROID_ADB_SERVER_PORT's, else 5037."""
    env = os.environ if env is None else env
    if port is not None:
        return port_of(port, f"-P {port}")
    if env.get("ANDROID_ADB_SERVER_PORT"):
        return port_of(env["ANDROID_ADB_SERVER_PORT"],
                       f"ANDROID_ADB_SERVER_PORT={env['ANDROID_ADB_SERVER_PORT']}")
    return DEFAULT_PORT


def servers_named(hosts=None, port=None, env=None):
    """The servers of -H (repeatable, each HOST[:PORT] or a comma list of
    them), their port -P's where they name none, else
    $ANDROID_ADB_SERVER_PORT's, else 5037; without -H the one of
    $ANDROID_ADB_SERVER_ADDRESS, as adb takes it; without either, the one
    on this machine at the port -P or $ANDROID_ADB_SERVER_PORT names, a
    named server as any (adb would start one there where none listens), and
    without a port either, adb's own local server."""
    env = os.environ if env is None else env
    if isinstance(hosts, str):
        hosts = [hosts]
    names = [h.strip() for group in hosts or [] for h in group.split(",") if h.strip()]
    default = port_default(port, env)
    if not names and env.get("ANDROID_ADB_SERVER_ADDRESS"):
        names = [env["ANDROID_ADB_SERVER_ADDRESS"]]
        what = "ANDROID_ADB_SERVER_ADDRESS"
    else:
        what = "-H"
    if not names:
        return [Server("localhost", default,
                       named=port is not None or bool(env.get("ANDROID_ADB_SERVER_PORT")))]
    servers = {}
    for name in names:
        server = server_parse(name, default, what)
        servers.setdefault(server.key(), server)
    return list(servers.values())


def server_args(server):
    """adb's options for a server. A named one on this machine is reached at
    127.0.0.1: adb starts a server of its own where none listens when it is
    told "localhost", never for an address."""
    if not server.named:
        return []
    return ["-H", server.client_host(), "-P", str(server.port)]


class Adb:
    """How to run adb: its path, and the servers named (see servers_named)."""

    def __init__(self, path, host=None, port=None, env=None):
        found = shutil.which(path) if path else None
        if not found:
            raise Failure(f"no adb found{' at ' + path if path != 'adb' else ''} "
                          "(install Debian's adb package, or name it with --adb)", "no adb")
        self.base = [found]
        self.servers = servers_named(host, port, env)
        self.port = port_default(port, env)  # of a server named without one, as in -s
        self.given = path  # as the tool was called, for a command it tells the user
        self.wire = adbwire.wanted(found, env)  # remote shells over the servers' sockets
        # Every adb process the tool started and has not seen end, with the
        # thread that started it: a set-up thread given up on, or an
        # exception, must not leave one behind.
        self.running, self.lock = {}, threading.Lock()
        # Whether the calls count the process's stops with handlers of
        # their own: a command's, never a library's.
        self.handlers = False
        # close(): no call starts once `closed`; no adb process once `shut`,
        # after the calls under way (their Interrupts, in `calls`) ended.
        self.closed = self.shut = False
        self.calls, self.calls_ended = set(), threading.Condition()

    def args(self, where, *args):
        """adb's words for a phone (a Phone; a serial on the one server) or
        a Server, then `args`."""
        if isinstance(where, Server):
            return self.base + server_args(where) + list(args)
        if where is not None and not isinstance(where, Phone):
            if len(self.servers) != 1:
                raise Failure(f"{where}: which adb server is it on?")
            where = Phone(self.servers[0], where, where)
        if where is None:
            return self.base + server_args(self.servers[0]) + list(args)
        return self.base + server_args(where.server) + ["-s", where.serial] + list(args)

    def command(self, phone, *args):
        """The adb command line that does `args` on `phone`, for the user to
        run: the client as the tool was given it, and the phone's server,
        named as adb takes it (its -H takes no port) where one was named."""
        if not isinstance(phone, Phone):
            phone = Phone(self.servers[0], phone, phone)
        words = [self.given]
        if phone.server.named:
            host = phone.server.host
            words += ["-H", f"[{host}]" if ":" in host else host, "-P", str(phone.server.port)]
        return " ".join(shlex.quote(w) for w in words + ["-s", phone.serial] + list(args))

    def call_begun(self, call):
        """A call under way (its Interrupts): close() stops it and waits for
        it; a Failure once closed."""
        with self.calls_ended:
            if self.closed:
                raise Failure("this farm is closed", "closed")
            self.calls.add(call)

    def call_ended(self, call):
        with self.calls_ended:
            self.calls.discard(call)
            self.calls_ended.notify_all()

    def close(self):
        """Stops the calls under way on other threads as a stop does (a
        second stop after CLOSE_STOP_S, as a second Ctrl-C), and waits for
        them to end, bounded, so that they end what they started on the
        phones; then ends every adb process it started that still runs.
        No call starts after."""
        with self.calls_ended:
            self.closed = True
        for bound in (CLOSE_STOP_S, CLOSE_STOP_S / 2):
            with self.calls_ended:
                calls = [c for c in self.calls if c.thread is not threading.current_thread()]
            for call in calls:
                call.caught(None, None)
            deadline = time.monotonic() + bound
            with self.calls_ended:
                while any(c in self.calls for c in calls) and time.monotonic() < deadline:
                    self.calls_ended.wait(max(0.0, deadline - time.monotonic()))
            if not calls or not any(c in self.calls for c in calls):
                break
        self.shut = True
        self.end()

    def start(self, words, **how):
        if self.shut:
            raise Failure("this farm is closed", "closed")
        # Apart from the terminal's Ctrl-C, as every adb this tool runs:
        # what a Ctrl-C does is the tool's to decide, not a call's to die of.
        if how.get("text"):
            # What a phone prints is any bytes (a device's name, a path):
            # read whole, those that are no UTF-8 kept as they came.
            how.update(encoding="utf-8", errors="surrogateescape")
        proc = subprocess.Popen(words, start_new_session=True, **how)
        with self.lock:
            self.running[proc] = threading.current_thread()
        return proc

    def run(self, serial, *args, timeout=120, stdin=subprocess.DEVNULL, text=True, what=None):
        """adb `args` for `serial`: its CompletedProcess, output as text or
        bytes; a Failure naming `what` (default the adb command) past
        `timeout`."""
        proc = self.start(self.args(serial, *args), stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=text)
        try:
            with proc:
                try:
                    out, err = proc.communicate(timeout=timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    raise Failure(f"{serial}: adb {what or args[0]} did not answer in "
                                  f"{timeout} s", "phone gone", str(serial))
                except BaseException:
                    proc.kill()  # a Ctrl-C before anything ran: the call ends with the tool
                    raise
        finally:
            with self.lock:
                self.running.pop(proc, None)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def ended(self, proc, readers=()):
        """Done with a process of popen(): killed where it still runs,
        waited for, the threads that read its pipes waited for (bounded),
        its pipes closed and the process forgotten. Nothing of a call
        outlives it."""
        if proc.poll() is None:
            proc.kill()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        readers = [t for t in readers if t is not None]
        for t in readers:
            t.join(5)
        # A pipe whose reader still reads is left to it: closed under it,
        # its read would wait on the buffer's lock.
        if not any(t.is_alive() for t in readers):
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    try:
                        pipe.close()
                    except (OSError, ValueError):
                        pass  # what was left in stdin's buffer has nobody to go to
        with self.lock:
            self.running.pop(proc, None)

    def end(self, threads=None):
        """Ends every adb process of the tool still running, or those that
        `threads` started (a remote command's ends with its connection):
        none outlives the tool."""
        with self.lock:
            procs = [p for p, t in self.running.items() if threads is None or t in threads]
        for proc in procs:
            if proc.poll() is None:
                proc.kill()

    def shell(self, serial, words, timeout=120):
        """Runs one command line on the phone, every word quoted for sh."""
        return self.run(serial, "shell", " ".join(shlex.quote(w) for w in words),
                        timeout=timeout)

    def output(self, serial, words, timeout=120):
        """The bytes a command prints on the phone (adb's shell protocol
        passes them as they are), or a Failure."""
        out = self.run(serial, "shell", " ".join(shlex.quote(w) for w in words),
                       timeout=timeout, text=False, what=f"shell {words[0]}")
        if out.returncode != 0:
            said = out.stderr.decode(errors="replace").strip().splitlines()
            raise Failure(said[-1] if said else f"{words[0]} exited {out.returncode}")
        return out.stdout

    def script(self, serial, text, timeout=120):
        """Runs a script of the tool's own (no user text in it) on the phone."""
        return self.run(serial, "shell", text, timeout=timeout)

    def popen(self, serial, line, binary=False):
        """A remote command whose pipes are the caller's: text lines, or with
        `binary` bytes as they come. Spoken to its server over a socket
        where it can be (adbwire.py): no process for each phone."""
        if self.shut:
            raise Failure("this farm is closed", "closed")
        proc = adbwire.shell_for(self, serial, line, binary)
        if proc is not None:
            with self.lock:
                self.running[proc] = threading.current_thread()
            return proc
        return self.start(self.args(serial, "shell", line), stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=not binary, bufsize=0 if binary else 1)


def phone_words(adb, phone, prog):
    """The words that name `phone` to `prog` (evtape-adb) again, for a
    message: -s and its serial, and where a server was named the phone's
    own with -H."""
    if not isinstance(phone, Phone):
        phone = Phone(adb.servers[0], phone, phone)
    server = ["-H", str(phone.server)] if phone.server.named else []
    return [prog] + server + ["-s", phone.serial]


def phone_column(adb, phones):
    """The phone's cells of a table's row (its header's for a str): its
    name, and where several servers are named its server."""
    width = max([24] + [len(str(p)) for p in phones])
    servers = max([6] + [len(str(p.server)) for p in phones if isinstance(p, Phone)])

    def cells(phone):
        if len(adb.servers) < 2:
            return f"{phone:{width}s}"
        server = "server" if not isinstance(phone, Phone) else str(phone.server)
        return f"{phone:{width}s} {server:{servers}s}"
    return cells


def server_listed(adb, server):
    """(serials and states, None) of what `server` lists, or (None, why it
    did not). adb itself asks a server its version first, and is given a
    named one as an address, where it starts no server of its own."""
    bound = SERVER_ANSWER_S if server.named else LIST_S
    try:
        out = adb.run(server, "devices", timeout=bound)
    except Failure:
        return None, f"{server}: nothing answered there in {bound:g} s"
    if out.returncode != 0:
        said = (out.stderr or out.stdout).strip().splitlines()[-1:] or ["no reason given"]
        if not server.named:
            return None, f"adb devices failed: {said[0]}"
        if "protocol fault" in said[0]:
            return None, f"{server}: what listens there is no adb server"
        if "cannot connect" in said[0] or "failed to connect" in said[0]:
            return None, f"{server}: no adb server there ({said[0].rsplit(': ', 1)[-1]})"
        return None, f"{server}: adb devices failed: {unprefixed(said[0], 'adb: ')}"
    listed = []
    for line in out.stdout.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 2 and not line.startswith("*"):
            listed.append((fields[0], fields[1]))
    return listed, None


def servers_listed(adb):
    """([(Phone, state)] of every server that answered, [why] of each that
    did not), the servers asked at once, each bounded; a phone named by its
    serial where that is on no other server, else SERVER/SERIAL."""
    results = {}

    def ask(server):
        results[server.key()] = server_listed(adb, server)
    threads = [threading.Thread(target=ask, args=(s,), daemon=True) for s in adb.servers]
    for t in threads:
        t.start()
    deadline = time.monotonic() + LIST_S + 5
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    pairs, down = [], []
    for server in adb.servers:
        listed, why = results.get(server.key(), (None, f"{server}: did not answer"))
        if why:
            down.append(why)
        else:
            pairs += [(server, serial, state) for serial, state in listed]
    count = {}
    for _, serial, _ in pairs:
        count[serial] = count.get(serial, 0) + 1
    return [(Phone(server, serial, serial if count[serial] == 1 else f"{server}/{serial}"),
             state) for server, serial, state in pairs], down


def phones_listed(adb):
    """(Phone, state) of every phone the servers list; a server that did
    not answer stops the command before any phone is touched."""
    listed, down = servers_listed(adb)
    if down:
        raise Failure("; ".join(down), "server down")
    return listed


def phones_index(listed):
    """`listed` by name, by (server, serial) and by serial, to look each
    name up at once."""
    by_name, by_place, by_serial = {}, {}, {}
    for phone, state in listed:
        by_name[phone.name] = by_place[phone.server.key(), phone.serial] = (phone, state)
        by_serial.setdefault(phone.serial, []).append(phone)
    return by_name, by_place, by_serial


def phone_named(adb, listed, name, index=None):
    """The (Phone, state) that `name` names among `listed` (`index`: their
    phones_index): a name as the tool gives it, or SERVER/SERIAL; else a
    Failure that says why."""
    by_name, by_place, by_serial = index or phones_index(listed)
    if name in by_name:
        return by_name[name]
    where, slash, serial = name.partition("/")
    if slash:
        try:
            server = server_parse(where, adb.port, "-s")
            if (server.key(), serial) in by_place:
                return by_place[server.key(), serial]
        except Failure:
            pass
    elif len(by_serial.get(name, [])) > 1:
        raise Failure(f"{name} is on several adb servers: name it as " +
                      " or ".join(p.name for p in by_serial[name]), "several phones", name)
    raise Failure(f"{name}: no such phone (adb devices lists "
                  f"{', '.join(p.name for p, _ in listed) or 'none'})", "no phone", name)


def phones_chosen(adb, serials, every, listed=None):
    """The phones to work on, each in state `device`, else a Failure."""
    listed = phones_listed(adb) if listed is None else listed
    if every:
        chosen = [p for p, state in listed if state == "device"]
        if not chosen:
            raise Failure("no phone attached (adb devices lists none ready)", "no phone")
        return chosen
    if not serials and os.environ.get("ANDROID_SERIAL"):
        serials = [os.environ["ANDROID_SERIAL"]]
    if not serials:
        if not listed:
            raise Failure("no phone attached (adb devices lists none)", "no phone")
        if len(listed) > 1:
            raise Failure("several phones attached, choose with -s or --all: " +
                          ", ".join(p.name for p, _ in listed), "several phones")
        serials = [listed[0][0].name]
    chosen, index = {}, phones_index(listed)
    for serial in serials:
        phone, state = phone_named(adb, listed, serial, index)
        if state != "device":
            raise Failure(f"{phone} is {state}: "
                          f"{STATE_ADVICE.get(state, 'reconnect it (adb reconnect)')}",
                          state if state in STATE_ADVICE else "offline", phone.name)
        chosen[phone] = True
    return list(chosen)


STATE_ADVICE = {"unauthorized": "allow USB debugging on the phone's prompt",
                "offline": "reconnect it (adb reconnect)"}


def push(adb, serial, local, remote):
    out = adb.run(serial, "push", local, remote, timeout=300)
    if out.returncode != 0:
        said = (out.stderr or out.stdout).strip().splitlines()
        raise Failure(f"{serial}: could not push {local}: "
                      f"{said[-1] if said else 'adb push failed'}", "phone gone", str(serial))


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
    3; the outer shell's own messages, such as the job's "Hangup", go to
    /dev/null, as one written to the connection gone would end it before
    the file goes, the player's keep the connection's, through fd 4.)"""
    inner = "echo pid $$; exec " + " ".join(shlex.quote(w) for w in words)
    return (f"trap 'kill -HUP $p 2>/dev/null' HUP; exec 3<&0 4>&2 2>/dev/null; "
            f"sh -c {shlex.quote(inner)} <&3 3<&- 2>&4 4>&- & p=$!; wait $p; s=$?; "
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

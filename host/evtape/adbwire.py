"""A remote shell spoken to the adb server over its own socket, in place of
an adb client process for each phone: the server's smart-socket requests
(a length in four hex digits, then the request; "OKAY", or "FAIL" and a
message), host-serial:SERIAL:features to learn the phone takes the shell
protocol, host:transport:SERIAL to reach the phone, and shell,v2,raw:LINE
for the command, whose stream is then the shell protocol v2: packets of a
byte of kind (0 stdin, 1 stdout, 2 stderr, 3 exit, 4 stdin closed), a
little-endian 32-bit length and the data.

A shell here is what subprocess.Popen is to its caller: stdin to write
and close, stdout a pipe to read (its fileno() polled), stderr lines to
iterate or read, poll(), wait() and kill(). Its end (kill, or the tool's)
closes the socket, and the phone's adbd hangs the command up, as when the
client process ends. One thread reads each shell's socket; a phone holds
a socket and the two ends of its stdout's pipe in this process, and no
process of its own."""

import os
import select
import socket
import struct
import subprocess
import threading

# The shell protocol's packet kinds.
STDIN, STDOUT, STDERR, EXIT, CLOSE_STDIN = 0, 1, 2, 3, 4
CONNECT_S = 10.0  # a server on this machine or the farm's answers at once
NO_STATUS = 255   # the stream ended without the command's exit status
OUT_WAIT_MS = 100  # how often a reader held by a full pipe looks for its kill


class Refused(Exception):
    """What the server said instead of OKAY (or that it was not there)."""


def exact(sock, n):
    """n bytes from `sock`, or fewer once it ended."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def request(sock, text):
    """Sends a smart-socket request; Refused unless the server says OKAY.
    Its words are bytes as adb's own client passes them from its command
    line: a name that is no UTF-8 (a device's, from the user's -i) goes as
    it came."""
    data = text.encode("utf-8", "surrogateescape")
    if len(data) > 0xFFFF:
        raise Refused("a request longer than its length's four hex digits")
    sock.sendall(b"%04x" % len(data) + data)
    status = exact(sock, 4)
    if status == b"OKAY":
        return
    if status == b"FAIL":
        length = exact(sock, 4)
        try:
            said = exact(sock, int(length, 16)).decode(errors="replace")
        except ValueError:
            said = "no reason given"
        raise Refused(said)
    raise Refused("what answered is no adb server")


def server_socket(server):
    try:
        sock = socket.create_connection((server.address(), server.port), timeout=CONNECT_S)
    except OSError as err:
        raise Refused(str(err))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


_features, _features_lock = {}, threading.Lock()


def features(server, serial):
    """The phone's features as its server lists them (cached: a phone's
    features come with its adbd)."""
    key = (server.key(), serial)
    with _features_lock:
        if key in _features:
            return _features[key]
    sock = server_socket(server)
    try:
        request(sock, f"host-serial:{serial}:features")
        length = exact(sock, 4)
        found = exact(sock, int(length, 16)).decode(errors="replace").split(",")
    except (OSError, ValueError) as err:
        raise Refused(str(err))
    finally:
        sock.close()
    with _features_lock:
        _features[key] = found
    return found


class Lines:
    """A shell's standard error as it comes: iterated by line, or read to
    its end; text or bytes as asked."""

    def __init__(self, binary):
        self.binary = binary
        self.data, self.ended = b"", False
        self.cond = threading.Condition()

    def feed(self, data):
        with self.cond:
            self.data += data
            self.cond.notify_all()

    def end(self):
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def _out(self, data):
        return data if self.binary else data.decode("utf-8", "surrogateescape")

    def readline(self):
        with self.cond:
            while b"\n" not in self.data and not self.ended:
                self.cond.wait()
            at = self.data.find(b"\n") + 1 or len(self.data)
            line, self.data = self.data[:at], self.data[at:]
        return self._out(line)

    def __iter__(self):
        while True:
            line = self.readline()
            if not line:
                return
            yield line

    def read(self):
        with self.cond:
            while not self.ended:
                self.cond.wait()
            data, self.data = self.data, b""
        return self._out(data)

    def close(self):
        pass


class Input:
    """A shell's standard input: each write one stdin packet."""

    def __init__(self, sock, binary):
        self.sock, self.binary = sock, binary
        self.closed = False
        self.pending = b""  # the rest of a packet that write_some began
        self.lock = threading.Lock()

    def _packet(self, data):
        if not isinstance(data, bytes):
            data = data.encode()
        return struct.pack("<BI", STDIN, len(data)) + data

    def write(self, data):
        with self.lock:
            if self.closed:
                raise ValueError("write to a closed input")
            packet = self.pending + (self._packet(data) if data else b"")
            self.pending = b""
            self.sock.sendall(packet)
        return len(data)

    def write_some(self, data):
        """What the socket takes now, without waiting: the bytes of `data`
        taken (a packet begun is finished by the next write)."""
        with self.lock:
            if self.closed:
                raise ValueError("write to a closed input")
            try:
                if self.pending:
                    self.pending = self.pending[self.sock.send(self.pending,
                                                               socket.MSG_DONTWAIT):]
                    if self.pending:
                        return 0
                packet = self._packet(data)
                self.pending = packet[self.sock.send(packet, socket.MSG_DONTWAIT):]
            except BlockingIOError:
                return 0
            return len(data)

    def flush(self):
        pass

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.sendall(self.pending + struct.pack("<BI", CLOSE_STDIN, 0))
            except OSError:
                pass


class Shell:
    """A remote command over the server's socket (see the module's text)."""

    def __init__(self, sock, args, binary):
        self.sock, self.args = sock, args
        self.pid = None  # no process of this machine's
        self.returncode = None
        self.status = None
        self.killed = False
        self.done = threading.Event()
        read_end, self.out_w = os.pipe()
        os.set_blocking(self.out_w, False)
        self.out_poll = select.poll()
        self.out_poll.register(self.out_w, select.POLLOUT)
        self.stdout = open(read_end, "rb", buffering=0) if binary else open(
            read_end, "r", buffering=1, encoding="utf-8", errors="surrogateescape")
        self.stderr = Lines(binary)
        self.stdin = Input(sock, binary)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                head = exact(self.sock, 5)
                if len(head) < 5:
                    break
                kind, length = struct.unpack("<BI", head)
                data = exact(self.sock, length)
                if len(data) < length:
                    break
                if kind == STDOUT:
                    self._out(data)
                elif kind == STDERR:
                    self.stderr.feed(data)
                elif kind == EXIT and data:
                    self.status = data[0]
        except OSError:
            pass
        finally:
            try:
                os.close(self.out_w)
            except OSError:
                pass
            self.stderr.end()
            try:
                self.sock.close()
            except OSError:
                pass
            self.returncode = (-9 if self.killed and self.status is None else
                               NO_STATUS if self.status is None else self.status)
            self.done.set()

    def _out(self, data):
        # A pipe that nobody reads must not hold the reader past a kill:
        # what the killed command said and nobody took is dropped, as the
        # pipe of a killed adb process takes no more.
        view = memoryview(data)
        while view and not self.killed:
            try:
                view = view[os.write(self.out_w, view):]
            except BlockingIOError:
                self.out_poll.poll(OUT_WAIT_MS)
            except OSError:
                return  # nobody reads it any longer

    def poll(self):
        return self.returncode if self.done.is_set() else None

    def wait(self, timeout=None):
        if not self.done.wait(timeout):
            raise subprocess.TimeoutExpired(self.args, timeout)
        return self.returncode

    def kill(self):
        """Its end, as a client process killed: the phone hangs it up."""
        if self.done.is_set():
            return
        self.killed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    terminate = kill

    def send_signal(self, sig):
        self.kill()


def shell(server, serial, line, binary=False):
    """`line` run on the phone `serial` of `server` over the server's
    socket: a Shell; Refused where the server does not take it there, or the
    phone does not speak the shell protocol, for the caller to run adb."""
    if "shell_v2" not in features(server, serial):
        raise Refused("no shell protocol")
    sock = server_socket(server)
    try:
        request(sock, f"host:transport:{serial}")
        request(sock, f"shell,v2,raw:{line}")
    except (OSError, Refused) as err:
        sock.close()
        raise Refused(str(err))
    sock.settimeout(None)
    return Shell(sock, ["adb", "-s", serial, "shell", line], binary)


def wanted(client, env=None):
    """Whether the tool speaks to the servers itself: where its client is
    adb (not a stand-in of another name), unless $EVTAPE_ADB_WIRE is 0 or
    $ADB_SERVER_SOCKET sends adb to a server elsewhere than those named."""
    env = os.environ if env is None else env
    return (os.path.basename(client) == "adb" and env.get("EVTAPE_ADB_WIRE", "1") != "0"
            and not env.get("ADB_SERVER_SOCKET"))


def shell_for(adb, where, line, binary=False):
    """adb.popen's shell over the server's socket where it can be: a Shell,
    else None (the caller runs adb)."""
    from .adb import Phone
    if not getattr(adb, "wire", False):
        return None
    if isinstance(where, Phone):
        server, serial = where.server, where.serial
    elif where is not None and len(adb.servers) == 1:
        server, serial = adb.servers[0], where
    else:
        return None
    try:
        return shell(server, serial, line, binary)
    except Refused:
        return None

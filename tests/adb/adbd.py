"""A stand-in for a phone's adbd, for the tests of evtape-adb: it answers the
adb protocol over one byte stream (a virtio serial port that qemu serves on
a loopback TCP port, which the real adb server reaches with `adb connect`),
with just enough of it for what evtape-adb asks: the connection (no
authentication), shell commands with the shell protocol (v2: stdout,
stderr, stdin, exit status) or without it, and the file sync service's
STAT, SEND, RECV and QUIT.

As on a phone, commands run as the shell user (uid 2000, in the groups
given) in Android's shell, mksh. As a real adbd does, a command of the
shell protocol whose stream the host closes, or whose transport goes, gets
SIGHUP (its shell service: "protocol FD died, sending SIGHUP"); one of the
raw shell is not signalled: its pipes close and it goes on.
"""

import os
import select
import signal
import struct
import subprocess
import threading
import time

A_CNXN, A_OPEN, A_OKAY = 0x4E584E43, 0x4E45504F, 0x59414B4F
A_CLSE, A_WRTE, A_AUTH, A_SYNC = 0x45534C43, 0x45545257, 0x48545541, 0x434E5953
A_VERSION = 0x01000001
SHELL_UID = 2000
SHELL = "/bin/mksh"  # Android's /system/bin/sh
# The shell protocol's packet ids.
SH_STDIN, SH_STDOUT, SH_STDERR, SH_EXIT, SH_CLOSE_STDIN, SH_WINDOW = 0, 1, 2, 3, 4, 5


def checksum(data):
    return sum(data) & 0xFFFFFFFF


def packet(command, arg0, arg1, data=b""):
    """One adb message: its header, then its data."""
    return struct.pack("<6I", command, arg0, arg1, len(data), checksum(data),
                       command ^ 0xFFFFFFFF) + data


class Connection:
    """One adb transport over the file descriptor `fd`."""

    def __init__(self, fd, banner, groups, path, env_home):
        self.fd, self.banner, self.groups = fd, banner, list(groups)
        self.path, self.home = path, env_home
        self.lock = threading.Lock()
        self.streams = {}
        self.next_id = 1
        self.max_data = 4096

    def local(self, path):
        """A phone's path (or a command line's) where this phone keeps it:
        as it is, but on a phone that is a folder of this machine."""
        return path

    def shell_env(self):
        return {"PATH": self.path, "HOME": self.home, "TMPDIR": self.home, "LANG": "C.UTF-8"}

    def send(self, command, arg0, arg1, data=b""):
        # A virtio port takes what fits in its buffers: the rest follows.
        out = memoryview(packet(command, arg0, arg1, data))
        with self.lock:
            while out:
                out = out[os.write(self.fd, out):]

    def read_exact(self, n):
        """n bytes, or None when the host side went (or is not there yet)."""
        data = b""
        while len(data) < n:
            select.select([self.fd], [], [])
            chunk = os.read(self.fd, n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def transport_gone(self):
        for stream in list(self.streams.values()):
            stream.closed()
        self.streams.clear()

    def serve(self, once=False):
        """Answers the host; `once`: until its stream ends (a TCP
        connection, which the next host makes anew)."""
        while True:
            header = self.read_exact(24)
            if header is None:
                # Nobody on the host side: what was open is gone; wait for
                # the next host.
                self.transport_gone()
                if once:
                    return
                time.sleep(0.05)
                continue
            command, arg0, arg1, length, _, magic = struct.unpack("<6I", header)
            if magic != command ^ 0xFFFFFFFF:
                continue  # out of step: a new host connection is starting
            data = self.read_exact(length) if length else b""
            if data is None:
                continue
            if command == A_CNXN:
                # A (new) host: whatever was open is gone.
                self.transport_gone()
                self.max_data = min(arg1, 256 * 1024)
                self.send(A_CNXN, A_VERSION, self.max_data, self.banner)
            elif command == A_OPEN:
                self.open(arg0, data.rstrip(b"\0").decode())
            elif command == A_WRTE:
                stream = self.streams.get(arg1)
                if stream:
                    self.send(A_OKAY, arg1, arg0)
                    stream.received(data)
            elif command == A_OKAY:
                stream = self.streams.get(arg1)
                if stream:
                    stream.acked(arg0)
            elif command == A_CLSE:
                stream = self.streams.pop(arg1, None)
                if stream:
                    stream.closed()

    def open(self, remote_id, destination):
        local_id = self.next_id
        self.next_id += 1
        if destination.startswith("shell"):
            stream = ShellStream(self, local_id, remote_id, destination)
        elif destination.startswith("sync:"):
            stream = SyncStream(self, local_id, remote_id)
        else:
            self.send(A_CLSE, 0, remote_id)
            return
        self.streams[local_id] = stream
        self.send(A_OKAY, local_id, remote_id)
        stream.start()


class Stream:
    def __init__(self, conn, local_id, remote_id):
        self.conn, self.local_id, self.remote_id = conn, local_id, remote_id
        self.can_send = threading.Event()
        self.can_send.set()
        self.send_lock = threading.Lock()  # one packet in flight, whoever sends
        self.gone = False

    def write(self, data):
        """Sends `data`, a packet at a time, each after the host took the last."""
        with self.send_lock:
            for at in range(0, len(data), self.conn.max_data):
                self.can_send.wait()
                if self.gone:
                    return
                self.can_send.clear()
                self.conn.send(A_WRTE, self.local_id, self.remote_id,
                               data[at:at + self.conn.max_data])

    def acked(self, remote_id):
        self.remote_id = remote_id
        self.can_send.set()

    def close(self):
        with self.send_lock:
            self.can_send.wait()
        if not self.gone:
            self.gone = True
            self.can_send.set()
            self.conn.streams.pop(self.local_id, None)
            self.conn.send(A_CLSE, self.local_id, self.remote_id)

    def closed(self):
        self.gone = True
        self.can_send.set()

    def start(self):
        pass

    def received(self, data):
        pass


class ShellStream(Stream):
    def __init__(self, conn, local_id, remote_id, destination):
        super().__init__(conn, local_id, remote_id)
        service, _, self.command = destination.partition(":")
        self.v2 = "v2" in service.split(",")
        self.buffer = b""
        self.proc = None

    def start(self):
        env = self.conn.shell_env()
        self.proc = subprocess.Popen(
            [SHELL, "-c", self.conn.local(self.command) or "exec sh"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE if self.v2 else subprocess.STDOUT,
            user=SHELL_UID, group=SHELL_UID, extra_groups=self.conn.groups, cwd="/",
            env=env, start_new_session=True)
        outputs = [(self.proc.stdout, SH_STDOUT)]
        if self.v2:
            outputs.append((self.proc.stderr, SH_STDERR))
        self.pumps = [threading.Thread(target=self.pump, args=o, daemon=True) for o in outputs]
        for pump in self.pumps:
            pump.start()
        threading.Thread(target=self.finish, daemon=True).start()

    def packet(self, kind, data):
        return struct.pack("<BI", kind, len(data)) + data if self.v2 else data

    def pump(self, pipe, kind):
        fd = pipe.fileno()
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return
            if not data:
                return
            if not self.gone:
                self.write(self.packet(kind, data))

    def finish(self):
        status = self.proc.wait()
        for pump in self.pumps:
            pump.join()
        code = status if status >= 0 else 128 - status
        if not self.gone:
            if self.v2:
                self.write(self.packet(SH_EXIT, bytes([code & 0xFF])))
            self.close()

    def received(self, data):
        if not self.v2:
            self.stdin_write(data)
            return
        self.buffer += data
        while len(self.buffer) >= 5:
            kind, length = struct.unpack("<BI", self.buffer[:5])
            if len(self.buffer) < 5 + length:
                return
            payload, self.buffer = self.buffer[5:5 + length], self.buffer[5 + length:]
            if kind == SH_STDIN:
                self.stdin_write(payload)
            elif kind == SH_CLOSE_STDIN:
                self.stdin_close()

    def stdin_write(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (OSError, ValueError):
            pass

    def stdin_close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def closed(self):
        # The shell protocol's command is hung up; the raw shell's goes on
        # with its pipes closed.
        super().closed()
        if self.v2 and self.proc and self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGHUP)
            except OSError:
                pass
        self.stdin_close()


def as_shell(call):
    """Runs `call` in a child with the shell user's identity: the sync
    service reads and writes files as the shell does. Returns its result, or
    the OSError it raised."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(SHELL_UID)
            os.setuid(SHELL_UID)
            result = call()
            os.write(w, b"ok:" + result)
        except OSError as err:
            os.write(w, f"err:{err.strerror}".encode())
        os._exit(0)
    os.close(w)
    out = b""
    while True:
        chunk = os.read(r, 1 << 20)
        if not chunk:
            break
        out += chunk
    os.close(r)
    os.waitpid(pid, 0)
    if out.startswith(b"ok:"):
        return out[3:]
    return OSError(0, out[4:].decode() if out.startswith(b"err:") else "failed")


class SyncStream(Stream):
    def __init__(self, conn, local_id, remote_id):
        super().__init__(conn, local_id, remote_id)
        self.buffer = b""
        self.sending = None  # (path, mode, chunks) while a SEND is under way
        self.requests = []
        self.wake = threading.Condition()

    def start(self):
        threading.Thread(target=self.run, daemon=True).start()

    def received(self, data):
        with self.wake:
            self.buffer += data
            self.wake.notify()

    def closed(self):
        super().closed()
        with self.wake:
            self.wake.notify()

    def take(self, n):
        with self.wake:
            while len(self.buffer) < n and not self.gone:
                self.wake.wait()
            if len(self.buffer) < n:
                return None
            data, self.buffer = self.buffer[:n], self.buffer[n:]
            return data

    def fail(self, message):
        data = message.encode()
        self.write(b"FAIL" + struct.pack("<I", len(data)) + data)

    def run(self):
        while not self.gone:
            head = self.take(8)
            if head is None:
                return
            request, length = head[:4], struct.unpack("<I", head[4:])[0]
            if request == b"QUIT":
                self.close()
                return
            payload = self.take(length)
            if payload is None:
                return
            if request == b"STAT":
                path = self.conn.local(payload.decode())
                try:
                    st = os.stat(path)
                    reply = struct.pack("<III", st.st_mode, st.st_size, int(st.st_mtime))
                except OSError:
                    reply = struct.pack("<III", 0, 0, 0)
                self.write(b"STAT" + reply)
            elif request == b"SEND":
                self.receive_file(self.conn.local(payload.decode()))
            elif request == b"RECV":
                self.send_file(self.conn.local(payload.decode()))
            else:
                self.fail("unknown request")

    def receive_file(self, target):
        path, _, mode = target.rpartition(",")
        chunks = []
        while True:
            head = self.take(8)
            if head is None:
                return
            kind, length = head[:4], struct.unpack("<I", head[4:])[0]
            if kind == b"DATA":
                chunks.append(self.take(length))
            elif kind == b"DONE":
                break
            else:
                self.fail("bad SEND")
                return
        data = b"".join(chunks)

        def store():
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, int(mode) & 0o777)
            os.write(fd, data)
            os.fchmod(fd, int(mode) & 0o777)
            os.close(fd)
            return b""
        result = as_shell(store)
        if isinstance(result, OSError):
            self.fail(f"couldn't create file: {result.strerror}")
        else:
            self.write(b"OKAY" + struct.pack("<I", 0))

    def send_file(self, path):
        def load():
            with open(path, "rb") as f:
                return f.read()
        result = as_shell(load)
        if isinstance(result, OSError):
            self.fail(result.strerror)
            return
        out = b""
        for at in range(0, len(result), 65536):
            chunk = result[at:at + 65536]
            out += b"DATA" + struct.pack("<I", len(chunk)) + chunk
        self.write(out + b"DONE" + struct.pack("<I", 0))


def port_path(name):
    for port in os.listdir("/sys/class/virtio-ports"):
        with open(f"/sys/class/virtio-ports/{port}/name") as f:
            if f.read().strip() == name:
                return f"/dev/{port}"
    raise FileNotFoundError(f"no virtio port {name}")


def connection(name, props, groups, path, home):
    """The transport on the port `name`, opened: its serve() answers for ever."""
    banner = ("device::" + ";".join(f"{k}={props[k]}" for k in
              ("ro.product.name", "ro.product.model", "ro.product.device"))
              + ";features=shell_v2,cmd").encode()
    fd = os.open(port_path(name), os.O_RDWR)
    return Connection(fd, banner, groups, path, home)

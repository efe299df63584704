"""The host side of the evtape-adb tests and benchmarks: test phones booted
in guests (scripts/vm, tests/adb/phone.py), Debian's real adb server on a
port of its own, and each phone's control channel. Everything goes through
127.0.0.1: qemu serves each guest's virtio serial ports there, and the adb
server reaches a phone with `adb connect`.
"""

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import vmlib  # noqa: E402
import adbd  # noqa: E402
from vmlib import wait_for  # noqa: E402,F401  (the one bounded wait of the tests)
EVTAPE_ADB = os.path.join(ROOT, "host", "evtape-adb")


LIGHT_MEMORY_MB = 384


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]




class Phone:
    """A test phone in a guest: MODEL "13" or "9" (see phone.py)."""

    def __init__(self, model, light=False):
        """`light`: a guest of one vCPU and little memory, for many at once."""
        self.model = model
        self.adb_port, self.ctl_port = free_port(), free_port()
        self.serial = f"127.0.0.1:{self.adb_port}"
        self.log = tempfile.TemporaryFile(mode="w+")
        self.guest = subprocess.Popen(
            [os.path.join(ROOT, "scripts", "vm"), "--timeout", "900"] +
            (["--cpus", "1", "--memory", str(LIGHT_MEMORY_MB)] if light else []) +
            [
             "--serial", f"adb={self.adb_port}", "--serial", f"ctl={self.ctl_port}", "--",
             "/usr/bin/python3", os.path.join(HERE, "phone.py"), model],
            cwd=ROOT, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            preexec_fn=vmlib.ends_with_parent)
        self.events = []      # (host arrival, device, node|twin, type, code, value, stamp)
        self.replies = []
        self.lock = threading.Condition()
        self.sock = None

    def connect(self, timeout=600):
        """Until the phone said hello on its control channel. The time counts
        from its boot: before that its guest may wait for a slot, or for the
        cache that another guest prepares, as long as the stages beside it
        take."""
        while "vm: booting" not in self.output():
            if self.guest.poll() is not None:
                self.fail("did not start")
            time.sleep(0.2)
        deadline = time.monotonic() + timeout
        while self.sock is None:
            if self.guest.poll() is not None or time.monotonic() > deadline:
                self.fail(f"did not open its control channel within {timeout} s of its boot")
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.ctl_port), timeout=1)
            except OSError:
                time.sleep(0.2)
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()
        try:
            hello = self.reply("hello", timeout=deadline - time.monotonic())
        except AssertionError:
            self.fail(f"did not say hello within {timeout} s of its boot")
        # "hello MODEL touch PATH keys PATH": the nodes of its devices.
        self.paths = dict(zip(hello[2::2], hello[3::2]))

    def output(self):
        self.log.seek(0)
        return self.log.read()[-3000:]

    def fail(self, what):
        """Stops the guest, which then prints its last console lines, and
        says what it did not do."""
        self.stop_guest()
        raise AssertionError(f"the phone {self.model} {what}; its guest said:\n{self.output()}")

    def stop_guest(self):
        if self.guest.poll() is None:
            self.guest.terminate()
            try:
                self.guest.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.guest.kill()
                self.guest.wait()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            now = time.monotonic()
            pending += chunk
            with self.lock:
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    words = line.decode().split()
                    if words[:1] == ["ev"]:
                        # (arrival, device, kind, type, code, value, kernel stamp)
                        self.events.append((now, words[1], words[2], *map(int, words[3:6]),
                                            float(words[6])))
                    elif words:
                        self.replies.append(words)
                self.lock.notify_all()

    def reply(self, word, timeout=60):
        with self.lock:
            deadline = time.monotonic() + timeout
            while True:
                for i, words in enumerate(self.replies):
                    if words[0] == word:
                        return self.replies.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"phone {self.model}: no {word!r} reply")
                self.lock.wait(left)

    def ask(self, command):
        self.sock.sendall((command + "\n").encode())
        return self.reply(command.split()[0])

    def procs(self):
        return int(self.ask("procs")[1])

    def twins(self):
        return int(self.ask("twins")[1])

    def events_since(self, start, device=None, kind=None):
        with self.lock:
            return [ev for ev in self.events[start:]
                    if (device is None or ev[1] == device) and (kind is None or ev[2] == kind)]

    def stop(self):
        try:
            self.sock.sendall(b"quit\n")
            self.guest.wait(timeout=60)
        except (OSError, AttributeError, subprocess.TimeoutExpired):
            self.stop_guest()


class AdbServer:
    """Debian's adb server on a port of its own, with a home of its own (its
    keys), reaching the phones by `adb connect`."""

    def __init__(self):
        self.adb = shutil.which("adb")
        if not self.adb:
            raise AssertionError("no adb: Debian's adb package")
        self.port = free_port()
        self.home = tempfile.mkdtemp(prefix="evtape-adb-home-")
        self.env = dict(os.environ, HOME=self.home, ANDROID_ADB_SERVER_PORT=str(self.port))
        self.env.pop("ANDROID_SERIAL", None)
        self.run("start-server")

    def run(self, *args, timeout=60):
        return subprocess.run([self.adb, "-P", str(self.port), *args], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def connect(self, phone):
        def connected():
            out = self.run("connect", phone.serial)
            if "connected" not in out.stdout:
                return False
            return self.run("-s", phone.serial, "get-state").stdout.strip() == "device"
        wait_for(connected, timeout=60, what=f"adb to connect {phone.serial}")

    def evtape_adb(self, *args, timeout=300, servers=None, **popen):
        """Runs evtape-adb against this server (with `servers`, against
        those): (status, stdout, stderr), or its process with `popen`."""
        named = ["-H", ",".join(f"127.0.0.1:{s.port}" for s in servers)] if servers else \
            ["-P", str(self.port)]
        cmd = [sys.executable, EVTAPE_ADB, *named, *args]
        if popen:
            return subprocess.Popen(cmd, env=self.env, text=True, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, **popen)
        out = subprocess.run(cmd, env=self.env, capture_output=True, text=True,
                             timeout=timeout)
        return out.returncode, out.stdout, out.stderr

    def stop(self):
        self.run("kill-server")
        shutil.rmtree(self.home, ignore_errors=True)


@contextlib.contextmanager
def phones_up(models):
    """Test phones of `models` booted side by side, and an adb server that
    reaches them: (phones, server), both stopped afterwards."""
    phones = [Phone(m) for m in models]
    server = None
    try:
        for phone in phones:
            phone.connect()
        server = AdbServer()
        for phone in phones:
            server.connect(phone)
        yield phones, server
    finally:
        for phone in phones:
            phone.stop()
        if server:
            server.stop()


@contextlib.contextmanager
def farm_up(models, servers=2, light=True):
    """Test phones of `models` booted side by side, split in turn between
    `servers` adb servers: (phones, servers), the phone i on servers[i %
    len(servers)]."""
    phones = [Phone(m, light) for m in models]
    up = []
    try:
        for phone in phones:
            phone.connect()
        up += [AdbServer() for _ in range(servers)]
        for i, phone in enumerate(phones):
            up[i % servers].connect(phone)
        yield phones, up
    finally:
        for phone in phones:
            phone.stop()
        for server in up:
            server.stop()


def locked_phone():
    """A listener on 127.0.0.1 that answers as a phone whose owner has not
    yet allowed this computer: every connection gets an auth token, every
    signature another, and the public key waits on a prompt nobody answers.
    Its socket: close it to end the phone."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    token = 1  # AUTH's kinds: TOKEN 1, SIGNATURE 2, RSAPUBLICKEY 3

    def serve(conn):
        with conn:
            while True:
                header = conn.recv(24, socket.MSG_WAITALL)
                if len(header) < 24:
                    return
                command, arg0, _, length, _, _ = struct.unpack("<6I", header)
                if length:
                    conn.recv(length, socket.MSG_WAITALL)
                if command == adbd.A_CNXN or (command == adbd.A_AUTH and arg0 == 2):
                    conn.sendall(adbd.packet(adbd.A_AUTH, token, 0, os.urandom(20)))

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener


def key_file(path, keys, hold_s):
    """A record file of one press of KEY_VOLUMEUP on the node `keys`, held
    `hold_s` seconds."""
    up = 1000 + hold_s
    with open(path, "w") as f:
        f.write(f"[    1000.000000] {keys}: 0001 0073 00000001\n"
                f"[    1000.000000] {keys}: 0000 0000 00000000\n"
                f"[{int(up):8d}.{round(up % 1 * 1e6):06d}] {keys}: 0001 0073 00000000\n"
                f"[{int(up):8d}.{round(up % 1 * 1e6):06d}] {keys}: 0000 0000 00000000\n")
    return path


def binaries_of(evtape):
    """A folder with evtape-x86_64: the test phones are x86-64 guests."""
    folder = tempfile.mkdtemp(prefix="evtape-binaries-")
    shutil.copy(evtape, os.path.join(folder, "evtape-x86_64"))
    return folder

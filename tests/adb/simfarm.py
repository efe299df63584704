"""A simulated farm of light phones on this machine, for the tests and
benchmarks of evtape-adb at the scale of a farm: each phone a process of
the stand-in adbd (adbd.py) on a 127.0.0.1 TCP port that Debian's real adb
server reaches with `adb connect`, each phone a folder whose shell is
Debian's mksh with toybox's applets alone on PATH, as the test phones',
its /data/local/tmp and its input nodes in the folder (every path of a
command and of the sync service rewritten), and its evtape the stand-in of
sim_evtape.py, fed by the folder's source and playing into its sink.

    folder/dlt/             the phone's /data/local/tmp (the shell user's)
    folder/dev/input/       its nodes: plain files the shell may read and write
    folder/source, sink     the stand-in's (see sim_evtape.py)

    python3 tests/adb/simfarm.py FOLDER NAME    (a phone: its port on stdout)
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import adbd  # noqa: E402

SIM_EVTAPE = os.path.join(HERE, "sim_evtape.py")
MKSH, TOYBOX = "/usr/bin/mksh", "/usr/bin/toybox"
MARK = "SIM_PHONE"  # in the environment of everything that runs on a phone
# The phone's paths, and where the folder keeps them.
PLACES = (("/data/local/tmp", "dlt"), ("/dev/input", "dev/input"), ("/dev/uinput", "dev/uinput"))


class FolderConnection(adbd.Connection):
    """The stand-in adbd of a phone that is a folder: its paths in there."""

    def __init__(self, fd, banner, folder, path):
        super().__init__(fd, banner, [], path, os.path.join(folder, "dlt"))
        self.folder = folder

    def local(self, path):
        for phone, here in PLACES:
            path = path.replace(phone, os.path.join(self.folder, here))
        return path

    def shell_env(self):
        return dict(super().shell_env(), SIM_PHONE=self.folder)

    def send(self, command, arg0, arg1, data=b""):
        try:
            super().send(command, arg0, arg1, data)
        except OSError:
            pass  # the host went: serve() sees it

    def read_exact(self, n):
        try:
            return super().read_exact(n)
        except OSError:
            return None


def phone_main(folder, name):
    """A phone: a listener on 127.0.0.1, a host at a time, each served
    until its connection ends."""
    props = {"ro.product.name": f"sim_{name}", "ro.product.model": f"sim {name}",
             "ro.product.device": f"sim_{name}"}
    banner = ("device::" + ";".join(f"{k}={v}" for k, v in props.items()) +
              ";features=shell_v2,cmd").encode()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    bin_dir = os.path.join(folder, "bin")
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        FolderConnection(conn.fileno(), banner, folder, bin_dir).serve(once=True)
        conn.close()


def phone_folder(folder, name):
    """The phone's files: its userland (mksh as sh, toybox, a getprop of an
    x86_64 phone), its /data/local/tmp, nodes, source and sink."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    applets = subprocess.run([TOYBOX], capture_output=True, text=True).stdout.split()
    for applet in applets + ["sh"]:
        os.symlink(MKSH if applet == "sh" else TOYBOX, os.path.join(bin_dir, applet))
    props = {"ro.product.cpu.abi": "x86_64", "ro.build.version.release": "13",
             "ro.build.version.sdk": "33", "ro.product.model": f"sim {name}"}
    with open(os.path.join(bin_dir, "getprop"), "w") as f:
        f.write(f"#!{MKSH}\n" + "p='" + "\n".join(f"[{k}]: [{v}]" for k, v in props.items())
                + "'\nif [ $# -eq 0 ]; then echo \"$p\"; else "
                "echo \"$p\" | sed -n \"s/^\\[$1\\]: \\[\\(.*\\)\\]$/\\1/p\"; fi\n")
    os.chmod(os.path.join(bin_dir, "getprop"), 0o755)
    dlt = os.path.join(folder, "dlt")
    nodes = os.path.join(folder, "dev", "input")
    os.makedirs(dlt)
    os.makedirs(nodes)
    for node in ("event0", "event1"):
        open(os.path.join(nodes, node), "w").close()
    os.mkfifo(os.path.join(folder, "source"))
    open(os.path.join(folder, "sink"), "w").close()
    # The shell user's, where this machine has one to give (root): the
    # stand-in adbd runs a phone's commands as uid 2000.
    if os.geteuid() == 0:
        for path in [folder, dlt, os.path.join(folder, "sink"), os.path.join(folder, "source")] + \
                [os.path.join(nodes, n) for n in os.listdir(nodes)]:
            os.chown(path, adbd.SHELL_UID, adbd.SHELL_UID)
    os.chmod(folder, 0o755)


class SimPhone:
    """One phone of the farm, started: its folder, process and serial."""

    def __init__(self, root, name):
        self.name = name
        self.folder = os.path.join(root, name)
        phone_folder(self.folder, name)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), self.folder, name],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            preexec_fn=ends_with_parent)
        self.port = int(self.proc.stdout.readline())
        self.serial = f"127.0.0.1:{self.port}"
        self.feed = None

    def sink(self):
        """[(played ns, stamp µs, type, code, value)] of what it played so far."""
        with open(os.path.join(self.folder, "sink"), "rb") as f:
            return [tuple(map(int, line.split())) for line in f.read().splitlines()
                    if len(line.split()) == 5]

    def sink_clear(self):
        with open(os.path.join(self.folder, "sink"), "w"):
            pass

    def source_feed(self, events):
        """Feeds (type, code, value) events to its recorder, stamped now, in
        one write; False while no recorder reads its source."""
        if self.feed is None:
            try:
                self.feed = os.open(os.path.join(self.folder, "source"),
                                    os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return False
        now = time.monotonic_ns()
        os.write(self.feed, b"".join(b"%d %d %d %d\n" % (now, t, c, v) for t, c, v in events))
        return True

    def files(self):
        """What is in its /data/local/tmp, its evtape aside."""
        return sorted(f for f in os.listdir(os.path.join(self.folder, "dlt")) if f != "evtape")

    def procs(self):
        """The pids of what runs on the phone: its shells and their children."""
        return phone_processes().get(self.folder, [])

    def stop(self):
        if self.feed is not None:
            os.close(self.feed)
            self.feed = None
        for pid in self.procs():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.proc.kill()
        self.proc.wait()


def phone_processes():
    """{phone folder: [pid]} of every process that runs on a simulated phone."""
    found = {}
    mark = MARK.encode() + b"="
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        for item in env:
            if item.startswith(mark):
                found.setdefault(item[len(mark):].decode(), []).append(int(name))
    return found


def ends_with_parent():
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def binaries():
    """A folder whose evtape-x86_64 is the stand-in."""
    folder = tempfile.mkdtemp(prefix="evtape-sim-binaries-")
    shutil.copy(SIM_EVTAPE, os.path.join(folder, "evtape-x86_64"))
    os.chmod(os.path.join(folder, "evtape-x86_64"), 0o755)
    return folder


def connect_all(server, phones):
    """`adb connect` of every phone to `server`, some at a time, until the
    server lists each as a device."""
    import farm
    pending = list(phones)
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                if not pending:
                    return
                phone = pending.pop()
            server.connect(phone)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    def listed():
        out = server.run("devices").stdout
        return sum(f"{p.serial}\tdevice" in out for p in phones) == len(phones)
    farm.wait_for(listed, timeout=60, what="every phone listed")


@contextlib.contextmanager
def farm_up(count, servers=1):
    """`count` simulated phones, the phone i on servers[i % servers]:
    (phones, servers), all stopped and removed afterwards."""
    import farm
    root = tempfile.mkdtemp(prefix="evtape-simfarm-")
    os.chmod(root, 0o755)
    phones, up = [], []
    try:
        for i in range(count):
            phones.append(SimPhone(root, f"p{i:03d}"))
        up += [farm.AdbServer() for _ in range(servers)]
        threads = [threading.Thread(target=connect_all, args=(s, phones[i::servers]))
                   for i, s in enumerate(up)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        yield phones, up
    finally:
        for server in up:
            server.stop()
        for phone in phones:
            phone.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    phone_main(sys.argv[1], sys.argv[2])

"""The packages as a user installs them: the Debian package into a clean
Debian 12 tree made for the test (debootstrap, kept in the guests' cache;
each run works in a copy of it, in a chroot), the wheel into a fresh
virtual environment; then evtape-adb against a test phone (a guest, see
tests/adb/), evtape-plot on a small file, the man page, and the package
removed leaving nothing behind. Nothing is installed on this machine.

    python3 tests/package/test_package.py FOLDER     (scripts/package's output)
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "adb"))
import farm  # noqa: E402

PACKAGES = None
CACHE = os.environ.get("EVTAPE_VM_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "evtape-vm")
PHONE = SERVER = TREE = None


def clean_tree():
    """A minimal Debian 12 tree with man-db, made once under a lock and
    renamed into place when whole."""
    tree = os.path.join(CACHE, "debian-bookworm")
    os.makedirs(CACHE, exist_ok=True)
    script = f"""
set -e
[ -f {tree}/.ready ] && exit 0
rm -rf {tree}.new
debootstrap --variant=minbase --include=man-db bookworm {tree}.new \
    http://deb.debian.org/debian >{tree}.log 2>&1 || {{ tail -n 20 {tree}.log; exit 1; }}
touch {tree}.new/.ready
mv {tree}.new {tree}
"""
    subprocess.run(["flock", os.path.join(CACHE, "debian-bookworm.lock"), "sh", "-c", script],
                   check=True)
    return tree


class Chroot:
    """A copy of the clean tree, with /proc and /dev, apt's downloads kept
    in the cache across runs, and the host's name resolution."""

    def __init__(self, tree):
        self.dir = tempfile.mkdtemp(prefix="evtape-chroot-")
        subprocess.run(["cp", "-a", tree + "/.", self.dir], check=True)
        shutil.copy("/etc/resolv.conf", os.path.join(self.dir, "etc", "resolv.conf"))
        archives = os.path.join(CACHE, "debian-bookworm-archives")
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        self.mounts = []
        for src, dst, opts in (("proc", "proc", ["-t", "proc"]),
                               ("/dev", "dev", ["--bind"]),
                               (archives, "var/cache/apt/archives", ["--bind"])):
            target = os.path.join(self.dir, dst)
            os.makedirs(target, exist_ok=True)
            subprocess.run(["mount", *opts, src, target], check=True)
            self.mounts.append(target)

    def run(self, command, check=True, timeout=600):
        out = subprocess.run(["chroot", self.dir, "/bin/sh", "-c", command], text=True,
                             capture_output=True, timeout=timeout,
                             env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                                  "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"})
        if check and out.returncode != 0:
            raise AssertionError(f"in the chroot, {command!r} exited {out.returncode}:\n"
                                 f"{out.stdout[-2000:]}{out.stderr[-2000:]}")
        return out

    def files(self):
        found = set()
        for top, dirs, names in os.walk(self.dir):
            rel = os.path.relpath(top, self.dir)
            if rel.split(os.sep)[0] in ("proc", "dev", "var", "tmp", "root"):
                dirs[:] = []
                continue
            found.update(os.path.join(rel, n) for n in names)
        return found

    def close(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target])
        shutil.rmtree(self.dir, ignore_errors=True)


def setUpModule():
    global PHONE, SERVER, TREE
    PHONE = farm.Phone("13")
    try:
        TREE = clean_tree()
        PHONE.connect()
        SERVER = farm.AdbServer()
        SERVER.connect(PHONE)
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    if PHONE:
        PHONE.stop()
    if SERVER:
        SERVER.stop()


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(evtape VERSION "):
                return line.split()[2]


def version_line(prog):
    v = version()
    return (f"{prog} {v} (phone binaries: arm64-v8a {v}, armeabi-v7a {v}, x86 {v}, "
            f"x86_64 {v})\n")


SMALL_RECORD = ("[    1000.000000] /dev/input/event1: 0003 0039 00000005\n"
                "[    1000.000000] /dev/input/event1: 0003 0035 00000064\n"
                "[    1000.000000] /dev/input/event1: 0000 0000 00000000\n"
                "[    1000.010000] /dev/input/event1: 0003 0039 ffffffff\n"
                "[    1000.010000] /dev/input/event1: 0000 0000 00000000\n")


class PackageTest(unittest.TestCase):
    def test_the_debian_package_installs_works_and_goes(self):
        deb = glob.glob(os.path.join(PACKAGES, "evtape_*.deb"))[0]
        root = Chroot(TREE)
        try:
            before = root.files()
            shutil.copy(deb, os.path.join(root.dir, "tmp"))
            root.run("apt-get update -qq && apt-get install -y -qq "
                     f"/tmp/{os.path.basename(deb)} >/dev/null")
            self.assertEqual(root.run("evtape-adb --version").stdout, version_line("evtape-adb"))
            self.assertEqual(root.run("evtape-plot --version").stdout,
                             version_line("evtape-plot"))
            self.assertEqual(root.run("evtape-edit --version").stdout,
                             version_line("evtape-edit"))
            # The package evtape, as a test suite imports it (as root: its
            # bytecode goes with it).
            self.assertEqual(root.run("cd /tmp && python3 -c 'import evtape; "
                                      "print(evtape.__version__)'").stdout, version() + "\n")
            # Its metadata beside it, as the wheel's: pytest loads the plugin
            # with no -p, and type checkers read the annotations.
            out = root.run("cd /tmp && python3 -c 'import importlib.metadata as m; "
                           "print([e.name for e in m.entry_points(group=\"pytest11\")], "
                           "m.version(\"evtape\"))'").stdout
            self.assertEqual(out, f"['evtape.pytest_plugin'] {version()}\n")
            self.assertTrue(os.path.exists(os.path.join(
                root.dir, "usr/lib/python3/dist-packages/evtape/py.typed")))
            self.assertEqual(root.run("man -w evtape-adb").stdout.strip(),
                             "/usr/share/man/man1/evtape-adb.1.gz")
            # The phone through the test's adb server, from the tree's own
            # adb client.
            out = root.run(f"evtape-adb -P {SERVER.port} -s {PHONE.serial} devices").stdout
            self.assertEqual(out, f"{PHONE.serial}  evtape test 13  Android 13 (API 33)  "
                                  "x86_64  twins\n")
            with open(os.path.join(root.dir, "tmp", "small.txt"), "w") as f:
                f.write(SMALL_RECORD)
            out = root.run("cd /tmp && evtape-plot small.txt").stdout
            self.assertEqual(out, "evtape-plot: wrote small.png\n")
            self.assertTrue(os.path.getsize(os.path.join(root.dir, "tmp", "small.png")) > 1000)
            out = root.run("cd /tmp && evtape-edit cut small.txt --gestures 1 -o cut.txt && "
                           "evtape-edit info cut.txt").stdout
            self.assertEqual(out.splitlines()[0],
                             "cut.txt: 0.010 s, 5 events of 1 device, 1 gesture, 0 checkpoints")
            # Labelled lines by the names the package carries: the chroot has
            # no C headers.
            with open(os.path.join(root.dir, "tmp", "labelled.txt"), "w") as f:
                f.write("".join(f"[    1000.{t:06d}] /dev/input/event1: {ty} {code} {value}\n"
                                for t, ty, code, value in (
                                    (0, "EV_KEY", "KEY_POWER", "DOWN"),
                                    (0, "EV_SYN", "SYN_REPORT", "00000000"),
                                    (100000, "EV_KEY", "KEY_POWER", "UP"),
                                    (100000, "EV_SYN", "SYN_REPORT", "00000000"))))
            out = root.run("cd /tmp && evtape-edit info labelled.txt").stdout
            self.assertIn("/dev/input/event1  KEY_POWER\n", out)
            self.assertIn("Usage", root.run("evtape -h").stdout)
            root.run("apt-get remove -y -qq evtape >/dev/null")
            # What is left of it: nothing (only what apt installed for it,
            # python3 and adb, stays).
            left = [f for f in root.files() - before if "evtape" in f]
            self.assertEqual(left, [])
            for folder in ("usr/lib/evtape", "usr/lib/python3/dist-packages/evtape",
                           "usr/share/doc/evtape"):
                self.assertFalse(os.path.exists(os.path.join(root.dir, folder)), folder)
        finally:
            root.close()

    def test_the_wheel_in_a_fresh_virtual_environment(self):
        wheel = glob.glob(os.path.join(PACKAGES, "evtape-*-py3-none-any.whl"))[0]
        venv = tempfile.mkdtemp(prefix="evtape-venv-")
        try:
            subprocess.run(["/usr/bin/python3", "-m", "venv", venv], check=True)
            subprocess.run([os.path.join(venv, "bin", "pip"), "install", "-q", "--no-index",
                            wheel], check=True)
            adb = os.path.join(venv, "bin", "evtape-adb")
            out = subprocess.run([adb, "--version"], capture_output=True, text=True)
            self.assertEqual((out.returncode, out.stdout), (0, version_line("evtape-adb")))
            out = subprocess.run([os.path.join(venv, "bin", "python"), "-c",
                                  "import evtape; print(evtape.__version__)"],
                                 capture_output=True, text=True, cwd=venv)
            self.assertEqual((out.returncode, out.stdout), (0, version() + "\n"))
            out = subprocess.run([adb, "-P", str(SERVER.port), "-s", PHONE.serial, "devices"],
                                 capture_output=True, text=True, env=SERVER.env)
            self.assertEqual((out.returncode, out.stderr), (0, ""))
            self.assertTrue(out.stdout.endswith("  x86_64  twins\n"), out.stdout)
            out = subprocess.run([os.path.join(venv, "bin", "evtape-edit"), "--version"],
                                 capture_output=True, text=True)
            self.assertEqual((out.returncode, out.stdout), (0, version_line("evtape-edit")))
        finally:
            shutil.rmtree(venv, ignore_errors=True)


if __name__ == "__main__":
    PACKAGES = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0 or not shutil.which("debootstrap"):
        print("test_package: needs root and debootstrap for the chroot", file=sys.stderr)
        sys.exit(1 if os.environ.get("EVTAPE_REQUIRE_VM") else 77)
    sys.exit(farm.vmlib.tests_main())

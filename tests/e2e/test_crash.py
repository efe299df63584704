"""A recording through a crash of the machine: the recorder writes onto an
ext4 disk while a touch stream runs, then the guest's kernel is crashed with
nothing synced by hand. After the journal is replayed on the host, the file
must hold every event but those of the last second, in whole lines.

    python3 tests/e2e/test_crash.py build/evtape      (on the host)

Exits 77 (skipped) when this machine cannot boot the guest and
EVTAPE_REQUIRE_VM is not set.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STREAM_S = 4.5  # not a whole number of sync intervals
LOSS_BOUND_US = 1_000_000


def guest(evtape, out):
    """In the guest: record onto the disk, inject, log what was injected
    (into the host's folder, written through at once), crash."""
    sys.path.insert(0, HERE)
    import vmlib
    disk = "/mnt/evtape-disk"
    os.makedirs(disk, exist_ok=True)
    vmlib._libc_call("mount", b"/dev/vda", disk.encode(), b"ext4", 0, b"")
    touch = vmlib.touchscreen("crash touch")
    rec = vmlib.Recorder(evtape, os.path.join(disk, "rec.txt"))
    log = open(os.path.join(out, "injected.txt"), "w", buffering=1)
    start = time.monotonic()
    i = 0
    while time.monotonic() - start < STREAM_S:
        x = 100 + i % 900
        packet = [(3, 0x35, x), (3, 0x36, x + 1), (3, 0, x), (3, 1, x + 1), (0, 0, 0)]
        for t, c, v in packet:
            touch.write(t, c, v)
        log.write(f"{vmlib.monotonic_us()} {x}\n")
        i += 1
        time.sleep(1 / 120)
    rec.wait_lines(1)  # the recorder is running and writing
    log.write("crash\n")
    log.close()
    with open("/proc/sysrq-trigger", "w") as f:
        f.write("c")
    time.sleep(30)
    print("the kernel did not crash")
    sys.exit(1)


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def host(evtape):
    if not shutil.which("qemu-system-x86_64") or not tool("mkfs.ext4"):
        print("test_crash: qemu-system-x86_64 or mkfs.ext4 is missing", file=sys.stderr)
        sys.exit(1 if os.environ.get("EVTAPE_REQUIRE_VM") else 77)
    work = tempfile.mkdtemp(prefix="evtape-crash-")
    try:
        image, out = os.path.join(work, "disk.img"), os.path.join(work, "out")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run([tool("mkfs.ext4"), "-q", "-F", image], check=True)
        run = subprocess.run([os.path.join(ROOT, "scripts/vm"), "--disk", image, "--out", out,
                              "--timeout", "300", "--", "/usr/bin/python3",
                              os.path.abspath(__file__), "--guest", evtape],
                             cwd=ROOT, capture_output=True, text=True)
        with open(os.path.join(out, "injected.txt")) as f:
            injected = f.read().splitlines()
        if injected[-1:] != ["crash"]:
            print(run.stdout, run.stderr)
            sys.exit("test_crash: the guest did not get to the crash")
        # The guest ran no command to its end: it crashed, as planned.
        assert run.returncode == 125, (run.returncode, run.stdout, run.stderr)
        fsck = subprocess.run([tool("e2fsck"), "-fy", image], capture_output=True, text=True)
        assert fsck.returncode in (0, 1), fsck.stdout + fsck.stderr  # 1: journal replayed
        text = subprocess.run([tool("debugfs"), "-R", "cat /rec.txt", image], check=True,
                              capture_output=True).stdout.decode()
    finally:
        shutil.rmtree(work)
    check(text, [line.split() for line in injected[:-1]])


def check(text, injected):
    sys.path.insert(0, HERE)
    import vmlib
    lines = text.split("\n")
    torn = lines.pop()  # after the last newline: a torn line at most
    events = vmlib.parse(lines)
    reports = [(s * 1_000_000 + u, v) for s, u, _, t, c, v in events if (t, c) == (3, 0x35)]
    sent = [(int(us), int(x)) for us, x in injected]
    assert reports, f"nothing recorded survived the crash ({len(text)} bytes)"
    # In order, none missing up to the last that survived.
    assert [x for _, x in reports] == [x for _, x in sent[:len(reports)]], "events out of order"
    lost_us = sent[-1][0] - reports[-1][0]
    print(f"test_crash: {len(events)} lines kept of {5 * len(sent)} injected, "
          f"{len(sent) - len(reports)} reports lost, the last {lost_us / 1000:.0f} ms before "
          f"the crash; {'a torn last line' if torn else 'no torn line'}")
    assert lost_us <= LOSS_BOUND_US + 200_000, f"lost {lost_us} us before the crash"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    if sys.argv[1] == "--guest":
        guest(os.path.abspath(sys.argv[2]), os.environ["EVTAPE_VM_OUT"])
    else:
        host(os.path.abspath(sys.argv[1]))

#!/usr/bin/python3
"""A stand-in for the adb client, for the host tests of evtape-adb: each
phone is a folder, and what the tool sends a phone's shell runs in mksh
with toybox's applets alone on PATH, as on a phone, its /data/local/tmp
the phone's folder `dlt` (the path rewritten in every command and file
name). As a phone's adbd does with the shell protocol, the command's exit
status is adb's, and the command gets SIGHUP when its adb process goes,
however it ends (a watcher apart from it holds the far end). What runs on
a phone runs in a session of its own: the laptop's Ctrl-C never reaches it.

    FAKE_ADB_HOME/phones/SERIAL/state        "device" (else its state)
    FAKE_ADB_HOME/phones/SERIAL/knobs.json   how this phone misbehaves
    FAKE_ADB_HOME/phones/SERIAL/dlt/         its /data/local/tmp

Knobs: "rules", a list of {"match": regex on the command ("shell LINE",
"push LOCAL REMOTE", "pull REMOTE LOCAL"), "do": "hold" | "hang" | "fail",
"skip": N (the first N matches go through), "times": N (at most N are
taken)}: "hold" writes FAKE_ADB_HOME/held/PID (the command) and goes on
once that file is removed; "hang" never answers; "fail" says "error:
closed" and exits 1. "no_kill": the phone's kill does nothing (a recorder
started under adb root, a process stuck in the kernel). "slow": {NAME:
SECONDS}, the phone's command or builtin NAME waits that long before it
runs (a busy phone). "after": {NAME: [TEXT, SECONDS]}, the first call of
NAME whose words hold TEXT and that succeeds waits SECONDS once it ran, the
file $FAKE_PHONE/after-NAME made as it begins to (a phone busy between two
steps of a script). Whatever else the knobs hold is for the phone's evtape
(fake_evtape.py).
"""

import json
import os
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

HOME = os.environ["FAKE_ADB_HOME"]
REMOTE_DIR = "/data/local/tmp"
MKSH, TOYBOX = "/usr/bin/mksh", "/usr/bin/toybox"
ABI = "x86_64"


def phone_dir(serial):
    return os.path.join(HOME, "phones", serial)


def knobs_of(serial):
    try:
        with open(os.path.join(phone_dir(serial), "knobs.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def phones():
    try:
        return sorted(os.listdir(os.path.join(HOME, "phones")))
    except OSError:
        return []


def state_of(serial):
    try:
        with open(os.path.join(phone_dir(serial), "state")) as f:
            return f.read().strip()
    except OSError:
        return None


def rewrite(serial, text):
    return text.replace(REMOTE_DIR, os.path.join(phone_dir(serial), "dlt"))


def rule_taken(serial, index, rule):
    """Whether this call takes rule `index`: counted across every adb
    process by files made exclusively."""
    skip, times = rule.get("skip", 0), rule.get("times", 1 << 30)
    folder = os.path.join(phone_dir(serial), "rules")
    os.makedirs(folder, exist_ok=True)
    n = 0
    while True:
        try:
            os.close(os.open(os.path.join(folder, f"{index}-{n}"), os.O_CREAT | os.O_EXCL))
            break
        except FileExistsError:
            n += 1
    return skip <= n < skip + times


def misbehave(serial, command):
    for index, rule in enumerate(knobs_of(serial).get("rules", [])):
        if not re.search(rule["match"], command) or not rule_taken(serial, index, rule):
            continue
        if rule["do"] == "fail":
            print("error: closed", file=sys.stderr)
            sys.exit(1)
        if rule["do"] == "hang":
            time.sleep(600)
            sys.exit(1)
        if rule["do"] == "hold":
            held = os.path.join(HOME, "held")
            os.makedirs(held, exist_ok=True)
            mark = os.path.join(held, str(os.getpid()))
            with open(mark + ".new", "w") as f:
                f.write(command)
            os.rename(mark + ".new", mark)
            deadline = time.monotonic() + 120
            while os.path.exists(mark) and time.monotonic() < deadline:
                time.sleep(0.02)


def phone_bin():
    """The phones' userland: mksh as sh, toybox's applets, a getprop."""
    folder = os.path.join(HOME, "bin")
    if os.path.isdir(folder):
        return folder
    part = f"{folder}.{os.getpid()}"
    os.makedirs(part)
    applets = subprocess.run([TOYBOX], capture_output=True, text=True).stdout.split()
    for applet in applets + ["sh"]:
        os.symlink(MKSH if applet == "sh" else TOYBOX, os.path.join(part, applet))
    with open(os.path.join(part, "getprop"), "w") as f:
        f.write(f"#!{MKSH}\n"
                "p=\"[ro.product.cpu.abi]: [" + ABI + "]\n"
                "[ro.build.version.release]: [13]\n[ro.build.version.sdk]: [33]\n"
                "[ro.product.model]: [fake $FAKE_SERIAL]\"\n"
                "if [ $# -eq 0 ]; then echo \"$p\"; else "
                "echo \"$p\" | sed -n \"s/^\\[$1\\]: \\[\\(.*\\)\\]$/\\1/p\"; fi\n")
    os.chmod(os.path.join(part, "getprop"), 0o755)
    try:
        os.rename(part, folder)
    except OSError:
        shutil.rmtree(part)  # another adb made it first
    return folder


def shell(serial, line):
    """Runs `line` on the phone; returns its exit status."""
    knobs = knobs_of(serial)
    if knobs.get("no_kill"):
        # The phone's kill answers as if sent, and nothing ends.
        line = "kill() { return 0; }\n" + line
    for name, seconds in knobs.get("slow", {}).items():
        line = f'{name}() {{ sleep {seconds}; command {name} "$@"; }}\n' + line
    for name, (text, seconds) in knobs.get("after", {}).items():
        line = (f'{name}() {{ command {name} "$@" || return; case "$*" in *{shlex.quote(text)}*) '
                f'if (set -C; : >"$FAKE_PHONE/after-{name}") 2>/dev/null; then '
                f'sleep {seconds}; fi;; esac; }}\n' + line)
    env = {"PATH": phone_bin(), "HOME": os.path.join(phone_dir(serial), "dlt"),
           "LANG": "C.UTF-8", "FAKE_ADB_HOME": HOME, "FAKE_PHONE": phone_dir(serial),
           "FAKE_SERIAL": serial}
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    life_r, life_w = os.pipe()   # its end: this adb process is gone
    stat_r, stat_w = os.pipe()   # the command's exit status
    daemon = os.fork()
    if daemon == 0:
        # The phone's side: apart from the laptop's terminal.
        try:
            os.setsid()
            for fd in (in_w, out_r, err_r, life_w, stat_r):
                os.close(fd)
            proc = subprocess.Popen([MKSH, "-c", line], stdin=in_r, stdout=out_w, stderr=err_w,
                                    env=env, cwd="/", start_new_session=True)
            for fd in (in_r, out_w, err_w):
                os.close(fd)
            ended = threading.Event()
            threading.Thread(target=lambda: (proc.wait(), ended.set()), daemon=True).start()
            while not ended.is_set():
                if select.select([life_r], [], [], 0.05)[0]:
                    # The connection went: the shell protocol's command is
                    # hung up.
                    if proc.poll() is None:
                        os.kill(proc.pid, signal.SIGHUP)
                    os._exit(0)
            code = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
            os.write(stat_w, bytes([code & 0xFF]))
        finally:
            os._exit(0)
    for fd in (in_r, out_w, err_w, life_r, stat_w):
        os.close(fd)

    def feed():
        while True:
            try:
                data = os.read(0, 65536)
            except OSError:
                data = b""
            if not data:
                os.close(in_w)
                return
            try:
                os.write(in_w, data)
            except OSError:
                return
    threading.Thread(target=feed, daemon=True).start()
    open_fds = {out_r: 1, err_r: 2}
    while open_fds:
        for fd in select.select(list(open_fds), [], [])[0]:
            data = os.read(fd, 65536)
            if not data:
                os.close(fd)
                del open_fds[fd]
                continue
            try:
                os.write(open_fds[fd], data)
            except OSError:
                pass  # nobody reads it any longer
    status = os.read(stat_r, 1)
    return status[0] if status else 255


def main():
    # A test's limit on file sizes (its full disk) is the laptop's: the
    # phones' files, and the calls, are on disks of their own.
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    args = sys.argv[1:]
    serial = os.environ.get("ANDROID_SERIAL")
    calls = os.path.join(HOME, "calls")
    with open(calls, "a", errors="surrogateescape") as f:
        f.write(" ".join(args) + "\n")
    while args and args[0] in ("-H", "-P", "-s"):
        if args[0] == "-s":
            serial = args[1]
        args = args[2:]
    if not args:
        sys.exit(1)
    command, rest = args[0], args[1:]
    if command == "devices":
        print("List of devices attached")
        for s in phones():
            print(f"{s}\t{state_of(s)}")
        print()
        return 0
    if serial is None:
        listed = [s for s in phones() if state_of(s)]
        if len(listed) != 1:
            print("adb: more than one device/emulator", file=sys.stderr)
            return 1
        serial = listed[0]
    if state_of(serial) != "device":
        print(f"adb: device '{serial}' not found", file=sys.stderr)
        return 1
    if command == "get-state":
        print("device")
        return 0
    misbehave(serial, " ".join([command] + rest))
    if command == "shell":
        return shell(serial, rewrite(serial, " ".join(rest)))
    if command in ("push", "pull"):
        src, dst = rest
        if command == "push":
            dst = rewrite(serial, dst)
        else:
            src = rewrite(serial, src)
        try:
            shutil.copyfile(src, dst)
        except OSError as err:
            print(f"adb: error: failed to copy '{rest[0]}' to '{rest[1]}': "
                  f"{err.strerror}", file=sys.stderr)
            return 1
        print(f"{rest[0]}: 1 file {command}ed.")
        return 0
    print(f"adb: unknown command {command}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

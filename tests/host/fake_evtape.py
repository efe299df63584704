#!/usr/bin/python3
"""A stand-in for the phone's evtape, for the host tests of evtape-adb
(the binary fake_adb.py's phones get pushed): it says and ends as evtape
does where the tool reads it, with the knobs of its phone
($FAKE_PHONE/knobs.json):

  record (evtape -u FILE | -u -): a description block, then a key event
    every "event_every" s (0.05); "first_output_delay" s before anything;
    "dies_after" s: ends as on a failed read, its message on stderr;
    "ignore_term": SIGTERM does nothing. A stop signal ends it as that
    signal, after its last line. An -e NAME other than its device's is
    said as not there yet, NAME's bytes as given.
  replay (evtape -p -w ... FILE): "ready" (none for -c 0; the file
    $FAKE_PHONE/ready made as it is said), a go line, a
    pass every "pass_seconds" s (0.05) with its line; "ready_delay" s
    before ready; "chatter": [N, L], N messages of L bytes once started;
    "absent": each device the file describes is said not to be here, its
    name's bytes as the file has them.
  stream (evtape -p -w -b MS -): "ready" once a description or an event
    came, "stream: N events played" at the end of its input, or on a stop;
    "ignore_eof": it does not end when its input does (the file
    $FAKE_PHONE/eof made then).
"""

import json
import os
import re
import select
import signal
import sys
import time


def knobs():
    try:
        with open(os.path.join(os.environ["FAKE_PHONE"], "knobs.json")) as f:
            return json.load(f).get("evtape", {})
    except (OSError, KeyError, ValueError):
        return {}


def stop_on(handler):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) != signal.SIG_IGN:  # an ignored hang-up stays so
            signal.signal(sig, handler)


class Stopped(Exception):
    pass


def say_ready():
    print("ready", flush=True)
    open(os.path.join(os.environ["FAKE_PHONE"], "ready"), "w").close()


def stopped(sig, frame):
    raise Stopped(sig)


def end_by(sig):
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)
    time.sleep(5)
    os._exit(1)


def say_bytes(line):
    sys.stderr.buffer.write(line + b"\n")
    sys.stderr.buffer.flush()


def record(k, words, path):
    for i, word in enumerate(words[:-1]):
        if word == "-e" and words[i + 1] not in ("event2", "/dev/input/event2", "fake keys"):
            say_bytes(b"-e %s: no such device yet; recorded if it comes"
                      % os.fsencode(words[i + 1]))
    out = sys.stdout.buffer if path == "-" else open(path, "wb", buffering=0)
    stop_on(stopped)
    if k.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        time.sleep(k.get("first_output_delay", 0))
        out.write(b'add device 1: /dev/input/event2\n  name:     "fake keys"\n')
        out.flush()
        start = time.monotonic()
        n = 0
        while True:
            if "dies_after" in k and time.monotonic() - start >= k["dies_after"]:
                print("could not get event ret:-1 sizeof(24)", file=sys.stderr, flush=True)
                return 0
            t = time.monotonic()
            n += 1
            out.write(b"[%8d.%06d] /dev/input/event2: 0001 0073 %08x\n"
                      % (int(t), int(t * 1e6) % 1000000, n % 2))
            out.flush()
            if path != "-":
                os.fsync(out.fileno())
            time.sleep(k.get("event_every", 0.05))
    except Stopped as stop:
        end_by(stop.args[0])
    except BrokenPipeError:
        return 0


def replay(k, words, path):
    count = int(words[words.index("-c") + 1]) if "-c" in words else 1
    stop_on(stopped)
    try:
        with open(path, "rb") as f:
            text = f.read()
        if k.get("absent"):
            for node, name in re.findall(rb'^add device \d+: (\S+)\n  name: +"(.*)"$', text,
                                         re.M):
                say_bytes(b'"%s" of %s is not here (bus 0000 vendor 0000 product 0000): its '
                          b"events are not played" % (name, node))
        time.sleep(k.get("ready_delay", 0))
        n, length = k.get("chatter", (0, 0))
        for i in range(n):
            print(f"{i} " + "x" * length, file=sys.stderr, flush=True)
        if count == 0:
            return 0
        if "-w" in words:
            say_ready()
            if not sys.stdin.readline():
                return 0
        passes = 0
        while count < 0 or passes < count:
            time.sleep(k.get("pass_seconds", 0.05))
            passes += 1
            print(f"[{count - passes if count > 0 else -1}]replay delay us:0", flush=True)
        return 0
    except Stopped as stop:
        sys.stdout.flush()
        end_by(stop.args[0])


def stream(k):
    stop_on(stopped)
    played, ready, text = 0, False, b""
    try:
        time.sleep(k.get("ready_delay", 0))
        fd = sys.stdin.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                if k.get("ignore_eof"):
                    open(os.path.join(os.environ["FAKE_PHONE"], "eof"), "w").close()
                    while True:
                        time.sleep(1)
                break
            text += chunk
            *lines, text = text.split(b"\n")
            for line in lines:
                played += line.startswith(b"[")
            if not ready and lines:
                say_ready()
                ready = True
        print(f"stream: {played} events played", flush=True)
        return 0
    except Stopped as stop:
        print(f"stream: {played} events played", flush=True)
        end_by(stop.args[0])


def main():
    words = sys.argv[1:]
    k = knobs()
    if "-p" in words:
        if words[-1] == "-":
            return stream(k)
        return replay(k, words, words[-1])
    return record(k, words, words[-1])


if __name__ == "__main__":
    sys.exit(main())

"""A record file played on many phones at once: each set up on its own, all
started together (evtape -w), stopped together, a row each."""

import os
import re
import subprocess
import sys
import threading
import time

from . import checkpoints
from .adb import (STATUS_WORD, STOP_ANSWER_S, player_line, player_status, push, remote_stop,
                  started_line)
from .failure import Failure, say_line, unprefixed
from .interrupts import Interrupts
from .phone import REMOTE_BINARY, binary_ensure, phone_probe, remote_name, replay_mode


PASS_LINE = re.compile(r"^\[(-?\d+)\]replay delay us:\d+$")
# A number of seconds as the player reads -d's (atof), whole: no sign, no
# digit groups.
SECONDS = re.compile(r"(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")
# What a player is waited for: its set-up up to "ready" (the file loaded,
# twins made and taken up by the system), its end once stopped.
PLAY_READY_S = 60.0
PLAY_END_S = 10.0


class Player:
    """One phone's replay: its set-up, its remote evtape, its outcome."""

    def __init__(self, serial, count=1):
        self.serial, self.mode, self.status = serial, "-", "not started"
        self.passes, self.messages, self.pid, self.proc = 0, 0, None, None
        self.asked = count  # the passes asked for
        self.remote_status = None  # how the remote player ended, None: unknown
        self.ready = threading.Event()
        self.said_ready = False
        self.settled = threading.Event()  # it said "ready", or its output ended
        self.stop_sent = False  # a stop went to it before it ended
        self.stop_thread = None
        self.stop_answered = None
        self.remote = remote_name("play")
        self.out_thread = self.err_thread = None
        self.timed_out = None   # the checkpoint whose wait passed its limit
        self.last_sample = None  # the screen as the player saw it last then
        self.pictures = ()  # of the checkpoint timed out: as recorded, as it was
        self.fault = ""  # the kind of the Failure that ended its set-up

    def out(self, text):
        say_line(f"{self.serial}: {text}", sys.stdout)

    def setup(self, adb, binaries, local, options, cancel):
        try:
            facts = phone_probe(adb, self.serial)
            self.mode, why = replay_mode(facts, "-u" in options)
            if self.mode == "none":
                self.status = "no replay mode"
                self.out(why)
                return
            binary_ensure(adb, self.serial, facts, binaries)
            push(adb, self.serial, local, self.remote)
            if cancel.is_set():
                self.status = "stopped"
                return
            words = [REMOTE_BINARY, "-p", "-w"] + (["-u"] if self.mode == "twins" and
                                                    "-u" not in options else []) + options
            self.proc = adb.popen(self.serial, player_line(words + [self.remote], self.remote))
            self.pid = started_line(self.proc)
            if self.pid is None:
                self.status = "did not start"
                return
            self.err_thread = threading.Thread(target=self.read_errors, daemon=True)
            self.err_thread.start()
            # Its output read from here to its end, whether it plays or not:
            # how it ended is its last line.
            self.out_thread = threading.Thread(target=self.read_output, daemon=True)
            self.out_thread.start()
            # Up to "ready": the file loaded, devices open, twins set up.
            if not self.settled.wait(PLAY_READY_S):
                self.status = f"not ready in {PLAY_READY_S:g} s"
                self.proc.kill()  # its connection's end hangs the player up
                return
            self.status = "ready" if self.said_ready else "ended before it was ready"
        except Failure as err:
            if cancel.is_set():
                self.status = "stopped"  # its call ended by the stop
                return
            self.status, self.fault = "failed", err.kind
            self.out(unprefixed(str(err), f"{self.serial}: "))
        finally:
            self.ready.set()

    def read_errors(self):
        for text in self.proc.stderr:
            sample = checkpoints.screen_line_signature(text)
            if sample is not None:
                # For the picture, not for the reader.
                self.last_sample = sample
                continue
            self.timed_out = checkpoints.timeout_number(text) or self.timed_out
            self.messages += 1
            self.out(text.rstrip())

    def go(self):
        try:
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
            self.status = "playing"
        except OSError:
            self.status = "disconnected"

    def read_output(self):
        """"ready", then the passes; the outer shell's status line."""
        for text in self.proc.stdout:
            words = text.split()
            if words[:1] == [STATUS_WORD] and len(words) == 2 and words[1].isdigit():
                self.remote_status = int(words[1])
                continue
            if not self.said_ready:
                if text.strip() == "ready":
                    self.said_ready = True
                    self.settled.set()
                continue
            if PASS_LINE.match(text.strip()):
                self.passes += 1
            self.out(text.rstrip())
        self.settled.set()

    def stop(self, adb):
        self.stop_sent = True
        self.stop_thread = threading.Thread(target=self.send_stop, args=(adb,), daemon=True)
        self.stop_thread.start()

    def send_stop(self, adb):
        try:
            remote_stop(adb, self.serial, self.pid)
            self.stop_answered = True
        except Failure:
            self.stop_answered = False

    def finish(self, adb, local):
        """Waits, bounded, for the player to end; its row's status. One
        whose phone does not answer the stop, or that does not end on it,
        is hung up by the end of its adb (as when the connection goes).
        One stopped at a checkpoint gets the pictures of it beside `local`."""
        if self.stop_thread:
            self.stop_thread.join(STOP_ANSWER_S + 5)
        unended = None
        if self.stop_sent and self.stop_answered is not True:
            unended = "did not answer the stop"
        else:
            try:
                self.proc.wait(timeout=PLAY_END_S)
            except subprocess.TimeoutExpired:
                unended = "did not end on the stop" if self.stop_sent else "did not end"
        if unended:
            self.proc.kill()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.out_thread:
            self.out_thread.join(5)
        if self.err_thread:
            self.err_thread.join(5)
        if unended or self.status.startswith("not ready"):
            self.status = unended or self.status
            return
        # A player that ended by itself (status 0: every pass played) while
        # its end was still on its way here was not stopped by the stop
        # sent meanwhile; one that a stop ended ends by its signal.
        ended = player_status(self.remote_status, self.stop_sent and self.remote_status != 0)
        if self.status == "ended before it was ready" and ended == "done" and self.asked != 0:
            return  # it played nothing it was asked to (-c 0 asks for none)
        self.status = ended
        if self.remote_status == checkpoints.TIMEOUT_STATUS and self.timed_out and \
                not self.stop_sent:
            self.status = f"checkpoint {self.timed_out}: timed out"
            self.out(checkpoints.timeout_pictures(adb, self.serial, local, self.timed_out,
                                                  self.last_sample))
            names = checkpoints.pictures_names(local, self.serial, self.timed_out)
            self.pictures = tuple(n for n in names if os.path.exists(n))


def play_options(path, timeline=False, twins=False, speed=None, count=None, pause=None,
                 device=None, no_wait=False, wait_max=None, screen=None):
    """The remote player's options for what play was asked, and the passes
    asked (1 unless `count` says), checked before any phone is touched: the
    file readable, the numbers numbers. `speed`, `count`, `pause`, `device`
    and `wait_max` as -x, -c, -d, -i and --wait-max take them, as text or as
    numbers; `no_wait` as --no-wait, `screen` as --screen."""
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError as err:
        raise Failure(f"cannot read {path}: {err.strerror}")
    passes = 1
    if count is not None:
        try:
            passes = int(str(count))
        except ValueError:
            raise Failure(f"-c {count}: a whole number of passes")
    if speed is not None:
        try:
            factor = float(speed)
        except ValueError:
            factor = 0.0
        if not (0 < factor < float("inf")):
            raise Failure(f"-x {speed}: the speed factor must be a number above 0")
    if pause is not None:
        parts = str(pause).split(",")
        least = most = None
        if len(parts) <= 2 and all(SECONDS.fullmatch(p) for p in parts):
            least, most = float(parts[0]), float(parts[-1])
        if least is None or not (0 <= least <= most < float("inf")):
            raise Failure(f"-d {pause}: the pause must be a number of seconds, 0 or more, "
                          "or MIN,MAX of them, MAX not below MIN")
    if wait_max is not None:
        if no_wait:
            raise Failure("--no-wait and --wait-max: a blind replay waits for nothing")
        try:
            longest = float(wait_max)
        except ValueError:
            longest = -1.0
        if not (0 <= longest < float("inf")):
            raise Failure(f"--wait-max {wait_max}: the longest wait must be a "
                          "number of seconds, 0 or more")
    screen_check(screen)
    options = []
    for flag, wanted in (("-t", timeline), ("-u", twins)):
        if wanted:
            options.append(flag)
    for flag, value in (("-x", speed), ("-c", count), ("-d", pause), ("-i", device)):
        if value is not None:
            options += [flag, str(value)]
    if no_wait:
        options.append("-n")
    if wait_max is not None:
        options += ["-m", f"{longest:g}"]
    if screen is not None:
        options += ["-s", screen]
    return options, passes


SCREENS = ("frames", "screencap")


def screen_check(screen):
    """--screen's word, frames or screencap (None: the phone's default)."""
    if screen is not None and screen not in SCREENS:
        raise Failure(f"--screen {screen}: the screen's source is frames or screencap")


def command_play(adb, serials, binaries, local, options, count, stop=None):
    """Plays `local`, which the caller found readable, on every phone, until
    the last pass or a Ctrl-C (or `stop` set): each phone's Player, and
    whether it was stopped."""
    players = [Player(s, count) for s in serials]
    stops = Interrupts(stop, adb)
    cancel = threading.Event()
    stopped = False
    threads = []
    try:
        threads = [threading.Thread(target=p.setup, args=(adb, binaries, local, options, cancel),
                                    daemon=True) for p in players]
        for t in threads:
            t.start()
        while not all(p.ready.is_set() for p in players) and not stops.count:
            stops.wait(0.1)
        started = [p for p in players if p.status == "ready"]
        if not stops.count:
            # Every phone set up: their first passes start together.
            for p in started:
                p.go()
        while any(p.proc.poll() is None for p in started) and not stops.count:
            stops.wait(0.2)
        if stops.count:
            stopped = True
            # No phone starts once stopped; those started are stopped, also
            # those still setting up.
            cancel.set()
            first, deadline = stops.count, time.monotonic() + 60
            while True:
                for p in players:
                    # Those that ended before the stop keep how they ended.
                    if p.pid and not p.stop_sent and p.proc.poll() is None:
                        p.stop(adb)
                if (not any(t.is_alive() for t in threads) or time.monotonic() > deadline or
                        stops.count > first):
                    break
                stops.sleep(0.1)
            # Those set-ups no longer waited for (a second Ctrl-C, the
            # bound): their adb calls end, and so do they.
            late = [t for t in threads if t.is_alive()]
            adb.end(late)
            for t in late:
                t.join(5)
        for p in players:
            if p.proc and p.pid:
                p.finish(adb, local)
            elif p.proc and p.proc.poll() is None:
                p.proc.kill()
    finally:
        # Still counted: a Ctrl-C meanwhile leaves no phone's file behind.
        try:
            for t in threads:
                t.join(5)
            for p in players:
                if p.proc:
                    adb.ended(p.proc, (p.out_thread, p.err_thread, p.stop_thread))
                if p.status not in ("failed", "no replay mode"):
                    try:
                        adb.shell(p.serial, ["rm", "-f", p.remote], timeout=30)
                    except Failure:
                        pass
        finally:
            stops.restore()
    return players, stopped

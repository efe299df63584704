"""A recording on one phone: started apart from the shell (it goes on
unplugged), followed, stopped, fetched into FILE whole or kept on the
phone; and the summary of a record file."""

import json
import logging
import os
import re
import shlex
import subprocess
import sys
import time
import urllib.parse

from .adb import Adb, phone_present, phone_words
from .adb import Phone as AdbPhone
from .beside import file_beside, file_beside_remove
from .checkpoints import checkpoints_counted
from .failure import PROG, Failure, say, say_line
from .play import screen_check
from .interrupts import Interrupts
from .phone import (REMOTE_BINARY, REMOTE_DIR, binary_ensure, phone_probe, remote_name,
                    replay_mode)


EVENT_LINE = re.compile(r"^\[\s*(\d+)\.(\d{6})\]\s+(\S+):\s")


def record_summary(path):
    """(events, devices, seconds) of a record file."""
    events, devices, first, last = 0, set(), None, None
    with open(path, errors="replace") as f:
        for line in f:
            m = EVENT_LINE.match(line)
            if not m:
                continue
            stamp = int(m.group(1)) + int(m.group(2)) / 1e6
            first = stamp if first is None else first
            last = stamp
            events += 1
            devices.add(m.group(3).rstrip(":"))
    return events, len(devices), (last - first) if events else 0.0


# The phone's one recording: its file has a name of its own (a recording
# kept after a failed pull is never overwritten), the recorder's messages go
# to a log of its own, and the state file says which recorder runs, since
# when, and the FILE it was started for. A run of the tool acts on the
# recording it started, or the one `stop` found, by its pid and its file:
# never on another's that took the state meanwhile.
RECORD_STATE = REMOTE_DIR + "/evtape-adb-record.state"
POLL_S = 1.0  # how often an attached record looks at its phone


# Whether the recorder of pid $p and recording $r runs: a pid that the
# system has given another process since does not name that file.
ALIVE = r"""if [ -n "$p" ] && [ -n "$r" ] && grep -qF -e "$r" /proc/$p/cmdline 2>/dev/null; then
  a=1
else
  a=0
fi
"""


# The recorder the state names.
STATE_READ = r"""p=$(sed -n 's/^pid=//p' {state} 2>/dev/null)
r=$(sed -n 's/^recording=//p' {state} 2>/dev/null)
"""


# A recording's own: its recorder, as this run knows it.
RECORDER = "p={pid}; r={recording}\n"


# Starts the recorder apart from the shell: its hang-up ignored (adbd sends
# one when the connection goes) and nothing of it on adb's pipes, so it goes
# on unplugged. A recording that runs, or ended unfetched, is said instead.
# The phone is claimed by making the state where none is (set -C opens it
# with O_EXCL): of two starts at once one makes it, and the other's recorder
# and files go. A state that could not be written gives the claim back.
RECORD_START = r"""cd {dir} || exit 1
busy() {{
""" + STATE_READ + ALIVE + r"""  echo "alive=$a"; cat {state} 2>/dev/null; exit 0
}}
[ ! -f {state} ] || busy
trap '' HUP
{binary} -u{checkpoints}{choice} {recording} </dev/null >/dev/null 2>{log} &
p=$!
claimed=0
if (set -C; : >{state}) 2>/dev/null; then
  if printf 'pid=%s
started=%s
recording=%s
file=%s
' "$p" {started} {recording} {file} >{state}; then
    echo "pid=$p"
    exit 0
  fi
  rm -f {state}
  claimed=1
fi
kill $p 2>/dev/null; wait $p 2>/dev/null
rm -f {recording} {log}
[ $claimed = 1 ] || busy
exit 1
"""


# A start whose answer did not come: its recorder ended and its files gone,
# and the state with them when it is still this recording's.
RECORD_RELEASE = STATE_READ + r"""if [ "$r" = {recording} ]; then
""" + ALIVE + r"""  [ $a = 0 ] || kill $p
  rm -f {state}
fi
rm -f {files}
"""


# The recorder's state, size and messages from byte `offset` of its log.
RECORD_POLL = RECORDER + ALIVE + r"""echo "alive=$a"
echo "size=$(stat -c %s {recording} 2>/dev/null)"
echo log:
tail -c +{offset} {log} 2>/dev/null
"""


# A recorder stopped: its state, still its own, says so first, so that a
# `stop` after this one does not take its end for one of its own. Another
# stop may have fetched it and removed the state in between: a state that
# this mark made again, naming no recording, goes (no start can claim the
# phone while it is there).
RECORD_TERM = RECORDER + ALIVE + r"""if [ $a = 1 ]; then
  if grep -qxF -e "recording=$r" {state} 2>/dev/null; then
    echo "stopped=$r" >>{state}
    grep -q '^recording=' {state} 2>/dev/null || rm -f {state}
  fi
  kill -{sig} $p
fi
echo "alive=$a"
"""


# A recording's files gone from the phone, and the state with them when it
# is still this recording's.
RECORD_FORGET = r"""rm -f {files}
if grep -qxF -e {line} {state} 2>/dev/null; then rm -f {state}; fi
"""


def record_log(recording):
    """The log beside a recording's file."""
    return (recording[:-len(".txt")] if recording.endswith(".txt") else recording) + ".log"


def record_forget(adb, serial, recording, keep=False):
    """Removes the recording's log and its state, and its file unless
    `keep`; another's state is left alone."""
    files = [record_log(recording)] + ([] if keep else [recording])
    adb.script(serial, RECORD_FORGET.format(
        files=" ".join(shlex.quote(f) for f in files), state=RECORD_STATE,
        line=shlex.quote("recording=" + recording)), timeout=30)


def record_release(adb, serial, recording):
    """Gives back the phone a start may have claimed; a phone that does not
    answer keeps it (`stop` ends it)."""
    try:
        adb.script(serial, RECORD_RELEASE.format(
            state=RECORD_STATE, recording=shlex.quote(recording),
            files=" ".join(shlex.quote(f) for f in (recording, record_log(recording)))),
            timeout=30)
    except Failure:
        pass


def record_local_check(path):
    """FILE's folder exists and takes files, and FILE is no folder: checked
    before anything starts, so that nothing is recorded for nowhere."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Failure(f"cannot record into {path}: it is a folder")
    if not os.path.isdir(folder):
        raise Failure(f"cannot record into {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Failure(f"cannot record into {path}: the folder {folder} is not writable")


def lines_of(text):
    """key=value lines, as the phone's scripts print them."""
    facts = {}
    for line in text.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            facts.setdefault(key, value)
    return facts


def record_state_of(facts):
    """A recording as a phone's state file says: (pid, started, recording,
    FILE, alive) or None."""
    if "recording" not in facts:
        return None
    return {"pid": facts.get("pid", ""), "started": facts.get("started", "?"),
            "recording": facts["recording"],
            "file": os.fsdecode(urllib.parse.unquote_to_bytes(facts.get("file", ""))),
            "alive": facts.get("alive") == "1"}


# When the recording began and last wrote (its file or its log), by the
# phone's clock in whole seconds: how long a recorder that ended lasted at
# least.
RECORD_TIMES = r"""echo "began=$(stat -c %Y {state} 2>/dev/null)"
if grep -qxF -e "stopped=$r" {state} 2>/dev/null; then echo asked=1; fi
echo "now=$(date +%s)"
echo "ended=$( (stat -c %Y "$r"; stat -c %Y "${{r%.txt}}.log") 2>/dev/null | sort -n | tail -n 1)"
"""


# A state that names no recording is a start's claim not yet written: it is
# written at once, so one older than this (or ahead of the phone's clock) is
# what a start killed there, or a phone that lost its power before the
# state reached its disk, left behind.
CLAIM_S = 30


# A state left unwritten, removed while it still names no recording.
RECORD_UNCLAIM = r"""if [ -f {state} ] && ! grep -q '^recording=' {state} 2>/dev/null; then
  rm -f {state}
fi
"""


def record_state(adb, serial):
    """The phone's recording as its state says (record_state_of), with
    "by_itself", whether its recorder ended unasked (none stopped it), and
    "lasted", the seconds from its start to its last write (None where
    unknown)."""
    out = adb.script(serial, STATE_READ.format(state=RECORD_STATE) + ALIVE +
                     RECORD_TIMES.format(state=RECORD_STATE) +
                     f'echo "alive=$a"; cat {RECORD_STATE} 2>/dev/null', timeout=60)
    if out.returncode != 0 and "alive=" not in out.stdout:
        raise Failure(f"{serial}: its shell did not answer "
                      f"({(out.stderr or 'adb shell failed').strip()})")
    facts = lines_of(out.stdout)
    state = record_state_of(facts)
    began, now = facts.get("began", ""), facts.get("now", "")
    if state is None and began.isdigit() and now.isdigit() and \
            abs(int(now) - int(began)) > CLAIM_S:
        # Else every start would say a recording runs there, and no stop
        # would end it.
        adb.script(serial, RECORD_UNCLAIM.format(state=RECORD_STATE), timeout=30)
    if state is not None:
        state["by_itself"] = not state["alive"] and facts.get("asked") != "1"
        began, ended = facts.get("began", ""), facts.get("ended", "")
        state["lasted"] = (max(0, int(ended) - int(began))
                           if began.isdigit() and ended.isdigit() else None)
    return state


def stop_line(adb, serial):
    """The command that stops the phone's recording: its server named as
    this one was."""
    return " ".join(shlex.quote(w) for w in phone_words(adb, serial, PROG) + ["stop"])


def record_busy(adb, serial, state):
    if state is None:
        # Claimed by a start at this very moment, its state still empty.
        return f"{serial}: a recording runs there: `{stop_line(adb, serial)}` ends it"
    if state["alive"]:
        return (f"{serial}: a recording runs there since {state['started']}: "
                f"`{stop_line(adb, serial)}` ends it")
    return (f"{serial}: its recording of {state['started']} ended without being fetched: "
            f"`{stop_line(adb, serial)}` fetches it")


class Recording:
    """A recorder on a phone, as the laptop follows it."""

    def __init__(self, serial, state):
        self.serial, self.state = serial, state
        self.log_offset = 1  # tail -c +N counts from 1
        self.size = None
        self.present = True  # its file on the phone, as last polled
        self.last_message = None  # the recorder's, from its log

    def poll(self, adb):
        """True while the recorder runs, False once it ended, None when the
        phone did not answer. Its new messages are said."""
        try:
            out = adb.script(self.serial, RECORD_POLL.format(
                pid=shlex.quote(self.state["pid"]),
                recording=shlex.quote(self.state["recording"]),
                log=shlex.quote(record_log(self.state["recording"])), offset=self.log_offset),
                timeout=30)
        except Failure:
            return None
        head, marker, log = out.stdout.partition("log:\n")
        facts = lines_of(head)
        if "alive" not in facts or not marker:
            return None
        self.present = facts.get("size", "").isdigit()
        if self.present:
            self.size = int(facts["size"])
        self.log_offset += len(log.encode(errors="surrogateescape"))
        for line in log.splitlines():
            say(f"{self.serial}: {line}")
            self.last_message = line
        return facts["alive"] == "1"

    def signal(self, adb, sig):
        try:
            adb.script(self.serial, RECORD_TERM.format(
                pid=shlex.quote(self.state["pid"]),
                recording=shlex.quote(self.state["recording"]), sig=sig, state=RECORD_STATE),
                timeout=30)
        except Failure:
            pass


def record_wait_back(adb, rec, stops, path):
    """Until the phone that went away is back; a Failure after a Ctrl-C
    meanwhile (the recording goes on on the phone)."""
    serial = rec.serial
    say(f"{serial} went away; the recording goes on on the phone; waiting for it",
        logging.WARNING)
    base = stops.count
    while not phone_present(adb, serial) or rec.poll(adb) is None:
        if stops.count > base:
            raise Failure(f"the recording goes on on {serial}: `{stop_line(adb, serial)}` ends "
                          f"it and fetches it into {path}", "phone gone", str(serial))
        stops.wait(0.5)
        stops.event.clear()
    say(f"{serial} is back")


def record_pull(adb, serial, remote, size, path):
    """Pulls `remote` (`size` bytes when known) into a file beside `path`,
    renamed over it once whole: None, or what failed."""
    made = []
    try:
        try:
            f, part = file_beside(path, made)
            f.close()
        except OSError as err:
            return f"could not write {path}: {err.strerror}"
        out = adb.run(serial, "pull", remote, part, timeout=600)
        if out.returncode != 0 or (size is not None and os.path.getsize(part) < size):
            why = (out.stderr or out.stdout).strip().splitlines()[-1:] or ["short"]
            return f"could not pull the recording into {path} ({why[0]})"
        os.replace(part, path)
        return None
    except (OSError, Failure) as err:
        return f"could not pull the recording into {path} ({getattr(err, 'strerror', None) or err})"
    finally:
        file_beside_remove(made)  # gone already once renamed


def record_fetch(adb, serial, rec, path):
    """Pulls the recording into FILE; the phone's copy goes only once it is
    whole there. A failed pull leaves it on the phone, named."""
    remote = rec.state["recording"]
    gone = (f"{serial}: the recording is no longer on the phone: another `{PROG} stop` "
            "ended it and took it")
    if not rec.present:
        # Its state with it, where that still names it: a recording gone
        # while its state stayed (its start given up on while the phone ran
        # it) would else hold the phone for good.
        try:
            record_forget(adb, serial, remote)
        except Failure:
            pass
        raise Failure(gone, "fetch failed", str(serial))
    failed = record_pull(adb, serial, remote, rec.size, path)
    if not failed:
        record_forget(adb, serial, remote)
        return
    if rec.poll(adb) is not None and not rec.present:
        raise Failure(gone, "fetch failed", str(serial))  # taken while this run pulled it
    try:
        record_forget(adb, serial, remote, keep=True)
    except Failure:
        pass
    raise Failure(f"{serial}: {failed}; the recording stays on the phone as {remote}: "
                  f"`{adb.command(serial, 'pull', remote, path)}` fetches it", "fetch failed",
                  str(serial))


# How long a recorder sent KILL after a second Ctrl-C is waited for: one
# the kill cannot end (started by root, stuck in the kernel) is left running.
KILL_WAIT_S = 5.0


def record_fetch_running(adb, rec, path):
    """Pulls what a recorder that does not end wrote so far, and leaves it
    running with its state and file: a Failure that says so."""
    serial, pid = rec.serial, rec.state["pid"]
    failed = record_pull(adb, serial, rec.state["recording"], None, path)
    if failed:
        raise Failure(f"{serial}: the recorder (pid {pid}) does not end, and {failed}: "
                      f"`{stop_line(adb, serial)}` ends it and fetches it", "did not end",
                      str(serial))
    summary = summary_said(path)
    raise Failure(f"{serial}: the recorder (pid {pid}) does not end: {path} has what it wrote "
                  f"until now; it goes on on the phone: `{stop_line(adb, serial)}` ends it",
                  "did not end", str(serial), recorded=summary)


def record_end(adb, rec, stops, path):
    """Stops the recorder (SIGTERM: it syncs, then ends), waits for it,
    fetches its file (a Failure when the user chose to leave it on the
    phone): its summary. After a second Ctrl-C it is sent KILL and waited for a moment (a third
    ends that): what it wrote is fetched, even where it does not end."""
    base, killed = stops.count, None  # a Ctrl-C during the TERM counts
    try:
        rec.signal(adb, "TERM")
    except BaseException as err:
        stops.interrupted(err)
    while True:
        try:
            alive = rec.poll(adb)
        except BaseException as err:
            stops.interrupted(err)
            alive = True  # looked at again, the stop counted
        if alive is False:
            break
        if alive is None:
            record_wait_back(adb, rec, stops, path)
            rec.signal(adb, "TERM")
            base = stops.count
            continue
        if stops.count > base and killed is None:
            say(f"{rec.serial}: not waiting for the recorder any longer", logging.WARNING)
            rec.signal(adb, "KILL")
            killed = time.monotonic()
        elif killed is not None and (time.monotonic() - killed > KILL_WAIT_S or
                                     stops.count > base + 1):
            record_fetch_running(adb, rec, path)
        stops.sleep(0.1)
    # The recorder ended: what a caller raises while its file comes (a
    # Ctrl-C of a library's caller, not counted by a handler) is counted
    # and the file fetched again, once; another goes on up with the
    # recording kept on the phone for `stop`.
    for again in (True, False):
        try:
            record_fetch(adb, rec.serial, rec, path)
            break
        except Failure:
            raise
        except BaseException as err:
            if not again:
                raise
            stops.interrupted(err)
    return summary_said(path)


def summary_said(path):
    """What a fetched recording holds, said after it is in place: its
    (events, devices, seconds)."""
    events, devices, span = summary = record_summary(path)
    marks = checkpoints_counted(path)
    say_line(f"{path}: {events} events of {devices} devices in {span:.1f} s" +
             (f", {marks} checkpoint{'s' if marks > 1 else ''}" if marks else ""), sys.stdout)
    return summary


def record_check(path, seconds=None, detach=False, screen=None):
    """What record was asked, checked before any phone is touched."""
    screen_check(screen)
    if seconds is not None and not seconds > 0:
        raise Failure(f"--for {seconds:g}: a number of seconds above 0")
    if seconds is not None and detach:
        raise Failure("--for and --detach: a detached recording runs until `stop`")
    record_local_check(path)


def command_record(adb, serial, binaries, path, seconds, detach=False, checkpoints=True,
                   devices=(), stop=None, screen=None):
    """Records on the phone into `path` for `seconds` (None: until a Ctrl-C
    or `stop` is set) and fetches it, its summary said and returned;
    detached, it returns None once the recorder is up. Whatever else ends it is a Failure."""
    screen_check(screen)
    facts = phone_probe(adb, serial)
    mode, why = replay_mode(facts)
    if facts["nodes"] > 0 and facts["readable"] == 0:
        raise Failure(f"{serial}: {why}")
    binary_ensure(adb, serial, facts, binaries)
    started = time.strftime("%Y-%m-%d %H:%M:%S")
    # Counted from here: a Ctrl-C during the start comes to the recording
    # that started.
    stops = Interrupts(stop, adb)
    recording = remote_name("record")
    rec = guard = None
    try:
        try:
            out = adb.script(serial, RECORD_START.format(
                dir=REMOTE_DIR, state=RECORD_STATE, binary=REMOTE_BINARY, recording=recording,
                checkpoints=(" -k" + (f" -s {shlex.quote(screen)}" if screen else "")
                             if checkpoints else ""),
                log=shlex.quote(record_log(recording)), started=shlex.quote(started),
                choice="".join(f" -e {shlex.quote(d)}" for d in devices),
                file=shlex.quote(urllib.parse.quote(os.fsencode(os.path.abspath(path))))))
        except Failure:
            record_release(adb, serial, recording)
            raise
        reply = lines_of(out.stdout)
        if "alive" in reply:
            raise Failure(record_busy(adb, serial, record_state_of(reply)), "busy", str(serial))
        if not reply.get("pid", "").isdigit():
            record_release(adb, serial, recording)
            raise Failure(f"{serial}: the recorder did not start: "
                          f"{(out.stderr or out.stdout).strip() or 'adb shell failed'}",
                          "not started", str(serial))
        rec = Recording(serial, {"pid": reply["pid"], "started": started,
                                 "recording": recording, "file": os.path.abspath(path),
                                 "alive": True})
        try:
            guard = None if detach or adb.handlers else record_guard(adb, serial, rec)
        except BaseException as err:
            # No guard (no process to be had, a Ctrl-C while it starts): the
            # recorder that runs is ended and fetched as on a stop, then
            # that goes on up.
            stops.interrupted(err)
        # Up once it has written its devices' descriptions; a Ctrl-C
        # meanwhile ends it.
        deadline = time.monotonic() + 30
        while True:
            try:
                alive = rec.poll(adb)
            except BaseException as err:
                stops.interrupted(err)
                break
            if alive is False:
                record_forget(adb, serial, recording)
                raise Failure(f"{serial}: the recorder did not start", "not started", str(serial))
            if (alive and rec.size) or time.monotonic() > deadline or stops.count:
                break
            stops.sleep(0.1)
        if detach and stops.count:
            # Stopped before it was left to run: ended and fetched, as
            # attached, not left behind; the command was stopped.
            record_end(adb, rec, stops, path)
            raise KeyboardInterrupt
        if detach:
            say(f"recording on {serial} without the laptop: `{stop_line(adb, serial)}` "
                f"ends it and fetches it into {path}")
            return
        say(f"recording on {serial}" +
            (f" for {seconds:g} s" if seconds is not None else ", Ctrl-C ends it"))
        begun = time.monotonic()
        deadline = None if seconds is None else begun + seconds
        polled = begun
        early = False  # the recorder ended before it was asked to
        while not stops.count:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            try:
                if now - polled >= POLL_S:
                    polled = now
                    alive = rec.poll(adb)
                    if alive is False:
                        early = True
                        break
                    if alive is None:
                        record_wait_back(adb, rec, stops, path)
                left = POLL_S if deadline is None else min(POLL_S, deadline - now)
                stops.event.wait(max(0.0, min(left, polled + POLL_S - now)))
            except BaseException as err:
                stops.interrupted(err)
        ended = time.monotonic() - begun
        summary = record_end(adb, rec, stops, path)
        if early:
            asked = f" of the {seconds:g} s asked" if seconds is not None else ", before Ctrl-C"
            raise Failure(f"{serial}: the recorder ended after {ended:.1f} s{asked}: "
                          f"{rec.last_message or 'it said nothing'}", "ended early", str(serial),
                          recorded=summary)
        return summary
    except BaseException as err:
        if rec is None and not isinstance(err, Failure):
            # Interrupted while the start ran: a recorder it started does
            # not stay behind.
            record_abandon(adb, serial, recording)
        raise
    finally:
        if guard:
            guard_done(guard)
        stops.restore()


RECORD_ABANDON = STATE_READ + r"""if [ "$r" = {recording} ]; then kill -TERM "$p"; fi
"""


def record_abandon(adb, serial, recording):
    """The recorder of `recording`, if its start went as far, ended and
    its files gone, bounded."""
    try:
        adb.script(serial, RECORD_ABANDON.format(state=RECORD_STATE,
                                                 recording=shlex.quote(recording)), timeout=30)
        record_forget(adb, serial, recording)
    except Failure:
        pass


# An attached recording outlives no caller: where the calling process ends
# without ending it (a kill, SIGTERM's default), a process of its own stops
# the recorder, fetches what it wrote into FILE and clears the phone. It
# reads its input to the end: "done" from the call, or nothing when the
# caller's process went.
GUARD = ("import sys; sys.path.insert(0, sys.argv[1]); import evtape.record as r; "
         "r.guard_main(sys.argv[2])")


def record_guard(adb, serial, rec):
    given = {"client": adb.base[0], "server": [serial.server.host, serial.server.port,
                                             serial.server.named],
            "serial": serial.serial, "name": serial.name, "state": rec.state}
    return subprocess.Popen([sys.executable, "-c", GUARD,
                             os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             json.dumps(given)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def guard_done(guard):
    try:
        guard.stdin.write(b"done")
        guard.stdin.close()
    except OSError:
        pass
    try:
        guard.wait(timeout=10)
    except subprocess.TimeoutExpired:
        guard.kill()
        guard.wait()


def guard_main(given):
    given = json.loads(given)
    if sys.stdin.buffer.read():
        return
    host, port, named = given["server"]
    adb = Adb(given["client"], [f"[{host}]:{port}" if ":" in host else f"{host}:{port}"]
              if named else None, None, env={})
    where = AdbPhone(adb.servers[0], given["serial"], given["name"])
    try:
        record_end(adb, Recording(where, given["state"]), Interrupts(), given["state"]["file"])
    except Failure:
        pass


def command_stop(adb, serial, path, stop=None):
    """Ends the phone's recording, fetches it into `path` (default: the FILE
    it was started for), its summary said: the path and the summary."""
    state = record_state(adb, serial)
    if state is None:
        raise Failure(f"{serial}: no recording runs there", "not started", str(serial))
    path = path or state["file"]
    if not path:
        raise Failure(f"{serial}: name the FILE to fetch the recording into")
    record_local_check(path)
    stops = Interrupts(stop, adb)
    try:
        rec = Recording(serial, state)
        summary = record_end(adb, rec, stops, path)
        if state["by_itself"]:
            # It ended before it was asked to: fetched, and said as an
            # attached record says it.
            # Its end is known only by its last write: a recorder that went
            # (killed, the phone restarted) after a quiet while ended later.
            lasted = (f", {state['lasted']} s or more after its start"
                      if state["lasted"] is not None else "")
            raise Failure(f"{serial}: the recorder ended before it was stopped{lasted}: "
                          f"{rec.last_message or 'it said nothing'}", "ended early", str(serial),
                          recorded=summary)
        return path, summary
    finally:
        stops.restore()

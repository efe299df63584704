"""One phone live on others: the source's recorder streamed to a player on
each target (its devices described first), each target with its own queue
and writer, dropped when it falls behind; the stream kept in a file if
asked."""

import collections
import logging
import os
import re
import select
import subprocess
import sys
import threading
import time

from . import fanout
from .adb import STATUS_WORD, phones_chosen, phones_listed, player_line, player_status
from .adb import remote_stop_answered, started_line
from .beside import file_beside, file_beside_remove, file_mode
from .failure import Failure, say, say_line, unprefixed
from .interrupts import Interrupts
from .phone import REMOTE_BINARY, binary_ensure, phone_probe, replay_mode
from .record import record_local_check


def stream_recorder(adb, source):
    """The source's recorder writing its lines to adb (evtape -u -): its adb
    process, whose output is bytes as they come, and its pid on the phone
    (None when it did not start)."""
    proc = adb.popen(source, f"echo pid $$; exec {REMOTE_BINARY} -u -", binary=True)
    try:
        return proc, started_line(proc)
    except BaseException:
        # A Ctrl-C before it said its pid: its adb ends, and the phone hangs
        # the recorder up; no end of the tool does it where a test suite
        # called this.
        adb.ended(proc)
        raise


# A target whose stream takes nothing for this long has fallen behind: it is
# dropped rather than hold up the others. What waits for one is bounded too.
MIRROR_STALL_S = 5.0
MIRROR_QUEUE_MAX = 8 * 1024 * 1024
PLAYED_LINE = re.compile(rb"^stream: (\d+) events played$")


class Target:
    """One phone that follows the source: its set-up, its player of the
    stream, its own queue and writer, its outcome."""

    def __init__(self, serial):
        self.serial, self.mode, self.status = serial, "-", "not started"
        self.played, self.messages, self.remote_status = 0, 0, None
        self.proc = self.pid = None
        self.queue, self.queued = collections.deque(), 0
        self.wake = threading.Condition()
        self.closed = False      # nothing more comes: its input ends once sent
        self.writing_since = None  # a write under way since then
        self.direct = False      # its input written at once where it takes it
        self.threads = []
        self.cancelled = False  # its set-up no longer waited for: it ends as it stands

    def say(self, text, level=logging.INFO):
        say_line(f"{self.serial}: {text}", sys.stderr, level)

    def setup(self, adb, binaries, descriptions, twins, delay_ms):
        """Up to "ready": the player started with the source's devices."""
        try:
            facts = phone_probe(adb, self.serial)
            self.mode, why = replay_mode(facts, twins)
            if self.mode == "none":
                self.status = "no replay mode"
                self.say(why)
                return
            binary_ensure(adb, self.serial, facts, binaries)
            if self.cancelled:
                return
            words = ([REMOTE_BINARY, "-p", "-w", "-b", f"{delay_ms:g}"] +
                     (["-u"] if self.mode == "twins" else []) + ["-"])
            self.proc = adb.popen(self.serial, player_line(words), binary=True)
            self.pid = started_line(self.proc)
            if self.pid is None:
                self.status = "did not start"
                return
            self.threads.append(threading.Thread(target=self.read_errors, daemon=True))
            self.threads[-1].start()
            # An empty line behind the blocks: the last is whole, and the
            # player says ready once every device is set up.
            self.proc.stdin.write(descriptions + b"\n")
            self.proc.stdin.flush()
            deadline = time.monotonic() + MIRROR_READY_S
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not readable(self.proc.stdout.fileno(), left):
                    self.status = f"not ready in {MIRROR_READY_S:g} s"
                    self.proc.kill()  # its connection's end hangs the player up
                    return
                line = self.proc.stdout.readline()
                if not line:
                    self.status = "ended before it was ready"
                    return
                if line.strip() == b"ready":
                    self.status = "ready"
                    # Read to its end, whether it plays or not: how it
                    # ended is its last line.
                    self.threads.append(threading.Thread(target=self.read_output, name="output",
                                                         daemon=True))
                    self.threads[-1].start()
                    return
        except (Failure, OSError) as err:
            if self.cancelled:
                return  # its adb call ended by the stop
            self.status = "failed"
            self.say(unprefixed(str(err), f"{self.serial}: "))

    def start(self):
        fanout.input_start(self.proc.stdin)
        self.direct = True
        self.threads.append(threading.Thread(target=self.write, name="writer", daemon=True))
        self.threads[-1].start()

    def read_errors(self):
        for line in self.proc.stderr:
            self.messages += 1
            self.say(line.decode(errors="replace").rstrip())

    def read_output(self):
        for line in self.proc.stdout:
            words = line.split()
            if words[:1] == [STATUS_WORD.encode()] and len(words) == 2 and words[1].isdigit():
                self.remote_status = int(words[1])
            m = PLAYED_LINE.match(line.strip())
            if m:
                self.played = int(m.group(1))

    def put(self, data):
        """Queues `data` for this target; False when it fell behind."""
        with self.wake:
            if self.closed:
                return True
            stalled = (self.writing_since is not None and
                       time.monotonic() - self.writing_since > MIRROR_STALL_S)
            if stalled or self.queued + len(data) > MIRROR_QUEUE_MAX:
                return False
            if self.direct and not self.queue and self.writing_since is None:
                # What its input takes at once wakes no thread: only the
                # rest waits for the writer.
                try:
                    data = data[fanout.write_some(self.proc.stdin, data):]
                    begun = fanout.unfinished(self.proc.stdin)
                except OSError:
                    data, begun = b"", False  # its reader went: poll() tells its end
                if not data and not begun:
                    return True
            # Nothing left of `data` but a packet its input began: the
            # writer finishes it now, not at the next chunk, which may be
            # far off (a lift's last bytes held back keep a finger down).
            self.queue.append(data)
            self.queued += len(data)
            self.wake.notify()
            return True

    def write(self):
        """The target's writer: what is queued, as one write, until closed."""
        while True:
            with self.wake:
                while not self.queue and not self.closed:
                    self.wake.wait()
                if not self.queue:
                    break  # closed, everything sent
                data = b"".join(self.queue)
                self.queue.clear()
                self.queued = 0
                self.writing_since = time.monotonic()
            try:
                fanout.write_all(self.proc.stdin, data)
            except (OSError, ValueError):
                return
            finally:
                self.writing_since = None
        try:
            self.proc.stdin.close()  # the stream's end: the player ends
        except OSError:
            pass

    def close(self):
        with self.wake:
            self.closed = True
            self.wake.notify()

    def drop(self, adb, why):
        self.status = why
        self.close()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.pid:
            self.threads.append(threading.Thread(target=remote_stop_answered,
                                                 args=(adb, self.serial, self.pid), daemon=True))
            self.threads[-1].start()

    def finish(self, adb):
        """Waits for the player to end after its stream did; the row."""
        if not self.proc:
            return
        if not any(t.name == "writer" for t in self.threads):
            # Stopped before it played: its stream ends here.
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        unended = None
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            # Stopped; one whose phone does not answer, or that does not
            # end, is hung up by the end of its adb.
            if self.pid and not remote_stop_answered(adb, self.serial, self.pid):
                unended = "did not answer the stop"
            else:
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    unended = "did not end on the stop"
            if unended:
                self.proc.kill()
        adb.ended(self.proc, self.threads)
        if unended and self.status in ("ready", "playing"):
            self.status = unended
        elif self.status == "ready":
            self.status = player_status(self.remote_status, stopped=True)  # it never played
        elif self.status == "playing":
            self.status = player_status(self.remote_status)


def readable(fd, timeout):
    """Whether `fd` has input (or its end) within `timeout` seconds. By
    poll: a mirror to hundreds of phones holds descriptors past select's
    1024."""
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(timeout * 1000))


# The source's devices described: its recorder's first lines, read until
# the first event or a quiet moment once it began, then stopped. A source
# slow to begin is waited for that long; a target's player, with the
# descriptions, until it is ready.
DESCRIBE_QUIET_S = 1.0
DESCRIBE_FIRST_S = 10.0
MIRROR_READY_S = 30.0


def source_descriptions(adb, source):
    proc, pid = stream_recorder(adb, source)
    fd = proc.stdout.fileno()
    text, ended = b"", False
    deadline = time.monotonic() + 30
    begun = time.monotonic()
    try:
        while pid and time.monotonic() < deadline:
            wait = DESCRIBE_QUIET_S if text else begun + DESCRIBE_FIRST_S - time.monotonic()
            if not readable(fd, max(0.0, wait)):
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                ended = True
                break
            text += chunk
            if b"\n[" in b"\n" + text:
                break
    finally:
        if pid:
            remote_stop_answered(adb, source, pid)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
    try:
        if pid is None:
            raise Failure(f"{source}: the recorder did not start: "
                          f"{proc.stderr.read().decode(errors='replace').strip()}", "not started",
                          str(source))
        if not text and ended:
            raise Failure(f"{source}: the recorder ended before it described the devices: "
                          f"{proc.stderr.read().decode(errors='replace').strip() or 'no message'}",
                          "ended early", str(source))
    finally:
        adb.ended(proc)
    if not text:
        raise Failure(f"{source}: its recorder wrote nothing in {DESCRIBE_FIRST_S:g} s",
                      "not started", str(source))
    # Up to the first event line: the blocks.
    at = (b"\n" + text).find(b"\n[")
    return text if at < 0 else text[:at]


def mirror_check(adb, serials, wanted, seconds, record, delay_ms):
    """Checks what mirror was asked before any phone is touched: the source
    (the one of `serials`) and the targets (`wanted`, else every other phone
    ready), as the phones adb lists."""
    if len(serials) != 1:
        raise Failure("mirror: name the source phone with one -s")
    source = serials[0]
    if seconds is not None and not seconds > 0:
        raise Failure(f"--for {seconds:g}: a number of seconds above 0")
    if not 0 <= delay_ms <= 60000:
        raise Failure(f"--delay {delay_ms:g}: a number of milliseconds, 0 to 60000")
    if record:
        record_local_check(record)
    listed = phones_listed(adb)
    source = phones_chosen(adb, [source], False, listed)[0]
    if wanted:
        targets = phones_chosen(adb, wanted, False, listed)
        if source in targets:
            raise Failure(f"--to {source}: that is the source")
    else:
        targets = [p for p, state in listed if state == "device" and p != source]
    if not targets:
        raise Failure(f"no phone to mirror {source} to (adb devices lists no other ready)")
    return source, list(dict.fromkeys(targets))


def command_mirror(adb, source, targets, binaries, seconds, record, twins, delay_ms, stop=None):
    """Mirrors `source` to `targets` for `seconds` (None: until a Ctrl-C,
    `stop` set, or the source's end), keeping the stream in `record` if
    given: each target's row (a Target), whether `record` was written, how
    it ended ("stopped", "time", "gone", "no target", "no source", "write
    failed": `record` did not take the stream) and whether that is as
    asked."""
    facts = phone_probe(adb, source)
    if facts["nodes"] > 0 and facts["readable"] == 0:
        raise Failure(f"{source}: {replay_mode(facts)[1]}")
    binary_ensure(adb, source, facts, binaries)
    descriptions = source_descriptions(adb, source)
    rows = [Target(t) for t in targets]
    stops = Interrupts(stop, adb)
    out = None
    recorder = said = None
    ended = "stopped"
    threads = []
    try:
        threads = [threading.Thread(target=t.setup,
                                    args=(adb, binaries, descriptions, twins, delay_ms),
                                    daemon=True) for t in rows]
        for th in threads:
            th.start()
        while any(th.is_alive() for th in threads) and not stops.count:
            stops.wait(0.1)
        ready = [t for t in rows if t.status == "ready"]
        if ready and not stops.count:
            if record:
                try:
                    out = RecordOut(record)
                except OSError as err:
                    raise Failure(f"cannot record into {record}: {err.strerror}")
            recorder, source_pid = stream_recorder(adb, source)
            if source_pid is None:
                try:
                    recorder.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    recorder.kill()
                why = recorder.stderr.read().decode(errors="replace").strip()
                raise NoSource(f"{source}: the recorder did not start: "
                               f"{why or 'adb shell failed'}")
            said = threading.Thread(target=lambda: [
                say(f"{source}: {l.decode(errors='replace').rstrip()}") for l in recorder.stderr],
                daemon=True)
            said.start()
            for t in ready:
                t.status = "playing"
                t.start()
            # The recorder is up once its devices are described: what they
            # send from then on is read.
            head = b""
            deadline = time.monotonic() + 30
            while (b"add device" not in head and time.monotonic() < deadline and
                   not stops.count):
                try:
                    if not readable(recorder.stdout.fileno(), 0.5):
                        continue
                    chunk = os.read(recorder.stdout.fileno(), 65536)
                except BaseException as err:
                    stops.interrupted(err)
                    continue
                if not chunk:
                    break
                head += chunk
            if not stops.count:
                say(f"mirroring {source} to {', '.join(str(t.serial) for t in ready)}: "
                    "Ctrl-C ends")
            ended = mirror_pump(adb, recorder, source, ready, out, seconds, stops, head)
            if not remote_stop_answered(adb, source, source_pid):
                say(f"{source}: the stop of its recorder was not answered; the end of its "
                    "adb hangs it up", logging.WARNING)
    except NoSource as err:
        say(str(err))
        ended = "no source"
    finally:
        # Still counted: a Ctrl-C while the targets end does not cut their
        # end short, nor the kept file's.
        try:
            if recorder:
                try:
                    recorder.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    recorder.kill()
                adb.ended(recorder, (said,))
            # A set-up still under way after a stop is not waited for: its
            # adb calls end, and so does it.
            late = [th for th in threads if th.is_alive()]
            for t in rows:
                t.cancelled = bool(late)
            adb.end(late)
            for th in late:
                th.join(5)
            for t in rows:
                t.close()
            # Each target ends in its own time: one that does not holds up
            # none of the others.
            enders = [threading.Thread(target=t.finish, args=(adb,), daemon=True)
                      for t in rows]
            for th in enders:
                th.start()
            for th in enders:
                th.join()
            if out:
                out.close()
        finally:
            stops.restore()
    if out and out.failed:
        # Its last sync may fail too, however the mirror ended.
        ended = "write failed"
        say(f"cannot write {record}: {out.failed}; the mirror stopped", logging.WARNING)
    elif ended == "gone":
        say(f"{source} went away: the mirror ended", logging.WARNING)
    # Done as asked: until a Ctrl-C or the time, every target following.
    return rows, bool(out and out.placed), ended, ended in ("stopped", "time") and bool(
        rows) and all(t.status == "done" for t in rows)


class NoSource(Failure):
    """The source's recorder did not start: no mirror, the targets stopped."""


class RecordOut:
    """The stream kept on the laptop (--record FILE): written beside FILE,
    which it replaces once something is in it, so that a mirror that
    records nothing leaves FILE as it was. Written in whole lines; a write
    the disk does not take (full, a size limit) is noted in `failed`, the
    system's reason, and ends the writing: the file is cut back to its last
    whole line, and FILE left as it was where none was whole."""

    def __init__(self, path):
        self.path = path
        self.kept = 0  # the bytes written: each write ends a line
        self.failed = None
        self.placed = False  # in FILE's place
        made, f = [], None
        try:
            f, self.part = file_beside(path, made)
            # Once in FILE's place, FILE's mode: its own, else a new file's.
            os.fchmod(f.fileno(), file_mode(path))
        except BaseException:
            if f is not None:
                f.close()
            file_beside_remove(made)
            raise
        self.f = f

    def write(self, data):
        """Writes `data`, whole lines; nothing once a write failed."""
        if self.failed:
            return
        # Unbuffered: what the disk took is known, and cut back if short.
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.f.fileno(), view):]
        except OSError as err:
            self.fail(err)
            return
        self.kept += len(data)

    def fail(self, err):
        self.failed = self.failed or err.strerror or str(err)
        try:
            os.ftruncate(self.f.fileno(), self.kept)
        except OSError:
            pass

    def sync(self):
        """Durable: synced, and in FILE's place once it holds a line."""
        try:
            os.fsync(self.f.fileno())
            if self.kept and self.part:
                os.replace(self.part, self.path)
                self.part, self.placed = None, True
        except OSError as err:
            self.fail(err)

    def close(self):
        self.sync()
        try:
            self.f.close()
        except OSError as err:
            self.fail(err)
        if self.part:
            try:
                os.unlink(self.part)
            except OSError:
                pass


def mirror_pump(adb, recorder, source, targets, out, seconds, stops, head):
    """Passes the source's stream, from `head` (what came of it already),
    to every target and to `out`, until a stop, the time, the source's
    end, or a write to `out` that failed: which of "stopped", "time",
    "gone", "no target", "write failed"."""
    fd = recorder.stdout.fileno()
    deadline = None if seconds is None else time.monotonic() + seconds
    synced = time.monotonic()
    # The transport delivers at any byte. A line goes on once whole: one cut
    # at the end (the time, Ctrl-C, the source gone) would reach the targets
    # and the kept file as another value.
    tail = b""
    while not stops.count:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            return "time"
        try:
            ready = head or readable(fd, 0.2 if left is None else min(0.2, left))
        except BaseException as err:
            stops.interrupted(err)
            continue
        if ready:
            chunk, head = head or os.read(fd, 65536), b""
            if not chunk:
                return "gone"
            chunk = tail + chunk
            whole = chunk.rfind(b"\n") + 1
            chunk, tail = chunk[:whole], chunk[whole:]
            for t in targets if chunk else ():
                if t.status == "playing" and not t.put(chunk):
                    t.say("fell behind: dropped, the others go on", logging.WARNING)
                    t.drop(adb, "dropped: fell behind")
            if out and chunk:
                out.write(chunk)
                if out.failed:
                    return "write failed"
        for t in targets:
            if t.status == "playing" and t.proc.poll() is not None:
                t.status = player_status(None)
        if not any(t.status == "playing" for t in targets):
            return "no target"
        if out and time.monotonic() - synced >= 1.0:
            # The stream kept on the laptop is durable once a second.
            out.sync()
            if out.failed:
                return "write failed"
            synced = time.monotonic()
    return "stopped"

"""evtape-adb run as users run it, against a fake adb (fake_adb.py) whose
phones run the tool's own phone scripts in mksh with toybox, and a stand-in
for the phone's evtape (fake_evtape.py): sequences of runs, Ctrl-C at each
stage (sent to the tool's process group, as a terminal sends it), phones
that misbehave. Each case checks the exit status, what is left in the
files on the phone and the laptop, and that no process is left."""

import json
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PHONE_SHELL = ("/usr/bin/mksh", "/usr/bin/toybox")  # Debian's mksh and toybox
TOOL = os.path.join(HERE, "..", "..", "host", "evtape-adb")
FAKE_ADB = os.path.join(HERE, "fake_adb.py")
PYTHON = "/usr/bin/python3"
BOUND_S = 60  # what any run of the tool may take here


def wait_until(what, test, timeout=BOUND_S):
    deadline = time.monotonic() + timeout
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} in {timeout} s")
        time.sleep(0.02)


def size_limited(size):
    """A disk that takes `size` bytes of any file, then fails its writes
    (File too large), as a full one does (No space left on device): for
    the tool's process, its phones lift it (fake_adb.py)."""
    resource.setrlimit(resource.RLIMIT_FSIZE,
                       (size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


class Run:
    """One run of the tool in a process group of its own: its output read
    as it comes."""

    def __init__(self, farm, args, file_size=None):
        self.proc = subprocess.Popen([PYTHON, TOOL, "--adb", farm.adb, "--binaries",
                                      farm.binaries] + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=farm.env, cwd=farm.home, start_new_session=True,
                                     preexec_fn=file_size and (lambda: size_limited(file_size)))
        self.out, self.err = b"", b""
        self.readers = [threading.Thread(target=self.read, args=(name,), daemon=True)
                        for name in ("out", "err")]
        for r in self.readers:
            r.start()

    def read(self, name):
        pipe = getattr(self.proc, "std" + name)
        while chunk := os.read(pipe.fileno(), 65536):
            setattr(self, name, getattr(self, name) + chunk)

    def said(self, text):
        return text.encode() in self.err or text.encode() in self.out

    def wait_said(self, text, timeout=BOUND_S):
        wait_until(repr(text), lambda: self.said(text) or self.proc.poll() is not None,
                   timeout)
        if not self.said(text):
            raise AssertionError(f"ended without saying {text!r}:\n{self.text()}")

    def ctrl_c(self):
        try:
            os.killpg(self.proc.pid, signal.SIGINT)
        except ProcessLookupError:
            pass  # it ended already

    def finish(self, timeout=BOUND_S):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            self.close()
            raise AssertionError(f"still running after {timeout} s:\n{self.text()}")
        self.close()
        return self.proc.returncode

    def close(self):
        for r in self.readers:
            r.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def text(self):
        return (self.out + self.err).decode(errors="replace")

    def stderr(self):
        return self.err.decode(errors="replace")

    def stdout(self):
        return self.out.decode(errors="replace")


class Farm:
    """The fake adb's phones, each a folder, and what runs for them."""

    def __init__(self, test, *serials):
        self.home = tempfile.mkdtemp(prefix="evtape-fake-adb-")
        test.addCleanup(self.clean)
        self.adb = os.path.join(self.home, "adb")
        os.symlink(FAKE_ADB, self.adb)
        self.binaries = os.path.join(self.home, "binaries")
        os.mkdir(self.binaries)
        shutil.copy(os.path.join(HERE, "fake_evtape.py"),
                    os.path.join(self.binaries, "evtape-x86_64"))
        os.chmod(os.path.join(self.binaries, "evtape-x86_64"), 0o755)
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "FAKE_ADB_HOME": self.home}
        for serial in serials:
            self.phone(serial)

    def phone(self, serial, **knobs):
        folder = os.path.join(self.home, "phones", serial)
        os.makedirs(os.path.join(folder, "dlt"), exist_ok=True)
        with open(os.path.join(folder, "state"), "w") as f:
            f.write("device\n")
        self.knobs(serial, **knobs)

    def knobs(self, serial, **knobs):
        with open(os.path.join(self.home, "phones", serial, "knobs.json"), "w") as f:
            json.dump(knobs, f)

    def run(self, *args, file_size=None):
        return Run(self, list(args), file_size)

    def tool(self, *args, timeout=BOUND_S, file_size=None):
        run = self.run(*args, file_size=file_size)
        return run.finish(timeout), run

    def phone_files(self, serial):
        """The files of the tool on the phone, but its binary."""
        return sorted(n for n in os.listdir(os.path.join(self.home, "phones", serial, "dlt"))
                      if n != "evtape")

    def phone_file(self, serial, name):
        with open(os.path.join(self.home, "phones", serial, "dlt", name), "rb") as f:
            return f.read()

    def processes(self, serial=None):
        """(pid, on the phone) of every process of this farm's phones and
        adb calls still running (or those of phone `serial`)."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat", "rb") as f:
                    if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if serial and f"FAKE_SERIAL={serial}".encode() not in env and \
                    [b"-s", serial.encode()] not in [words[i:i + 2] for i in range(len(words))]:
                continue
            if f"FAKE_ADB_HOME={self.home}".encode() in env:
                found.append((int(pid), any(v.startswith(b"FAKE_PHONE=") for v in env)))
        return found

    def left(self, timeout=10):
        """The processes still running a moment after the tool ended (an
        adb call that ends with it, a phone's shell that ends on its
        hang-up, may take that moment)."""
        deadline = time.monotonic() + timeout
        while (found := self.processes()) and time.monotonic() < deadline:
            time.sleep(0.05)
        return found

    def wait_call(self, run, match):
        """Until the tool made an adb call that matches."""
        def made():
            try:
                with open(os.path.join(self.home, "calls"), errors="replace") as f:
                    calls = f.read()
            except FileNotFoundError:
                calls = ""  # no call yet
            return re.search(match, calls, re.M) or run.proc.poll() is not None
        wait_until(f"adb call {match}", made)

    def held(self):
        """The adb calls a "hold" rule holds: {path of its mark: command}."""
        folder = os.path.join(self.home, "held")
        found = {}
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if not name.endswith(".new"):
                with open(os.path.join(folder, name)) as f:
                    found[os.path.join(folder, name)] = f.read()
        return found

    def wait_held(self, run):
        marks = wait_until("held adb call", lambda: self.held() or run.proc.poll() is not None)
        if marks is True or not self.held():
            raise AssertionError(f"the tool ended before the held call:\n{run.text()}")
        return list(self.held())[0]

    def release(self, mark):
        try:
            os.unlink(mark)
        except FileNotFoundError:
            pass

    def clean(self):
        for pid, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


def events_in(path):
    with open(path, "rb") as f:
        return sum(line.startswith(b"[") for line in f)


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")


class RecordTest(unittest.TestCase):
    def setUp(self):
        self.farm = Farm(self, "phone-1")
        self.file = os.path.join(self.farm.home, "a.txt")

    def assert_clean(self, serial="phone-1"):
        self.assertEqual(self.farm.phone_files(serial), [])
        self.assertEqual(self.farm.left(), [])

    def recording(self, *args):
        run = self.farm.run("record", *args)
        run.wait_said("Ctrl-C ends it")
        return run

    def test_attached_and_detached(self):
        farm = self.farm
        status, run = farm.tool("record", "--for", "0.5", self.file)
        self.assertEqual(status, 0, run.text())
        self.assertRegex(run.stdout(), r"a\.txt: \d+ events of 1 devices in \d+\.\d s\n$")
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()
        os.unlink(self.file)
        status, run = farm.tool("record", "--detach", self.file)
        self.assertEqual(status, 0, run.text())
        status, run = farm.tool("record", self.file)
        self.assertEqual(status, 1, run.text())
        self.assertRegex(run.stderr(), r"a recording runs there since .*: `evtape-adb -s "
                         r"phone-1 stop` ends it\n$")
        status, run = farm.tool("stop")
        self.assertEqual(status, 0, run.text())
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()

    def test_two_detached_starts_at_once(self):
        # Both past the phone's look at its state before either wrote it (a
        # slow phone): one recording starts, the other start says so, and
        # nothing of it is left on the phone.
        farm = self.farm
        farm.knobs("phone-1", rules=[{"match": r"trap '' HUP", "do": "hold", "times": 2}],
                   slow={"printf": 1})
        files = [os.path.join(farm.home, f"{n}.txt") for n in "ab"]
        runs = [farm.run("record", "--detach", f) for f in files]
        wait_until("both starts held", lambda: len(farm.held()) == 2 or
                   any(r.proc.poll() is not None for r in runs))
        for mark in farm.held():
            farm.release(mark)
        statuses = sorted(((r.finish(), r) for r in runs), key=lambda pair: pair[0])
        self.assertEqual([s for s, _ in statuses], [0, 1], [r.text() for r in runs])
        (_, won), (_, lost) = statuses
        # (Its state being written still, it may not say since when.)
        self.assertRegex(lost.stderr(), r"^evtape-adb: phone-1: a recording runs there"
                         r"( since .*)?: `evtape-adb -s phone-1 stop` ends it\n$")
        self.assertEqual(len([p for p, phone in farm.processes() if phone]), 1)
        self.assertEqual(len(farm.phone_files("phone-1")), 3)
        status, run = farm.tool("stop")
        self.assertEqual(status, 0, run.text())
        self.assertEqual([events_in(f) > 0 for f in files if os.path.exists(f)], [True])
        self.assert_clean()

    def test_a_state_left_behind(self):
        # A state that names no recording (a start killed between its claim
        # and its write, a phone that lost its power before the state was
        # on its disk), or names one whose recorder and file are gone: the
        # first stop clears it, and the phone records again. A claim of this
        # moment is left to its start.
        farm = self.farm
        dlt = os.path.join(farm.home, "phones", "phone-1", "dlt")
        state = os.path.join(dlt, "evtape-adb-record.state")
        gone = (f"pid=999999\nstarted=2026-01-02 03:04:05\nrecording={dlt}/"
                "evtape-adb-record-x.txt\nfile=/nowhere/a.txt\n")
        for text, age, said, kept in (
                ("", 0, "no recording runs there", True),
                ("", 120, "no recording runs there", False),
                ("", -120, "no recording runs there", False),
                (gone, 0, "the recording is no longer on the phone: another `evtape-adb "
                 "stop` ended it and took it", False)):
            with self.subTest(text=text, age=age):
                with open(state, "w") as f:
                    f.write(text)
                os.utime(state, (time.time() - age,) * 2)
                status, run = farm.tool("stop", self.file)
                self.assertEqual((status, run.stderr()), (1, f"evtape-adb: phone-1: {said}\n"))
                self.assertEqual(os.path.exists(state), kept)
                if kept:
                    os.unlink(state)
                self.assertEqual(farm.phone_files("phone-1"), [])
        for args in (["record", "--detach", self.file], ["stop"]):
            status, run = farm.tool(*args)
            self.assertEqual(status, 0, run.text())
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()

    def test_two_stops_at_once(self):
        # The second's TERM finds the state its recording's, then (a slow
        # phone) the first ends the recorder, fetches it and removes the
        # state before the second marks it stopped: the mark makes no state
        # again, and the phone records at once.
        farm = self.farm
        status, run = farm.tool("record", "--detach", self.file)
        self.assertEqual(status, 0, run.text())
        farm.knobs("phone-1", after={"grep": ["evtape-adb-record.state", 3]})
        second = farm.run("stop", os.path.join(farm.home, "b.txt"))
        wait_until("the second stop's mark held", lambda: os.path.exists(
            os.path.join(farm.home, "phones", "phone-1", "after-grep")))
        farm.knobs("phone-1")
        status, run = farm.tool("stop")
        self.assertEqual(status, 0, run.text())
        self.assertEqual(second.finish(), 1, second.text())
        self.assertEqual(farm.phone_files("phone-1"), [])
        self.assertGreater(events_in(self.file), 0)
        for args in (["record", "--detach", self.file], ["stop"]):
            status, run = farm.tool(*args)
            self.assertEqual(status, 0, run.text())
        self.assert_clean()

    def test_a_block_recorded_goes_into_the_file_named_at_its_start(self):
        # The API's `with phone.recording(path)`: a block that changes the
        # working directory leaves the recording where the start said.
        import sys
        sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
        import evtape
        from unittest import mock
        start, elsewhere = (tempfile.mkdtemp(dir=self.farm.home) for _ in range(2))
        cwd = os.getcwd()
        self.addCleanup(os.chdir, cwd)
        with mock.patch.dict(os.environ, self.farm.env):
            phone, = evtape.phones(["phone-1"], adb=self.farm.adb, binaries=self.farm.binaries)
            os.chdir(start)
            with phone.recording("b.txt"):
                os.chdir(elsewhere)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertGreater(events_in(os.path.join(start, "b.txt")), 0)
        self.assert_clean()

    def test_a_recordings_lines_keep_whole_beside_another_threads(self):
        # Two API calls at once from two threads, printed as the command
        # prints them: on a slow terminal (each write takes a moment), what
        # the recording says never runs into what the other thread says.
        import sys
        sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
        import evtape
        from evtape.failure import command_output, say
        from unittest import mock

        class Slow:
            def __init__(self):
                self.text = ""

            def write(self, text):
                time.sleep(0.002)
                self.text += text

            def flush(self):
                pass

        out, err, done = Slow(), Slow(), threading.Event()

        def chatter():
            while not done.is_set():
                say("another phone's line")

        with mock.patch.dict(os.environ, self.farm.env), command_output(), \
                mock.patch.object(sys, "stdout", out), mock.patch.object(sys, "stderr", err):
            phone, = evtape.phones(["phone-1"], adb=self.farm.adb, binaries=self.farm.binaries)
            other = threading.Thread(target=chatter)
            other.start()
            try:
                phone.record(self.file, 0.3)
                phone.record_detached(self.file)
                phone.stop()
            finally:
                done.set()
                other.join()
        for line in (out.text + err.text).splitlines():
            self.assertRegex(line, r"^(evtape-adb: another phone's line|evtape-adb: recording on "
                             r"phone-1 .*|" + re.escape(self.file) +
                             r": \d+ events of 1 devices in \d+\.\d s)$")
        self.assertEqual(len(re.findall(r"events of", out.text)), 2, out.text)
        self.assert_clean()

    def test_a_call_given_a_stop_leaves_no_thread_behind(self):
        # A stop never set: the API's record, play and mirror return with
        # no thread of theirs still running.
        import sys
        sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
        import evtape
        from unittest import mock
        self.farm.phone("phone-2")
        gesture = play_file(self.farm)
        calls = [
            ("record", lambda p, q, stop: p.record(self.file, 0.3, stop=stop)),
            ("play", lambda p, q, stop: p.play(gesture, stop=stop)),
            ("mirror", lambda p, q, stop: p.mirror([q], seconds=0.5, stop=stop)),
        ]
        before = set(threading.enumerate())
        with mock.patch.dict(os.environ, self.farm.env):
            p, q = evtape.phones(["phone-1", "phone-2"], adb=self.farm.adb,
                                 binaries=self.farm.binaries)
            for what, call in calls:
                with self.subTest(what):
                    call(p, q, threading.Event())
                    self.assertEqual(set(threading.enumerate()) - before, set())
        self.assertEqual(self.farm.left(), [])

    def test_a_run_acts_only_on_its_own_recording(self):
        # A records attached; B stops it, then starts a detached one; then A
        # gets its Ctrl-C.
        farm = self.farm
        a = self.recording(self.file)
        status, b = farm.tool("stop")
        self.assertEqual(status, 0, b.text())
        a_events = events_in(self.file)
        self.assertGreater(a_events, 0)
        b_file = os.path.join(farm.home, "b.txt")
        status, b = farm.tool("record", "--detach", b_file)
        self.assertEqual(status, 0, b.text())
        b_files = farm.phone_files("phone-1")
        a.ctrl_c()
        status = a.finish()
        # A may have seen its recorder end before B took its file (then A
        # fetched it too), or after.
        self.assertRegex(a.stderr(), r"evtape-adb: phone-1: (the recording is no longer on the "
                         r"phone: another `evtape-adb stop` ended it and took it|the recorder "
                         r"ended after \d+\.\d s, before Ctrl-C: it said nothing)\n")
        # A that noticed by itself may have said so and put the default
        # handling back before the Ctrl-C came: ended by it with its work
        # done and said, which is no fault.
        self.assertIn(status, (1, -signal.SIGINT), a.stderr())
        self.assertNotIn("stays on the phone", a.stderr())
        # B's recording runs on, its state and file untouched; A's file is
        # what B's stop fetched.
        self.assertEqual(farm.phone_files("phone-1"), b_files)
        self.assertEqual(len([p for p, phone in farm.processes() if phone]), 1)
        self.assertEqual(events_in(self.file), a_events)
        status, b = farm.tool("devices")
        self.assertRegex(b.stdout(), r"  recording since \d{4}-")
        status, b = farm.tool("stop")
        self.assertEqual(status, 0, b.text())
        self.assertGreater(events_in(b_file), 0)
        self.assert_clean()

        # B's stop takes A's recording while A pulls it.
        os.unlink(self.file)
        farm.knobs("phone-1", rules=[{"match": r"^pull ", "do": "hold", "times": 1}])
        a = self.recording(self.file)
        a.ctrl_c()
        mark = farm.wait_held(a)
        status, b = farm.tool("stop")
        self.assertEqual(status, 0, b.text())
        farm.release(mark)
        self.assertEqual(a.finish(), 1)
        self.assertRegex(a.stderr(), r"evtape-adb: phone-1: the recording is no longer on the "
                         r"phone: another `evtape-adb stop` ended it and took it\n$")
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()

    def test_a_recorder_that_ends_early_says_so(self):
        self.farm.knobs("phone-1", evtape={"dies_after": 1})
        status, run = self.farm.tool("record", "--for", "4", self.file)
        self.assertEqual(status, 1, run.text())
        self.assertRegex(run.stderr(), r"evtape-adb: phone-1: the recorder ended after \d+\.\d "
                         r"s of the 4 s asked: could not get event ret:-1 sizeof\(24\)\n$")
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()

    def test_a_detached_recorder_that_ends_by_itself(self):
        # Fetched, and said as the attached record says it, status 1; the
        # API's block raises once the recording is in its file.
        import sys
        sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
        import evtape
        from unittest import mock
        farm = self.farm
        farm.knobs("phone-1", evtape={"dies_after": 1})
        ended = (r"evtape-adb: phone-1: the recorder ended before it was stopped, [1-9]\d* s or "
                 r"more after its start: could not get event ret:-1 sizeof\(24\)\n$")
        status, run = farm.tool("record", "--detach", self.file)
        self.assertEqual(status, 0, run.text())
        wait_until("the recorder's end", lambda: not farm.processes("phone-1"))
        status, run = farm.tool("stop")
        self.assertEqual(status, 1, run.text())
        self.assertRegex(run.stderr(), ended)
        self.assertRegex(run.stdout(), r"a\.txt: \d+ events of 1 devices in \d+\.\d s\n$")
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()
        os.unlink(self.file)
        with mock.patch.dict(os.environ, farm.env):
            phone, = evtape.phones(["phone-1"], adb=farm.adb, binaries=farm.binaries)
            with self.assertRaisesRegex(evtape.Failure, ended[len("evtape-adb: "):-3] + "$"):
                with phone.recording(self.file):
                    wait_until("the recorder's end", lambda: not farm.processes("phone-1"))
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()
        # One that went quiet, then was killed (the phone's low-memory
        # killer): its end is not known, only that it came after its last
        # write.
        os.unlink(self.file)
        farm.knobs("phone-1", evtape={"event_every": 600})
        status, run = farm.tool("record", "--detach", self.file)
        self.assertEqual(status, 0, run.text())
        for pid, on_phone in farm.processes("phone-1"):
            if on_phone:
                os.kill(pid, signal.SIGKILL)
        status, run = farm.tool("stop")
        self.assertEqual(status, 1, run.text())
        self.assertRegex(run.stderr(), r"evtape-adb: phone-1: the recorder ended before it was "
                         r"stopped, \d+ s or more after its start: it said nothing\n$")
        self.assert_clean()

    def test_a_recorders_message_that_is_not_utf8(self):
        # A device named in Latin-1, which the recorder says back as given:
        # said as it came, attached, detached and stopped; through the API
        # and the command's handler to a stream that takes UTF-8 alone, with a
        # replacement.
        import io
        import sys
        sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
        import evtape
        from unittest import mock
        farm, name = self.farm, os.fsdecode(b"\xe9cran")
        said = b"evtape-adb: phone-1: -e \xe9cran: no such device yet; recorded if it comes\n"
        status, run = farm.tool("record", "--for", "0.5", "--device", name, self.file)
        self.assertEqual(status, 0, run.text())
        self.assertIn(said, run.err)
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()
        os.unlink(self.file)
        for args in (["record", "--detach", "--device", name, self.file], ["stop"]):
            status, run = farm.tool(*args)
            self.assertEqual(status, 0, run.text())
            self.assertIn(said, run.err)
        self.assertGreater(events_in(self.file), 0)
        self.assert_clean()
        from evtape.failure import command_output
        err = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", write_through=True)
        with mock.patch.dict(os.environ, farm.env), mock.patch.object(sys, "stderr", err), \
                command_output():
            phone, = evtape.phones(["phone-1"], adb=farm.adb, binaries=farm.binaries)
            phone.record(self.file, 0.5, devices=[name])
        self.assertIn(said.replace(b"\xe9", "\ufffd".encode()), err.buffer.getvalue())
        self.assert_clean()
        # And a suite's own handler on a strict stream (a log file): the
        # line logged, the odd byte escaped, no "--- Logging error ---".
        import logging
        log = io.TextIOWrapper(io.BytesIO(), encoding="utf-8", write_through=True)
        handler = logging.StreamHandler(log)
        logger = logging.getLogger("evtape")
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        self.addCleanup(logger.setLevel, logging.NOTSET)
        self.addCleanup(logger.removeHandler, handler)
        err = io.StringIO()
        with mock.patch.dict(os.environ, farm.env), mock.patch.object(sys, "stderr", err):
            phone.record(self.file, 0.5, devices=[name])
        self.assertEqual(err.getvalue(), "")
        self.assertIn(b"phone-1: -e \\xe9cran: no such device yet; recorded if it comes\n",
                      log.buffer.getvalue())
        self.assert_clean()

    def test_ctrl_c_at_each_stage(self):
        # (the stage, the adb call held there, how many of its kind go
        # through first, the Ctrl-C before it and while it is held, the
        # phone's knobs, the exit status)
        cases = [
            ("the probe", r"getprop", 0, 0, {}, 130),
            ("the start", r"trap '' HUP", 0, 0, {}, 0),
            ("a poll", r"echo log:", 3, 0, {}, 0),
            ("the stop's TERM", r"kill -TERM", 0, 1, {}, 0),
            ("the KILL", r"kill -KILL", 0, 2, {"evtape": {"ignore_term": True}}, 0),
            ("the pull", r"^pull ", 0, 1, {}, 0),
        ]
        for what, match, skip, before, knobs, expected in cases:
            with self.subTest(what):
                farm = self.farm = Farm(self, "phone-1")
                farm.knobs("phone-1", rules=[{"match": match, "do": "hold", "skip": skip,
                                              "times": 1}], **knobs)
                run = farm.run("record", self.file)
                if before:
                    run.wait_said("Ctrl-C ends it")
                for n in range(before):
                    run.ctrl_c()
                    if n == 0 and before > 1:
                        farm.wait_call(run, r"kill -TERM")
                mark = farm.wait_held(run)
                run.ctrl_c()
                farm.release(mark)
                self.assertEqual(run.finish(), expected, run.text())
                self.assertNotIn("went away", run.stderr())
                self.assertNotIn("Traceback", run.stderr())
                if expected == 0:
                    self.assertRegex(run.stdout(), r"a\.txt: \d+ events of 1 devices")
                    self.assertGreater(events_in(self.file), 0)
                else:
                    self.assertFalse(os.path.exists(self.file))
                self.assert_clean()

    def test_a_ctrl_c_while_a_detached_recording_starts(self):
        farm = self.farm
        farm.knobs("phone-1", rules=[{"match": r"trap '' HUP", "do": "hold"}])
        run = farm.run("record", "--detach", self.file)
        mark = farm.wait_held(run)
        run.ctrl_c()
        farm.release(mark)
        self.assertEqual(run.finish(), 130, run.text())
        self.assertNotIn("without the laptop", run.stderr())
        self.assertTrue(os.path.exists(self.file))
        self.assert_clean()

    def test_a_kill_that_does_not_work(self):
        farm = self.farm
        farm.knobs("phone-1", no_kill=True, evtape={"ignore_term": True})
        run = self.recording(self.file)
        run.ctrl_c()
        farm.wait_call(run, r"kill -TERM")
        run.ctrl_c()
        run.wait_said("not waiting for the recorder any longer")
        self.assertEqual(run.finish(30), 1, run.text())
        self.assertRegex(run.stderr(), r"evtape-adb: phone-1: the recorder \(pid \d+\) does not "
                         r"end: .*a\.txt has what it wrote until now; it goes on on the phone: "
                         r"`evtape-adb -s phone-1 stop` ends it\n$")
        self.assertGreater(events_in(self.file), 0)
        # What still runs is the recorder, and its state says so.
        self.assertEqual([phone for _, phone in farm.processes()], [True])
        self.assertEqual(len(farm.phone_files("phone-1")), 3)

    def test_odd_file_names(self):
        cases = [
            ("250 bytes", "x" * 246 + ".txt"),
            ("not UTF-8", os.fsdecode(b"\xff\xfe.txt")),
        ]
        for what, name in cases:
            with self.subTest(what):
                path = os.path.join(self.farm.home, name)
                status, run = self.farm.tool("record", "--for", "0.5", path)
                self.assertEqual(status, 0, run.text())
                self.assertGreater(events_in(path), 0)
                self.assertIn(os.fsencode(path) + b": ", run.out)
                self.assert_clean()
                # Fetched into the FILE given at the start, as the phone
                # wrote it down.
                os.unlink(path)
                status, run = self.farm.tool("record", "--detach", path)
                self.assertEqual(status, 0, run.text())
                status, run = self.farm.tool("stop")
                self.assertEqual(status, 0, run.text())
                self.assertGreater(events_in(path), 0)
                self.assertEqual(sorted(os.listdir(self.farm.home)).count(name), 1)
                self.assert_clean()

    # A server named as the tool takes it, and as adb's and the tool's hints
    # name it again (adb's -H takes no port).
    SERVER_NAMES = [
        (["-H", "127.0.0.1", "-P", "5999"], ["-H", "127.0.0.1", "-P", "5999"],
         ["-H", "127.0.0.1:5999"]),
        (["-H", "127.0.0.1:5999"], ["-H", "127.0.0.1", "-P", "5999"], ["-H", "127.0.0.1:5999"]),
        (["-P", "5999"], ["-H", "localhost", "-P", "5999"], ["-H", "localhost:5999"]),
    ]

    def test_the_pull_hint_names_the_adb_the_tool_was_called_with(self):
        farm = self.farm
        for given, adb_words, _ in self.SERVER_NAMES:
            with self.subTest(given=given):
                # The rule's count begun again.
                shutil.rmtree(os.path.join(farm.home, "phones", "phone-1", "rules"),
                              ignore_errors=True)
                farm.knobs("phone-1", rules=[{"match": r"^pull ", "do": "fail", "times": 1}])
                status, run = farm.tool(*given, "record", "--for", "0.5", self.file)
                self.assertEqual(status, 1, run.text())
                m = re.search(r"the recording stays on the phone as (\S+): `(.*)` fetches it\n$",
                              run.stderr())
                self.assertTrue(m, run.text())
                self.assertEqual(shlex.split(m.group(2)),
                                 [farm.adb, *adb_words, "-s", "phone-1", "pull", m.group(1),
                                  self.file])
                self.assertFalse(os.path.exists(self.file))
                self.assertEqual(subprocess.run(shlex.split(m.group(2)),
                                                env=farm.env).returncode, 0)
                self.assertGreater(events_in(self.file), 0)
                self.assertEqual(farm.phone_files("phone-1"), [os.path.basename(m.group(1))])
                self.assertEqual(farm.left(), [])
                os.unlink(os.path.join(farm.home, "phones", "phone-1", "dlt",
                                       os.path.basename(m.group(1))))
                os.unlink(self.file)

    def test_a_phone_named_by_its_server(self):
        # The fake adb's phones are on every server named: each is told by
        # its server, whose port, where the name gives none, is as in -H.
        farm = self.farm
        cases = [
            ("127.0.0.1/phone-1", 0, r"^127\.0\.0\.1:5037/phone-1  127\.0\.0\.1:5037  "),
            ("127.0.0.1:5999/phone-1", 0, r"^127\.0\.0\.1:5999/phone-1  127\.0\.0\.1:5999  "),
            ("localhost:5999/phone-1", 0, r"^127\.0\.0\.1:5999/phone-1  127\.0\.0\.1:5999  "),
            ("phone-1", 1, r"^evtape-adb: phone-1 is on several adb servers: name it as "
                           r"127\.0\.0\.1:5999/phone-1 or 127\.0\.0\.1:5037/phone-1\n$"),
        ]
        for name, want, said in cases:
            with self.subTest(name=name):
                status, run = farm.tool("-H", "127.0.0.1:5999,127.0.0.1", "-s", name, "devices")
                self.assertEqual(status, want, run.text())
                self.assertRegex(run.stdout() if want == 0 else run.stderr(), said)

    def test_the_stop_hint_names_the_server(self):
        farm = self.farm
        for given, _, tool_words in self.SERVER_NAMES:
            with self.subTest(given=given):
                status, run = farm.tool(*given, "record", "--detach", self.file)
                self.assertEqual(status, 0, run.text())
                status, run = farm.tool(*given, "record", self.file)
                self.assertEqual(status, 1, run.text())
                m = re.search(r"a recording runs there since .*: `(.*)` ends it\n$", run.stderr())
                self.assertTrue(m, run.text())
                self.assertEqual(shlex.split(m.group(1)),
                                 ["evtape-adb", *tool_words, "-s", "phone-1", "stop"])
                status, run = farm.tool(*shlex.split(m.group(1))[1:])
                self.assertEqual(status, 0, run.text())
                self.assert_clean()
                os.unlink(self.file)


def play_file(farm):
    path = os.path.join(farm.home, "g.txt")
    with open(path, "w") as f:
        f.write("[    1000.250000] /dev/input/event2: 0001 0073 00000001\n")
    return path


def rows(run):
    """{phone: its row's words} of the table at the end."""
    table = run.stdout().split("\n")
    at = [i for i, line in enumerate(table) if line.startswith(("phone ", "target "))]
    found = {}
    for line in table[at[-1] + 1:] if at else []:
        fields = line.split(None, 4)
        if len(fields) == 5 and fields[3].isdigit():
            found[fields[0]] = fields[1:]
    return found


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")


class PlayTest(unittest.TestCase):
    def test_every_phone_plays(self):
        farm = Farm(self, "phone-1", "phone-2")
        status, run = farm.tool("--all", "play", "-c", "2", play_file(farm))
        self.assertEqual(status, 0, run.text())
        self.assertEqual({p: r[1:] for p, r in rows(run).items()},
                         {"phone-1": ["2/2", "0", "done"], "phone-2": ["2/2", "0", "done"]})
        for serial in ("phone-1", "phone-2"):
            self.assertEqual(farm.phone_files(serial), [])
        self.assertEqual(farm.left(), [])

    def test_a_players_message_that_is_not_utf8(self):
        # A device the file names in Latin-1, said back by the player: said
        # as it came, and the messages after it still read and counted.
        farm = Farm(self, "phone-1")
        farm.knobs("phone-1", evtape={"absent": True, "chatter": [1, 10]})
        path = os.path.join(farm.home, "g.txt")
        with open(path, "wb") as f:
            f.write(b'add device 1: /dev/input/event2\n  name:     "\xe9cran"\n'
                    b"[    1000.250000] /dev/input/event2: 0001 0073 00000001\n")
        status, run = farm.tool("play", path)
        self.assertEqual(status, 0, run.text())
        self.assertIn(b'phone-1: "\xe9cran" of /dev/input/event2 is not here (bus 0000 vendor '
                      b"0000 product 0000): its events are not played\nphone-1: 0 xxxxxxxxxx\n",
                      run.out)
        self.assertEqual(rows(run)["phone-1"][1:], ["1/1", "2", "done"])
        self.assertEqual(farm.phone_files("phone-1"), [])
        self.assertEqual(farm.left(), [])

    def test_a_stop_the_phone_never_answers(self):
        farm = Farm(self, "phone-1")
        farm.knobs("phone-1", rules=[{"match": r"kill -TERM", "do": "hang"}],
                   evtape={"pass_seconds": 0.2})
        run = farm.run("play", "-c", "-1", play_file(farm))
        run.wait_said("replay delay")
        run.ctrl_c()
        self.assertEqual(run.finish(), 130, run.text())
        self.assertEqual(rows(run)["phone-1"][3:], ["did not answer the stop"])
        self.assertNotIn("Traceback", run.text())
        self.assertEqual(farm.left(), [])

    def test_the_table_tells_how_each_phone_ended(self):
        farm = Farm(self, "phone-1", "phone-2")
        # phone-1 ready while phone-2's push goes on: a Ctrl-C then.
        farm.knobs("phone-2", rules=[{"match": r"^push .*/evtape-adb-play-", "do": "hold"}])
        run = farm.run("--all", "play", play_file(farm))
        mark = farm.wait_held(run)
        wait_until("phone-1 ready", lambda: os.path.exists(
            os.path.join(farm.home, "phones", "phone-1", "ready")))
        run.ctrl_c()
        farm.release(mark)
        self.assertEqual(run.finish(), 130, run.text())
        self.assertNotIn("KeyboardInterrupt", run.text())
        self.assertEqual({p: r[3] for p, r in rows(run).items()},
                         {"phone-1": "stopped", "phone-2": "stopped"})
        self.assertEqual(farm.left(), [])
        for serial in ("phone-1", "phone-2"):
            self.assertEqual(farm.phone_files(serial), [])

        # phone-1 done when the Ctrl-C ends phone-2's play.
        farm = Farm(self, "phone-1", "phone-2")
        farm.knobs("phone-2", evtape={"pass_seconds": 60})
        run = farm.run("--all", "play", play_file(farm))
        run.wait_said("phone-1: [0]replay delay")
        wait_until("phone-1's player ended", lambda: not farm.processes("phone-1"))
        run.ctrl_c()
        self.assertEqual(run.finish(), 130, run.text())
        self.assertEqual({p: [r[1], r[3]] for p, r in rows(run).items()},
                         {"phone-1": ["1/1", "done"], "phone-2": ["0/1", "stopped"]})
        self.assertEqual(farm.left(), [])

    def test_a_second_ctrl_c_during_a_setup(self):
        # phone-2's push takes long: the first Ctrl-C waits for it, the
        # second no longer, and the push ends with the tool.
        farm = Farm(self, "phone-1", "phone-2")
        farm.knobs("phone-2", rules=[{"match": r"^push .*/evtape-adb-play-", "do": "hold"}])
        run = farm.run("--all", "play", play_file(farm))
        mark = farm.wait_held(run)
        wait_until("phone-1 ready", lambda: os.path.exists(
            os.path.join(farm.home, "phones", "phone-1", "ready")))
        run.ctrl_c()
        farm.wait_call(run, r"kill -TERM")
        run.ctrl_c()
        self.assertEqual(run.finish(20), 130, run.text())
        self.assertEqual({p: r[3] for p, r in rows(run).items()},
                         {"phone-1": "stopped", "phone-2": "stopped"})
        self.assertEqual(farm.left(), [])
        farm.release(mark)
        for serial in ("phone-1", "phone-2"):
            self.assertEqual(farm.phone_files(serial), [])

    def test_a_ctrl_c_while_the_files_are_removed(self):
        farm = Farm(self, "phone-1", "phone-2")
        farm.knobs("phone-1", rules=[{"match": r"^shell rm -f ", "do": "hold"}])
        run = farm.run("--all", "play", play_file(farm))
        mark = farm.wait_held(run)
        run.ctrl_c()
        farm.release(mark)
        self.assertEqual(run.finish(), 0, run.text())
        self.assertEqual({p: r[3] for p, r in rows(run).items()},
                         {"phone-1": "done", "phone-2": "done"})
        for serial in ("phone-1", "phone-2"):
            self.assertEqual(farm.phone_files(serial), [])
        self.assertEqual(farm.left(), [])

    def test_the_lines_of_two_phones_never_run_together(self):
        farm = Farm(self, "phone-1", "phone-2")
        for serial in ("phone-1", "phone-2"):
            farm.knobs(serial, evtape={"chatter": [100, 20000]})
        status, run = farm.tool("--all", "play", play_file(farm))
        self.assertEqual(status, 0, run.text())
        lines = run.stdout().split("\n")
        said = [line for line in lines if line.startswith("phone-") and ": " in line]
        self.assertEqual(len(said), 2 * 100 + 2, run.text()[:2000])
        for line in said:
            self.assertRegex(line, r"^phone-[12]: (\d+ x{20000}|\[0\]replay delay us:0)$")

    def test_no_passes_asked(self):
        farm = Farm(self, "phone-1")
        status, run = farm.tool("play", "-c", "0", play_file(farm))
        self.assertEqual(status, 0, run.text())
        self.assertEqual(rows(run)["phone-1"][1:], ["0/0", "0", "done"])
        self.assertEqual(farm.phone_files("phone-1"), [])
        self.assertEqual(farm.left(), [])

    def test_a_failed_push_says_adbs_line(self):
        farm = Farm(self, "phone-1")
        farm.knobs("phone-1", rules=[{"match": r"^push .*/evtape-adb-play-", "do": "fail"}])
        path = play_file(farm)
        status, run = farm.tool("play", path)
        self.assertEqual(status, 1, run.text())
        self.assertIn(f"phone-1: could not push {path}: error: closed\n", run.stdout())
        self.assertEqual(farm.left(), [])


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")


class MirrorTest(unittest.TestCase):
    def farm(self):
        farm = Farm(self, "src", "dst")
        self.record = os.path.join(farm.home, "m.txt")
        with open(self.record, "w") as f:
            f.write("kept\n")
        return farm

    def test_a_ctrl_c_in_the_apis_mirror_before_the_source_began(self):
        # Called from a test suite, where no end of the tool ends the adb
        # calls left: a Ctrl-C while the source's recorder is started for
        # its descriptions leaves neither its adb nor the recorder running.
        import sys
        sys.path.insert(0, os.path.join(HERE, "..", "..", "host"))
        import evtape
        from unittest import mock
        farm = self.farm()
        farm.knobs("src", rules=[{"match": r"evtape -u -", "do": "hold", "times": 1}])

        def ctrl_c():
            wait_until("held adb call", farm.held)
            os.kill(os.getpid(), signal.SIGINT)

        interrupter = threading.Thread(target=ctrl_c)
        with mock.patch.dict(os.environ, farm.env):
            src, dst = evtape.phones(["src", "dst"], adb=farm.adb, binaries=farm.binaries)
            interrupter.start()
            with self.assertRaises(KeyboardInterrupt):
                src.mirror([dst], seconds=1)
        interrupter.join()
        for mark in farm.held():
            farm.release(mark)
        self.assertEqual(farm.left(), [])

    def test_the_source_on_every_target(self):
        farm = self.farm()
        farm.phone("dst2")
        os.chmod(self.record, 0o640)
        status, run = farm.tool("-s", "src", "mirror", "--for", "1", "--record", self.record)
        self.assertEqual(status, 0, run.text())
        self.assertEqual(os.stat(self.record).st_mode & 0o777, 0o640)  # FILE's, replaced
        self.assertIn("mirroring src to dst, dst2: Ctrl-C ends", run.stderr())
        self.assertEqual({t: r[3] for t, r in rows(run).items()}, {"dst": "done", "dst2": "done"})
        self.assertGreater(events_in(self.record), 0)
        for serial in ("src", "dst", "dst2"):
            self.assertEqual(farm.phone_files(serial), [])
        self.assertEqual(farm.left(), [])

    def test_a_slow_first_output(self):
        farm = self.farm()
        farm.knobs("src", evtape={"first_output_delay": 1.5})
        status, run = farm.tool("-s", "src", "mirror", "--for", "1", "--record", self.record)
        self.assertEqual(status, 0, run.text())
        self.assertEqual(rows(run)["dst"][3], "done")
        self.assertGreater(events_in(self.record), 0)
        self.assertEqual(farm.left(), [])
        # A target that is never ready: said on its row.
        farm = self.farm()
        farm.knobs("dst", evtape={"ready_delay": 600})
        status, run = farm.tool("-s", "src", "mirror", "--for", "1")
        self.assertEqual(status, 1, run.text())
        self.assertEqual(rows(run)["dst"][3], "not ready in 30 s")
        self.assertEqual(farm.left(), [])
        # One that writes nothing: said, nothing touched.
        farm = self.farm()
        farm.knobs("src", evtape={"first_output_delay": 600})
        status, run = farm.tool("-s", "src", "mirror", "--for", "1", "--record", self.record)
        self.assertEqual(status, 1, run.text())
        self.assertEqual(run.stderr(), "evtape-adb: src: its recorder wrote nothing in 10 s\n")
        with open(self.record) as f:
            self.assertEqual(f.read(), "kept\n")
        for serial in ("src", "dst"):
            self.assertEqual(farm.phone_files(serial), [])
        self.assertEqual(farm.left(), [])

    def test_what_ends_a_mirror_is_its_exit_status(self):
        cases = [
            # (what, the source's knobs, status, said, --record FILE kept,
            # the target's row)
            ("a source that never starts",
             {"rules": [{"match": r"evtape -u -", "do": "fail", "skip": 1}]}, 1,
             "evtape-adb: src: the recorder did not start: error: closed\n", True, "stopped"),
            ("a source that goes away", {"evtape": {"dies_after": 1}}, 1,
             "evtape-adb: src went away: the mirror ended\n", False, "done"),
        ]
        for what, knobs, expected, said, kept, row in cases:
            with self.subTest(what):
                farm = self.farm()
                farm.knobs("src", **knobs)
                status, run = farm.tool("-s", "src", "mirror", "--for", "5", "--record",
                                        self.record)
                self.assertEqual(status, expected, run.text())
                self.assertIn(said, run.stderr())
                self.assertEqual(rows(run)["dst"][3], row)
                with open(self.record, "rb") as f:
                    if kept:
                        self.assertEqual(f.read(), b"kept\n")
                    else:
                        self.assertGreater(events_in(self.record), 0)
                self.assertEqual(sorted(os.listdir(farm.home)).count("m.txt"), 1)
                self.assertEqual([n for n in os.listdir(farm.home) if n.startswith(".m.txt")],
                                 [])
                self.assertEqual(farm.left(), [])

    def test_a_kept_stream_the_disk_does_not_take(self):
        # The mirror ends as a stop does, says so, and keeps the stream's
        # whole lines: FILE as it was where none was whole.
        cases = [
            # (what, the bytes a file may hold, FILE as it was)
            ("not even the descriptions", 20, True),
            ("the stream cut in a line", 64 * 1024, False),
        ]
        for what, size, kept in cases:
            with self.subTest(what):
                farm = self.farm()
                farm.knobs("src", evtape={"event_every": 0.001})
                begun = time.monotonic()
                status, run = farm.tool("-s", "src", "mirror", "--for", "50", "--record",
                                        self.record, file_size=size)
                self.assertEqual(status, 1, run.text())
                self.assertLess(time.monotonic() - begun, 40, run.text())
                self.assertEqual(run.stderr(), "evtape-adb: mirroring src to dst: Ctrl-C ends\n"
                                 f"evtape-adb: cannot write {self.record}: File too large; "
                                 "the mirror stopped\n")
                self.assertEqual(rows(run)["dst"][3], "done")
                with open(self.record, "rb") as f:
                    data = f.read()
                if kept:
                    self.assertEqual(data, b"kept\n")
                    self.assertNotIn(self.record, run.stdout())
                else:
                    self.assertLessEqual(len(data), size)
                    last = data.split(b"\n")[-2:]
                    self.assertEqual(last[1], b"")
                    self.assertRegex(last[0], rb"^\[ *\d+\.\d{6}\] /dev/input/event2: "
                                              rb"0001 0073 [0-9a-f]{8}$")
                    self.assertIn(f"{self.record}: {events_in(self.record)} events of 1 "
                                  "devices in ", run.stdout())
                self.assertEqual([n for n in os.listdir(farm.home) if n.startswith(".m.txt")],
                                 [])
                for serial in ("src", "dst"):
                    self.assertEqual(farm.phone_files(serial), [])
                self.assertEqual(farm.left(), [])

    def test_a_ctrl_c_during_a_targets_setup(self):
        # The adb call under way is not waited for, nor left running.
        for what, match in [("the probe", r"getprop"), ("the push", r"^push .*/evtape$")]:
            with self.subTest(what):
                farm = self.farm()
                farm.knobs("dst", rules=[{"match": match, "do": "hold"}])
                run = farm.run("-s", "src", "mirror", "--for", "5", "--record", self.record)
                farm.wait_held(run)
                run.ctrl_c()
                self.assertEqual(run.finish(), 1, run.text())
                self.assertEqual(rows(run)["dst"][3], "not started")
                with open(self.record) as f:
                    self.assertEqual(f.read(), "kept\n")
                self.assertEqual(farm.left(), [])

    def test_a_ctrl_c_while_the_targets_finish(self):
        # dst does not end when its stream does: a Ctrl-C while the mirror
        # waits for it still finishes every target and keeps the stream.
        farm = self.farm()
        farm.knobs("dst", evtape={"ignore_eof": True})
        run = farm.run("-s", "src", "mirror", "--for", "0.5", "--record", self.record)
        wait_until("the end of dst's stream", lambda: os.path.exists(
            os.path.join(farm.home, "phones", "dst", "eof")))
        run.ctrl_c()
        self.assertEqual(run.finish(), 1, run.text())
        self.assertEqual(rows(run)["dst"][3], "ended by signal 15")
        self.assertGreater(events_in(self.record), 0)
        self.assertEqual([n for n in os.listdir(farm.home) if n.endswith(".part")], [])
        self.assertEqual(farm.left(), [])

    def test_a_ctrl_c_while_the_source_begins(self):
        # Its recorder slow to say its devices: a Ctrl-C meanwhile ends the
        # mirror, not once it said them.
        farm = self.farm()
        farm.knobs("src", evtape={"first_output_delay": 8})
        run = farm.run("-s", "src", "mirror", "--record", self.record)
        farm.wait_call(run, r"evtape -u -(.|\n)*evtape -u -")
        begun = time.monotonic()
        run.ctrl_c()
        self.assertEqual(run.finish(), 0, run.text())
        self.assertLess(time.monotonic() - begun, 5, run.text())
        self.assertEqual(rows(run)["dst"][3], "done")
        with open(self.record) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(farm.left(), [])

    def test_a_target_whose_stop_is_not_answered(self):
        farm = self.farm()
        farm.phone("dst2")
        farm.knobs("dst", rules=[{"match": r"kill -TERM", "do": "hang"}],
                   evtape={"ignore_eof": True})
        status, run = farm.tool("-s", "src", "mirror", "--for", "1", "--record", self.record)
        self.assertEqual(status, 1, run.text())
        table = rows(run)
        self.assertEqual(table["dst"][3], "did not answer the stop")
        self.assertEqual(table["dst2"][3], "done")
        self.assertGreater(events_in(self.record), 0)
        self.assertEqual(farm.left(), [])


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")


class SignalTest(unittest.TestCase):
    def test_a_kill_or_a_closed_terminal_stops_as_ctrl_c_does(self):
        # (what, the signal, the command, the phone's knobs, what the tool
        # is at when signalled, its exit status); the signal goes to the
        # tool alone, as `kill` sends it.
        held = {"rules": [{"match": r"getprop", "do": "hold"}]}
        cases = [
            ("record's probe", signal.SIGTERM, ["-s", "phone-1", "record", "a.txt"], held, "held", 130),
            ("a recording", signal.SIGHUP, ["-s", "phone-1", "record", "a.txt"], {}, "Ctrl-C ends it", 0),
            ("a play", signal.SIGHUP, ["-s", "phone-1", "play", "-c", "-1", "g.txt"],
             {"evtape": {"pass_seconds": 30}}, "ready", 130),
            ("mirror's descriptions", signal.SIGTERM, ["-s", "phone-1", "mirror", "--to",
                                                       "phone-2", "--record", "m.txt"],
             {"evtape": {"first_output_delay": 600}}, "evtape -u -", 130),
            ("a mirror", signal.SIGHUP, ["-s", "phone-1", "mirror", "--to", "phone-2",
                                         "--record", "m.txt"], {}, "mirroring", 0),
        ]
        for what, sig, args, knobs, at, expected in cases:
            with self.subTest(what):
                farm = Farm(self, "phone-1", "phone-2")
                farm.knobs("phone-1", **knobs)
                play_file(farm)
                run = farm.run(*args)
                if at == "held":
                    farm.wait_held(run)
                elif at == "ready":
                    wait_until("ready", lambda: os.path.exists(
                        os.path.join(farm.home, "phones", "phone-1", "ready")))
                elif at == "evtape -u -":
                    farm.wait_call(run, re.escape(at))
                    wait_until("the source's recorder", lambda: farm.processes("phone-1"))
                else:
                    run.wait_said(at)
                os.kill(run.proc.pid, sig)
                self.assertEqual(run.finish(), expected, run.text())
                self.assertNotIn("Traceback", run.text())
                if "record" in args and expected == 0:
                    self.assertGreater(events_in(os.path.join(farm.home, "a.txt")), 0)
                if "a mirror" == what:
                    self.assertGreater(events_in(os.path.join(farm.home, "m.txt")), 0)
                self.assertEqual([n for n in os.listdir(farm.home) if n.endswith(".part")], [])
                for serial in ("phone-1", "phone-2"):
                    self.assertEqual(farm.phone_files(serial), [])
                self.assertEqual(farm.left(), [])


if __name__ == "__main__":
    unittest.main()

"""The package's API as a library in a test suite's process, on the fake
phones of test_sequences.py: what a call starts ends with it."""

import os
import re
import sys
import threading
import types
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "..", "host")]
import evtape  # noqa: E402
from test_sequences import PHONE_SHELL, Farm, events_in, play_file  # noqa: E402


def children():
    """The pids of this process's children, whichever thread started them."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                found += f.read().split()
        except OSError:
            pass
    return sorted(found)


def held():
    """What this process holds: its descriptors, threads and children."""
    return (sorted(os.listdir("/proc/self/fd")), sorted(t.name for t in threading.enumerate()),
            children())


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")
class LifetimeTest(unittest.TestCase):
    def test_many_calls_leave_nothing_open(self):
        # 100 plays (10 calls on 10 phones), 20 mirrors (4 at a time from
        # 4 threads) and 5 records, then the process holds what it held
        # before.
        serials = [f"phone-{i}" for i in range(10)]
        farm = Farm(self, *serials)
        gesture = play_file(farm)
        with mock.patch.dict(os.environ, farm.env):
            phones = evtape.phones(serials, adb=farm.adb, binaries=farm.binaries)
            before = held()
            for _ in range(10):
                rows = evtape.phones_play(phones, gesture)
                self.assertEqual([r.status for r in rows], ["done"] * 10)
            ended = []

            def mirrors(source, target):
                for _ in range(5):
                    ended.append(source.mirror([target], seconds=0.1).ended)
            threads = [threading.Thread(target=mirrors, args=(phones[i], phones[i + 5]))
                       for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(ended, ["time"] * 20)
            # And records, each with its watcher.
            for i in range(5):
                phones[i].record(os.path.join(farm.home, f"r{i}.txt"), 0.1)
            self.assertEqual(held(), before)
        self.assertEqual(farm.left(), [])
        for serial in serials:
            self.assertEqual(farm.phone_files(serial), [])

    def test_an_exception_once_the_recorder_runs_leaves_nothing(self):
        # The record's guard cannot start (no interpreter at sys.executable,
        # as in an embedding program): the exception goes on up, the
        # recorder that started ended and the phone clear.
        farm = Farm(self, "phone-1")
        path = os.path.join(farm.home, "r.txt")
        with mock.patch.dict(os.environ, farm.env), \
                mock.patch.object(sys, "executable", os.path.join(farm.home, "no-python")):
            p, = evtape.phones(["phone-1"], adb=farm.adb, binaries=farm.binaries)
            with self.assertRaises(FileNotFoundError):
                p.record(path, 30)
        self.assertEqual(farm.left(), [])
        self.assertEqual(farm.phone_files("phone-1"), [])
        self.assertGreater(events_in(path), 0)

    def test_a_farm_closed_ends_what_runs_of_it(self):
        # A play without end and a record of 30 s in other threads: close()
        # ends them as a stop does (the recording fetched), and nothing of
        # the farm runs or is open after.
        from test_sequences import wait_until
        farm = Farm(self, "phone-1", "phone-2")
        gesture = play_file(farm)
        path = os.path.join(farm.home, "r.txt")
        with mock.patch.dict(os.environ, farm.env):
            before = held()
            lab = evtape.Farm(farm.adb, binaries=farm.binaries)
            p, q = lab.phones(["phone-1", "phone-2"])
            rows, recorded = [], []
            calls = [threading.Thread(target=lambda: rows.append(p.play(gesture, count=-1))),
                     threading.Thread(target=lambda: recorded.append(q.record(path, 30)))]
            for t in calls:
                t.start()
            wait_until("the player ready", lambda: os.path.exists(
                os.path.join(farm.home, "phones", "phone-1", "ready")))
            farm.wait_call(types.SimpleNamespace(proc=types.SimpleNamespace(
                poll=lambda: None)), r"^echo log:$")
            lab.close()
            for t in calls:
                t.join(60)
            self.assertEqual([t.is_alive() for t in calls], [False, False])
            self.assertEqual([r.ok for r in rows], [False])
            self.assertEqual([r.path for r in recorded], [path])
            self.assertEqual(held(), before)
        self.assertGreater(events_in(path), 0)
        self.assertEqual(farm.left(), [])
        try:
            wait_until("the phones cleared", lambda: not (
                farm.phone_files("phone-1") or farm.phone_files("phone-2")), 10)
        except AssertionError:
            self.fail(f"left on the phones: {farm.phone_files('phone-1')} "
                      f"{farm.phone_files('phone-2')}; {rows}")


if __name__ == "__main__":
    unittest.main()


CALLER = r"""
import sys
import evtape
adb, binaries, what, path = sys.argv[1:5]
with evtape.Farm(adb, binaries=binaries) as farm:
    p, q = farm.phones(["phone-1", "phone-2"])
    if what == "record":
        p.record(path, 30)
    elif what == "play":
        p.play(path, count=-1)
    else:
        p.mirror([q], seconds=30)
print("returned")
"""


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")
class CallerTest(unittest.TestCase):
    """The API in a caller's process: it prints nothing, the process's
    signals stay the caller's, its faults say their kind."""

    def test_a_call_prints_nothing_unless_a_handler_is_installed(self):
        import contextlib
        import io
        import logging
        farm = Farm(self, "phone-1", "phone-2")
        gesture = play_file(farm)
        out, err = io.StringIO(), io.StringIO()
        logged = []
        handler = logging.Handler()
        handler.emit = logged.append
        with mock.patch.dict(os.environ, farm.env), contextlib.redirect_stdout(out), \
                contextlib.redirect_stderr(err), evtape.Farm(farm.adb,
                                                             binaries=farm.binaries) as lab:
            p, q = lab.phones(["phone-1", "phone-2"])
            for with_handler in (False, True):
                if with_handler:
                    logging.getLogger("evtape").addHandler(handler)
                    logging.getLogger("evtape").setLevel(logging.INFO)
                    self.addCleanup(logging.getLogger("evtape").setLevel, logging.NOTSET)
                    self.addCleanup(logging.getLogger("evtape").removeHandler, handler)
                recorded = p.record(os.path.join(farm.home, "a.txt"), 0.3)
                p.play(gesture)
                p.mirror([q], seconds=0.2)
                self.assertEqual((out.getvalue(), err.getvalue()), ("", ""))
        said = [r.getMessage() for r in logged]
        self.assertIn("recording on phone-1 for 0.3 s", said)
        self.assertIn(f"{recorded.path}: {recorded.events} events of 1 devices in "
                      f"{recorded.seconds:.1f} s", said)
        self.assertIn("phone-1: [0]replay delay us:0", said)

    def test_a_kill_or_a_ctrl_c_ends_the_caller_as_without_evtape(self):
        # Each signal in the middle of each call: the caller ends as Python
        # ends it (SIGTERM kills it, SIGINT raises KeyboardInterrupt out of
        # the call), and nothing of the call is left on the phones.
        import signal
        import subprocess
        from test_sequences import wait_until
        for what in ("record", "play", "mirror"):
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(what=what, signal=sig.name):
                    farm = Farm(self, "phone-1", "phone-2")
                    path = (play_file(farm) if what == "play"
                            else os.path.join(farm.home, "a.txt"))
                    env = dict(farm.env, PYTHONPATH=os.path.join(HERE, "..", "..", "host"))
                    caller = subprocess.Popen([sys.executable, "-c", CALLER, farm.adb,
                                               farm.binaries, what, path], env=env,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.addCleanup(caller.kill)
                    if what == "play":
                        wait_until("the player ready", lambda: os.path.exists(
                            os.path.join(farm.home, "phones", "phone-1", "ready")))
                    elif what == "record":
                        # Once the call follows the recorder it started.
                        farm.wait_call(types.SimpleNamespace(proc=caller), r"^echo log:$")
                    else:
                        wait_until("the mirror's player and recorder", lambda: (
                            os.path.exists(os.path.join(farm.home, "phones", "phone-2",
                                                        "ready")) and
                            len(farm.processes("phone-1")) > 0))
                    caller.send_signal(sig)
                    out, err = caller.communicate(timeout=60)
                    self.assertEqual(caller.returncode, -sig, err.decode())
                    self.assertEqual(out, b"")
                    if sig == signal.SIGINT:
                        self.assertTrue(err.endswith(b"\nKeyboardInterrupt\n"), err.decode())
                    else:
                        self.assertEqual(err, b"")
                    # The phones clear up once the connection went.
                    self.assertEqual(farm.left(), [])
                    try:
                        wait_until("the phones cleared", lambda: not (
                            farm.phone_files("phone-1") or farm.phone_files("phone-2")), 30)
                    except AssertionError:
                        self.fail(f"left on the phones: {farm.phone_files('phone-1')} "
                                  f"{farm.phone_files('phone-2')}; {err.decode()}")
                    if what == "record":
                        self.assertGreater(events_in(path), 0)

    def test_a_second_ctrl_c_while_the_recording_comes(self):
        # The recorder ended on the first Ctrl-C; the second comes while its
        # file is pulled: the file still comes whole, the phone is clear, and
        # the caller ends by its KeyboardInterrupt.
        import signal
        import subprocess
        farm = Farm(self, "phone-1", "phone-2")
        farm.knobs("phone-1", rules=[{"match": "^pull ", "do": "hold", "times": 1}])
        path = os.path.join(farm.home, "a.txt")
        env = dict(farm.env, PYTHONPATH=os.path.join(HERE, "..", "..", "host"))
        caller = subprocess.Popen([sys.executable, "-c", CALLER, farm.adb, farm.binaries,
                                   "record", path], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(caller.kill)
        run = types.SimpleNamespace(proc=caller, text=lambda: "")
        farm.wait_call(run, r"^echo log:$")
        caller.send_signal(signal.SIGINT)
        mark = farm.wait_held(run)
        caller.send_signal(signal.SIGINT)
        from test_sequences import wait_until
        held_pid = os.path.basename(mark)
        wait_until("the held pull ended", lambda: not os.path.exists(f"/proc/{held_pid}"))
        farm.release(mark)
        out, err = caller.communicate(timeout=60)
        self.assertEqual(caller.returncode, -signal.SIGINT, err.decode())
        self.assertTrue(err.endswith(b"\nKeyboardInterrupt\n"), err.decode())
        self.assertGreater(events_in(path), 0)
        self.assertEqual(farm.left(), [])
        self.assertEqual(farm.phone_files("phone-1"), [])

    def test_a_faults_kind(self):
        farm = Farm(self, "phone-1", "phone-2")
        gesture = play_file(farm)
        empty = os.path.join(farm.home, "empty")
        os.mkdir(empty)

        def farm_of(**how):
            return evtape.Farm(farm.adb, **dict({"binaries": farm.binaries}, **how))

        def state(serial, text):
            farm.phone(serial)
            with open(os.path.join(farm.home, "phones", serial, "state"), "w") as f:
                f.write(text + "\n")

        def busy():
            p, = farm_of().phones(["phone-1"])
            p.record_detached(os.path.join(farm.home, "d.txt"))
            try:
                p.record(os.path.join(farm.home, "b.txt"), 1)
            finally:
                p.stop()

        def stopped():
            stop = threading.Event()
            stop.set()
            return stop

        def closed():
            lab = farm_of()
            p, = lab.phones(["phone-1"])
            lab.close()
            p.play(gesture)

        def timed_out():
            # A play that timed out at checkpoint 1, as its row says it.
            p, = farm_of().phones(["phone-1"])
            evtape.PlayRow(p, "direct", 0, 1, 1, "checkpoint 1: timed out", False, False, 1,
                           ("a.png", "b.png")).check()

        cases = [
            ("no adb", lambda: evtape.Farm(os.path.join(farm.home, "no-adb")), None),
            ("no phone", lambda: farm_of().phones(["phone-9"]), "phone-9"),
            ("several phones", lambda: farm_of().phones(), None),
            ("unauthorized", lambda: (state("phone-3", "unauthorized"),
                                      farm_of().phones(["phone-3"])), "phone-3"),
            ("offline", lambda: (state("phone-4", "offline"),
                                 farm_of().phones(["phone-4"])), "phone-4"),
            ("no binary", lambda: farm_of(binaries=empty).phones(["phone-1"])[0].play(gesture)
             .check(), "phone-1"),
            ("bad input", lambda: farm_of().phones(["phone-1"])[0].play(gesture, count="two"),
             None),
            ("bad input", lambda: farm_of().phones(["phone-1"])[0].record(
                os.path.join(farm.home, "s.txt"), 1, screen="x"), None),
            ("busy", busy, "phone-1"),
            ("ended early", lambda: (farm.knobs("phone-2", evtape={"dies_after": 0.2}),
                                     farm_of().phones(["phone-2"])[0].record(
                                         os.path.join(farm.home, "e.txt"), 5)), "phone-2"),
            ("fetch failed", lambda: (farm.knobs("phone-2", rules=[{"match": "^pull ",
                                                                    "do": "fail"}]),
                                      farm_of().phones(["phone-2"])[0].record(
                                          os.path.join(farm.home, "f.txt"), 0.2)), "phone-2"),
            ("stopped", lambda: (farm.knobs("phone-2"), farm_of().phones(["phone-2"])[0].play(
                gesture, count=-1, stop=stopped()).check()), "phone-2"),
            ("phone gone", lambda: (farm.knobs("phone-2", rules=[{"match": "getprop",
                                                                  "do": "fail"}]),
                                    farm_of().phones(["phone-2"])[0].facts()), "phone-2"),
            ("closed", closed, None),
            ("checkpoint timeout", timed_out, "phone-1"),
        ]
        with mock.patch.dict(os.environ, farm.env):
            for kind, call, phone in cases:
                with self.subTest(kind):
                    with self.assertRaises(evtape.Failure) as caught:
                        call()
                    self.assertEqual((caught.exception.kind, caught.exception.phone),
                                     (kind, phone), str(caught.exception))
            self.assertEqual(caught.exception.checkpoint, 1)
            self.assertEqual(caught.exception.pictures, ("a.png", "b.png"))
            # Phones of two farms of the same servers mirror, as the
            # refusal of other servers' says.
            farm.knobs("phone-2")
            self.assertEqual(farm_of().phones(["phone-1"])[0].mirror(
                farm_of().phones(["phone-2"]), seconds=0.2).ended, "time")
        self.assertGreater(events_in(os.path.join(farm.home, "e.txt")), 0)
        for serial in ("phone-3", "phone-4"):
            state(serial, "device")


SUITE = """
import evtape


def test_plays(evtape_farm, evtape_phones, tmp_path):
    gesture = tmp_path / "g.txt"
    gesture.write_text("[    1000.250000] /dev/input/event2: 0001 0073 00000001\\n")
    for row in evtape_farm.play(evtape_phones, str(gesture)):
        row.check()


def test_a_timeout_shows_its_pictures(evtape_phone):
    evtape.PlayRow(evtape_phone, "direct", 0, 1, 1, "checkpoint 2: timed out", False, False, 2,
                   ("g.phone.checkpoint-2.recorded.png", "g.phone.checkpoint-2.screen.png")
                   ).check()
"""


@unittest.skipUnless(all(map(os.path.exists, PHONE_SHELL)), "needs Debian's mksh and toybox")
@unittest.skipUnless(os.path.exists("/usr/bin/pytest-3"), "needs Debian's pytest")
class PluginTest(unittest.TestCase):
    """The pytest plugin on the fake phones: its options and fixtures, a
    failed play's pictures in the report, a skip where no phone is."""

    def test_a_suite_of_the_plugins_fixtures(self):
        import subprocess
        farm = Farm(self, "phone-1", "phone-2")
        with open(os.path.join(farm.home, "test_suite.py"), "w") as f:
            f.write(SUITE)
        env = dict(farm.env, PYTHONPATH=os.path.join(HERE, "..", "..", "host"))

        def suite(*args):
            return subprocess.run(["/usr/bin/python3", "-m", "pytest", "-p",
                                   "evtape.pytest_plugin", "-p", "no:cacheprovider", "-q", "-rs",
                                   f"--evtape-adb={farm.adb}",
                                   f"--evtape-binaries={farm.binaries}", *args,
                                   os.path.join(farm.home, "test_suite.py")],
                                  env=env, cwd=farm.home, capture_output=True, text=True,
                                  timeout=120)
        run = suite("--evtape-serial=phone-2")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"\b1 failed, 1 passed\b")
        self.assertRegex(run.stdout, r" evtape checkpoint pictures -+\n"
                                     r"g\.phone\.checkpoint-2\.recorded\.png\n"
                                     r"g\.phone\.checkpoint-2\.screen\.png\n")
        self.assertEqual(farm.left(), [])
        for serial in ("phone-1", "phone-2"):
            os.unlink(os.path.join(farm.home, "phones", serial, "state"))
        run = suite()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(re.findall(r"SKIPPED .*", run.stdout), [
            f"SKIPPED [1] test_suite.py:{n}: no phone attached (adb devices lists none ready)"
            for n in (5, 12)])


@unittest.skipUnless(os.path.exists("/usr/bin/pytest-3"), "needs Debian's pytest")
class EntryPointTest(unittest.TestCase):
    def test_the_entry_point_and_p_together(self):
        # The plugin as the wheel registers it (its pytest11 entry point),
        # loaded again by -p as doc/python.md says, or not: either runs.
        import shutil
        import subprocess
        import tempfile
        import tomllib
        with open(os.path.join(HERE, "..", "..", "host", "pyproject.toml"), "rb") as f:
            points = tomllib.load(f)["project"]["entry-points"]["pytest11"]
        site = tempfile.mkdtemp(prefix="evtape-site-")
        self.addCleanup(shutil.rmtree, site)
        info = os.path.join(site, "evtape-0.dist-info")
        os.mkdir(info)
        with open(os.path.join(info, "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\nName: evtape\nVersion: 0\n")
        with open(os.path.join(info, "entry_points.txt"), "w") as f:
            f.write("[pytest11]\n" + "".join(f"{k} = {v}\n" for k, v in points.items()))
        with open(os.path.join(site, "test_one.py"), "w") as f:
            f.write("def test_one(evtape_phones):\n    pass\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [site, os.path.join(HERE, "..", "..", "host")]), PYTHONDONTWRITEBYTECODE="1")
        for args in ([], ["-p", "evtape.pytest_plugin"]):
            with self.subTest(args=args):
                run = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider",
                                      "-q", *args, "--evtape-adb", os.path.join(site, "no-adb"),
                                      "test_one.py"], cwd=site, env=env, capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertRegex(run.stdout, r"\b1 skipped\b")

"""evtape-adb's command line: bad arguments said before any phone is
touched."""

import contextlib
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
from evtape import cli  # noqa: E402


class ArgumentsTest(unittest.TestCase):
    """Bad arguments of play are said before adb is asked anything."""

    def test_bad_numbers_touch_no_phone(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            for args, message in ((["-x", "0"], "-x 0: the speed factor must be a number above 0"),
                                  (["-x", "inf"], "-x inf: the speed factor must be a number above 0"),
                                  (["-c", "two"], "-c two: a whole number of passes"),
                                  *((["-d", d], f"-d {d}: the pause must be a number of "
                                     "seconds, 0 or more, or MIN,MAX of them, MAX not below MIN")
                                    for d in ("abc", "5,1", "-3", "1,", "1_0", "nan", "1e400",
                                              "1,2,3")),
                                  (["--wait-max", "-1"], "--wait-max -1: the longest wait must "
                                   "be a number of seconds, 0 or more"),
                                  (["--wait-max", "nan"], "--wait-max nan: the longest wait must "
                                   "be a number of seconds, 0 or more"),
                                  (["--no-wait", "--wait-max", "5"], "--no-wait and --wait-max: "
                                   "a blind replay waits for nothing")):
                with self.subTest(args=args):
                    err = io.StringIO()
                    # An adb that would fail loudly if it were run.
                    with contextlib.redirect_stderr(err):
                        status = cli.main(["--adb", sys.executable, "play", *args, f.name])
                    self.assertEqual((status, err.getvalue()), (1, f"evtape-adb: {message}\n"))


class ServersTest(unittest.TestCase):
    """The servers of -H reached where they are named, with Debian's adb."""

    @unittest.skipUnless(shutil.which("adb"), "no adb")
    def test_an_ipv6_server_is_the_one_spoken_to(self):
        try:
            listener = socket.socket(socket.AF_INET6)
            listener.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        self.addCleanup(listener.close)
        listener.listen()
        listener.settimeout(30)
        reached = []

        def answer():
            # Not adb's protocol: said as such, the listener reached.
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                reached.append(conn.recv(64))
                conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
        thread = threading.Thread(target=answer, daemon=True)
        thread.start()
        server = f"[::1]:{listener.getsockname()[1]}"
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["-H", server, "devices"])
        thread.join(30)
        self.assertEqual((status, err.getvalue()),
                         (1, f"evtape-adb: {server}: what listens there is no adb server\n"))
        self.assertTrue(reached)

    @unittest.skipUnless(shutil.which("adb"), "no adb")
    def test_a_port_named_where_no_server_listens(self):
        # -P or $ANDROID_ADB_SERVER_PORT: no server is started there (adb
        # would, for its own local one), the port said as down.
        for given, env in ((["-P"], {}), ([], {"ANDROID_ADB_SERVER_PORT": None})):
            with self.subTest(given=given, env=env):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", 0))
                    port = str(s.getsockname()[1])
                self.addCleanup(subprocess.run, ["adb", "-P", port, "kill-server"],
                                capture_output=True, timeout=30)
                env = {k: port for k in env}
                err = io.StringIO()
                with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()), \
                        mock.patch.dict(os.environ, env):
                    status = cli.main(given + [port] * bool(given) + ["devices"])
                self.assertEqual((status, err.getvalue()),
                                 (1, f"evtape-adb: localhost:{port}: no adb server there "
                                     "(Connection refused)\n"))
                with socket.socket() as probe:
                    self.assertNotEqual(probe.connect_ex(("127.0.0.1", int(port))), 0)


if __name__ == "__main__":
    unittest.main()

"""evtape-adb's command line: bad arguments said before any phone is
touched."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
from evtape import cli  # noqa: E402


class ArgumentsTest(unittest.TestCase):
    """Bad arguments of play are said before adb is asked anything."""

    def test_bad_numbers_touch_no_phone(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            for args, message in ((["-x", "0"], "-x 0: the speed factor must be a number above 0"),
                                  (["-x", "inf"], "-x inf: the speed factor must be a number above 0"),
                                  (["-c", "two"], "-c two: a whole number of passes"),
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


if __name__ == "__main__":
    unittest.main()

"""What the commands say: the one exception type whose text is the line a
command prints, and the printing of such a line."""

import sys


PROG = "evtape-adb"


class Failure(Exception):
    """A fault that ends the command: one line, naming the thing."""


def say(text):
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)

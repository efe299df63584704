"""What the commands say: the one exception type whose text is the line a
command prints, and the printing of such a line."""

import sys
import threading


PROG = "evtape-adb"
# One for the tool's output: the lines of two phones' threads never run
# together.
OUTPUT_LOCK = threading.Lock()


class Failure(Exception):
    """A fault that ends the command: one line, naming the thing."""


def unprefixed(text, prefix):
    """`text` without `prefix` where it starts with it (str.removeprefix
    is not in every Python the package runs on)."""
    return text[len(prefix):] if text.startswith(prefix) else text


def say(text):
    say_line(f"{PROG}: {text}", sys.stderr)


def say_line(text, stream):
    """A whole line on `stream`, under the tool's one lock."""
    with OUTPUT_LOCK:
        try:
            print(text, file=stream, flush=True)
        except UnicodeEncodeError:
            # A stream that takes no bytes outside its encoding (the API's
            # caller's): a phone's odd bytes replaced.
            text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
            encoding = getattr(stream, "encoding", None) or "utf-8"
            print(text.encode(encoding, "replace").decode(encoding), file=stream, flush=True)

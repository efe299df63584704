"""What the package says: the one exception type whose text is the line a
command prints, with the fields a caller branches on; and its lines, logged
under the logger "evtape" (nothing printed unless a handler is installed:
the commands install command_output())."""

import contextlib
import logging
import sys
import threading
from typing import Iterator, Optional, TextIO, Tuple


PROG = "evtape-adb"
# One for the tool's output: the lines of two phones' threads never run
# together.
OUTPUT_LOCK = threading.Lock()
LOG = logging.getLogger("evtape")
LOG.addHandler(logging.NullHandler())


class Failure(Exception):
    """A fault that ends the command: one line, naming the thing. `kind`
    says which fault (one of KINDS, "" where none fits), `phone` the name of
    the phone where there is one; a checkpoint's timeout carries its
    `checkpoint` number and `pictures` (the recorded screen's, the one
    seen last), a recorder that ended early or did not end the `recorded`
    summary of what was fetched."""

    def __init__(self, text: str, kind: str = "", phone: Optional[str] = None, *,
                 checkpoint: Optional[int] = None,
                 pictures: Optional[Tuple[str, ...]] = None,
                 recorded: Optional[object] = None) -> None:
        super().__init__(text)
        self.kind = kind
        self.phone = phone
        self.checkpoint = checkpoint
        self.pictures = pictures
        self.recorded = recorded


def unprefixed(text: str, prefix: str) -> str:
    """`text` without `prefix` where it starts with it (str.removeprefix
    is not in every Python the package runs on)."""
    return text[len(prefix):] if text.startswith(prefix) else text


# What a Failure's `kind` may say.
KINDS = ("no adb", "no phone", "several phones", "unauthorized", "offline", "server down",
         "no binary", "bad input", "phone gone", "busy", "not started", "ended early",
         "did not end", "fetch failed", "checkpoint timeout", "stopped", "play failed",
         "closed")


def logged(text: str, where: str, level: int) -> None:
    """`text` logged as any handler can write it: a phone's bytes that are
    no UTF-8 (kept as surrogates) escaped, \\xe9; the text as it came kept
    in `evtape_text`, for the commands' lines."""
    try:
        clean = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:
        clean = text.encode("utf-8", "backslashreplace").decode("utf-8")
    LOG.log(level, clean, extra={"evtape_stream": where, "evtape_text": text})


def say(text: str, level: int = logging.INFO) -> None:
    """The tool's own line: logged; a command prints it on stderr after
    "evtape-adb: "."""
    logged(text, "tool", level)


def say_line(text: str, stream: TextIO, level: int = logging.INFO) -> None:
    """A line as a phone or a recording says it: logged; a command prints
    it as it is on `stream` (sys.stdout or sys.stderr)."""
    logged(text, "stdout" if stream is sys.stdout else "stderr", level)


class CommandOutput(logging.Handler):
    """The commands' lines from what the package logs, as they always were:
    the tool's on stderr after its name, the phones' on the stream each
    goes to, whole beside another thread's."""

    def emit(self, record: logging.LogRecord) -> None:
        where = getattr(record, "evtape_stream", "tool")
        text = getattr(record, "evtape_text", None) or record.getMessage()
        if where == "tool":
            text, stream = f"{PROG}: {text}", sys.stderr
        else:
            stream = sys.stdout if where == "stdout" else sys.stderr
        # Not through handleError: a line that cannot be written fails
        # where it is said, as a print does.
        with OUTPUT_LOCK:
            try:
                print(text, file=stream, flush=True)
            except UnicodeEncodeError:
                # A stream that takes no bytes outside its encoding: a
                # phone's odd bytes replaced.
                text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
                encoding = getattr(stream, "encoding", None) or "utf-8"
                print(text.encode(encoding, "replace").decode(encoding), file=stream, flush=True)


@contextlib.contextmanager
def command_output() -> Iterator[None]:
    """What the package logs printed while the block runs, as a command
    prints it."""
    handler, level = CommandOutput(), LOG.level
    LOG.addHandler(handler)
    LOG.setLevel(logging.INFO)
    try:
        yield
    finally:
        LOG.removeHandler(handler)
        LOG.setLevel(level)

"""Writing one stream to many phones' inputs: what an input takes at once
is written by the caller, without waiting and without waking a thread;
only what it does not take waits, for the input's own writer. An input is
a pipe (an adb client's standard input) or a remote shell's input over a
socket (adbwire.py), which says how much it took itself."""

import os
import select


def input_start(stdin):
    """Makes `stdin` one that write_some() never blocks on."""
    if not hasattr(stdin, "write_some"):
        os.set_blocking(stdin.fileno(), False)


def write_some(stdin, data):
    """Writes what `stdin` takes of `data` now: how many bytes it took."""
    if hasattr(stdin, "write_some"):
        return stdin.write_some(data)
    try:
        return os.write(stdin.fileno(), data)
    except BlockingIOError:
        return 0


def unfinished(stdin):
    """Whether `stdin` holds a piece of what write_some took that it has not
    sent yet (a remote shell's packet begun): the next write_all sends it."""
    return bool(getattr(stdin, "pending", b""))


def write_all(stdin, data):
    """Writes all of `data`, waiting for `stdin` to take it (OSError once
    its reader went)."""
    if hasattr(stdin, "write_some"):
        stdin.write(data)
        return
    fd = stdin.fileno()
    view = memoryview(data)
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            poller.poll()

"""Files written whole: through a new file beside the one named, renamed
over it once it holds all it should, so that a failure or a stop leaves
the name as it was and nothing beside it. The one place that names and
places such files (the recordings, the pictures, the kept streams)."""

import os
import random
import stat
import string
import threading

from .failure import Failure


def name_beside(path, suffix=".part"):
    """A name in `path`'s folder for a new file to be renamed over it once
    it holds what `path` should; no file is made. It is "." NAME "." 8
    random characters SUFFIX, NAME cut short where FILE's own nearly fills
    a name, so that any name a folder takes can be written."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        longest = os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    name = os.fsencode(os.path.basename(path))[:max(1, longest - 10 - len(suffix))]
    token = "".join(random.choice(string.ascii_lowercase + string.digits) for _ in range(8))
    return os.path.join(folder, f".{os.fsdecode(name)}.{token}{suffix}")


def file_open_new(part):
    """`part` made and opened for writing bytes, only by this call (None
    where a file has that name already)."""
    try:
        fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    except FileExistsError:
        return None
    return os.fdopen(fd, "wb")


def file_beside(path, made, suffix=".part"):
    """A new file beside `path` (name_beside()): (the file open for
    writing bytes, its path). Its name is put in the list `made` before
    the file is made, so that a stop that lands anywhere in here leaves
    the caller a name to remove; a name found taken is another's file and
    leaves the list at once."""
    while True:
        made.append(name_beside(path, suffix))
        f = file_open_new(made[-1])
        if f is not None:
            return f, made[-1]
        made.pop()


def file_beside_remove(made):
    """Removes the files file_beside() put in `made` that are still there."""
    for part in made:
        try:
            os.unlink(part)
        except OSError:
            pass


_umask_lock = threading.Lock()


def umask_read():
    """The process's umask, read without setting it where the system says
    it (Linux's /proc): setting it to read it, as the fallback must, leaves
    it 0 for a moment, and a file another thread makes then (a second
    phone's picture) would be open to all."""
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    with _umask_lock:
        umask = os.umask(0)
        os.umask(umask)
    return umask


def file_mode(path):
    """The mode a file replacing `path` takes: `path`'s own, else a new
    file's (the umask's)."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        return 0o666 & ~umask_read()


def file_write_whole(path, data):
    """Writes `path` whole: `data` (bytes, or a function that writes into
    a file open for bytes) into a file beside it, synced and renamed over
    `path`, with `path`'s mode. Anything raised on the way (a Ctrl-C too)
    removes that file and goes on; an OSError is a Failure "cannot write
    PATH: why"."""
    # A device node, a FIFO or a socket under that name (-o /dev/null) is
    # no file to replace: renamed over, the node would be gone.
    try:
        kind = os.stat(path).st_mode
    except OSError:
        kind = None
    if kind is not None and not (stat.S_ISREG(kind) or stat.S_ISDIR(kind)):
        raise Failure(f"cannot write {path}: not a regular file")
    made = []
    try:
        f, part = file_beside(path, made)
        with f:
            if callable(data):
                data(f)
            else:
                f.write(data)
            f.flush()
            os.fchmod(f.fileno(), file_mode(path))
            os.fsync(f.fileno())
        os.replace(part, path)
    except BaseException as err:
        file_beside_remove(made)
        if isinstance(err, OSError):
            raise Failure(f"cannot write {path}: {err.strerror}") from None
        raise

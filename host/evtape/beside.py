"""Files written whole: through a new file beside the one named, renamed
over it once it holds all it should, so that a failure or a stop leaves
the name as it was and nothing beside it. The one place that names and
places such files (the recordings, the pictures, the kept streams)."""

import os
import stat
import tempfile
import threading

from .failure import Failure


def file_beside(path, suffix=".part"):
    """A new file in `path`'s folder, to be renamed over it once it holds
    what `path` should: (the file open for writing bytes, its path). Its
    name is "." NAME "." mkstemp's 8 characters SUFFIX, NAME cut short
    where FILE's own nearly fills a name, so that any name a folder takes
    can be written."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        longest = os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    name = os.fsencode(os.path.basename(path))[:max(1, longest - 10 - len(suffix))]
    fd, part = tempfile.mkstemp(dir=folder, prefix=f".{os.fsdecode(name)}.", suffix=suffix)
    return os.fdopen(fd, "wb"), part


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
    part = None
    try:
        f, part = file_beside(path)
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
        try:
            if part is not None:
                os.unlink(part)
        except OSError:
            pass
        if isinstance(err, OSError):
            raise Failure(f"cannot write {path}: {err.strerror}") from None
        raise

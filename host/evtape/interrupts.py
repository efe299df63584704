"""Ctrl-C, SIGTERM and SIGHUP: each stops the tool as a Ctrl-C does,
counted by the commands that stop their remote processes themselves. A
call of the package (no command around it) installs no handler: what the
caller's process raises while it waits (a KeyboardInterrupt, a test's
timeout) stops it as a Ctrl-C would, and goes on up once it did."""

import signal
import threading
import time

from .failure import Failure


# A stop from outside: the terminal's Ctrl-C, a kill, the terminal gone.
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stops_interrupt():
    """Every stop raises KeyboardInterrupt, as Ctrl-C does, so that what
    runs ends as on a Ctrl-C (a hang-up ignored, as nohup leaves it, stays
    ignored)."""
    for sig in STOPS:
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, signal.default_int_handler)


def stops_interrupt_once():
    """The first stop raises KeyboardInterrupt, as Ctrl-C does; later ones
    (a second Ctrl-C while the first one's end cleans up or the
    interpreter exits) are only noted, so that they do not break off that
    end with a traceback. The list of the stops' signals, as they come."""
    stops = []

    def stopped(sig, frame):
        stops.append(sig)
        if len(stops) == 1:
            raise KeyboardInterrupt

    for sig in STOPS:
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, stopped)
    return stops


class Interrupts:
    """Counts the stops instead of raising, for the commands that must
    stop their remote processes themselves (`handlers`: the command's own,
    for the call's time); and `stop`, a caller's event, once as one Ctrl-C
    when it is set; and an exception raised in the caller's process while
    the call waits, passed on by restore() once the call stopped. Signals
    are caught on the main thread only (Python's rule): from another
    thread, `stop` alone ends the command. `adb`: the client whose close()
    stops the call as `stop` does (a Failure where it is closed)."""

    def __init__(self, stop=None, adb=None):
        self.count = 0
        self.event = threading.Event()
        self.saved = {}
        self.raised = None
        self.thread = threading.current_thread()
        self.adb = adb
        if adb is not None:
            adb.call_begun(self)
        if adb is not None and adb.handlers and self.thread is threading.main_thread():
            for sig in STOPS:
                if signal.getsignal(sig) != signal.SIG_IGN:
                    self.saved[sig] = signal.signal(sig, self.caught)
        self.done = threading.Event()
        self.follower = None
        if stop is not None:
            self.follower = threading.Thread(target=self.follow, args=(stop,), daemon=True)
            self.follower.start()

    def follow(self, stop):
        while not self.done.is_set():
            if stop.wait(0.1):
                self.caught(None, None)
                return

    def caught(self, sig, frame):
        self.count += 1
        self.event.set()

    def interrupted(self, err):
        """`err` came while the call waited: a Failure of the call's own
        goes on at once; anything else counts as a Ctrl-C, and restore()
        raises the first of them."""
        if isinstance(err, Failure):
            raise err
        if self.raised is None:
            self.raised = err
        self.caught(None, None)

    def wait(self, seconds):
        """Up to `seconds`, or until a stop."""
        try:
            self.event.wait(seconds)
        except BaseException as err:
            self.interrupted(err)

    def sleep(self, seconds):
        """`seconds`, whatever comes (counted)."""
        try:
            time.sleep(seconds)
        except BaseException as err:
            self.interrupted(err)

    def restore(self):
        # The follower is waited for (it looks every 0.1 s): no thread of
        # a call outlives it.
        self.done.set()
        if self.follower is not None:
            self.follower.join()
        for sig, handler in self.saved.items():
            signal.signal(sig, handler)
        if self.adb is not None:
            self.adb.call_ended(self)
        raised, self.raised = self.raised, None
        if raised is not None:
            raise raised

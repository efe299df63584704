"""Ctrl-C and SIGTERM counted, for the commands that stop their remote
processes themselves."""

import signal
import threading


class Interrupts:
    """Counts Ctrl-C (and SIGTERM) instead of raising, for the commands that
    must stop their remote processes themselves; and `stop`, a caller's
    event, once as one Ctrl-C when it is set. Signals are caught on the
    main thread only (Python's rule): from another thread, `stop` alone
    ends the command."""

    def __init__(self, stop=None):
        self.count = 0
        self.event = threading.Event()
        self.saved = {}
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGINT, signal.SIGTERM):
                self.saved[sig] = signal.signal(sig, self.caught)
        self.done = threading.Event()
        if stop is not None:
            threading.Thread(target=self.follow, args=(stop,), daemon=True).start()

    def follow(self, stop):
        while not self.done.is_set():
            if stop.wait(0.1):
                self.caught(None, None)
                return

    def caught(self, sig, frame):
        self.count += 1
        self.event.set()

    def restore(self):
        self.done.set()
        for sig, handler in self.saved.items():
            signal.signal(sig, handler)

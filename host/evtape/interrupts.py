"""Ctrl-C and SIGTERM counted, for the commands that stop their remote
processes themselves."""

import signal
import threading


class Interrupts:
    """Counts Ctrl-C (and SIGTERM) instead of raising, for the commands that
    must stop their remote processes themselves."""

    def __init__(self):
        self.count = 0
        self.event = threading.Event()
        self.saved = {}
        for sig in (signal.SIGINT, signal.SIGTERM):
            self.saved[sig] = signal.signal(sig, self.caught)

    def caught(self, sig, frame):
        self.count += 1
        self.event.set()

    def restore(self):
        for sig, handler in self.saved.items():
            signal.signal(sig, handler)

"""A remote shell over the adb server's socket (evtape/adbwire.py), the
server's end a socket pair: what the caller sees of the shell protocol's
stream, and how the shell ends."""

import os
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host"))
from evtape import adbwire  # noqa: E402


def packet(kind, data):
    return struct.pack("<BI", kind, len(data)) + data


class ShellTest(unittest.TestCase):
    def shell(self, binary=True):
        ours, theirs = socket.socketpair()
        self.addCleanup(theirs.close)
        shell = adbwire.Shell(ours, ["adb", "shell", "x"], binary)
        self.addCleanup(shell.kill)
        return shell, theirs

    def test_a_kill_ends_a_shell_whose_output_nobody_reads(self):
        # More than a pipe holds, unread: the kill still ends it, as it
        # ends an adb process.
        shell, theirs = self.shell()
        theirs.sendall(packet(adbwire.STDOUT, b"x" * (1 << 20)))
        shell.kill()
        self.assertEqual(shell.wait(10), -9)


class RequestTest(unittest.TestCase):
    def test_words_that_are_no_utf8_go_as_they_came(self):
        # A device's name from -i, or a serial, as the command line held
        # it: the bytes adb's own client would send.
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        self.addCleanup(theirs.close)
        theirs.sendall(b"OKAY")
        adbwire.request(ours, "shell,v2,raw:evtape -i " + os.fsdecode(b"ev\xffnt"))
        self.assertEqual(theirs.recv(100), b"001cshell,v2,raw:evtape -i ev\xffnt")


if __name__ == "__main__":
    unittest.main()

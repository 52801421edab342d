"""Any command run as the leader of a new session on a new pty, the way a
terminal runs it: what it prints is read, its escape sequences dropped, and
the audit waits on facts, not on time."""

import errno
import fcntl
import os
import pty
import re
import select
import struct
import termios
import time

from . import reaper
from .protocol import clip
from .spawn import DEADLINE, exec_child
from .verdicts import NoVerdict, TimedOut

# What a terminal keeps of the command's output, from its end.
KEPT = 1 << 16


def wait_for(fact, what, deadline=DEADLINE):
    """Polls `fact` until it returns a true value, which it returns; a fact
    that never shows leaves the audit without a verdict."""
    end = time.monotonic() + deadline
    while True:
        value = fact()
        if value:
            return value
        if time.monotonic() > end:
            raise TimedOut("no %s within %g s" % (what, deadline))
        time.sleep(0.005)


class Terminal:
    """`argv` leading a session on a pty of its own, 500 columns wide."""

    def __init__(self, argv, env):
        self.argv = argv
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            exec_child(argv, env)
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 500, 0, 0))
        self.output = b""

    def cut(self, data):
        """Called with what the terminal drops from the head of its output."""

    def read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                data = os.read(self.master, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                data = b""
            if not data:
                raise NoVerdict("%s hung up; it printed %r" % (os.path.basename(self.argv[0]),
                                                                self.tail()))
            # Escape sequences from line editors that redraw the line.
            self.output += re.sub(rb"\x1b(\[[0-9;?]*[A-Za-z]|\][^\x07]*\x07|[=>])", b"", data)
            if len(self.output) > KEPT:
                self.cut(self.output[:-KEPT // 2])
                self.output = self.output[-KEPT // 2:]

    def tail(self):
        return clip(self.output[-300:].decode(errors="replace"))

    def wait_output(self, fact, what):
        """Reads until `fact(output)` is true, and returns it."""
        end = time.monotonic() + DEADLINE
        while True:
            found = fact(self.output)
            if found:
                return found
            if time.monotonic() > end:
                raise TimedOut("no %s within %g s; the terminal shows %r" %
                               (what, DEADLINE, self.tail()))
            self.read(max(0.0, end - time.monotonic()))

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        reaper.kill_descendants()
        os.close(self.master)

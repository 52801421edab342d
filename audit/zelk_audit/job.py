"""A command run as a shell with job control runs a foreground job: the
leader of a process group of its own, in a session that a stand-in shell
leads on a new pty, with the terminal given to its group. The stand-in
takes the terminal back when asked, and continues the job as `fg` does."""

import os
import pty
import select
import signal
import termios
import time

from . import proc, reaper
from .observe import SETTLE, Held, asleep, hold, settle, stopped_for_good
from .protocol import clip
from .spawn import DEADLINE, exec_child
from .verdicts import NoVerdict, TimedOut

# What the stand-in shell is asked to do, a byte each.
TAKE_BACK, FOREGROUND = b"t", b"f"
SHELL_IGNORES = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU)


def stand_in(argv, env, cwd, program, orders, told):
    """The stand-in shell, in the pty's new session: never returns."""
    try:
        for signo in SHELL_IGNORES:
            signal.signal(signo, signal.SIG_IGN)
        go_r, go_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(go_w)
            os.setpgid(0, 0)
            os.read(go_r, 1)  # until the group owns the terminal
            os.close(go_r)
            exec_child(argv, env, cwd=cwd, program=program)
        os.setpgid(pid, pid)
        os.tcsetpgrp(0, pid)
        os.write(told, ("%d %s\n" % (pid, os.ttyname(0))).encode())
        os.close(go_w)
        while True:
            order = os.read(orders, 1)
            if order == TAKE_BACK:
                os.tcsetpgrp(0, os.getpgrp())
            elif order == FOREGROUND:
                os.tcsetpgrp(0, pid)
                os.killpg(pid, signal.SIGCONT)
            else:
                break
    finally:
        os._exit(0)


class Job:
    """`argv` as the foreground job of a stand-in shell on a new pty; the
    audit reads the terminal's master side."""

    def __init__(self, argv, env, cwd=None, program=None):
        orders_r, self.orders = os.pipe()
        told_r, told_w = os.pipe()
        self.shell, self.master = pty.fork()
        if self.shell == 0:
            os.close(self.orders)
            os.close(told_r)
            stand_in(argv, env, cwd, program, orders_r, told_w)
        os.close(orders_r)
        os.close(told_w)
        with os.fdopen(told_r) as told:
            pid, _, self.slave = told.readline().strip().partition(" ")
        self.pid = int(pid or 0)
        self.output = b""

    def drain(self):
        """Reads what the terminal shows so far."""
        while select.select([self.master], [], [], 0)[0]:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.output += data

    def press(self, which):
        """Types the terminal's own character for `which` (VINTR, VSUSP)."""
        os.write(self.master, termios.tcgetattr(self.master)[6][which])

    def signals_keys(self):
        """Whether the terminal turns its characters into signals now."""
        return bool(termios.tcgetattr(self.master)[3] & termios.ISIG)

    def foreground(self):
        """The terminal's foreground group."""
        try:
            return os.tcgetpgrp(self.master)
        except OSError:
            return None

    def order(self, what):
        try:
            os.write(self.orders, what)
        except OSError:
            pass

    def close(self):
        for fd in (self.orders, self.master):
            try:
                os.close(fd)
            except OSError:
                pass


def watch_job(argv, env, helper, act, holds=asleep, cwd=None, program=None, deadline=DEADLINE):
    """Runs `argv` as a foreground Job until a helper below the audit holds
    and the processes above it rest, then calls `act(job, held)` while
    everything still runs, and returns what it returns; NoVerdict where no
    child held. The chain runs from the launcher, or from the first process
    that still runs where the launcher had ended."""
    job = Job(argv, env, cwd, program)
    seen = {"helpers": []}
    end = time.monotonic() + deadline
    try:
        while True:
            job.drain()
            live = [p for p in proc.descendants(os.getpid()) if p != job.shell]
            seen["helpers"] += [p for p in sorted(live)
                                if p not in seen["helpers"] and helper.runs(p)]
            if "child" not in seen:
                first = next((p for p in seen["helpers"] if holds(p)), None)
                if first is not None and hold(seen, first):
                    if seen["line"][0] == job.shell:  # the shell is no part of the job
                        seen["line"], seen["chain"] = seen["line"][1:], seen["chain"][1:]
                    seen["native"] = True
                else:
                    stopped_for_good(seen, job.pid)
                if first is None and not live:
                    seen.setdefault("empty", time.monotonic())
                    if time.monotonic() > seen["empty"] + SETTLE:
                        raise NoVerdict("it ended without starting the child that holds; the "
                                        "terminal shows %r" % shown(job))
            if "child" in seen and settle(seen) and None not in seen["chain"]:
                leader = proc.process(job.pid)
                if job.pid not in seen["line"] and leader and proc.state(job.pid) != "Z":
                    # Still the job, though the child is no longer its descendant.
                    seen["chain"].insert(0, leader)
                streams = dict.fromkeys((0, 1, 2), job.slave)
                return act(job, Held(job.pid, seen["chain"], seen["child"],
                                     len(seen["helpers"]), {}, "", streams, True))
            if time.monotonic() > end:
                raise TimedOut("no child held within %g s; the terminal shows %r" % (
                    deadline, shown(job)))
            time.sleep(0.005)
    finally:
        reaper.kill_descendants()
        job.close()


def shown(job):
    job.drain()
    return clip(job.output.decode(errors="replace"))

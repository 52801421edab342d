"""A launcher at run time: started, its child held, then traced, so that
every signal the child is about to take is counted from the kernel's own
account, with its sender. The child takes none of them unless the scenario
says so, so that a second copy cannot merge with a first, nor a first end
the count."""

import collections
import os
import shlex
import signal
import time

from .. import proc, trace
from ..job import watch_job
from ..observe import asleep
from ..verdicts import NotApplicable, Verdict
from .causes import who

QUIET = 0.5  # seconds with nothing more arriving before a count is taken

HOLD_SENDER = 0.1  # seconds at most a sender waits for the child to take its signal
HOLD_WINDOW = 2.0  # seconds for a process the audit traces to stop when asked
DETACH_GRACE = 0.5  # seconds for a launcher whose child left its session to end

Delivery = collections.namedtuple("Delivery", "signo code sender at")
TIMES = {0: "never", 1: "once", 2: "twice"}


def times(n):
    return TIMES.get(n, "%d times" % n)


def delivery(event):
    """The Delivery a tracee's "signal" report shows, seen now."""
    return Delivery(event.signo, event.code, event.sender, time.monotonic())


class Senders:
    """Every thread of the processes above the child, seized and stopped,
    then let go traced through their system calls: one that has just sent
    a signal waits until the child has taken it, so that no two copies of
    one signal merge while pending, and each is counted. Where the
    machine's calls are not known, they go free."""

    def __init__(self, chain):
        self.entered, self.waiting, self.held = {}, {}, {}
        self.ended = {}  # the wait statuses of those that ended while stopped
        for p in chain:
            for tid in proc.thread_ids(p.pid):
                try:
                    trace.seize(tid, trace.TRACE_SYSCALLS)
                    self.entered[tid] = None
                except trace.Refused:
                    pass
        self.stop()

    def stop(self):
        """Stops every sender, as a signal is sent that they may pass on: a
        system call that a stop interrupts is restarted, unless a signal is
        already pending when the sender goes on, as it would be untraced."""
        end = time.monotonic() + HOLD_WINDOW
        for tid in list(self.entered):
            if tid in self.waiting:
                continue
            trace.interrupt(tid)
            event = trace.next_event([tid], end)
            if event is None or event.kind == "exit":
                del self.entered[tid]
                self.ended[tid] = event.status if event else -1
                continue
            if event.kind == "syscall":
                self.syscall(tid)
            # a signal it was about to take is kept for it
            self.held[tid] = event.signo if event.kind == "signal" else 0

    def syscall(self, tid):
        """Notes, at a system call's entry, whether it sends a signal; its
        entry or exit."""
        op, number, args = trace.syscall_stop(tid)
        if op == trace.SYSCALL_ENTRY:
            self.entered[tid] = trace.sends_signal(number, args)
        return op

    def go(self):
        for tid, signo in self.held.items():
            trace.resume(tid, signo, to_syscall=True)
        self.held = {}

    def take(self, event, taken):
        """Handles a sender's report; `taken` counts the child's deliveries."""
        tid = event.pid
        if event.kind == "exit":
            self.entered.pop(tid, None)
            return
        if event.kind == "syscall" and self.syscall(tid) != trace.SYSCALL_ENTRY and \
                self.entered.get(tid):  # at the exit of a call that sent a signal
            self.waiting[tid] = (taken, time.monotonic() + HOLD_SENDER)
            return
        trace.resume(tid, event.signo if event.kind == "signal" else 0, to_syscall=True)

    def release(self, taken):
        """Lets go the senders whose signal the child has taken, or that
        waited long enough."""
        for tid, (before, until) in list(self.waiting.items()):
            if taken > before or time.monotonic() > until:
                del self.waiting[tid]
                trace.resume(tid, to_syscall=True)

    def detach(self):
        for tid in self.entered:
            signo = self.held.get(tid, 0)
            if tid not in self.waiting and tid not in self.held:
                trace.interrupt(tid)
                event = trace.next_event([tid], time.monotonic() + HOLD_WINDOW)
                signo = event.signo if event and event.kind == "signal" else 0
            trace.detach(tid, signo)
        self.entered = {}


class Live:
    """A launcher at run time with its child held: `got` is every signal
    the child was about to take, in order; `ran` says what the audit ran."""

    def __init__(self, held, program, ran, job=None, own=False):
        self.launcher, self.chain, self.child = held.launcher, held.chain, held.child
        self.program, self.ran, self.job, self.own = program, ran, job, own
        self.got = []
        self.child_end = self.launcher_end = None  # wait statuses, -1 where unknown
        self.ended_at = None
        self.refused = None  # why the child could not be traced
        self.start = time.monotonic()
        self.over = False
        self.senders = None

    def run(self, act):
        """`act(self)`, and what it returns; then the run is over: its
        tracing let go, and the launcher's end noted as it stands."""
        done = act(self)
        self.let_go()
        self.watch_launcher()
        self.over = True
        return done

    def exited(self):
        """Whether the launcher had ended by the time its child held."""
        return self.chain[0].pid != self.launcher

    def in_place(self):
        return self.child.pid == self.launcher

    def follow(self):
        """Seizes the child; where the kernel refuses, says why."""
        try:
            trace.seize(self.child.pid)
            return True
        except trace.Refused as e:
            tracer = trace.tracer_of(self.child.pid)
            named = proc.process(tracer) if tracer else None
            self.refused = "the kernel refused to let the audit trace the child (%s)%s: no " \
                "signal it takes can be counted" % (e, "; it is traced already, by %s (pid %d), "
                                                    "and a process has one tracer" % (
                                                        named.name, tracer) if named else "")
            return False

    def watch_launcher(self):
        """Notes the launcher's end, with its status where the audit started
        it, while the run lasts: the audit kills what is left after it."""
        if self.launcher_end is not None or self.over:
            return
        if self.senders and self.launcher in self.senders.entered:
            return  # its end comes as the tracer's report
        if self.in_place():
            self.launcher_end = self.child_end
        elif self.own:
            try:
                done, status = os.waitpid(self.launcher, os.WNOHANG)
                self.launcher_end = status if done else None
            except ChildProcessError:
                self.launcher_end = -1
        elif proc.state(self.launcher) in proc.ENDED:
            self.launcher_end = -1
        if self.launcher_end is not None:
            self.ended_at = time.monotonic()

    def fate(self):
        """What became of the launcher, in a few words."""
        self.watch_launcher()
        if self.launcher_end is None:
            return "waits"
        if self.launcher_end == -1:
            return "ends"
        if os.WIFSIGNALED(self.launcher_end):
            return "dies of %s" % signal.Signals(os.WTERMSIG(self.launcher_end)).name
        return "exits with %d" % os.WEXITSTATUS(self.launcher_end)

    def sender(self, d):
        """Who sent a delivery, as the evidence names it."""
        if d.code == trace.FROM_KERNEL:
            return "the terminal"
        if d.code not in (trace.FROM_KILL, trace.FROM_TKILL, trace.FROM_QUEUE):
            return "the kernel (si_code %d)" % d.code
        nested = self.child.own_pid != self.child.pid
        if d.sender == (self.child.own_pid if nested else self.child.pid):
            return "the child itself"
        if d.sender == 0 and nested:
            return "a process outside the child's PID namespace"
        if d.sender == os.getpid() and not nested:
            return "the audit"
        for p in self.chain:
            if d.sender == (p.own_pid if nested else p.pid):
                return who(self, p)
        return "pid %d" % d.sender

    def of(self, signo, since=0):
        return [d for d in self.got[since:] if d.signo == signo]

    def send(self, signo):
        """Sends `signo` to the launcher's pid alone while the processes
        above the child are stopped; then each of them that sends a signal
        waits until the child has taken it (Senders)."""
        if self.senders is None:
            self.senders = Senders(self.chain[:-1])
        else:
            self.senders.stop()
        if self.launcher in self.senders.ended:
            self.ended(self.senders.ended[self.launcher])
        try:
            os.kill(self.launcher, signo)
        except ProcessLookupError:  # it ended, and was reaped, before the signal
            self.ended(-1)
        self.senders.go()

    def pump(self, until, done=lambda: False, take=lambda d: 0):
        """Takes the child's reports until `until` or `done()`: each signal
        it is about to take is counted, and it takes the one `take` names."""
        senders = self.senders
        while not done() and self.child_end is None:
            self.watch_launcher()
            tids = list(senders.entered) if senders else []
            event = trace.next_event([self.child.pid] + tids,
                                     min(until, time.monotonic() + 0.02))
            if senders:
                senders.release(len(self.got))
            if event is None:
                if time.monotonic() >= until:
                    return
            elif event.pid == self.child.pid:
                self.take(event, take)
            else:
                if event.kind == "exit" and event.pid == self.launcher:
                    self.ended(event.status)
                senders.take(event, len(self.got))

    def ended(self, status):
        if self.launcher_end is None:
            self.launcher_end, self.ended_at = status, time.monotonic()

    def let_go(self):
        """Ends the run's tracing of the processes above the child."""
        if self.senders:
            self.senders.detach()
            self.senders = None

    def take(self, event, take):
        if event.kind == "exit":
            self.child_end = event.status if event.status is not None else -1
            self.watch_launcher()
        elif event.kind == "stop":
            trace.resume(event.pid)
        else:
            d = delivery(event)
            self.got.append(d)
            trace.resume(event.pid, take(d))

    def quiet(self, signo, since=0, after=QUIET):
        """Whether `after` seconds have passed since the last copy of `signo`."""
        got = self.of(signo, since)
        return bool(got) and time.monotonic() > got[-1].at + after

    def gone_quiet(self, after=QUIET):
        """Whether the launcher ended `after` seconds ago or more."""
        self.watch_launcher()
        return self.ended_at is not None and time.monotonic() > self.ended_at + after

    def deliveries(self, signo, since=0):
        """"once, from the terminal", "twice: from X, then from Y", "never"."""
        return self.deliveries_of(self.of(signo, since))

    def deliveries_of(self, got):
        if not got:
            return times(0)
        return "%s%s from %s" % (times(len(got)), ":" if len(got) > 1 else ",",
                                  ", then from ".join(self.sender(d) for d in got))


def ran(argv, where):
    """What the evidence says the audit ran, and how."""
    return "ran %s %s" % (shlex.join(argv), where)


def held_live(launcher, act, child=None, holds=asleep):
    """Runs the launcher, started clean, and `act(live)` once its child
    holds; returns what `act` returned."""
    box = []
    argv = launcher.words(child)
    said = ran(argv, "started clean, with pipes for its output")

    def start(held):
        if not held.native:
            box.append(NotApplicable("%s; the child ran inside another program, %s (pid %d): "
                                     "what it takes is that program's" % (
                                         said, held.child.exe, held.child.pid)))
            return
        box.append(Live(held, launcher.program, said, own=True).run(act))
    try:
        launcher.held("clean", argv, child=child, act=start, holds=holds)
    except Verdict as e:
        if not box:
            raise e.said("%s; %s" % (said, e))
    if isinstance(box[0], Verdict):
        raise box[0]
    return box[0]


def detached(held):
    """Gives a launcher whose child holds in another session (the tmux
    server's pane) a moment to end, as such a launcher mostly does at once,
    and drops it from the chain if it did: it had ended first."""
    end = time.monotonic() + DETACH_GRACE
    while held.chain[0].pid == held.launcher != held.child.pid and \
            held.child.session != held.chain[0].session and time.monotonic() < end:
        if proc.state(held.launcher) in proc.ENDED:
            del held.chain[0]
            return
        time.sleep(trace.POLL)


def job_live(launcher, act, child=None, holds=asleep):
    """Runs the launcher as a shell's foreground job on a new pty, and
    `act(live)` once its child holds."""
    argv = launcher.words(child)
    said = ran(argv, "as a shell's foreground job on a new pty")

    def start(job, held):
        detached(held)
        live = Live(held, launcher.program, said, job)
        live.run(act)
        return live
    with launcher.folder(child) as folder:
        try:
            return watch_job(argv, dict(launcher.env, TMPDIR=folder), launcher.child, start,
                             holds, cwd=folder)
        except Verdict as e:
            raise e.said("%s; %s" % (said, e))

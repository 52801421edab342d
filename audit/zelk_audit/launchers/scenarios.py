"""What a launcher does while its child runs, and when it ends: each
scenario starts the launcher, waits until its child holds, then acts as a
supervisor, a shell or a user would, and reads what the child took."""

import collections
import os
import re
import shlex
import signal
import termios
import time

from .. import proc, protocol, trace
from ..job import FOREGROUND, TAKE_BACK
from ..observe import asleep
from ..spawn import DEADLINE, run
from ..verdicts import NoVerdict, TimedOut, Verdict
from .live import QUIET, Delivery, Senders, delivery, held_live, job_live, ran

TERM_WINDOW = 2.0  # seconds for SIGTERM to reach the child
FORWARD_WINDOW = 0.4  # seconds for a signal sent to the launcher to reach the child
AFTER_FORWARD = 0.1  # seconds more for a second copy, once one has come
KILL_WINDOW = 0.5  # seconds for the child of a killed launcher to end
TYPED_WINDOW = 2.0  # seconds for a typed key's signal to reach the processes of the job
JOB_STOP_WINDOW = 1.0  # seconds for the launcher to stop once its child has
REAP_WINDOW = 2.0  # seconds for an orphan that has ended to be reaped
EXIT_AFTER = 2.0  # seconds for a launcher to end once its child has
FORWARDED = (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
             signal.SIGWINCH)
# The stop signals that ^Z gives or a launcher forwards; SIGTTIN and
# SIGTTOU come from the terminal when a background group reads or writes it.
STOPS = {signal.SIGTSTP, signal.SIGSTOP}
GROUP_STOPS = STOPS | {signal.SIGTTIN, signal.SIGTTOU}
UNKNOWN_WORD = "no_such_command"
# How the child ends, for the status the launcher passes up.
ENDINGS = ((["print_pgrp"], "ended with 0"), ([UNKNOWN_WORD], "ended with 1"),
           (["sigkill_self"], "died by SIGKILL"))

Scenario = collections.namedtuple("Scenario", "described observe")
# The child's endings, each with the launcher's status (None where it ran
# on); the child that held in the clean state, or the Verdict it gave.
Exits = collections.namedtuple("Exits", "runs held ran program")


def sigterm(launcher):
    def act(live):
        if live.exited() or not live.follow():
            return live
        live.send(signal.SIGTERM)
        # The whole window: a launcher may send it again while the child
        # lives (GNU parallel's --termseq); only the audit sends it to a
        # child that the launcher became, and only once.
        live.pump(live.start + TERM_WINDOW, lambda: live.in_place() and live.quiet(
            signal.SIGTERM) or live.gone_quiet())
        return live
    return held_live(launcher, act)


def forwards(launcher):
    """({signal: (live, index of its first delivery, fate)}, the last run's
    Live), each signal sent while the launcher still waits; a launcher that
    ended is started again."""
    found = {}

    def act(live):
        if live.exited() or not live.follow():
            return live
        for signo in FORWARDED:
            if signo in found:
                continue
            since = len(live.got)
            live.send(signo)
            if live.launcher_end is not None and len(live.got) == since:
                break  # it ended before this signal: the next run sends it
            live.pump(time.monotonic() + FORWARD_WINDOW,
                      lambda: live.quiet(signo, since, AFTER_FORWARD) or
                      live.gone_quiet(AFTER_FORWARD))
            found[signo] = (live, since, live.fate())
            if live.launcher_end is not None or live.child_end is not None:
                break
        return live

    live = None
    while len(found) < len(FORWARDED):
        before = len(found)
        live = held_live(launcher, act)
        if len(found) == before:
            break
    return found, live


def killed(launcher):
    def act(live):
        if live.exited() or not live.follow():
            return live
        os.kill(live.launcher, signal.SIGKILL)
        live.pump(time.monotonic() + KILL_WINDOW, take=lambda d: d.signo)
        live.adopter = None
        if live.child_end is None:
            st = proc.stat(live.child.pid)
            live.adopter = st.ppid if st else None
        return live
    return held_live(launcher, act)


def terminal_of(live):
    """The child's place on a terminal: "foreground", "background",
    "none", or the path of a terminal of its own."""
    try:
        with open("/proc/%d/stat" % live.child.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tty, tpgid = int(fields[4]), int(fields[5])
    except (OSError, IndexError, ValueError):
        return None
    if tty == 0:
        return "none"
    if tty == os.stat(live.job.slave).st_rdev:
        return "foreground" if tpgid == live.child.pgrp else "background"
    return next((live.child.fds[fd] for fd in (0, 1, 2) if live.child.fds.get(fd, "").startswith(
        "/dev/pts/")), "another terminal")


def typed(live, key, signo):
    """Types a key on the job's terminal while every process above the child
    is held, so that the terminal's signal reaches the child before anything
    they send: returns the child's first delivery, which it has not yet
    taken, or None, and the held processes (Senders), not yet let go."""
    senders = Senders(live.chain[:-1])
    live.job.press(key)
    group = live.job.foreground() if live.job.signals_keys() else None
    reached = [p.pid for p in live.chain if proc.stat(p.pid) and proc.stat(p.pid).pgrp == group]
    first, end = None, time.monotonic() + TYPED_WINDOW
    while time.monotonic() < end and reached and live.child_end is None:
        if live.child.pid in reached:
            event = trace.next_event([live.child.pid], time.monotonic() + 0.02)
            if event and event.kind == "signal":
                first = delivery(event)
                live.got.append(first)
                break
            if event:
                live.take(event, lambda d: 0)
        elif any(trace.pending_in_state(pid, signo) for pid in reached):
            break
        else:
            time.sleep(trace.POLL)
    return first, senders


def ctrl_c(launcher):
    def act(live):
        live.terminal = terminal_of(live)
        live.job.drain()
        said = re.findall(r"\b(foreground|background)\b", live.job.output.decode(errors="replace"))
        live.said_ground = said[-1] if said and live.child.fds.get(2) == live.job.slave and \
            live.child.fds.get(0) == live.job.slave else None
        if live.exited() or not live.follow():
            return live
        first, live.senders = typed(live, termios.VINTR, signal.SIGINT)
        live.senders.go()
        if first:
            trace.resume(live.child.pid)
        live.pump(time.monotonic() + QUIET, lambda: live.quiet(signal.SIGINT))
        live.job.drain()
        return live
    return job_live(launcher, act)


def ctrl_z(launcher):
    def act(live):
        live.stopped = live.continued = live.job_stopped = False
        live.queued, live.lines, live.first = [], "", None
        live.terminal = terminal_of(live)
        live.stopped_before = proc.state(live.child.pid) in proc.STOPPED
        if live.exited() or live.stopped_before or not live.follow():
            return live
        first, held = typed(live, termios.VSUSP, signal.SIGTSTP)
        held.detach()  # free to stop, as the kernel and the launcher decide
        if first is None:
            first = first_stop(live, time.monotonic() + QUIET)
        else:
            time.sleep(QUIET)
        live.first = first
        if first is not None:
            trace.resume(live.child.pid, first.signo)
            live.stopped = stop(live)
        live.job_stopped = job_stops(live) if live.stopped else \
            proc.state(live.launcher) in proc.STOPPED
        if live.job_stopped:
            live.job.order(TAKE_BACK)
        if live.stopped:
            live.job.order(FOREGROUND)
            live.continued = resumed(live)
        shown(live, "SIGCONT" if live.continued else "SIGTSTP" if live.stopped else "")
        return live
    # A child that announces its stops, reading the terminal, where the
    # launcher lets it read; where it cannot, one that takes ^Z as it comes.
    try:
        return job_live(launcher, act, [launcher.helper, "print_stop_cont",
                                        "report_foreground_loop"], holds=reading)
    except TimedOut:
        raise
    except NoVerdict:
        return job_live(launcher, act, holds=reading)


def job_stops(live):
    """Whether the launcher stops too, once its child has: a shell types fg
    only once it has seen its job stop, and a launcher that stops itself
    when its child stops may continue it only when it is continued itself."""
    end = time.monotonic() + JOB_STOP_WINDOW
    while proc.state(live.launcher) not in proc.STOPPED:
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def reading(pid):
    """Whether the helper holds, in print_stop_cont's read or in a pause,
    or was stopped before any key was typed."""
    st = proc.state(pid)
    return st in proc.STOPPED or st == "S" and (
        signal.SIGTSTP in (proc.signal_fields(pid) or {}).get("SigCgt", ()) or asleep(pid))


def shown(live, line):
    """Reads the terminal until the helper's `line` shows there, where the
    helper writes to it, for a while at most; the child takes what comes
    meanwhile."""
    end = time.monotonic() + DEADLINE
    while True:
        live.job.drain()
        live.lines = live.job.output.decode(errors="replace")
        if line in live.lines or live.child.fds.get(1) != live.job.slave or \
                time.monotonic() > end:
            return
        live.pump(time.monotonic() + 0.01, take=lambda d: d.signo)


def first_stop(live, until):
    """The first stop signal the child is about to take before `until`,
    which it has not yet taken, or None; it takes SIGCONT meanwhile, and no
    other signal."""
    while live.child_end is None:
        event = trace.next_event([live.child.pid], until)
        if event is None:
            return None
        if event.kind == "signal" and event.signo in STOPS:
            first = delivery(event)
            live.got.append(first)
            return first
        live.take(event, lambda d: d.signo if d.signo == signal.SIGCONT else 0)
    return None


def stops(live):
    """The stop signals the child was about to take, but its own."""
    return [d for d in live.got if d.signo in STOPS and live.sender(d) != "the child itself"]


def stop(live):
    """Lets the child take its own stop until it is stopped; whether it is.
    Stop signals still queued for it then are counted, as SIGCONT drops them."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and live.child_end is None:
        event = trace.next_event([live.child.pid], end)
        if event is None:
            return False
        if event.kind == "exit":
            live.take(event, None)
            return False
        if event.kind == "stop" and event.signo in GROUP_STOPS:
            live.queued = [Delivery(*info, time.monotonic()) for info in
                           trace.pending(live.child.pid) if info[0] in STOPS]
            live.got += live.queued
            trace.listen(live.child.pid)
            return True
        live.take(event, lambda d: d.signo if d.signo not in STOPS or
                  live.sender(d) == "the child itself" else 0)
    return False


def resumed(live):
    """Whether the child, stopped, takes a SIGCONT and runs again after fg."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and live.child_end is None:
        event = trace.next_event([live.child.pid], end)
        if event is None:
            return False
        live.take(event, lambda d: d.signo)
        if event.kind == "signal" and event.signo == signal.SIGCONT:
            return True
    return False


def orphan(launcher):
    """The orphan's adopter, and whether it reaped the orphan once it ended."""
    script, go = orphan_script(launcher)

    def act(live):
        live.adopter = live.reaped = None
        end = time.monotonic() + DEADLINE
        found = None
        while time.monotonic() < end and found is None:
            found = next((p for p in proc.descendants(os.getpid()) if p != live.child.pid and
                          "nohup_wait" in proc.command_line(p)), None)
            time.sleep(trace.POLL)
        if found is not None:
            live.adopter = adopter(found, go, end)
        if live.adopter is not None and live.adopter != os.getpid():
            until = time.monotonic() + REAP_WINDOW
            while time.monotonic() < until and proc.state(found) == "Z":
                time.sleep(0.01)
            live.reaped = proc.state(found) != "Z"
        return live
    try:
        return held_live(launcher, act, ["/bin/sh", script], lambda p: asleep(p) and
                         "nohup_wait" not in proc.command_line(p))
    finally:
        if os.path.exists(go):
            os.unlink(go)


def orphan_script(launcher):
    """A script for the child's /bin/sh, and the file that lets it go on: it
    leaves the orphan behind, a helper whose first parent ends once the
    audit has found the orphan and made that file, and nohup_wait has
    closed its descriptors, which it does before it learns its parent, and
    a fifth of a second more; nohup_wait then waits for its adoption, and
    ends. A file, so that no launcher has to quote it."""
    path, go = os.path.join(launcher.home, "orphan.sh"), os.path.join(launcher.home, "orphan.go")
    helper = shlex.quote(launcher.helper)
    with open(path, "w") as f:
        f.write("(%s nohup_wait & while [ -e /proc/$!/fd/2 ] || [ ! -e %s ]; do sleep 0.01; "
                "done; sleep 0.2) &\nexec %s\n" % (helper, shlex.quote(go), shlex.join(
                    [launcher.helper] + list(protocol.REPORT_AND_HOLD))))
    return path, go


def adopter(pid, go, end):
    """The parent of the orphan `pid` as it ends: read in its last stop
    where it can be traced, else as the last one seen before it ended. It
    is orphaned once the file `go` is there."""
    try:
        trace.seize(pid, trace.TRACE_EXIT)
    except trace.Refused:
        open(go, "w").close()
        parent = None
        while time.monotonic() < end:
            st = proc.stat(pid)
            if st is None or st.state == "Z":
                return st.ppid if st else parent
            parent = st.ppid
            time.sleep(trace.POLL)
        return None
    open(go, "w").close()
    while time.monotonic() < end:
        event = trace.next_event([pid], end)
        if event is None or event.kind == "exit":
            return None
        if event.kind == "exiting":
            st = proc.stat(pid)
            trace.resume(pid)
            trace.next_event([pid], end)  # its end, for the tracer: then for its parent
            return st.ppid if st else None
        trace.resume(pid, event.signo if event.kind == "signal" else 0)
    return None


def exits(launcher):
    """Exits([(how the child ended, the launcher's status, None where it ran
    on)], the clean hold or the Verdict it gave, ...)."""
    try:
        held = launcher.observation("clean")
    except Verdict as e:
        held = e
    # A launcher that passes its child's status up ends soon after it: as
    # soon as it started its child that held, and two seconds more.
    deadline = EXIT_AFTER + 2 * launcher.took.get("clean", DEADLINE / 2)
    found = []
    for words, described in ENDINGS if not isinstance(held, Verdict) else ():
        argv = launcher.words([launcher.helper] + words)
        with launcher.folder([launcher.helper] + words) as folder:
            try:
                status = run(argv, dict(launcher.env, TMPDIR=folder), cwd=folder,
                             deadline=deadline).status
            except TimedOut:
                found.append((described, None))
                break
        found.append((described, status))
    return Exits(found, held, ran(launcher.words([launcher.helper, "..."]),
                                  "started clean, three times"), launcher.program)


SCENARIOS = collections.OrderedDict((
    ("exits", Scenario("the child ended with 0, with 1 and by SIGKILL", exits)),
    ("sigterm", Scenario("SIGTERM sent to the launcher's pid alone", sigterm)),
    ("signals", Scenario("SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGWINCH, each sent to "
                         "the launcher's pid alone", forwards)),
    ("killed", Scenario("SIGKILL sent to the launcher", killed)),
    ("ctrl-c", Scenario("^C typed on the terminal of a shell's foreground job", ctrl_c)),
    ("ctrl-z", Scenario("^Z typed on the terminal of a shell's foreground job, then fg", ctrl_z)),
    ("orphan", Scenario("the child's /bin/sh leaves a second helper behind", orphan)),
))

"""The launcher audit's checks at run time: what a launcher does while its
child runs and when it ends. Each belongs to one scenario; every signal is
counted from the kernel's own account of its delivery, with its sender."""

import os
import re
import signal

from ..registry import JUDGED, REPORTED
from ..spawn import DEADLINE, describe_status
from ..verdicts import Failed, NoVerdict, NotApplicable, Report, Verdict
from . import CHECKS
from .causes import chain, signal_name, who
from .live import times
from .scenarios import FORWARD_WINDOW, FORWARDED, QUIET, REAP_WINDOW, TERM_WINDOW, stops

XCU = "POSIX.1-2024 XCU"


def check(check_id, scenario, rule, kind=JUDGED):
    def register(judge):
        CHECKS.declare(check_id, kind, rule, judge, scenario)
        return judge
    return register


def held_to(live, counted=True):
    """The run's context for the evidence; n/a where the launcher had ended
    before its child held, or the child could not be traced."""
    if live.exited():
        raise NotApplicable("the launcher had ended by the time its child held (see "
                            "waits-for-child): nothing of it is left to judge; %s; %s" % (
                                chain(live), live.ran))
    if counted and live.refused:
        raise NotApplicable("%s; %s; %s" % (live.refused, chain(live), live.ran))
    return "%s; %s" % (chain(live), live.ran)


def ending(live):
    """What became of the launcher and of the child, in words."""
    fate = live.fate()
    child = "the child runs on" if live.child_end is None else "the child %s" % (
        describe_status(live.child_end) if live.child_end != -1 else "ended")
    return "the launcher %s; %s" % (fate, child)


# -- judged -----------------------------------------------------------------

@check("status-passed-up", "exits", XCU + ", the utilities that run another command (env, nice, "
       "nohup, timeout, xargs: EXIT STATUS) give back its failure, and sh a status above 128 "
       "for a signal: never 0 for a child that failed or was killed.")
def status_passed_up(ex):
    if waits(ex)[1] == "ends first":
        raise NotApplicable("the launcher ends before its child (see waits-for-child): its "
                            "status says nothing of the child's; %s" % ex.ran)
    said = said_runs(ex)
    if ex.runs[-1][1] is None:
        raise NotApplicable("%s: it passes no status up; %s" % (said, ex.ran))
    for i, (how, status) in enumerate(ex.runs):
        if (i == 0) != (status == 0):
            raise Failed("%s; a child that %s wants %s" % (said, how, "0" if i == 0 else
                                                           "a failure"), "%s %s for a child "
                         "that %s" % (ex.program, describe_status(status), how))
    return "%s; %s" % (said, ex.ran)


def said_runs(ex):
    return "; ".join("the child %s, the launcher %s" % (
        how, "ran on after it" if status is None else describe_status(status))
        for how, status in ex.runs)


@check("term-reaches-child", "sigterm", "hygiene: the signal that supervisors and container "
       "runtimes send to stop a service (SIGTERM) must reach the service: once, within %g s "
       "of being sent to the launcher's pid alone." % TERM_WINDOW)
def term_reaches_child(live):
    context = held_to(live)
    got = live.of(signal.SIGTERM)
    text = "SIGTERM, sent to the launcher's pid %d alone, reached the child %s; %s" % (
        live.launcher, live.deliveries(signal.SIGTERM), ending(live))
    if len(got) == 1:
        return "%s; %s" % (text, context)
    if got:
        raise Failed("%s; %s" % (text, context), "%s sends SIGTERM %s" % (
            " and ".join(dict.fromkeys(live.sender(d) for d in got)), times(len(got))))
    raise Failed("%s within %g s; %s" % (text, TERM_WINDOW, context),
                 withheld(live, signal.SIGTERM))


def withheld(live, signo):
    """The cause, where `signo` sent to the launcher never reached the child."""
    name, fate = signal_name(signo), live.fate()
    left = "leaves the child running" if live.child_end is None else \
        "the child %s without it" % describe_status(live.child_end)
    if fate.startswith("dies of"):
        return "%s dies of %s and %s" % (live.program, name, left)
    if fate != "waits":
        return "%s %s on %s and %s" % (live.program, fate, name, left)
    if signo in live.chain[0].ignored:
        return "%s ignores %s" % (live.program, name)
    return "%s does not pass %s on" % (live.program, name)


@check("ctrl-c-once", "ctrl-c", "hygiene, XBD General Terminal Interface: the terminal already "
       "sends SIGINT to every process of the foreground group; a launcher that also forwards "
       "it gives its child two. One keypress, one signal.")
def ctrl_c_once(live):
    context = held_to(live)
    got = live.of(signal.SIGINT)
    text = "^C gave the child SIGINT %s; nothing more within %g s; %s" % (
        live.deliveries(signal.SIGINT), QUIET, ending(live))
    if len(got) == 1:
        return "%s; %s" % (text, context)
    if got:
        raise Failed("%s; %s" % (text, context), twice(live, got, "^C"))
    raise Failed("%s; %s" % (text, context), "%s; %s" % (
        unreached(live, signal.SIGINT), withheld(live, signal.SIGINT).replace("SIGINT", "^C")))


def twice(live, got, key):
    """The cause where the child took a key's signal more than once."""
    senders = [live.sender(d) for d in got]
    others = [s for s in dict.fromkeys(senders[1:]) if s != "the terminal"]
    if senders[0] == "the terminal" and others:
        return "%s forward%s %s to a child that the terminal reached" % (
            " and ".join(short(s) for s in others), "s" if len(others) == 1 else "", key)
    return "the child takes %s's signal %s" % (key, times(len(got)))


def short(sender):
    """A sender without its pid: "timeout", not "timeout (pid 12)"."""
    return re.sub(r" \(.*\)$", "", sender)


def unreached(live, signo):
    """Why the terminal's `signo` did not reach the child, in a few words."""
    for field in ("blocked", "ignored"):
        if signo in getattr(live.child, field):
            return "the child has %s %s" % (signal_name(signo), field)
    return {"background": "the child is in the background", "none": "the child has no "
            "controlling terminal", "foreground": "the child owns the terminal"}.get(
        live.terminal, "the child has a terminal of its own")


@check("ctrl-z-stops-once", "ctrl-z", XCU + ", Job Control: a job that the suspend character "
       "stops is stopped whole, its child too, after one stop signal, and fg continues it.")
def ctrl_z_stops_once(live):
    context = held_to(live)
    if live.stopped_before:
        raise NotApplicable("the child was stopped before ^Z was typed (SIGTTIN: it read the "
                            "terminal from the background); %s" % context)
    got = stops(live)
    agree(live)
    text = "^Z gave the child %s %s%s; %s; %s" % (
        "a stop signal" if len(got) == 1 else "stop signals", live.deliveries_of(got),
        ", and it stopped" if live.stopped else ", and it did not stop",
        "the launcher stopped too" if live.job_stopped else "the launcher did not stop",
        "fg continued it" if live.continued else "fg left it stopped" if live.stopped else
        "fg was not typed")
    if len(got) > 1:
        raise Failed("%s; %s" % (text, context), twice(live, got, "^Z"))
    if not live.stopped:
        raise Failed("%s; %s" % (text, context), "%s stops on ^Z without stopping its child" %
                     live.program if live.job_stopped else "^Z never stopped the child: %s" %
                     unreached(live, signal.SIGTSTP))
    if not live.continued:
        raise Failed("%s; %s" % (text, context), "%s does not continue its child on fg" %
                     live.program)
    return "%s; %s" % (text, context)


def agree(live):
    """The helper's own SIGTSTP and SIGCONT lines, where they reach the
    terminal, must agree with what the kernel says it took."""
    if live.child.fds.get(1) != live.job.slave:
        return
    said = (live.lines.count("SIGTSTP"), live.lines.count("SIGCONT") > 0)
    kernel = (int(live.stopped and live.first.signo == signal.SIGTSTP), live.continued)
    if said != kernel:
        raise NoVerdict("the helper disagrees with the kernel: it printed SIGTSTP %s and %s "
                        "SIGCONT, where it took SIGTSTP %s and %s SIGCONT" % (
                            times(said[0]), "a" if said[1] else "no", times(kernel[0]),
                            "a" if kernel[1] else "no"))


@check("reaps-orphans", "orphan", "POSIX.1-2024 XSH _exit: orphans go to an implementation-"
       "defined process; one that takes them, as pid 1 of a namespace or as a child subreaper, "
       "must wait for them within %g s, or they stay zombies." % REAP_WINDOW)
def reaps_orphans(live):
    context = held_to(live, counted=False)
    if live.adopter is None:
        raise NoVerdict("the orphan did not end within %g s; %s" % (DEADLINE, context))
    adopter = next((p for p in live.chain if p.pid == live.adopter), None)
    if adopter is None:
        raise NotApplicable("the orphan went to %s, above the launcher: the launcher takes no "
                            "orphans; %s" % ("the audit's own process (pid %d), a child "
                                             "subreaper" % live.adopter
                                             if live.adopter == os.getpid() else
                                             "pid %d" % live.adopter, context))
    text = "%s adopted the orphan" % who(live, adopter)
    if not live.reaped:
        raise Failed("%s and left it a zombie for %g s after it ended; %s" % (
            text, REAP_WINDOW, context), "%s leaves its orphans zombies" % adopter.name)
    return "%s and reaped it within %g s of its end; %s" % (text, REAP_WINDOW, context)


# -- reported ---------------------------------------------------------------

@check("forwards-signals", "signals", "a choice, reported: inits forward every signal, shells "
       "none, by design. SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGWINCH, each sent to "
       "the launcher's pid alone: how often the child took it, from whom, and what became "
       "of the launcher.", kind=REPORTED)
def forwards_signals(outcome):
    found, last = outcome
    if not found:
        held_to(last)
        raise NoVerdict("no signal was sent; %s" % last.ran)
    said, forwarded, ended = [], [], []
    for signo in FORWARDED:
        if signo not in found:
            said.append("%s: not sent" % signal_name(signo))
            continue
        live, since, fate = found[signo]
        got = live.of(signo, since)
        said.append("%s: reached the child %s; the launcher %s" % (
            signal_name(signo), live.deliveries(signo, since), fate))
        (forwarded if got else ended if fate != "waits" else []).append(signal_name(signo)[3:])
    brief = "all six" if len(forwarded) == len(FORWARDED) else \
        "none" if not forwarded else " ".join(forwarded)
    if ended:
        brief += "; ends on %s" % " ".join(ended)
    live = found[FORWARDED[0]][0] if FORWARDED[0] in found else last
    return Report("%s; each within %g s; %s" % ("; ".join(said), FORWARD_WINDOW, held_to(live)),
                  brief)


@check("status-form", "exits", "a fact a reader needs: how a child killed by SIGKILL comes "
       "back, as the same signal, as 128 + 9, or as another number.", kind=REPORTED)
def status_form(ex):
    waits(ex)
    how, status = ex.runs[-1]
    if status is None:
        return Report("%s; %s" % (said_runs(ex), ex.ran), "runs on")
    if os.WIFSIGNALED(status):
        brief = signal_name(os.WTERMSIG(status))
    elif os.WEXITSTATUS(status) == 128 + signal.SIGKILL:
        brief = "128 + 9"
    else:
        brief = "exits %d" % os.WEXITSTATUS(status)
    return Report("a child that %s comes back %s; %s" % (how, describe_status(status).replace(
        "died by", "as death by").replace("exited", "as exit status"), ex.ran), brief)


@check("launcher-killed", "killed", "a choice, reported: the launcher gets SIGKILL, which it "
       "cannot pass on; its child is then killed (by whom, by what), or runs on (adopted by "
       "whom). --die-with-parent is opt-in.", kind=REPORTED)
def launcher_killed(live):
    context = held_to(live, counted=False)
    if live.in_place():
        return Report("SIGKILL ended the child itself: the launcher ran it in its own place; %s"
                      % context, "in place")
    if live.child_end is None:
        adopter = next((p for p in live.chain if p.pid == live.adopter), None)
        named = who(live, adopter) if adopter else "the audit's own process (pid %d)" % \
            live.adopter if live.adopter == os.getpid() else "pid %s" % live.adopter
        return Report("the child ran on, adopted by %s; %s" % (named, context), "runs on")
    signo = os.WTERMSIG(live.child_end) if live.child_end != -1 and \
        os.WIFSIGNALED(live.child_end) else None
    sent = [d for d in live.got if d.signo == signo]
    by = "from %s" % live.sender(sent[-1]) if sent else \
        "from the kernel, which gives no account of a SIGKILL" if signo == signal.SIGKILL \
        else "with no delivery seen"
    return Report("the child %s, %s; %s" % (describe_status(live.child_end), by, context),
                  "killed (%s)" % signal_name(signo) if signo else "ended")


@check("waits-for-child", "exits", "a choice, reported: whether the launcher ends before its "
       "child, or waits for it, or runs it in its own place.", kind=REPORTED)
def waits_for_child(ex):
    text, brief = waits(ex)
    return Report(text, brief)


def waits(ex):
    """(evidence, brief) of whether the launcher waits for its child, from
    the child that held in the clean state."""
    seen = ex.held
    if isinstance(seen, Verdict):
        raise seen.said("the child did not hold: %s" % seen)
    if seen.child.pid == seen.launcher:
        return "the launcher ran the child in its own place; %s" % chain(seen), "in place"
    if seen.chain[0].pid != seen.launcher:
        return "the launcher had ended by the time its child held; %s" % chain(seen), \
            "ends first"
    return "the launcher still ran while its child held; %s" % chain(seen), "waits"


@check("child-terminal", "ctrl-c", "a fact a reader needs: in the foreground of a pty, the "
       "child's group owns the terminal, is in the background, has no controlling terminal, "
       "or has a terminal of its own (script, sudo's use_pty).", kind=REPORTED)
def child_terminal(live):
    context = "%s; %s" % (chain(live), live.ran)
    where = live.terminal
    if where in ("foreground", "background"):
        if live.said_ground not in (None, where):
            raise NoVerdict("the helper disagrees with the kernel: it printed %s, where the "
                            "kernel shows its group in the %s" % (live.said_ground, where))
        return Report("the child's group is in the %s of the job's terminal; %s" % (
            where, context), where)
    if where == "none":
        return Report("the child has no controlling terminal; %s" % context, "none")
    return Report("the child has a terminal of its own, %s; %s" % (where, context), "its own")

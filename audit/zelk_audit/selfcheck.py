"""The self-check: the helper, started alone exactly as each subject will be,
must prove that it is the helper (its help listing, and reports of itself
that equal the kernel's view of it while it holds) and that it was handed
what the audit meant to hand it. Each problem comes with its own advice: a
program that is not the helper needs another --helper, a helper handed
something else needs another place to run."""

import os

from . import proc, protocol, trace
from .observe import Helper, watch
from .spawn import CLEAN, run
from .verdicts import NoVerdict

NOT_THE_HELPER = ("name the helper that this audit knows with --helper: one whose help listing "
                  "names its fourteen commands and whose reports match what the kernel shows")
HANDED_ELSE = ("run the audit where the helper inherits nothing else, such as outside a sandbox "
               "or wrapper that changes it")


def identity_problems(helper, env):
    """What shows that the program is not the helper, from its listing."""
    listing = run([helper, "help"], env)
    commands = protocol.help_commands(listing.out)
    if commands != list(protocol.COMMANDS):
        return ["its help listing names %s, not the helper's fourteen commands" %
                ", ".join(commands)]
    return []


def hand_down_problems(held, hand):
    """Where what the helper reports of itself differs from `hand`."""
    wanted = {"ignored": set(hand.ignored), "blocked": set(hand.blocked),
              "fds": {0, 1, 2} | {n for n, _ in hand.keep}}
    found = []
    for key, value in wanted.items():
        got = held.reports[key] & proc.LOW if key != "fds" else held.reports[key]
        if got != value:
            shown = protocol.listed if key == "fds" else protocol.names
            found.append("had %s %s; %s expected" % (shown(got), key, shown(value)))
    return found


def self_check(helper, env, hand=CLEAN):
    """What differs where the helper is started alone under `hand`, with
    what to do about it, or None."""
    try:
        problems = identity_problems(helper, env)
        held = watch([helper] + list(protocol.REPORT_AND_HOLD), env, hand, Helper(helper))
        if len(held.reports) != 5:
            raise NoVerdict("it printed %r" % held.output)
    except NoVerdict as e:
        return "the helper %s, started alone, did not run as the helper: %s; %s" % (
            helper, e, NOT_THE_HELPER)
    if held.child.exe != os.path.realpath(helper):
        problems.append("it runs as %s" % held.child.exe)
    problems += proc.disagreements(held.reports, held.child)
    advice = NOT_THE_HELPER if problems else HANDED_ELSE
    problems += hand_down_problems(held, hand)
    if problems:
        return "the helper %s, started alone as each subject is, %s. To audit, %s" % (
            helper, "; ".join(problems), advice)
    return None


def trace_problem(helper, env):
    """Why the audit may not trace the helper it started, or None: the
    run-time checks count each signal from the kernel's account of it."""
    refused = []

    def seize(held):
        try:
            trace.seize(held.child.pid)
        except trace.Refused as e:
            refused.append(str(e))
    try:
        watch([helper] + list(protocol.REPORT_AND_HOLD), env, CLEAN, Helper(helper), act=seize)
    except NoVerdict as e:
        return "the helper %s, started alone, did not hold: %s" % (helper, e)
    if refused:
        return ("the kernel refuses to let the audit trace the helper it started (%s), and the "
                "scenarios count the signals the child takes that way. Run the audit where "
                "tracing a descendant is allowed (not under strace or gdb, nor with "
                "kernel.yama.ptrace_scope above 1), or leave the scenarios out with "
                "--scenarios ''" % refused[0])
    return None

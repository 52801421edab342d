"""The launcher audit's front end: its subjects are launchers, each a
command line given as one argument, or a catalogue's line. Every input is
read and checked before any launcher runs."""

import os

from .. import cli, runner
from ..selfcheck import self_check, trace_problem
from ..spawn import controlled_env
from . import CHECKS
from .catalogue import HELPER_DIR, command_problem, read_catalogue, split
from .launcher import Launcher
from .scenarios import SCENARIOS
from .states import STATES, hand

COMMAND_LINE = "the command line"
# Launchers audited at once: at run time each mostly waits out a window.
WORKERS = 10
KIND = runner.Kind(title="zelk launcher audit", key="launchers", registry=CHECKS, open=Launcher)


def prove_contexts(helper, contexts, home):
    """The self-check in every state the launchers will be started in, and,
    where a scenario counts signals, the right to trace the helper."""
    null = os.open(os.devnull, os.O_RDONLY)
    try:
        for state in [c for c in contexts if c in STATES] or ["clean"]:
            problem = self_check(helper, controlled_env(home), hand(state, null))
            if problem:
                return "started %s: %s" % (state, problem)
    finally:
        os.close(null)
    if any(c in SCENARIOS for c in contexts):
        return trace_problem(helper, controlled_env(home))
    return None


def chosen(p, given, known, what):
    """The contexts named in `given`, comma-separated, each one of `known`."""
    names = [n for n in given.split(",") if n]
    unknown = [n for n in names if n not in known]
    if unknown:
        p.error("unknown %s %s; the %ss are %s" % (what, ", ".join(unknown), what,
                                                    ", ".join(known)))
    return names


def chosen_contexts(p, args):
    """The states and scenarios to run, each allowed by --states or
    --scenarios; --only may narrow them."""
    contexts = chosen(p, args.states, STATES, "state") + \
        chosen(p, args.scenarios, SCENARIOS, "scenario")
    if args.only is None:
        args.only = ",".join(c.id for c in CHECKS.checks if c.context in contexts)
    only = [c for c in CHECKS.checks if c.id in args.only.split(",")]
    outside = [c for c in only if c.context not in contexts]
    if outside:
        p.error("%s belong%s to a state or scenario that --states or --scenarios leaves out "
                "(%s)" % (", ".join(c.id for c in outside), "s" if len(outside) == 1 else "",
                          ", ".join(sorted({c.context for c in outside}))))
    return [c for c in list(STATES) + list(SCENARIOS) if any(k.context == c for k in only)]


def entries(p, args):
    """[(name, command, files, where)]: the catalogue's, then the command line's."""
    found = []
    if args.catalogue:
        try:
            found = read_catalogue(args.catalogue)
        except (OSError, ValueError) as e:
            p.error(str(e))
    for given in args.subjects:
        problem = command_problem(given)
        if problem:
            p.error("the launcher %r: %s" % (given, problem))
        other = next((where for name, _, _, where in found if name == given), None)
        if other:
            p.error("the launcher %r is named twice: %son the command line" % (
                given, "at %s and " % other if other != COMMAND_LINE else ""))
        found.append((given, given, {}, COMMAND_LINE))
    return found


def main(argv, entry):
    p = cli.parser(entry, "Audits what launchers (runtimes' spawn calls, build tools, wrappers, "
                   "inits) hand their children, and what they do while their child runs and "
                   "when it ends, with zelk_test_helper as the child.",
                   ("LAUNCHER", "a command line, where a bare {} stands for the child's words, "
                    "and {} in a quoted or longer word for its command line quoted for sh; with "
                    "no {}, the child's words are appended"), workers=WORKERS)
    p.add_argument("--states", default=",".join(STATES),
                   help="comma-separated states to start each launcher in: %s" % ", ".join(STATES))
    p.add_argument("--scenarios", default=",".join(SCENARIOS),
                   help="comma-separated scenarios to run each launcher through once its child "
                   "runs: %s" % ", ".join(SCENARIOS))
    p.add_argument("--catalogue", metavar="FILE",
                   help="launchers a line: a name, then its command line; an indented FILE: TEXT "
                   "or +x FILE: TEXT line writes a file beside it; `#` starts a comment")
    args = p.parse_args(argv)
    if args.list:
        return cli.listing(CHECKS)
    contexts = chosen_contexts(p, args)
    found = entries(p, args)
    for name, command, _, where in found:
        first = split(command)[0][0]  # {helper-dir}/... is known only later
        problem = None if first.startswith(HELPER_DIR) else cli.program_problem(first)
        if problem:
            p.error("%s: the launcher %r: %s" % (where, name, problem))
    cli.finish_args(p, args, CHECKS, [name for name, _, _, _ in found])
    return runner.start(KIND, args, [(e[0], e) for e in found],
                        lambda home: prove_contexts(args.helper, contexts, home))

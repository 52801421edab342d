"""The launcher audit's front end: its subjects are launchers, each a
command line given as one argument, or a catalogue's line. Every input is
read and checked before any launcher runs."""

import os

from .. import cli, runner
from ..selfcheck import self_check
from ..spawn import controlled_env
from . import CHECKS
from .catalogue import HELPER_DIR, command_problem, read_catalogue, split
from .launcher import Launcher
from .states import STATES, hand

COMMAND_LINE = "the command line"
KIND = runner.Kind(title="zelk launcher audit", key="launchers", registry=CHECKS, open=Launcher)


def prove_states(helper, states, home):
    """The self-check in every state the launchers will be started in."""
    null = os.open(os.devnull, os.O_RDONLY)
    try:
        for state in states:
            problem = self_check(helper, controlled_env(home), hand(state, null))
            if problem:
                return "started %s: %s" % (state, problem)
    finally:
        os.close(null)
    return None


def chosen_states(p, args):
    """The states to run, each allowed by --states; --only may narrow them."""
    states = args.states.split(",")
    unknown = [s for s in states if s not in STATES]
    if unknown:
        p.error("unknown state %s; the states are %s" % (", ".join(unknown), ", ".join(STATES)))
    if args.only is None:
        args.only = ",".join(c.id for c in CHECKS.checks if c.context in states)
    only = [c for c in CHECKS.checks if c.id in args.only.split(",")]
    outside = [c for c in only if c.context not in states]
    if outside:
        p.error("%s belong%s to a state that --states leaves out (%s)" % (
            ", ".join(c.id for c in outside), "s" if len(outside) == 1 else "",
            ", ".join(sorted({c.context for c in outside}))))
    return [s for s in STATES if any(c.context == s for c in only)]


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
                   "inits) hand their children, with zelk_test_helper as the child.",
                   ("LAUNCHER", "a command line, where a bare {} stands for the child's words, "
                    "and {} in a quoted or longer word for its command line quoted for sh; with "
                    "no {}, the child's words are appended"))
    p.add_argument("--states", default=",".join(STATES),
                   help="comma-separated states to start each launcher in: %s" % ", ".join(STATES))
    p.add_argument("--catalogue", metavar="FILE",
                   help="launchers a line: a name, then its command line; an indented FILE: TEXT "
                   "or +x FILE: TEXT line writes a file beside it; `#` starts a comment")
    args = p.parse_args(argv)
    if args.list:
        return cli.listing(CHECKS)
    states = chosen_states(p, args)
    found = entries(p, args)
    for name, command, _, where in found:
        first = split(command)[0][0]  # {helper-dir}/... is known only later
        problem = None if first.startswith(HELPER_DIR) else cli.program_problem(first)
        if problem:
            p.error("%s: the launcher %r: %s" % (where, name, problem))
    cli.finish_args(p, args, CHECKS, [name for name, _, _, _ in found])
    return runner.start(KIND, args, [(e[0], e) for e in found],
                        lambda home: prove_states(args.helper, states, home))

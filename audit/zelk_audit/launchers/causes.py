"""Where a deviation comes from, along the chain from the launcher down to
the child. Each cause is (short, long): a few words for a matrix's cell,
and the whole story for the evidence.

The first process whose state differs from what the launcher was handed is
where it changed. The launcher answers for its own state and for what it
hands the process it starts; a process between the launcher and the child
answers only for a change it makes itself, which the audit tells by running
it again, handed that state itself, and seeing what it hands on. Where the
launcher had exited, its part cannot be read, and the child is never blamed
for what it was handed."""

import os
import re
import signal

NOBODY = "the launcher had exited: no process blamed"


def signal_name(signo):
    try:
        return signal.Signals(signo).name
    except ValueError:
        return str(signo)


def state_of(field, present):
    """"ignored", "at its default", "blocked" or "unblocked"."""
    return field if present else "unblocked" if field == "blocked" else "at its default"


def who(seen, p):
    """A process as the evidence names it: its name, its program where that
    differs, its pid; the launcher that ran the child in its own place by
    the launcher's name."""
    if p.pid == seen.launcher and p.pid == seen.child.pid and seen.program != p.name:
        return "%s (pid %d, which became the child)" % (seen.program, p.pid)
    program = os.path.basename(os.path.realpath(p.exe))
    return "%s (%spid %d)" % (p.name, program + ", " if program != p.name else "", p.pid)


def short(seen, p):
    return seen.program if p.pid == seen.launcher == seen.child.pid else p.name


def chain(seen):
    line = " -> ".join(who(seen, p) for p in seen.chain)
    if seen.chain[0].pid != seen.launcher:
        line = "the launcher had exited; " + line
    return "the chain: " + line


def threads_holding(p, signo, blocked):
    """The threads of `p` whose masks have `signo` as `blocked` says, where
    its threads disagree; [] where all agree."""
    if len(p.threads) < 2:
        return []
    holding = [t for t in p.threads if (signo in t[2]) == blocked]
    return holding if len(holding) < len(p.threads) else []


def threads_said(p, holding, what):
    names = ", ".join("%d %s" % (tid, name) for tid, name, _ in holding[:4])
    more = " and %d more" % (len(holding) - 4) if len(holding) > 4 else ""
    return "%s in %d of its %d threads (%s%s)" % (what, len(holding), len(p.threads), names,
                                                  more)


def own_change(seen, p, signo, field, handed):
    """(short, long) for the launcher's own state, which it handed down."""
    name, verb = signal_name(signo), {"ignored": "ignores", "blocked": "blocks"}[field]
    if not handed:
        return ("%s %s %s" % (short(seen, p), verb, name),
                "%s has %s %s itself, and handed it down" % (who(seen, p), name, field))
    if field == "ignored" and signo in p.caught:
        return ("%s catches %s" % (short(seen, p), name), "%s catches %s: a handler installed "
                "over an inherited ignore" % (who(seen, p), name))
    if field == "blocked":
        still = threads_holding(p, signo, True)
        return ("%s unblocks %s" % (short(seen, p), name), "%s does not block %s in its main "
                "thread: a mask dropped%s" % (who(seen, p), name, "; it still blocks it" +
                                             threads_said(p, still, "") if still else ""))
    return ("%s resets %s" % (short(seen, p), name),
            "%s has %s at its default itself" % (who(seen, p), name))


def for_the_child(seen, parent, signo, field, handed):
    """(short, long) where `parent` holds the state and the child does not:
    a change for the child alone, unless a thread of the parent's holds the
    child's state, and may be the one that started it."""
    name = signal_name(signo)
    if field == "blocked":
        holding = threads_holding(parent, signo, not handed)
        if holding:
            what = "does not block %s" % name if handed else "blocks %s" % name
            return ("%s %s in %d of %d threads" % (short(seen, parent), what, len(holding),
                                                   len(parent.threads)),
                    "%s %s: the child has the mask of the thread that started it, which may "
                    "be one of them" % (who(seen, parent), threads_said(parent, holding, what)))
    change = ("resets %s" if handed else {"ignored": "ignores %s", "blocked": "blocks %s"}[field]) \
        % name
    return ("%s %s for the child alone" % (short(seen, parent), change),
            "%s %s %s itself, and handed it down otherwise: a change for the child alone" % (
                who(seen, parent), "still has" if handed else "does not have", name + " " + field))


def between(seen, i, signo, field, handed):
    """(short, long) where a process between the launcher and the child does
    not hold what the one above it holds: run again alone, handed what the
    launcher was handed, it shows whose change it was."""
    p, name = seen.chain[i], signal_name(signo)
    above = seen.chain[i - 1] if i else None
    started = seen.replay(p)
    if started is None:
        return ("changed at %s" % p.name, "changed at %s or by the process that started it; "
                "run again alone, it started no child to tell which" % who(seen, p))
    kept = signo in getattr(started, field)
    tried = "run again alone and %s, it hands %s on %s" % (seen.described, name,
                                                           state_of(field, kept))
    if kept == handed:
        if above is None:
            return ("changed before %s, by the launcher that had exited" % p.name,
                    "changed before %s, by the launcher, which had exited, or a process between "
                    "them that had exited too: %s" % (who(seen, p), tried))
        change = "resets %s" % name if handed else "sets %s %s" % (name, field)
        return ("%s %s for %s" % (short(seen, above), change, p.name),
                "%s %s for the process it started, %s: %s" % (who(seen, above), change,
                                                              who(seen, p), tried))
    if handed:
        return ("lost at %s" % p.name, "lost at %s, between the launcher and the child, by "
                "itself: %s" % (who(seen, p), tried))
    return ("%s sets %s %s" % (p.name, name, field), "set %s at %s, between the launcher and "
            "the child, by itself: %s" % (field, who(seen, p), tried))


def traced(seen, signo, field, handed):
    """(short, long): where `signo` stopped being in `field` (`handed`: the
    launcher was handed it so) on the way to the child, or None."""
    for i, p in enumerate(seen.chain):
        if (signo in getattr(p, field)) == handed:
            continue
        alive = seen.chain[0].pid == seen.launcher
        if p.pid != seen.child.pid:
            return own_change(seen, p, signo, field, handed) if i == 0 and alive else \
                between(seen, i, signo, field, handed)
        if i > 0:
            return for_the_child(seen, seen.chain[i - 1], signo, field, handed)
        if alive:
            return own_change(seen, p, signo, field, handed)
        return NOBODY, "%s: the child was handed %s %s by a launcher that was gone when it " \
            "was read" % (NOBODY, signal_name(signo), state_of(field, not handed))
    return None


def signal_causes(seen, signos, field, handed):
    """(short, long) for a set of signals, each cause once, the short ones
    that differ only in their signal said as one ("ignores SIGPIPE and
    SIGXFSZ")."""
    found = [(signal_name(n), traced(seen, n, field, handed)) for n in sorted(signos)]
    found = [(name, cause) for name, cause in found if cause]
    return said_once(found)


def said_once(found):
    """(short, long) of [(word, (short, long))], where each short names its
    word: the short ones that differ only in their word said as one."""
    shorts = {}
    for word, (short, _) in found:
        shorts.setdefault(re.sub(r"\b%s\b" % re.escape(word), "\0", short, count=1),
                          []).append(word)
    return ("; ".join(template.replace("\0", " and ".join(words))
                      for template, words in shorts.items()),
            "; ".join(dict.fromkeys(long for _, (_, long) in found)))


def descriptor_cause(seen, fd, target):
    """(short, long) of where descriptor `fd`, leading to `target`, came from."""
    for i, p in enumerate(seen.chain):
        if p.pid == seen.child.pid:
            if i == 0:
                return (NOBODY, NOBODY) if p.pid != seen.launcher else (
                    "%s opens %d" % (short(seen, p), fd), "opened by %s" % who(seen, p))
            parent = seen.chain[i - 1]
            return ("%s opens %d for the child" % (short(seen, parent), fd),
                    "opened for the child alone by %s" % who(seen, parent))
        holding = sorted(n for n, t in p.fds.items() if t == target)
        if holding:
            return ("%s hands down %d" % (short(seen, p), fd),
                    "%s holds it too, on %s" % (who(seen, p), " ".join(map(str, holding))))
    return NOBODY, NOBODY

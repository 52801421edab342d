"""A held child, observed: runs a command under a chosen hand-down, finds the
helper among the processes below the audit, waits until it holds, and reads
what the kernel shows of it and of every process between the audit and it,
with the helper's own reports where they came through. Every audit that
needs the kernel's view of the helper comes here: the self-check, the
launcher audit, the shell checks that look at the helper while it waits."""

import collections
import os
import time

from . import proc, protocol
from .spawn import DEADLINE, describe_status, run
from .verdicts import NoVerdict, TimedOut

# Seconds the child's output has to come through once it holds: written
# straight to the audit's pipes, it is there already, unless the machine is
# loaded; relayed by the launcher, it may never come whole while it holds.
PASS_THROUGH = {"straight": 1.0, "relayed": 0.3}
SETTLE = 0.2  # seconds with nothing left below the audit before a command counts as ended
STOPPED = 1.0  # seconds a launcher may stay stopped before it holds a child
AT_REST = 2.0  # seconds the processes above a holding child have to come to rest
# How the kernel shows a helper asleep in its pause, learned from the first
# one whose report named it (/proc/PID/syscall's first field): wchan, which
# names the kernel's sleep, may read 0.
ASLEEP = set()

# `launcher` is the pid the audit started; `chain` runs from the first
# process below the audit's own to the child, `child` its last; `started`
# counts the helpers seen; `reports` are the child's own (protocol.reports),
# {} where none came through whole or two children wrote at once; `output`
# is the head and tail of what the command printed; `handed` maps 0, 1 and 2
# to what they led to when the command started; `native` says whether the
# child runs the helper's file itself, not inside another program.
Held = collections.namedtuple("Held", "launcher chain child started reports output handed "
                              "native")


class Helper:
    """The helper as the file it runs, wherever that is mounted."""

    def __init__(self, path):
        st = os.stat(path)
        self.identity = st.st_dev, st.st_ino

    def runs(self, pid):
        return proc.identity(pid) == self.identity

    def running(self):
        """The pid of a process below the audit that runs the helper, or None."""
        return next((p for p in sorted(proc.descendants(os.getpid())) if self.runs(p)), None)


def syscall(pid):
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0]
    except (OSError, IndexError):
        return None


def asleep(pid):
    """Whether the process sleeps in a pause, as a held helper does."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            wchan = f.read()
    except OSError:
        return False
    return proc.state(pid) == "S" and ("nanosleep" in wchan or syscall(pid) in ASLEEP)


def own(pid, live):
    """The process below the audit whose own pid, in its namespace, is `pid`."""
    for p in live:
        fields = proc.signal_fields(p)
        if fields and fields.get("NSpid", p) == pid:
            return p
    return None


def settle(seen):
    """Reads the processes above the child again until none of them runs,
    keeping the first view of one between that has ended. One that still
    runs may yet change what it holds: dash blocks every signal around its
    vfork and empties its mask again only once it runs, after the child's
    exec. Those at the top that have ended by then, the launcher first, had
    exited: whether they were read before they ended is a race, so they are
    read no more."""
    above = seen["line"][:-1]
    if not seen["rested"]:
        before = [proc.state(p) for p in above]
        fresh = [proc.process(p) for p in above]
        after = [proc.state(p) for p in above]
        if not set(before + after) & {"R", "D"}:
            ended = [state in proc.ENDED for state in after]
            seen["chain"][:-1] = [then if gone or not now else now
                                  for now, gone, then in zip(fresh, ended, seen["chain"])]
            top = next((i for i, gone in enumerate(ended) if not gone), len(ended))
            seen["chain"], seen["line"] = seen["chain"][top:], seen["line"][top:]
            seen["rested"] = True
    return seen["rested"] or time.monotonic() > seen["at"] + AT_REST


def hold(seen, first, top=None):
    """Holds `first` as the child, with the chain from below `top` (the
    audit) down to it; False where a process of the chain ended while it
    was read, to be read again."""
    line = proc.chain(first, top or os.getpid())
    if line is None:
        return False
    chain = [proc.process(p) for p in line[1:]]
    seen.update(at=time.monotonic(), child=chain[-1], line=line[1:], chain=chain,
                rested=False, native=first in seen["helpers"])
    return True


def holder(seen, said, live, holds=asleep):
    """The child that holds now: the first helper that `holds` (asleep in
    its pause), or the process that the report names as itself (a helper run
    inside another program, which the kernel shows as that program), once
    it sleeps."""
    named = own(said["pid"], live) if "pid" in said else None
    if named is not None and proc.state(named) == "S":
        if named in seen["helpers"]:
            ASLEEP.add(syscall(named))
        return named
    return next((p for p in seen["helpers"] if holds(p)), None)


def reread(seen, out, err):
    """The child's reports so far, parsed again only once more output came.
    Two children's lines in one stream are never read as one's."""
    key = (out.received, err.received, len(seen["helpers"]) < 2)
    if seen.get("read") != key:
        seen.update(read=key, said=protocol.reports(out.text(), err.text()) if key[2] else {})
    return seen["said"]


def stopped_for_good(seen, pid):
    """Raises NoVerdict where the launcher, `pid`, has been stopped for
    STOPPED seconds before it started a child that holds: nothing the audit
    does continues it."""
    if proc.state(pid) not in proc.STOPPED:
        seen.pop("stopped", None)
    elif time.monotonic() > seen.setdefault("stopped", time.monotonic()) + STOPPED:
        raise NoVerdict("it stopped (pid %d) before it started the child that holds, and "
                        "stayed stopped for %g s" % (pid, STOPPED))


def watch(argv, env, hand, helper, cwd=None, deadline=DEADLINE, program=None, holds=asleep,
          act=None):
    """The Held child of `argv`, run as the leader of a new session under
    `hand`; NoVerdict where it never started a child that holds. `holds(pid)`
    tells a helper that holds; `act(held)`, where given, is called once the
    child holds, while everything still runs."""
    seen = {"helpers": []}

    def look(pid, out, err):
        seen.setdefault("handed", {0: os.devnull, 1: out.target, 2: err.target})
        live = proc.descendants(os.getpid())
        seen["helpers"] += [p for p in sorted(live) if p not in seen["helpers"] and helper.runs(p)]
        said = reread(seen, out, err)
        if "child" not in seen:
            first = holder(seen, said, live, holds)
            if first is not None and hold(seen, first):
                return False
            stopped_for_good(seen, pid)
            # Nothing is left to start the child: seen twice, since an
            # orphan may not yet show its new parent.
            if live:
                seen.pop("empty", None)
            return time.monotonic() > seen.setdefault("empty", time.monotonic()) + SETTLE
        whole = said.get("pid") == seen["child"].own_pid and "blocked" in said
        streams = {seen["child"].fds.get(fd) for fd in (1, 2)}
        way = "straight" if {out.target, err.target} & streams else "relayed"
        done = settle(seen) and (whole or len(seen["helpers"]) > 1 or
                                 time.monotonic() > seen["at"] + PASS_THROUGH[way])
        if done and act and None not in seen["chain"]:
            act(Held(pid, seen["chain"], seen["child"], len(seen["helpers"]),
                     said if said.get("pid") == seen["child"].own_pid else {}, "",
                     seen["handed"], seen["native"]))
        return done

    try:
        ran = run(argv, env, hand, cwd=cwd, during=look, follow=True, deadline=deadline,
                  program=program)
    except TimedOut as e:
        if "child" in seen:
            raise
        raise e.said("it started no child that holds within %g s; %s" % (
            deadline, str(e).split("; ", 1)[-1]))
    output = protocol.clip(ran.out + ran.err)
    if "child" not in seen or None in seen["chain"]:
        raise NoVerdict("it %s without starting the child that holds; it printed %r" % (
            "ended" if ran.status is None else describe_status(ran.status), output))
    said = protocol.reports(ran.out, ran.err) if len(seen["helpers"]) < 2 else {}
    return Held(ran.pid, seen["chain"], seen["child"], max(1, len(seen["helpers"])),
                said if said.get("pid") == seen["child"].own_pid else {}, output, seen["handed"],
                seen["native"])

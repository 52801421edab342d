"""The kernel's view of a process, read from /proc: the oracle that every
verdict rests on, and the family tree that the reaper follows."""

import collections
import os
import re

Stat = collections.namedtuple("Stat", "state ppid pgrp session tpgid")
# One process as the kernel shows it: its name (a script's own, not its
# interpreter's), its program and command line, its group and session, its signals, each of
# its threads' masks as (tid, name, blocked), its descriptors with their
# targets, and its pid and group as it sees them in its own PID namespace.
Process = collections.namedtuple("Process", "pid name exe words pgrp session ignored blocked "
                                 "caught threads fds own_pid own_pgrp")
LOW = set(range(1, 32))  # the signals every C library lets a parent set
# Programs that take a script as their first argument, a script that need
# not say so in a #! line.
INTERPRETERS = re.compile(r"((ba|da|z|k|mk|y)?sh|busybox|python[\d.]*|perl[\d.]*|ruby[\d.]*|"
                          r"node(js)?|tclsh[\d.]*|wish[\d.]*|php[\d.]*|lua[\d.]*|Rscript)")


def stat(pid):
    """The kernel's view of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return Stat(fields[0], *(int(field) for field in fields[1:4] + fields[5:6]))


ENDED = ("Z", "X", "gone")  # states of a process that has ended
STOPPED = ("T", "t")  # stopped, by a signal or by its tracer


def state(pid):
    """The process's state letter, "gone" once it has been reaped."""
    st = stat(pid)
    return st.state if st else "gone"


def signal_fields(pid, folder="/proc/%d"):
    """{"SigBlk": set, "SigIgn": set, "SigCgt": set} of signal numbers 1 to
    64, with "NSpid" and "NSpgid" as the numbers in its own namespace, or
    None once the process is gone."""
    fields = {}
    try:
        with open((folder % pid) + "/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("SigBlk", "SigIgn", "SigCgt"):
                    bits = int(value.strip(), 16)
                    fields[name] = {n for n in range(1, 65) if bits >> (n - 1) & 1}
                elif name in ("NSpid", "NSpgid"):
                    fields[name] = int(value.split()[-1])
    except (OSError, ValueError, IndexError):
        return None
    return fields if {"SigBlk", "SigIgn", "SigCgt"} <= set(fields) else None


def thread_ids(pid):
    """The ids of the process's threads, its own first; [] once it is gone."""
    try:
        return sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        return []


def threads(pid):
    """((tid, name, blocked), ...) for each thread of the process: threads'
    masks may differ, and the process-wide view shows its main thread's alone."""
    found = []
    try:
        tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        return ()
    for tid in tids:
        fields = signal_fields(tid, "/proc/%d/task/%%d" % pid)
        try:
            with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue
        if fields is not None:
            found.append((tid, name, frozenset(fields["SigBlk"])))
    return tuple(found)


def catches(pid, signo):
    fields = signal_fields(pid)
    return bool(fields) and signo in fields["SigCgt"]


def descriptors(pid):
    """{number: target} of the process's open descriptors, or None once it is gone."""
    folder = "/proc/%d/fd" % pid
    try:
        numbers = [int(name) for name in os.listdir(folder)]
    except OSError:
        return None
    found = {}
    for n in numbers:
        try:
            found[n] = os.readlink("%s/%d" % (folder, n))
        except OSError:
            pass  # closed as we looked
    return found


def executable(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def identity(pid):
    """The device and inode of the file the process runs, wherever it is
    mounted, or None."""
    try:
        st = os.stat("/proc/%d/exe" % pid)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [word.decode(errors="replace") for word in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def parents():
    """{pid: ppid} of every live process; zombies have ended and wait only
    to be reaped, so they are left out."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = stat(int(name))
            if st is not None and st.state != "Z":
                found[int(name)] = st.ppid
    return found


def descendants(root, spare=()):
    """The live descendants of `root`, leaving out the processes in `spare`
    and everything below them."""
    children = collections.defaultdict(list)
    for pid, ppid in parents().items():
        children[ppid].append(pid)
    found, todo = [], list(children[root])
    while todo:
        pid = todo.pop()
        if pid in spare:
            continue
        found.append(pid)
        todo.extend(children[pid])
    return found


def script(pid, words, exe):
    """The script an interpreter runs: its first argument, where that is a
    file of text that names this program in its #! line, or that a known
    interpreter reads; None for any other program or argument."""
    if len(words) < 2 or words[1].startswith("-"):
        return None
    path = os.path.join("/proc/%d/cwd" % pid, words[1])
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return None
    if head.startswith(b"\x7fELF"):
        return None
    if head.startswith(b"#!"):
        line = head[2:].split(b"\n")[0].decode(errors="replace").split()
        named = line[1] if line and os.path.basename(line[0]) == "env" and len(line) > 1 else \
            line[0] if line else ""
        program = os.path.basename(os.path.realpath(exe))
        if os.path.realpath(named) == os.path.realpath(exe) or \
                ("/" not in named and named and program.startswith(named)):
            return os.path.basename(words[1])
    if INTERPRETERS.fullmatch(os.path.basename(exe)):
        return os.path.basename(words[1])
    return None


def process(pid):
    """The kernel's view of one process, or None once it is gone. It is named
    by what it runs, as it was started (sh, where the program is dash), or
    by its script where it is an interpreter; never after an argument."""
    st, signals, fds = stat(pid), signal_fields(pid), descriptors(pid)
    if st is None or signals is None or fds is None:
        return None
    words = command_line(pid)
    exe = executable(pid) or "?"
    # A process that retitles itself ("npm run child") keeps its name first.
    started = words[0].split(" ")[0] if words else ""
    name = script(pid, words, exe) or os.path.basename(started) or os.path.basename(exe)
    return Process(pid, name, exe, words, st.pgrp, st.session, signals["SigIgn"], signals["SigBlk"],
                   signals["SigCgt"], threads(pid), fds, signals.get("NSpid", pid),
                   signals.get("NSpgid", st.pgrp))


def disagreements(reports, p):
    """Where the helper's reports of itself (protocol.reports) differ from
    the kernel's view of it, `p`, in the signals every C library lets a
    parent set."""
    kernel = {"pid": p.own_pid, "pgrp": p.own_pgrp, "fds": set(p.fds), "ignored": p.ignored & LOW,
              "blocked": p.blocked & LOW}
    found = []
    for key, value in reports.items():
        mine = value & LOW if key in ("ignored", "blocked") else value
        if mine != kernel[key]:
            found.append("it reports %s %r where the kernel shows %r" % (key, mine, kernel[key]))
    return found


def chain(pid, top):
    """The processes from `top` down to `pid`, both included, by their
    parents; None where `pid` is no descendant of `top`."""
    line = [pid]
    while line[-1] != top:
        st = stat(line[-1])
        if st is None or st.ppid <= 1:
            return None
        line.append(st.ppid)
    return line[::-1]

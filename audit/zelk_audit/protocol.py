"""The helper's text protocol, read in one place: the words the audit gives
it and what its lines mean. Every reading of the helper's output comes here
to be parsed, by the checks and the self-check alike."""

import re
import signal

from .verdicts import NoVerdict

BANNER = "zelk_test_helper: helper utility for zelk"
# The help listing's commands, in the order the helper lists them.
COMMANDS = ("become_foreground_then_print_stderr", "help", "nohup_wait", "print_blocked_signals",
            "print_fds", "print_ignored_signals", "print_pgrp", "print_pid_then_sleep",
            "print_stdout_stderr", "print_stop_cont", "report_foreground",
            "report_foreground_loop", "sigint_parent", "sigkill_self")
# Words that end a run with the helper alive and unchanged: its lines are
# flushed and its pid named, and it waits until the audit has read /proc.
HOLD = ("print_pid_then_sleep", "report_foreground_loop")
# Every report of itself, held. The first print_stdout_stderr marks where the
# helper's own lines begin on each stream, after whatever the launcher
# printed; the second parts the ignored signals from the blocked ones.
REPORT_AND_HOLD = ("print_stdout_stderr", "print_ignored_signals", "print_stdout_stderr",
                   "print_blocked_signals", "print_fds", "print_pgrp") + HOLD


def reports(out, err):
    """What a REPORT_AND_HOLD run said of itself: pid, pgrp, fds, ignored and
    blocked, those of them that its output shows whole, read from its own
    marks on. A stream where a line is none of the helper's says nothing."""
    out, err = out.replace("\r\n", "\n"), err.replace("\r\n", "\n")
    found = {}
    lines = out.split("\n")
    at = next((i for i in range(len(lines) - 1) if lines[i:i + 2] == ["stdout", "stdout"]), None)
    if at is not None:
        held = lines[at + 2:at + 5]
        if len(held) == 3 and held[1].isdigit() and held[2].isdigit():
            try:
                found.update(fds=fds(held[0]), pgrp=int(held[1]), pid=int(held[2]))
            except NoVerdict:
                pass
    lines = err.split("\n")
    marks = [i for i, line in enumerate(lines) if line == "stderr"][:2]
    if len(marks) == 2:
        after = [line for line in lines[marks[1] + 1:] if line not in ("foreground", "background")]
        try:
            found.update(ignored=signal_set("\n".join(lines[marks[0] + 1:marks[1]])),
                         blocked=signal_set("\n".join(after)))
        except NoVerdict:
            pass
    return found


def help_commands(text):
    """The command names of a help listing, or NoVerdict where `text` is no
    help listing of the helper's."""
    lines = text.split("\n")
    if lines[:4] != [BANNER, "", "Commands", "--------"]:
        raise NoVerdict("its help listing does not start with the helper's banner: %r" %
                        clip(text, 200))
    return [line[2:-1] for line in lines[4:] if line.startswith("  ") and line.endswith(":") and
            not line.startswith("   ")]


def groups(text, count):
    """The groups that `count` print_pgrp words printed, one a line: the proof
    that the helper ran, and ran as itself."""
    lines = text.splitlines()
    if len(lines) != count or not all(line.isdigit() for line in lines):
        raise NoVerdict("no proof that the helper ran: %d group line(s) expected, read %r" %
                        (count, clip(text)))
    return [int(line) for line in lines]


def signal_number(line):
    """The signal a report line names: "TEXT: N", or TEXT alone where the C
    library's text holds a colon itself."""
    match = re.fullmatch(r"(.*): (\d+)", line)
    if match and ":" not in match.group(1):
        return int(match.group(2))
    for n in range(1, 65):
        try:
            if signal.strsignal(n) == line:
                return n
        except ValueError:
            pass
    raise NoVerdict("unexpected line from the subject or the helper: %r" % clip(line))


def signal_set(text):
    """The signal numbers of a print_blocked_signals or print_ignored_signals
    report, a line each."""
    return {signal_number(line) for line in text.splitlines()}


def fds(line):
    """The descriptors a print_fds line lists."""
    if not re.fullmatch(r"\d+( \d+)*", line):
        raise NoVerdict("print_fds printed %r" % clip(line))
    return {int(n) for n in line.split()}


def names(numbers):
    """A set of signals as a reader knows them: {SIGINT, SIGQUIT}."""
    found = []
    for n in sorted(numbers):
        try:
            found.append(signal.Signals(n).name)
        except ValueError:
            found.append(str(n))
    return "{%s}" % ", ".join(found) if found else "no signal"


def listed(numbers):
    return " ".join(str(n) for n in sorted(numbers))


# Evidence keeps this many characters of what a subject printed, half from
# its head and half from its tail.
EVIDENCE = 2048


def clip(text, keep=EVIDENCE):
    """`text` as evidence: whole up to `keep` characters, else its head and
    tail with how much was cut between them."""
    if len(text) <= keep:
        return text
    half = keep // 2
    return "%s[... %d characters cut ...]%s" % (text[:half], len(text) - 2 * half, text[-half:])

"""A launcher under audit: its command line, the files it needs, and what the
kernel shows of its child in each state, observed once a state."""

import collections
import contextlib
import os
import shlex
import shutil
import tempfile
import time

from ..observe import Held, Helper, watch
from ..spawn import DEADLINE, SEARCH_PATH, controlled_env, run, version_line
from ..verdicts import NotApplicable, NoVerdict, Verdict, extend
from .catalogue import command_words, expand, split
from .scenarios import SCENARIOS
from .states import STATES, hand

# Seconds for --version: a program that knows no such option may take it for
# a file or a command, and wait.
VERSION_DEADLINE = 5.0
# Seconds for a process between the launcher and the child, run again alone,
# to start a child that holds.
REPLAY_DEADLINE = 3.0

# A Held child in a state: `described` says what the launcher was handed,
# `program` names the launcher, and `replay(process)` runs a process of the
# chain again alone in that state, returning the process it started, or None.
Seen = collections.namedtuple("Seen", Held._fields + ("state", "described", "program", "replay"))


def program(word):
    """The launcher's program as a path that still holds in its own folder,
    found as the launcher's own environment finds it."""
    return os.path.abspath(word) if "/" in word else shutil.which(word, path=SEARCH_PATH) or word


class Launcher:
    """`entry` is (name, command line, {file: (text, executable)}, where)."""

    def __init__(self, entry, helper, home):
        self.name, self.given, files = entry[:3]
        self.child = Helper(helper)
        self.home = home
        self.env = controlled_env(home)
        self.helper = helper
        self.files = files
        self.argv = self.words()
        self.program = os.path.basename(split(self.given)[0][0])
        self.command = shlex.join(self.argv)
        self.version = self.identify()
        self.observed = {}
        self.replayed = {}
        self.took = {}  # seconds each state took, until the child held

    def words(self, child=None):
        """The launcher's words, `child` (the child's words) where {} stands."""
        words = command_words(self.given, self.helper,
                              any("{}" in text for text, _ in self.files.values()), child)
        return [program(words[0])] + words[1:]

    @contextlib.contextmanager
    def folder(self, child=None):
        """A folder of the run's own, for its cwd and its temporary files,
        holding the launcher's files written for `child`."""
        folder = tempfile.mkdtemp(dir=self.home)
        try:
            for name, (text, executable) in self.files.items():
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(expand(text, self.helper, child))
                os.chmod(f.name, 0o755 if executable else 0o644)
            yield folder
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def identify(self):
        """The launcher's version, where its program names one for --version."""
        try:
            return version_line(run([self.argv[0], "--version"], self.env, cwd=self.home,
                                    deadline=VERSION_DEADLINE))
        except NoVerdict:
            return None

    def ran(self, state):
        return "ran %s, %s%s" % (self.command, STATES[state].described, ", with %s written "
                                "beside it" % ", ".join(sorted(self.files)) if self.files else "")

    def held(self, state, argv, deadline=DEADLINE, program=None, child=None, **more):
        """The Held child of `argv` run in `state`, in a folder of its own
        with the files written for `child`; `more` goes to observe.watch."""
        null = os.open(os.devnull, os.O_RDONLY)
        try:
            with self.folder(child) as folder:
                return watch(argv, dict(self.env, TMPDIR=folder), hand(state, null), self.child,
                             cwd=folder, deadline=deadline, program=program, **more)
        finally:
            os.close(null)

    def observe(self, state):
        start = time.monotonic()
        try:
            held = self.held(state, self.argv)
            self.took[state] = time.monotonic() - start
        except NoVerdict as e:
            raise e.said("%s; %s" % (self.ran(state), e))
        if not held.native:
            raise NotApplicable(
                "%s; the child ran inside another program, %s (pid %d), which /proc shows in "
                "its place, with its own signals and descriptors: no verdict rests on them" % (
                    self.ran(state), held.child.exe, held.child.pid))
        return Seen(*held, state, STATES[state].described, self.program,
                    lambda p: self.replay(p, state))

    def replay(self, p, state):
        """What `p`, a process of the chain, hands the process it starts when
        it is run again alone in `state`: that process, or None."""
        key = (state, tuple(p.words))
        if key not in self.replayed:
            path = p.exe if os.path.isfile(p.exe) else program(p.words[0])
            try:
                held = self.held(state, p.words, REPLAY_DEADLINE, program=path)
                self.replayed[key] = held.chain[1] if len(held.chain) > 1 else held.child
            except (NoVerdict, IndexError):
                self.replayed[key] = None
        return self.replayed[key]

    def observation(self, context):
        """What was seen in a state, or in a scenario, once each."""
        if context not in self.observed:
            try:
                self.observed[context] = self.observe(context) if context in STATES else \
                    SCENARIOS[context].observe(self)
            except (NoVerdict, NotApplicable) as e:
                self.observed[context] = e
        if isinstance(self.observed[context], Verdict):
            raise self.observed[context]
        return self.observed[context]

    def judge(self, check):
        seen = self.observation(check.context)
        if check.context in SCENARIOS:
            return check.judge(seen)
        try:
            text = check.judge(seen)
        except Verdict as e:
            raise e.said("%s; %s" % (e, self.context(seen)))
        return extend(text, self.context(seen))

    def context(self, seen):
        said = [self.ran(seen.state)]
        if seen.started > 1:
            said.append("it started the helper %d times, and the first is judged, from /proc "
                        "alone" % seen.started)
        elif not seen.reports:
            said.append("from /proc alone: the launcher did not pass the child's output through")
        return "; ".join(said)

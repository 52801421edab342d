"""A shell run interactively on a terminal of its own, with a prompt the
audit can match and job control asked for."""

import os
import re
import shlex
import shutil
import tempfile

from .. import proc
from ..terminal import Terminal, wait_for
from ..verdicts import NoVerdict

PROMPT = b"PROMPT> "
# Typed so that the terminal's echo of a line cannot match what it prints.
SET_PROMPT = "PS1='PR''OMPT> '; PS2=''"
ASK_JOB_CONTROL = "case $- in *m*) echo J''C-on;; *) echo J''C-off;; esac"


class Session(Terminal):
    """`job_control` says whether `set -m` turned job control on."""

    def __init__(self, shell):
        super().__init__(shell.words + ["-i"], shell.env)
        self.shell = shell
        self.typed = []
        self.prompts = 0  # prompts seen, the kept output's and those cut before it
        self.cut_prompts = 0
        self.files = tempfile.mkdtemp(dir=shell.home)
        try:
            self.command(SET_PROMPT)
            self.command("set -m")
            self.type(ASK_JOB_CONTROL)
            answer = self.wait_output(lambda t: re.search(rb"JC-o(n|ff)", t), "answer")
            self.wait_prompt()
        except NoVerdict as e:
            self.close()
            raise e.said("as an interactive shell on a pty: %s" % e)
        self.job_control = b"JC-on" in answer.group(0)

    def ran(self):
        """What the audit ran and typed, for the evidence."""
        return "ran %s; typed %s" % (shlex.join(self.argv), "; ".join(self.typed[3:]) or
                                      "nothing after set -m")

    def cut(self, data):
        self.cut_prompts += data.count(PROMPT)

    def prompts_seen(self):
        return self.cut_prompts + self.output.count(PROMPT)

    def wait_prompt(self):
        want = self.prompts + 1
        self.wait_output(lambda _: self.prompts_seen() >= want, "prompt")
        self.prompts = self.prompts_seen()

    def type(self, line):
        self.typed.append(line)
        self.write(line.encode() + b"\n")

    def command(self, line):
        """Types a line and waits for the prompt that follows it."""
        self.type(line)
        self.wait_prompt()

    def stat(self):
        st = proc.stat(self.pid)
        if st is None or st.state == "Z":
            raise NoVerdict("the shell is gone; it printed %r" % self.tail())
        return st

    def path(self, name):
        return os.path.join(self.files, name)

    def contents(self, name):
        try:
            with open(self.path(name)) as f:
                return f.read()
        except OSError:
            return ""

    def line(self, name):
        """The line the helper wrote to a file, waited for: a shell may write a
        job's output through a process of its own that ends after the prompt."""
        try:
            return wait_for(lambda: self.contents(name).endswith("\n") and self.contents(name),
                            "line in " + name).strip()
        except NoVerdict:
            return self.contents(name).strip()

    def h(self, words, out, err=None):
        """A command line that runs the helper with its streams in files."""
        line = "%s %s >%s" % (shlex.quote(self.shell.helper), words, shlex.quote(self.path(out)))
        return line + (" 2>%s" % shlex.quote(self.path(err)) if err else "")

    def helper_pid(self):
        """The pid of the helper once it runs in this session."""
        return wait_for(self.shell.child.running, "helper under the shell")

    def close(self):
        super().close()
        shutil.rmtree(self.files, ignore_errors=True)

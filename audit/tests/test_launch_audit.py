"""The launcher audit's own tests: the child's place in a launcher's command
line, and verdicts from /proc that name their cause and leave nothing behind."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from test_audit import AUDIT, FIXTURES, HELPER, left_behind, needs, setUpModule  # noqa: F401

from zelk_audit.launchers.catalogue import child_words, command_words, read_catalogue
from zelk_audit.launchers.causes import NOBODY


def launch_audit(*words, helper=HELPER):
    done = subprocess.run([sys.executable, os.path.join(AUDIT, "launch_audit.py"), "--helper",
                           helper, "--format", "json"] + list(words), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    return done.returncode, json.loads(done.stdout) if done.stdout else None, done.stderr


def checks(out, name):
    launcher = next(s for s in out["launchers"] if s["name"] == name)
    return dict(launcher["checks"], **{i: {"verdict": "report", "evidence": e}
                                       for i, e in launcher["reports"].items()})


def judged(out, name):
    return {i: c["verdict"] for i, c in checks(out, name).items() if c["verdict"] != "report"}


def fixture(name):
    return os.path.join(FIXTURES, name)


class TheChildsPlace(unittest.TestCase):
    def test_a_word_inside_a_word_or_appended(self):
        child = child_words("/h")
        line = " ".join(child)
        for command, words in (("run {} --x", ["run"] + child + ["--x"]),
                               ("sh -c '{}; true'", ["sh", "-c", line + "; true"]),
                               ("nice -n 1", ["nice", "-n", "1"] + child),
                               ("ls {helper-dir}", ["ls", "/"] + child),
                               ("su root -c '{}'", ["su", "root", "-c", line])):
            self.assertEqual(command_words(command, "/h"), words, command)

    def test_a_catalogue_keeps_its_text_and_makes_files_executable(self):
        with tempfile.NamedTemporaryFile("wb", suffix=".txt") as f:
            f.write("run-it runsv .\n    +x run: #!/bin/sh\\nexec {}  # caf\u00e9\n"
                    "    notes: a\\tb\\\\c\n".encode())
            f.flush()
            (name, command, files, where), = read_catalogue(f.name)
        self.assertEqual((name, command, where), ("run-it", "runsv .", f.name + ":1"))
        self.assertEqual(files, {"run": ("#!/bin/sh\nexec {}  # caf\u00e9", True),
                                 "notes": ("a\tb\\c", False)})


def bad(*words, catalogue=None, expect=None):
    """The status and last line of stderr of an audit given bad input."""
    with tempfile.TemporaryDirectory() as folder:
        for flag, text in (("--catalogue", catalogue), ("--expect", expect)):
            if text is not None:
                path = os.path.join(folder, flag[2:] + ".txt")
                with open(path, "wb") as f:
                    f.write(text if isinstance(text, bytes) else text.encode())
                words = (flag, path) + words
        status, out, err = launch_audit(*words)
    return status, out, err


class BadInput(unittest.TestCase):
    def test_each_is_refused_before_any_launcher_runs(self):
        for words, catalogue, expect, said in (
                ((), "x env\n    ..: hi\n", None, r"catalogue.txt:2: '\.\.' is no plain file"),
                ((), "x env\n    sub/Makefile: hi\n", None, r":2: 'sub/Makefile' is no plain"),
                ((), "    Makefile: hi\n", None, r":1: FILE: TEXT belongs under a launcher"),
                ((), "x env\n    f: a\\\n", None, r":2: \\ is no escape"),
                ((), b"x env\n\xff\n", None, r":2: not UTF-8 text"),
                ((), "x sh -c {helperdir}/x\n", None, r":1: .*unknown placeholder {helperdir}"),
                ((), "x env\n    f: {helperdir}\n", None, r":2: unknown placeholder"),
                ((), "x env\nx nice\n", None, r":2: the launcher 'x' is named twice, first at "),
                ((), "x {}\n", None, r":1: .*only the child"),
                ((), "x no-such-program\n", None, r":1: the launcher 'x': not found"),
                (("x",), "x env\n", None, r"'x' is named twice: at .*:1 and on the command line"),
                (("env", "env"), None, None, r"'env' is named twice: on the command line"),
                (("{}",), None, None, r"only the child"),
                (("env",), None, "nice keeps-ignored fail\n", r"expect.txt:1: no subject .*'nice'"),
                (("env",), None, "env group-and-session fail\n", r"expect.txt:1: .*never FAIL"),
                (("--states", "clean", "--only", "keeps-ignored", "env"), None, None,
                 r"keeps-ignored belongs to a state or scenario that --states or --scenarios "
                 r"leaves out \(inherited\)"),
                (("--scenarios", "exits", "--only", "ctrl-c-once", "env"), None, None,
                 r"ctrl-c-once belongs to .* leaves out \(ctrl-c\)"),
                (("--states", "nope", "env"), None, None, r"unknown state nope"),
                (("--scenarios", "ctrl-c,nope", "env"), None, None, r"unknown scenario nope; "
                 r"the scenarios are exits, sigterm")):
            status, out, err = bad(*words, catalogue=catalogue, expect=expect)
            self.assertEqual((status, out), (2, None), (words, catalogue, expect))
            self.assertNotIn("Traceback", err)
            self.assertRegex(err.splitlines()[-1], said)


class Verdicts(unittest.TestCase):
    def test_a_launcher_that_never_starts_the_child_is_an_error(self):
        status, out, _ = launch_audit("true {}", "sh -c 'exit 3'")
        self.assertEqual(status, 1)
        for name in ("true {}", "sh -c 'exit 3'"):
            verdicts = {c["verdict"] for c in checks(out, name).values()}
            self.assertEqual(verdicts, {"error"}, name)
        self.assertIn("without starting the child", checks(out, "true {}")["keeps-ignored"]
                      ["evidence"])

    def test_each_deviation_names_its_cause(self):
        status, out, _ = launch_audit(
            "--states", "clean,inherited", os.path.join(FIXTURES, "leaky-launcher") + " {}",
            "python3 -c 'import os; os.system(\"{}\")'",
            "sh -c '{} >/dev/null 2>&1'", os.path.join(FIXTURES, "resting-launcher"))
        self.assertEqual(status, 1)
        leaky = checks(out, os.path.join(FIXTURES, "leaky-launcher") + " {}")
        for check_id, said in (("clean-no-ignored", "{SIGTERM} ignored; cause: leaky-launcher ("),
                               ("clean-no-blocked", "{SIGUSR2} blocked; cause: leaky-launcher ("),
                               ("clean-no-descriptors", "5 -> /dev/null, leaky-launcher (")):
            self.assertEqual(leaky[check_id]["verdict"], "fail", check_id)
            self.assertIn(said, leaky[check_id]["evidence"])
        system = checks(out, "python3 -c 'import os; os.system(\"{}\")'")
        self.assertRegex(system["inherited-mask"]["evidence"], r"lost at sh \(dash, pid \d+\), "
                         r"between the launcher and the child")
        resting = checks(out, os.path.join(FIXTURES, "resting-launcher"))
        self.assertIn("does not block SIGUSR2 in its main thread",
                      resting["inherited-mask"]["evidence"])
        swallowed = checks(out, "sh -c '{} >/dev/null 2>&1'")
        self.assertEqual(swallowed["clean-no-descriptors"]["verdict"], "pass")
        self.assertIn("from /proc alone", swallowed["clean-no-descriptors"]["evidence"])

    def test_each_fail_names_its_true_cause(self):
        folder = tempfile.mkdtemp(dir=os.path.dirname(HELPER))  # where a hard link can be
        try:
            renamed = os.path.join(folder, "renamed")
            os.link(HELPER, renamed)
            launchers = {
                "xargs": "xargs {}",
                "exits": "sh -c '{} & exit 0'",
                "popen-exits": "python3 -c 'import os, subprocess, sys; "
                "subprocess.Popen(sys.argv[1:]); os._exit(0)' {}",
                "resets-for-dash": "python3 -c 'import subprocess; "
                "subprocess.run([\"sh\", \"-c\", \"{}; true\"])'",
                "threaded": fixture("threaded-launcher") + " {}",
                "two-children": "sh -c '{} & {} & wait'",
                "launcher-text": "sh -c 'echo Hangup: 1 >&2; echo stdout; {}'",
                "renamed": "sh -c 'shift; exec %s \"$@\"' sh {}" % renamed,
                "env": "env {}"}
            with tempfile.NamedTemporaryFile("w") as f:
                f.write("".join("%s %s\n" % pair for pair in launchers.items()))
                f.flush()
                _, out, _ = launch_audit("--scenarios", "", "--catalogue", f.name)
        finally:
            shutil.rmtree(folder)
        verdicts = {c["verdict"] for s in out["launchers"] for c in s["checks"].values()}
        self.assertEqual(verdicts, {"pass", "fail"})
        causes = {(s["name"], i): c.get("cause") for s in out["launchers"]
                  for i, c in s["checks"].items() if c["verdict"] == "fail"}
        self.maxDiff = None
        self.assertEqual(causes, {
            ("xargs", "keeps-ignored"): "xargs catches SIGUSR1",
            ("exits", "clean-no-ignored"): NOBODY,
            ("popen-exits", "keeps-sigpipe-ignored"): NOBODY,
            ("resets-for-dash", "keeps-sigpipe-ignored"): "python3 resets SIGPIPE for sh",
            ("threaded", "clean-no-blocked"): "threaded-launcher blocks SIGQUIT in 1 of 2 threads",
            ("threaded", "keeps-sigpipe-ignored"): "threaded-launcher resets SIGPIPE",
            ("two-children", "clean-no-ignored"): "sh ignores SIGINT and SIGQUIT for the "
            "child alone"})
        self.assertIn("the launcher had exited", checks(out, "exits")["clean-no-ignored"]
                      ["evidence"])
        self.assertIn("started the helper 2 times, and the first is judged",
                      checks(out, "two-children")["clean-no-blocked"]["evidence"])
        for name in ("launcher-text", "renamed"):
            self.assertEqual(judged(out, name), judged(out, "env"), name)

    @needs("valgrind", "bwrap")
    def test_a_helper_run_elsewhere_or_inside_another_program(self):
        start = time.monotonic()
        bind = "bwrap --dev-bind / / --bind {helper-dir} /mnt sh -c 'shift; " \
            "exec /mnt/zelk_test_helper \"$@\"' sh {}"
        _, out, _ = launch_audit("--scenarios", "sigterm", "valgrind -q {}",
                                 "bwrap --dev-bind / / {}", bind)
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(judged(out, bind), judged(out, "bwrap --dev-bind / / {}"))
        for check in checks(out, "valgrind -q {}").values():
            self.assertEqual(check["verdict"], "n/a")
            self.assertRegex(check["evidence"], "inside another program, .*valgrind")

    def test_a_hanging_launcher_keeps_its_output_and_its_temporary_files(self):
        mark = "zelk-leak-%d" % os.getpid()
        _, out, _ = launch_audit("--states", "clean", "--only", "clean-no-ignored",
                                 "sh -c 'mktemp -t %s.XXXXXX; echo unable-to-start >&2; "
                                 "sleep 100'" % mark)
        evidence = out["launchers"][0]["checks"]["clean-no-ignored"]["evidence"]
        self.assertRegex(evidence, "no child that holds within 10 s; .*unable-to-start")
        self.assertEqual([f for f in os.listdir("/tmp") if f.startswith(mark)], [])

    @unittest.skipIf(shutil.which("setsid") is None, "needs setsid")
    def test_a_launcher_that_leaves_its_child_behind_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            helper = shutil.copy(HELPER, folder)
            status, out, _ = launch_audit("--scenarios", "", "setsid", "setsid -f", helper=helper)
            self.assertEqual(left_behind(helper), [])
        self.assertEqual(status, 0)
        self.assertIn("a new session", checks(out, "setsid")["group-and-session"]["evidence"])


NODE_IDIOM = "node -e 'require(\"child_process\").spawn(process.argv[1], process.argv.slice(2), " \
    "{stdio: \"inherit\"}).on(\"exit\", (code) => process.exit(code))' {}"
PERL_IDIOM = "perl -e 'system(@ARGV); exit($? >> 8)' {}"
WRAPPED = ("status-passed-up", "term-reaches-child", "ctrl-c-once", "ctrl-z-stops-once",
           "reaps-orphans")


def run_time(*words, helper=HELPER):
    """An audit of the run-time checks alone, with a copy of the helper of
    its own, that must leave nothing behind."""
    with tempfile.TemporaryDirectory() as folder:
        helper = shutil.copy(helper, folder)
        start = time.monotonic()
        status, out, err = launch_audit("--states", "", *words, helper=helper)
        took = time.monotonic() - start
        assert left_behind(helper) == [], left_behind(helper)
    return status, out, err, took


class RunTime(unittest.TestCase):
    @needs("tini", "node", "perl", "bash", "dash", "nice")
    def test_the_known_results(self):
        status, out, _, _ = run_time(
            "--only", "status-passed-up,term-reaches-child,ctrl-c-once,reaps-orphans",
            "timeout 20", "env {}", "nice {}", "tini -- {}", "tini -s -- {}", "dash -c '{}'",
            "bash -c '{}'", NODE_IDIOM, PERL_IDIOM)
        self.assertEqual(status, 1)
        for name, check_id, verdict, said in (
                ("timeout 20", "ctrl-c-once", "fail", r"SIGINT 3 times: from the terminal, then "
                 r"from timeout \(pid \d+\), then from timeout"),
                ("env {}", "ctrl-c-once", "pass", "once, from the terminal"),
                ("nice {}", "ctrl-c-once", "pass", "once, from the terminal"),
                ("tini -- {}", "ctrl-c-once", "pass", "once, from the terminal"),
                ("dash -c '{}'", "term-reaches-child", "fail", r"reached the child never; the "
                 r"launcher dies of SIGTERM; the child runs on.*dash \(pid"),
                ("tini -- {}", "term-reaches-child", "pass", r"once, from tini \(pid"),
                (NODE_IDIOM, "status-passed-up", "fail", "died by SIGKILL, the launcher exited 0"),
                (PERL_IDIOM, "status-passed-up", "fail", "died by SIGKILL, the launcher exited 0"),
                ("bash -c '{}'", "status-passed-up", "pass", "the launcher died by SIGKILL"),
                ("tini -s -- {}", "reaps-orphans", "pass", r"tini \(pid \d+\) adopted the "
                 "orphan and reaped it"),
                ("env {}", "reaps-orphans", "n/a", "went to the audit's own process")):
            check = checks(out, name)[check_id]
            self.assertEqual(check["verdict"], verdict, (name, check_id))
            self.assertRegex(check["evidence"], said, (name, check_id))
        self.assertEqual(checks(out, "dash -c '{}'")["term-reaches-child"]["cause"],
                         "dash dies of SIGTERM and leaves the child running")

    @needs("perl", "strace")
    def test_each_faulty_launcher_fails_its_own_check_alone(self):
        faulty = ["%s env {}" % os.path.join(AUDIT, "launchers", name) for name in WRAPPED]
        status, out, _ = launch_audit("--scenarios", "exits,sigterm,ctrl-c,ctrl-z,orphan",
                                      "env {}", *faulty)
        self.assertEqual(status, 1)
        env = judged(out, "env {}")
        for name, line in zip(WRAPPED, faulty):
            self.assertEqual(judged(out, line), dict(env, **{name: "fail"}), name)

    @needs("strace")
    def test_a_launcher_that_traces_its_child_leaves_the_counts_out(self):
        _, out, _, _ = run_time("--scenarios", "exits,sigterm,ctrl-c,ctrl-z",
                                "strace -f -o /dev/null {}")
        got = checks(out, "strace -f -o /dev/null {}")
        for check_id in ("term-reaches-child", "ctrl-c-once", "ctrl-z-stops-once"):
            self.assertEqual(got[check_id]["verdict"], "n/a", check_id)
            self.assertIn("traced already, by strace", got[check_id]["evidence"])
        self.assertEqual(got["status-passed-up"]["verdict"], "pass")

    @needs("strace")
    def test_where_tracing_is_forbidden_the_self_check_says_so(self):
        done = subprocess.run(["strace", "-f", "-o", "/dev/null", sys.executable,
                               os.path.join(AUDIT, "launch_audit.py"), "--helper", HELPER,
                               "--states", "", "env"], capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("the kernel refuses to let the audit trace the helper", done.stderr)

    def test_hostile_launchers_cost_a_window_or_give_a_reason(self):
        ignores = "sh -c 'trap \"\" TERM; {}; exit'"
        kills = "sh -c 'kill -KILL -$(ps -o pgid= -p $PPID | tr -d \" \"); exec {}'"
        stops = "sh -c 'kill -STOP $$; exec {}'"
        _, out, _, took = run_time("--scenarios", "exits,sigterm,ctrl-c", ignores, kills, stops)
        self.assertLess(took, 30)
        term = checks(out, ignores)["term-reaches-child"]
        self.assertEqual((term["verdict"], term["cause"]), ("fail", "sh ignores SIGTERM"))
        for name, said in ((kills, "the audit's process for .* died by SIGKILL"),
                           (stops, r"stopped \(pid \d+\) before it started the child")):
            for check_id, check in checks(out, name).items():
                self.assertEqual(check["verdict"], "error", (name, check_id))
                self.assertRegex(check["evidence"], said, (name, check_id))


if __name__ == "__main__":
    unittest.main()

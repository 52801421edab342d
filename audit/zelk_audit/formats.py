"""The audit's results in every format that --format names, the keys of
FORMATS below: a table, TAP version 13, JUnit XML, JSON, and the HTML page
of page.py. A format is told each result as it is reached, and the table
and TAP print it at once; at the end, or at an interruption, it is told the
whole audit (results.py says what a result and an audit hold)."""

import json
import textwrap
import xml.etree.ElementTree as ElementTree

from .expect import SHOWN
from .page import Html
from .results import Format, interruption, one_line, summary, surprises


WIDTH = 100  # columns of a terminal that the table fits
NAME = 24  # a subject's name in the matrix is cut to this width


def fit(line, width=WIDTH):
    return line if len(line) <= width else line[:width - 3] + "..."


def wrapped(text, indent="  "):
    """`text` in lines of WIDTH columns at most, broken at a space where it
    has one, each after the first indented."""
    return textwrap.fill(text, WIDTH, subsequent_indent=indent, break_on_hyphens=False)


class Table(Format):
    """A line for each result as it comes, with a FAIL's cause under it; then
    the matrix of judged checks, in blocks of as many subjects as fit, what
    was unexpected, and how the run ended, in lines of WIDTH columns."""

    def result(self, r):
        text = "" if r["verdict"] == "pass" else ": " + one_line(r["evidence"])
        lines = [wrapped("%s %s, %s%s" % (SHOWN[r["verdict"]], r["subject"], r["id"], text))]
        if r.get("cause"):
            lines.append(wrapped("  cause: %s" % r["cause"], "    "))
        self.write("\n".join(lines) + "\n")

    def finish(self, audit):
        got = {(r["subject"], r["id"]): SHOWN[r["verdict"]] for r in audit["results"]}
        first = max([len(i) for i in audit["judged"]] + [5])
        lines = []
        for names in blocks([s["name"] for s in audit["subjects"]], first):
            lines += [""] + matrix_block(got, audit["judged"], first, names)
        for r in surprises(audit):
            lines.append(wrapped("%s: %s, %s%s%s" % (
                r["surprise"], r["subject"], r["id"], "" if r["surprise"] == "error" else
                " (expected %s)" % SHOWN[r["expected"] or "pass"],
                ": " + r["cause"] if r.get("cause") else "")))
        lines.append(summary(audit))
        if audit["interrupted"]:
            lines.append(interruption(audit))
        self.write("\n".join(lines) + "\n")


def column(name):
    """A subject's column in the matrix: its name, cut, and its width."""
    shown = fit(name, NAME)
    return shown, max(len(shown), 5)


def blocks(names, first):
    """The subjects in runs of as many columns as fit beside the check ids,
    `first` columns wide."""
    runs, width = [[]], first
    for name in names:
        step = 1 + column(name)[1]
        if runs[-1] and width + step > WIDTH:
            runs.append([])
            width = first
        runs[-1].append(name)
        width += step
    return [run for run in runs if run]


def matrix_block(got, judged, first, names):
    """The matrix of `judged` checks for the subjects `names`, from `got`,
    each (subject, check id)'s verdict as shown."""
    columns = [column(n) for n in names]
    lines = [" ".join(["check".ljust(first)] + [shown.ljust(w) for shown, w in columns])]
    for check_id in judged:
        row = [got.get((n, check_id), "-").ljust(w) for n, (_, w) in zip(names, columns)]
        lines.append(" ".join([check_id.ljust(first)] + row))
    return [line.rstrip() for line in lines]


class Tap(Format):
    """One test point per subject and check: ok where the verdict is as
    expected, an expected FAIL a TODO, an expected n/a a SKIP, and a report
    a passing point marked as one in its YAML block."""

    def start(self):
        self.number = 0
        self.write("TAP version 13\n1..%d\n# %s\n" % (self.plan, self.heading))

    def result(self, r):
        self.number += 1
        name = "%d - %s: %s" % (self.number, r["subject"].replace("#", "\\#"), r["id"])
        evidence = one_line(r["evidence"])
        if r["surprise"]:
            lines = ["not ok %s" % name, "# %s: %s" % (r["surprise"], evidence)]
        elif r["verdict"] == "fail":
            lines = ["not ok %s # TODO expected FAIL: %s" % (name, evidence)]
        elif r["verdict"] == "n/a":
            lines = ["ok %s # SKIP expected n/a: %s" % (name, evidence)]
        elif r["verdict"] == "report":
            lines = ["ok %s" % name, "  ---", "  kind: reported",
                     "  report: %s" % json.dumps(r["brief"] or evidence), "  ...",
                     "# report: %s" % evidence]
        else:
            lines = ["ok %s" % name, "# %s: %s" % (r["verdict"], evidence)]
        if r.get("cause"):
            lines.append("# cause: %s" % r["cause"])
        self.write("\n".join(lines) + "\n")

    def finish(self, audit):
        if audit["interrupted"]:
            self.write("Bail out! %s\n" % interruption(audit))


class Json(Format):
    def finish(self, audit):
        subjects = []
        for s in audit["subjects"]:
            mine = [r for r in audit["results"] if r["subject"] == s["name"]]
            checks = {r["id"]: {"verdict": r["verdict"], "evidence": r["evidence"],
                                "cause": r.get("cause"), "kind": r["kind"], "rule": r["rule"],
                                "expected": r["expected"],
                                "as_expected": not r["surprise"], "surprise": r["surprise"]}
                      for r in mine if r["verdict"] != "report"}
            reports = {r["id"]: r["evidence"] for r in mine if r["verdict"] == "report"}
            subjects.append(dict(s, checks=checks, reports=reports))
        self.write(json.dumps({"version": audit["version"], "helper": audit["helper"],
                               "expectations": audit["expectations"], audit["key"]: subjects,
                               "unexpected": len(surprises(audit)),
                               "interrupted": audit["interrupted"] and interruption(audit),
                               "status": audit["status"]}, indent=2) + "\n")


class Junit(Format):
    """A suite per subject and a case per check: every unexpected verdict a
    failure, every error an error, an expected FAIL or n/a skipped, and a
    report a passing case whose properties say so. Each suite's properties
    name the audit and its version."""

    def finish(self, audit):
        suites = ElementTree.Element("testsuites", name=audit["title"])
        for s in audit["subjects"]:
            suite = self.suite(suites, audit, s["name"])
            counts = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
            for r in audit["results"]:
                if r["subject"] != s["name"]:
                    continue
                case = ElementTree.SubElement(suite, "testcase", classname=s["name"], name=r["id"])
                counts["tests"] += 1
                kind = ("error" if r["surprise"] == "error" else "failure" if r["surprise"] else
                        "skipped" if r["verdict"] in ("fail", "n/a") else None)
                if kind:
                    counts[{"error": "errors", "failure": "failures", "skipped": "skipped"}[kind]] += 1
                    message = r["surprise"] or "expected " + SHOWN[r["verdict"]]
                    message += ": " + r["cause"] if r.get("cause") else ""
                    ElementTree.SubElement(case, kind, message=message).text = r["evidence"]
                else:
                    if r["verdict"] == "report":
                        properties(case, kind="reported", report=r["brief"] or r["evidence"])
                    ElementTree.SubElement(case, "system-out").text = "%s: %s" % (
                        r["verdict"], r["evidence"])
            suite.attrib.update({key: str(value) for key, value in counts.items()})
        if audit["interrupted"]:
            suite = self.suite(suites, audit, "interrupted")
            suite.attrib.update(tests="1", failures="0", errors="1", skipped="0")
            case = ElementTree.SubElement(suite, "testcase", classname="audit", name="interrupted")
            ElementTree.SubElement(case, "error", message=interruption(audit))
        self.write('<?xml version="1.0" encoding="UTF-8"?>\n' +
                   ElementTree.tostring(suites, encoding="unicode") + "\n")

    @staticmethod
    def suite(suites, audit, name):
        suite = ElementTree.SubElement(suites, "testsuite", name=name)
        properties(suite, audit=audit["title"], version=audit["version"])
        return suite


def properties(element, **named):
    held = ElementTree.SubElement(element, "properties")
    for name, value in named.items():
        ElementTree.SubElement(held, "property", name=name, value=value)


FORMATS = {"table": Table, "json": Json, "tap": Tap, "junit": Junit, "html": Html}

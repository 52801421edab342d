"""Known results: every verdict other than pass that a project expects of a
subject, `n/a` included, one a line, `SUBJECT CHECK VERDICT`, split as a
shell splits words. An error is never expected, nor a FAIL of a report, and
a line must name a subject of the run and a check of the audit."""

import shlex

EXPECTABLE = ("pass", "fail", "n/a")
SHOWN = {"pass": "pass", "fail": "FAIL", "n/a": "n/a", "error": "error", "report": "report"}


def numbered_lines(path):
    """(number, line) for each line of the UTF-8 text file at `path`; a line
    that is no UTF-8 raises ValueError, naming it."""
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            try:
                yield number, raw.decode("utf-8").rstrip("\r\n")
            except UnicodeDecodeError:
                raise ValueError("%s:%d: not UTF-8 text" % (path, number))


def read_expectations(path, kinds, subjects=None):
    """{(subject, check id): verdict} from the file at `path`, where `kinds`
    maps each check id to its kind and `subjects`, where given, names the
    run's subjects; a line that cannot be read, or matches nothing, raises
    ValueError, naming it."""
    expected = {}
    for number, line in numbered_lines(path):
        try:
            words = shlex.split(line, comments=True)
        except ValueError as e:
            raise ValueError("%s:%d: %s" % (path, number, e))
        if not words:
            continue
        if len(words) != 3:
            raise ValueError("%s:%d: SUBJECT CHECK VERDICT expected, read %r" %
                             (path, number, line.strip()))
        subject, check_id, verdict = words
        if check_id not in kinds:
            raise ValueError("%s:%d: no check is named %r" % (path, number, check_id))
        if verdict not in EXPECTABLE:
            raise ValueError("%s:%d: the verdict %r is none of %s" %
                             (path, number, verdict, ", ".join(EXPECTABLE)))
        if verdict == "fail" and kinds[check_id] != "judged":
            raise ValueError("%s:%d: %s is reported, never judged, so it is never FAIL" %
                             (path, number, check_id))
        if subjects is not None and subject not in subjects:
            raise ValueError("%s:%d: no subject of this run is named %r" % (path, number, subject))
        if (subject, check_id) in expected:
            raise ValueError("%s:%d: %s %s is named twice" % (path, number, subject, check_id))
        expected[(subject, check_id)] = verdict
    return expected


def surprise(verdict, expected):
    """What differs from the expectation, or None. A check that no line
    names is expected to pass; a report expects nothing but never an error."""
    if verdict == "error":
        return "error"
    if verdict == "report" or verdict == (expected or "pass"):
        return None
    return "unexpected " + SHOWN[verdict]

"""What every format says of a whole audit, and the base of each format.

A result is a dict: its subject's name, its check's id, kind and rule, its
verdict ("pass", "fail", "n/a", "error", or "report" for a report), its
evidence, a report's gist in a few words (its brief, else None), a FAIL's
cause in a few words (else None), the expected verdict (None: pass) and its
surprise (what differs from the expectation, None where nothing does). The
whole audit adds its title, its version, the key its subjects go under in
JSON, the helper, the expectations' file, the subjects (name, command,
version) in the order given, the checks run and the judged ids, whether
and how it was interrupted, and its exit status."""


def one_line(text):
    return " ".join(text.split())


def surprises(audit):
    return [r for r in audit["results"] if r["surprise"]]


def summary(audit):
    found = surprises(audit)
    so_far = " so far" if audit["interrupted"] else ""
    return ("%d verdict(s) other than expected%s" % (len(found), so_far) if found else
            "every verdict%s as expected" % so_far)


def interruption(audit):
    return "interrupted (%s) after %d of %d results" % (
        audit["interrupted"], len(audit["results"]), audit["plan"])


class Format:
    """`heading` names the audit and its version, as "zelk shell audit 1.1.0"."""

    def __init__(self, write, plan, heading):
        self.write = write
        self.plan = plan
        self.heading = heading

    def start(self):
        pass

    def result(self, r):
        pass

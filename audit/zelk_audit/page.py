"""The audit's results as one self-contained HTML page: first what was
unexpected, each with its cause and rule; then a row for each subject and a
column for each check (judged, then reported), in a box of its own whose
header row and first column stay in place as it scrolls, each cell its
verdict in words and in colour, opening onto its evidence. Every text the
page shows is escaped, and it loads nothing: no script, style or font from
anywhere, and none is needed to read it."""

import html
import time

from .expect import SHOWN
from .results import Format, interruption, one_line, summary, surprises
from .registry import JUDGED, REPORTED

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1em 1.5em; color: #111; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 .4em; }
h2 { font-size: 1.15em; margin: .8em 0 .3em; }
.summary { display: grid; grid-template-columns: max-content auto; gap: 0 1em; margin: 0; }
.summary dt { font-weight: bold; }
.summary dd { margin: 0; }
.outcome { font-size: 1.1em; font-weight: bold; margin: .3em 0; }
.box { overflow: auto; border: 1px solid #999; max-width: 100%; }
.surprises { max-height: 13em; }
.surprises table { width: 100%; }
.surprises td { font-weight: normal; }
.surprises td.verdict { white-space: nowrap; font-weight: bold; }
.surprises td.subject { max-width: 16em; overflow: hidden; text-overflow: ellipsis;
                        white-space: nowrap; }
.surprises td.rule { font-size: .85em; }
.matrix-box { max-height: 85vh; }
table { border-collapse: separate; border-spacing: 0; }
th, td { border: solid #bbb; border-width: 0 1px 1px 0; padding: 2px 4px; vertical-align: top; }
thead th { background: #f2f2f2; }
table.matrix thead th { position: sticky; top: 0; z-index: 2; }
table.matrix th.subject { position: sticky; left: 0; z-index: 1; background: #fff;
                          text-align: left; }
table.matrix thead th.subject { z-index: 3; background: #f2f2f2; vertical-align: bottom; }
th.subject .name { display: block; max-width: 14em; overflow: hidden; text-overflow: ellipsis;
                   white-space: nowrap; }
th.subject small { display: block; max-width: 14em; color: #444; font-weight: normal;
                   overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
th.check { vertical-align: bottom; font-weight: normal; }
th.check a { writing-mode: vertical-rl; transform: rotate(180deg); color: inherit;
             text-decoration: none; white-space: nowrap; }
th.check small { display: block; color: #555; }
th.first-reported, td.first-reported { border-left: 3px double #888; }
td.cell { position: relative; text-align: center; font-size: .9em; min-width: 3em; }
td.cell small { display: block; font-size: .8em; font-weight: normal; max-width: 12em;
                margin: 0 auto; }
td.cell small.cause, td.cell small.why { display: -webkit-box; -webkit-box-orient: vertical;
                                         -webkit-line-clamp: 3; overflow: hidden; }
summary { cursor: pointer; list-style: none; }
summary::-webkit-details-marker { display: none; }
.evidence { position: absolute; z-index: 4; top: 100%; left: 0; width: 40em; max-height: 26em;
            overflow: auto; text-align: left; background: #fff; color: #111;
            border: 1px solid #777; box-shadow: 0 2px 8px #0005; padding: .5em; }
.evidence pre { white-space: pre-wrap; word-break: break-word; margin: .3em 0 0;
                font-size: .95em; }
.pass { background: #d8f0d8; color: #124a12; }
.fail { background: #f6c9c9; color: #6b0f0f; font-weight: bold; }
.fail.expected { background: repeating-linear-gradient(135deg, #fbe4e4 0 6px, #f6d3d3 6px 12px);
                 font-weight: normal; }
.na { background: #e4e4e4; color: #333; }
.error { background: #ffd38a; color: #5a3300; font-weight: bold; }
.report { background: #dceaf8; color: #0d2f52; max-width: 11em; }
.none { background: #fff; color: #777; }
.unexpected { outline: 3px solid #111; outline-offset: -3px; }
table.key td.cell { min-width: 5em; }
dl.rules dt { font-weight: bold; margin-top: .4em; }
dl.rules dd { margin-left: 1.5em; }
"""
CLASS = {"pass": "pass", "fail": "fail", "n/a": "na", "error": "error", "report": "report"}
# The key's samples, each drawn as the cell it stands for: (verdict, expected, surprise).
SAMPLES = (("pass", None, None), ("fail", "fail", None), ("n/a", "n/a", None),
           ("report", None, None), ("fail", None, "unexpected FAIL"),
           ("pass", "fail", "unexpected pass"), ("n/a", None, "unexpected n/a"),
           ("error", None, "error"))
WHY = 40  # characters of an error's or an n/a's evidence that its cell shows


def esc(text):
    return html.escape("" if text is None else str(text), quote=True)


class Html(Format):
    def finish(self, audit):
        self.write(page(audit, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))


def page(audit, date):
    checks = [c for c in audit["checks"] if c.kind == JUDGED] + \
        [c for c in audit["checks"] if c.kind == REPORTED]
    return "\n".join(["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
                      "<title>%s</title>" % esc(audit["title"]), "<style>%s</style>" % STYLE,
                      "</head><body>", "<h1>%s</h1>" % esc(audit["title"]), head(audit, date),
                      unexpected(audit), matrix(audit, checks), legend(checks),
                      "</body></html>", ""])


def head(audit, date):
    found = len(surprises(audit))
    facts = (("date", date), ("audit", "%s %s" % (audit["title"], audit["version"])),
             ("helper", audit["helper"]),
             ("expectations", audit["expectations"] or "none: every check is expected to pass"),
             ("unexpected", "%d result%s" % (found, "" if found == 1 else "s")),
             ("exit status", audit["status"]))
    said = [summary(audit)] + ([interruption(audit)] if audit["interrupted"] else [])
    return '<dl class="summary">%s</dl>\n<p class="outcome">%s</p>' % (
        "".join("<dt>%s</dt><dd>%s</dd>" % (esc(k), esc(v)) for k, v in facts),
        "; ".join(esc(s) for s in said))


def why(r, width=None):
    """A result's reason in a line: a FAIL's cause, else the start of its
    evidence, cut at a word to `width` characters where given."""
    text = r.get("cause") or one_line(r["evidence"])
    if width and len(text) > width:
        text = text[:width].rsplit(" ", 1)[0] + "\u2026"
    return text


def unexpected(audit):
    """Each unexpected result, in the order reached: its subject, check,
    verdict, why in a line, and rule."""
    found = surprises(audit)
    if not found:
        return '<h2 id="unexpected">Unexpected results</h2><p>None.</p>'
    rows = "".join(
        '<tr class="%s"><td class="subject" title="%s">%s</td><td><a href="#rule-%s">%s</a></td>'
        '<td class="verdict">%s</td><td>%s</td><td class="rule">%s</td></tr>' % (
            CLASS[r["verdict"]], esc(r["subject"]), esc(r["subject"]), esc(r["id"]), esc(r["id"]),
            esc(r["surprise"]), esc(why(r, 160)), esc(r["rule"])) for r in found)
    return ('<h2 id="unexpected">Unexpected results: %d</h2><div class="box surprises">'
            '<table><thead><tr><th>subject</th><th>check</th><th>verdict</th><th>why</th>'
            '<th>rule</th></tr></thead><tbody>%s</tbody></table></div>' % (len(found), rows))


def matrix(audit, checks):
    first = next((c.id for c in checks if c.kind == REPORTED), None)
    heads = "".join(
        '<th class="check %s%s" scope="col" title="%s"><a href="#rule-%s">%s</a>%s</th>' % (
            c.kind, " first-reported" if c.id == first else "", esc("%s: %s" % (c.kind, c.rule)),
            esc(c.id), esc(c.id), "<small>%s</small>" % esc(c.context) if c.context else "")
        for c in checks)
    rows = ['<h2>Every result</h2><div class="box matrix-box"><table class="matrix"><thead>',
            '<tr><th class="subject" scope="col">%s<small>and version</small></th>%s</tr>'
            "</thead><tbody>" % (esc(audit["key"]), heads)]
    got = {(r["subject"], r["id"]): r for r in audit["results"]}
    for s in audit["subjects"]:
        rows.append('<tr data-subject="%s"><th class="subject" scope="row" title="%s">'
                    '<span class="name">%s</span><small>%s</small></th>%s</tr>' % (
                        esc(s["name"]), esc("%s\n%s" % (s["name"], s["command"] or "")),
                        esc(s["name"]), esc(s["version"] or "version unknown"),
                        "".join(cell(c, got.get((s["name"], c.id)), c.id == first)
                                for c in checks)))
    rows.append("</tbody></table></div>")
    return "\n".join(rows)


def cell(check, r, first_reported=False):
    """A result's cell: its verdict in words, marked where expected or not,
    with why where it is a FAIL, an error or an n/a, opening onto the
    evidence, which names what the audit ran."""
    extra = ' data-check="%s"' % esc(check.id)
    classes = " first-reported" if first_reported else ""
    if r is None:
        return '<td class="cell none%s"%s data-verdict="none">-</td>' % (classes, extra)
    return drawn(r, classes, extra, '<div class="evidence"><b>%s</b>, %s<pre>%s</pre></div>' % (
        esc(r["subject"]), esc(check.id), esc(r["evidence"])))


def drawn(r, classes, extra, evidence):
    """A result's cell, as the matrix and the key draw it: `classes` and
    `extra` (attributes) add to its own, and `evidence` is what it opens onto."""
    words = (r["brief"] or "report") if r["verdict"] == "report" else SHOWN[r["verdict"]]
    classes = "cell " + CLASS[r["verdict"]] + classes
    mark = ""
    if r["surprise"]:
        classes += " unexpected"
        mark = "" if r["verdict"] == "error" else "<small>unexpected</small>"
    elif r["expected"] and r["verdict"] == r["expected"]:
        classes += " expected"
        mark = "<small>expected</small>"
    if r["verdict"] in ("fail", "n/a", "error"):
        mark += '<small class="%s" title="%s">%s</small>' % (
            "cause" if r.get("cause") else "why", esc(why(r, 300)), esc(why(r, WHY)))
    return ('<td class="%s"%s data-verdict="%s"><details><summary>%s%s</summary>%s</details>'
            '</td>' % (classes, extra, esc(r["verdict"]), esc(words), mark, evidence))


def legend(checks):
    samples = "".join(drawn({"verdict": verdict, "expected": expected, "surprise": surprise,
                             "brief": "a report, in a few words", "cause": None,
                             "evidence": "why, in a few words" if verdict != "pass" else ""},
                            "", "", '<div class="evidence">its evidence</div>')
                      for verdict, expected, surprise in SAMPLES)
    rules = "".join('<dt id="rule-%s">%s <small>(%s%s)</small></dt><dd>%s</dd>' % (
        esc(c.id), esc(c.id), c.kind, ", " + esc(c.context) if c.context else "", esc(c.rule))
        for c in checks)
    return ('<h2>Key</h2><table class="key"><tr>%s</tr></table><p>An expected FAIL is striped, '
            'an unexpected result outlined. Open a cell for its evidence and what the audit '
            'ran.</p>\n<h2>Rules</h2><dl class="rules">%s</dl>' % (samples, rules))

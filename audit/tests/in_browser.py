"""The audits' pages as a real browser shows them. Headless Chromium's DOM
of each page holds a row for each subject and a cell for each check, each
with the verdict that the page writes; a screenshot is not blank; what a
shell prints stays text. Run by tests/checks.sh audit-page, which skips
without Chromium: python3 -m unittest in_browser, from this folder."""

import collections
import json
import os
import struct
import subprocess
import tempfile
import unittest
import zlib

from test_audit import (AUDIT, CHECKS, FIXTURES, LAUNCHER_CHECKS, Dom, all_formats,  # noqa: F401
                        setUpModule)
from zelk_audit.launchers.catalogue import read_catalogue

CHROMIUM = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--hide-scrollbars"]
SHELLS = ["dash", "bash", "zsh", "mksh", "ksh93", "yash", "busybox sh", "posh"]
HOSTILE_CHECKS = ["async-ignores-int-quit", "sigint-to-shell", "foreground-job-owns-terminal"]
VERDICTS = {"pass", "fail", "n/a", "error", "report", "none"}
EMBEDDING = ("script", "link", "img", "iframe", "object", "embed", "source", "video", "audio")


def browse(path, *how):
    """What Chromium prints of the page at `path`, started afresh."""
    with tempfile.TemporaryDirectory() as home:
        done = subprocess.run(CHROMIUM + ["--user-data-dir=" + home] + list(how) +
                              ["file://" + path], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, HOME=home))
    return done.stdout


def pixels(png):
    """The RGB colours of a PNG's pixels (8 bits a sample, RGB or RGBA)."""
    with open(png, "rb") as f:
        data = f.read()[8:]
    chunks, idat = {}, b""
    while data:
        size, kind = struct.unpack(">I4s", data[:8])
        body, data = data[8:8 + size], data[12 + size:]
        idat += body if kind == b"IDAT" else b""
        chunks.setdefault(kind, body)
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert depth == 8 and colour in (2, 6), "an 8-bit RGB or RGBA PNG expected"
    step = 3 if colour == 2 else 4
    raw, line, prior, out = zlib.decompress(idat), width * step, bytearray(width * step), []
    for y in range(height):
        kind, row = raw[y * (line + 1)], bytearray(raw[y * (line + 1) + 1:(y + 1) * (line + 1)])
        for i in range(line):
            left = row[i - step] if i >= step else 0
            up, corner = prior[i], prior[i - step] if i >= step else 0
            guess = left + up - corner
            nearest = min((abs(guess - left), left), (abs(guess - up), up),
                          (abs(guess - corner), corner), key=lambda pair: pair[0])[1]
            row[i] = (row[i] + (0, left, up, (left + up) // 2, nearest)[kind]) & 255
        out.extend(bytes(row[i:i + 3]) for i in range(0, line, step))
        prior = row
    return out


# Measures the page as Chromium lays it out at 1280x800, also once its
# matrix has scrolled, into an attribute that --dump-dom shows: a copy of the
# page runs it, never the page itself.
MEASURE = """<script>
const box = e => {
  const r = e.getBoundingClientRect();
  return [r.left, r.top, r.right, r.bottom];
};
const matrix = document.querySelector(".matrix-box");
const seen = {list: box(document.getElementById("unexpected")), box: box(matrix),
              judged: [...document.querySelectorAll("th.check.judged")].slice(0, 3).map(box),
              row: box(document.querySelector("tbody th.subject"))};
matrix.scrollTop = 300; matrix.scrollLeft = 400;
seen.scrolled = {head: box(document.querySelector("th.check")),
                 first: box(document.querySelector("tbody tr:last-child th.subject"))};
document.body.dataset.geometry = JSON.stringify(seen);
</script>"""


def geometry(path):
    """Where the unexpected results, the matrix, its first judged columns and
    its first row are at 1280x800, and its header row and first column once
    the matrix has scrolled: [left, top, right, bottom] each."""
    measured = path[:-len(".html")] + "-measured.html"
    with open(path) as f, open(measured, "w") as out:
        out.write(f.read().replace("</body>", MEASURE + "</body>"))
    dom = Dom(browse(measured, "--window-size=1280,800", "--dump-dom"))
    return json.loads(next(a["data-geometry"] for t, a, _ in dom.elements if t == "body"))


class Pages(unittest.TestCase):
    def page(self, entry, *words):
        """The page of one audit run, written to a file of its own: the
        file's path and the page. One run, so that what a loaded machine
        does to its verdicts never sets the page against another run's."""
        status, page = all_formats(*words, entry=entry, forms=("html",))["html"]
        self.assertIn("<dt>exit status</dt><dd>%d</dd>" % status, page)
        self.loads_nothing(page)
        path = os.path.join(tempfile.mkdtemp(prefix="zelk-page-"), "page.html")
        with open(path, "w") as f:
            f.write(page)
        return path, page

    def loads_nothing(self, page):
        dom = Dom(page)
        self.assertEqual([t for t, _, _ in dom.elements if t in EMBEDDING], [])
        for tag, attrs, _ in dom.elements:
            for name, value in attrs.items():
                self.assertFalse(name in ("src", "srcset", "href") and not value.startswith("#"),
                                 (tag, name, value))
                self.assertFalse(name == "style" or "//" in value, (tag, name, value))
        style = page[page.index("<style>"):page.index("</style>")]
        for word in ("http:", "https:", "//", "url(", "@import"):
            self.assertNotIn(word, style)
        for word in ("http:", "https:"):
            self.assertNotIn(word, page)

    def same_cells(self, path, page, subjects, checks):
        """Chromium reads each cell, in its subject's row and check's column,
        as the page writes it, with a row for each subject in order and a
        cell in it for each check."""
        cells, rows = Dom(browse(path, "--dump-dom")).cells()
        self.assertEqual((cells, rows), Dom(page).cells())
        self.assertEqual(rows, subjects)
        self.assertEqual(set(cells), {(s, c) for s in subjects for c in checks})
        self.assertLessEqual({v for v, _ in cells.values()}, VERDICTS)

    def test_debian_shells(self):
        path, page = self.page(
            "shell_audit.py", "--expect", os.path.join(AUDIT, "expected", "debian-12.txt"), *SHELLS)
        self.assertLess(len(page.encode()), 500000)
        self.same_cells(path, page, SHELLS, [c.id for c in CHECKS.checks])
        png = path[:-len("html")] + "png"
        browse(path, "--window-size=1280,800", "--screenshot=" + png)
        seen = collections.Counter(pixels(png))
        self.assertEqual(sum(seen.values()), 1280 * 800)
        self.assertGreater(len(seen), 8, "the screenshot has hardly a colour")
        self.assertLess(seen.most_common(1)[0][1], 0.95 * 1280 * 800, "the screenshot is blank")
        self.in_view(geometry(path))

    def in_view(self, at):
        """The list and the first judged columns, with a row, in the first
        screen; the header row and the first column in place as the matrix
        scrolls."""
        self.assertLess(at["list"][3], at["box"][1], "the list comes before the matrix")
        for left, top, right, bottom in at["judged"] + [at["row"]]:
            self.assertTrue(0 <= left and right <= 1280 and 0 <= top and bottom <= 800, at)
        self.assertAlmostEqual(at["scrolled"]["head"][1], at["box"][1] + 1, delta=1)
        self.assertAlmostEqual(at["scrolled"]["first"][0], at["box"][0] + 1, delta=1)

    def test_debian_launchers(self):
        catalogue = os.path.join(AUDIT, "catalogue", "debian-12.txt")
        path, page = self.page("launch_audit.py", "--catalogue", catalogue, "--expect",
                               os.path.join(AUDIT, "expected", "debian-12-launchers.txt"))
        self.same_cells(path, page, [name for name, _, _, _ in read_catalogue(catalogue)],
                        [c.id for c in LAUNCHER_CHECKS.checks])
        self.in_view(geometry(path))

    def test_what_a_shell_prints_stays_text(self):
        only, shell = HOSTILE_CHECKS, os.path.join(FIXTURES, "hostile-shell")
        path, page = self.page("shell_audit.py", "--only", ",".join(only), shell)
        dom = Dom(browse(path, "--dump-dom"))
        self.assertEqual([t for t, _, _ in dom.elements if t in ("script", "img")], [])
        listed = [a for t, a, _ in dom.elements if t == "td" and a.get("class") == "subject"]
        self.assertTrue(listed, "the unexpected results are listed")
        self.assertLess(dom.elements.index(("td", listed[-1], None)),
                        min(i for i, (t, a, _) in enumerate(dom.elements) if "data-check" in a))
        text = "".join(dom.text)
        for printed in ("<script>alert(3)</script>", "src=x onerror=alert(2)>"):
            self.assertIn(printed, text)
        self.same_cells(path, page, [shell], only)


if __name__ == "__main__":
    unittest.main()

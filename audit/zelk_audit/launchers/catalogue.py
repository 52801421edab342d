"""A launcher's command line, where `{}` stands for the child, and the
catalogue that names launchers a line. Everything here is read and checked
before any launcher runs: a line that cannot be read is named with its file
and number."""

import io
import os
import re
import shlex

from .. import protocol
from ..expect import numbered_lines

HELPER_DIR = "{helper-dir}"
# Anything else that looks like a placeholder is a typo of one.
PLACEHOLDER = re.compile(r"(?<![$\w])\{[A-Za-z][\w-]*\}")
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\"}


def child_words(helper):
    """The child that holds and reports itself, which most runs start."""
    return [helper] + list(protocol.REPORT_AND_HOLD)


def split(command, comments=True):
    """The words of `command` as sh splits them, each with whether it was
    written bare, unquoted: only a bare {} stands for the child's words."""
    lexer = shlex.shlex(io.StringIO(command), posix=True)
    lexer.whitespace_split = True
    lexer.commenters = "#" if comments else ""
    words = []
    while True:
        start = lexer.instream.tell()
        word = lexer.get_token()
        if word is None:
            return words
        words.append((word, command[start:lexer.instream.tell()].strip() == "{}"))


def expand(text, helper, child=None):
    """`text` with `{}` as the child's command line (`child`, else the one
    that holds), quoted for sh, and `{helper-dir}` as the folder that holds
    the helper."""
    return text.replace(HELPER_DIR, os.path.dirname(helper)).replace(
        "{}", shlex.join(child or child_words(helper)))


def command_words(command, helper, in_files=False, child=None):
    """The launcher's words: a bare `{}` stands for the child's words, `{}`
    in a quoted or longer word for its command line, one word; with no
    `{}`, here or in the launcher's files, the child's words are appended."""
    words = split(command)
    child = child or child_words(helper)
    out = []
    for word, bare in words:
        out.extend(child if bare and word == "{}" else [expand(word, helper, child)])
    if not in_files and not any("{}" in word for word, _ in words):
        out.extend(child)
    return out


def placeholder_problem(text):
    typo = next((m.group(0) for m in PLACEHOLDER.finditer(text) if m.group(0) != HELPER_DIR),
                None)
    return typo and "unknown placeholder %s; the placeholders are {} and %s" % (typo, HELPER_DIR)


def command_problem(command):
    """Why `command` is no launcher's command line, or None."""
    try:
        words = split(command)
    except ValueError as e:
        return "cannot read the command line: %s" % e
    if not words:
        return "no command"
    if placeholder_problem(command):
        return placeholder_problem(command)
    first = words[0][0]
    if first == "{}" or first.startswith(HELPER_DIR + "/zelk_test_helper"):
        return "the launcher is only the child: name a program that starts it"
    return None


def unescape(text):
    """TEXT of a FILE line, with \\n, \\t and \\\\; ValueError for another escape."""
    out, rest = [], text
    while "\\" in rest:
        before, _, rest = rest.partition("\\")
        if rest[:1] not in ESCAPES:
            raise ValueError("\\%s is no escape; write \\\\ for a backslash" % rest[:1])
        out += [before, ESCAPES[rest[0]]]
        rest = rest[1:]
    return "".join(out + [rest])


def file_line(text):
    """(name, executable, content) of an indented `[+x ]FILE: TEXT` line."""
    name, colon, body = text.strip().partition(": ")
    executable = name.startswith("+x ")
    name = name[3:].strip() if executable else name
    if not colon:
        raise ValueError("FILE: TEXT expected, with a space after the colon")
    if name in ("", ".", "..") or "/" in name or "\0" in name:
        raise ValueError("%r is no plain file name: FILE is written beside the launcher" % name)
    if placeholder_problem(body):
        raise ValueError(placeholder_problem(body))
    return name, executable, unescape(body)


def read_catalogue(path):
    """[(name, command, {file: (text, executable)}, where)] from a catalogue:
    a launcher a line, its name and then its command line; an indented
    `FILE: TEXT` line after it gives it a file, `+x FILE: TEXT` an executable
    one, with \\n, \\t and \\\\ in TEXT; `#` starts a comment. `where` is the
    file and line, for what is said of it later."""
    launchers = []
    for number, text in numbered_lines(path):
        where = "%s:%d" % (path, number)
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        try:
            if text[:1].isspace():
                if not launchers:
                    raise ValueError("FILE: TEXT belongs under a launcher")
                name, executable, body = file_line(text)
                if name in launchers[-1][2]:
                    raise ValueError("the file %r is written twice" % name)
                launchers[-1][2][name] = (body, executable)
                continue
            name, _, command = text.partition(" ")
            problem = command_problem(command)
            if problem:
                raise ValueError("NAME COMMAND expected: %s" % problem)
            other = next((w for n, _, _, w in launchers if n == name), None)
            if other:
                raise ValueError("the launcher %r is named twice, first at %s" % (name, other))
        except ValueError as e:
            raise ValueError("%s: %s" % (where, e))
        launchers.append((name, command.strip(), {}, where))
    return launchers

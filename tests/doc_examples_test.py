"""Runs the examples of README.md and docs/*.md against the output they show.

The convention (docs/doc_examples.md says it for writers of pages):

Fenced blocks that run, by the first word of their info string:
  console  a shell session: each line starting with "$ " is a command (a line ending in
           a backslash goes on to the next), the lines up to the next "$ " its shown
           output (standard output and standard error together, in the order written).
           Every command must exit 0: a failure is shown with `|| echo "exit status $?"`.
  pycon    a Python session, ">>> " and "... " lines, the rest shown output, as doctest
           reads it (with doctest's ELLIPSIS and NORMALIZE_WHITESPACE).
  python   a script; run, it must exit 0.
  cpp      a program with `int main`: compiled against the build tree's headers and the
           conic, fitting and common libraries, run, it must exit 0. (A cpp block without main
           is shown only.)
A python or cpp block followed directly by an `output` block (blank lines between are
allowed) is compared against it. Every other block is shown only: `sh` for commands the
suite cannot run inside itself (scripts/demo, scripts/test, installs, long fuzzing),
`text` for synopses, `json`, `cmake`, ... . A runnable language followed by the word
`no-run` in the info string (```console no-run) is shown only too; the test lists those.

Comparison: trailing white space of every line and trailing blank lines do not count.
In shown output, "..." stands for any text within a line, and a line that is "..." alone
for any number of lines (none included); that is the only tolerance, written where output
legitimately varies (timings, paths of temporary files) or where the page leaves a long
output out; numbers that do not vary are shown as printed. In pycon, "..." alone as the
first line of shown output would read as a continuation line: start with text there.

Where: each page runs in a scratch directory of its own (its blocks in order share it, so
a file one command writes is there for the next) holding links to the checkout's
examples, scripts, docs, include, tests and python, and build/release linked to the build
tree under test. PATH starts with build/release/apps and PYTHONPATH is build/release/python,
as the README tells a user to set them; Python is the interpreter running this file.
Each command, script and program has 120 s.

A failure names the page and line of the block, the command, and the first shown line
that differs with what came instead, then the whole output, so that a page whose program
changed its output is quick to mend.

Usage: doc_examples_test.py --source ROOT --build BUILD [--cxx CXX] [--eigen DIR]
       [--lib LIB ...] [PAGE ...]   (default pages: README.md and docs/*.md)
       doc_examples_test.py --self-test --source ROOT --build BUILD
                             (the convention on tests/data/doc_examples: one page whose
                             blocks all pass, one whose blocks each fail, and how)
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

TIMEOUT = 120
RUNNABLE = ("console", "pycon", "python", "cpp")


class Block:
    def __init__(self, page, line, info, lines):
        words = info.split()
        self.page = page
        self.line = line  # the page line of the opening fence
        self.lang = words[0] if words else ""
        self.no_run = "no-run" in words[1:]
        self.lines = lines  # the content, without the fences
        self.output = None  # a following `output` block


def read_blocks(path, name):
    """The fenced blocks of a Markdown page, with `output` blocks attached."""
    blocks = []
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    i = 0
    while i < len(text):
        m = re.match(r"^(\s*)(```+|~~~+)(.*)$", text[i])
        if not m:
            i += 1
            continue
        indent, fence, info = m.group(1), m.group(2), m.group(3).strip()
        start = i
        body = []
        i += 1
        while i < len(text) and not re.match(
                r"^\s*" + re.escape(fence[0]) + "{%d,}\\s*$" % len(fence), text[i]):
            line = text[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        i += 1
        blocks.append(Block(name, start + 1, info, body))
    attached = []
    for b in blocks:
        if (b.lang == "output" and attached and attached[-1].lang in ("python", "cpp")
                and attached[-1].output is None):
            attached[-1].output = b
            continue
        attached.append(b)
    return attached


def clean(lines):
    out = [line.rstrip() for line in lines]
    while out and out[-1] == "":
        out.pop()
    return out


def line_pattern(expected):
    return re.compile("^" + ".*".join(re.escape(p) for p in expected.split("...")) + "$")


def compare(expected, got):
    """None when got matches expected; else (index in expected, got line or None)."""
    expected, got = clean(expected), clean(got)

    # Matching with "..." lines, by memoised search over (shown line, output line).
    memo = {}

    def match(i, j):
        key = (i, j)
        if key in memo:
            return memo[key]
        if i == len(expected):
            r = j == len(got)
        elif expected[i] == "...":
            r = any(match(i + 1, k) for k in range(j, len(got) + 1))
        else:
            r = j < len(got) and line_pattern(expected[i]).match(got[j]) is not None and \
                match(i + 1, j + 1)
        memo[key] = r
        return r

    if match(0, 0):
        return None
    # The first shown line that cannot be matched: the longest matching prefix of the
    # shown lines, each aligned greedily.
    j = 0
    for i, e in enumerate(expected):
        if e == "...":
            # Skip output lines up to one that matches the next shown line.
            nxt = expected[i + 1] if i + 1 < len(expected) else None
            if nxt is None:
                return (len(expected), None)
            while j < len(got) and (nxt == "..." or not line_pattern(nxt).match(got[j])):
                j += 1
            continue
        if j >= len(got) or not line_pattern(e).match(got[j]):
            return (i, got[j] if j < len(got) else None)
        j += 1
    return (len(expected), got[j] if j < len(got) else None)


class Page:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="doc_examples_")
        for entry in ("examples", "scripts", "docs", "include", "tests", "python",
                      "README.md"):
            src = os.path.join(args.source, entry)
            if os.path.exists(src):
                os.symlink(src, os.path.join(self.dir, entry))
        os.makedirs(os.path.join(self.dir, "build"))
        os.symlink(os.path.abspath(args.build), os.path.join(self.dir, "build", "release"))
        self.env = dict(os.environ)
        self.env["PATH"] = os.path.join(self.dir, "build/release/apps") + os.pathsep + \
            self.env.get("PATH", "")
        self.env["PYTHONPATH"] = os.path.join(self.dir, "build/release/python")
        self.env["LC_ALL"] = "C.UTF-8"
        self.count = 0

    def run(self, argv, stdin=None):
        """(exit status or None for a time-out, output text)."""
        try:
            p = subprocess.run(argv, cwd=self.dir, env=self.env, input=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return None, (e.output or b"").decode("utf-8", "replace")
        return p.returncode, p.stdout.decode("utf-8", "replace")


class Failures:
    def __init__(self):
        self.items = []

    def add(self, block, what, detail, output=None, shown_line=None):
        where = "%s:%d" % (block.page, shown_line or block.line)
        text = "%s: %s block at line %d: %s\n" % (where, block.lang, block.line, what)
        text += "".join("  " + d + "\n" for d in detail)
        if output is not None:
            text += "  whole output:\n" + "".join(
                "    | " + line + "\n" for line in clean(output.split("\n")))
        self.items.append(text)


def check_output(failures, block, what, expected, expected_first_line, status, output):
    if status is None:
        failures.add(block, what, ["did not end within %d s" % TIMEOUT], output)
        return
    if status != 0:
        failures.add(block, what, ["exit status %d (a shown failure needs "
                                   "`|| echo \"exit status $?\"`)" % status], output)
        return
    if expected is None:
        return
    diff = compare(expected, output.split("\n"))
    if diff is None:
        return
    i, got = diff
    shown = clean(expected)
    if i < len(shown):
        detail = ["shown: " + shown[i], "got:   " + ("(no more output)" if got is None else got)]
        line = expected_first_line + i
    else:
        detail = ["shown output ends here", "got more: " + (got or "")]
        line = expected_first_line + len(shown)
    failures.add(block, what, detail, output, shown_line=line)


def run_console(page, block, failures):
    i = 0
    lines = block.lines
    while i < len(lines):
        if not lines[i].startswith("$ "):
            if lines[i].strip():
                failures.add(block, "text before the first command",
                             ["every console block starts with a \"$ \" line"])
                return
            i += 1
            continue
        command = lines[i][2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        i += 1
        first = i
        while i < len(lines) and not lines[i].startswith("$ "):
            i += 1
        page.count += 1
        status, output = page.run(["bash", "-o", "pipefail", "-c", command])
        check_output(failures, block, "command `%s`" % command.replace("\n", " "),
                     lines[first:i], block.line + 1 + first, status, output)


# Runs the doctest of standard input in the page's directory and prints its failures as
# JSON: one list of [line in the block, source, shown, got].
PYCON_DRIVER = r"""
import doctest, json, sys
text = sys.stdin.read()
test = doctest.DocTestParser().get_doctest(text, {"__name__": "__doc__"}, "block", None, 0)
failures = []
class Runner(doctest.DocTestRunner):
    def report_failure(self, out, test, example, got):
        failures.append([example.lineno, example.source, example.want, got])
    def report_unexpected_exception(self, out, test, example, exc_info):
        import traceback
        failures.append([example.lineno, example.source, example.want,
                         "".join(traceback.format_exception(*exc_info))])
Runner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE).run(test, out=lambda s: None)
print("\x00" + json.dumps(failures))
"""


def run_pycon(page, block, failures):
    page.count += 1
    status, output = page.run([sys.executable, "-c", PYCON_DRIVER],
                              stdin="\n".join(block.lines).encode())
    marker = output.rfind("\x00")
    if status != 0 or marker < 0:
        failures.add(block, "Python session", ["the session did not run to its end"], output)
        return
    for lineno, source, want, got in json.loads(output[marker + 1:]):
        want_lines = want.rstrip("\n").split("\n")
        got_lines = got.rstrip("\n").split("\n")
        diff = compare(want_lines, got_lines) or (0, got_lines[0] if got_lines else None)
        i, got_line = diff
        shown = want_lines[i] if i < len(want_lines) else "(shown output ends here)"
        src_lines = source.rstrip("\n").count("\n") + 1
        failures.add(block, ">>> " + source.strip().split("\n")[0],
                     ["shown: " + shown,
                      "got:   " + ("(no more output)" if got_line is None else got_line)],
                     got, shown_line=block.line + 1 + lineno + src_lines + min(i, len(want_lines)))


def expected_of(block):
    if block.output is None:
        return None, 0
    return block.output.lines, block.output.line + 1


def run_python(page, block, failures):
    page.count += 1
    path = os.path.join(page.dir, "block_%d.py" % block.line)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(block.lines) + "\n")
    status, output = page.run([sys.executable, path])
    expected, first = expected_of(block)
    check_output(failures, block, "Python script", expected, first, status, output)


def run_cpp(page, block, failures, args):
    if not any("int main" in line for line in block.lines):
        return False
    page.count += 1
    source = os.path.join(page.dir, "block_%d.cpp" % block.line)
    exe = os.path.join(page.dir, "block_%d" % block.line)
    with open(source, "w", encoding="utf-8") as f:
        f.write("\n".join(block.lines) + "\n")
    # The headers as an installed toolkit has them: <ellipse_toolkit/EllipseFitting.h>.
    inc = os.path.join(page.dir, "cpp_include")
    if not os.path.exists(inc):
        os.makedirs(inc)
        os.symlink(os.path.join(args.source, "include"), os.path.join(inc, "ellipse_toolkit"))
    cmd = [args.cxx, "-std=c++17", "-O1", "-I" + inc, "-I" + os.path.join(args.source, "include")]
    if args.eigen:
        cmd.append("-I" + args.eigen)
    cmd += [source, "-o", exe] + args.libs + ["-pthread"]
    status, output = page.run(cmd)
    if status != 0:
        failures.add(block, "C++ program", ["does not compile: " + " ".join(cmd)], output)
        return True
    status, output = page.run([exe])
    expected, first = expected_of(block)
    check_output(failures, block, "C++ program", expected, first, status, output)
    return True


def run_pages(args, pages):
    """(examples run, blocks shown only, Failures) of the pages."""
    failures = Failures()
    skipped, ran = [], 0
    for name in pages:
        page = Page(args, name)
        try:
            for block in read_blocks(os.path.join(args.source, name), name):
                if block.lang not in RUNNABLE:
                    continue
                if block.no_run:
                    skipped.append("%s:%d" % (name, block.line))
                    continue
                if block.lang == "console":
                    run_console(page, block, failures)
                elif block.lang == "pycon":
                    run_pycon(page, block, failures)
                elif block.lang == "python":
                    run_python(page, block, failures)
                else:
                    run_cpp(page, block, failures, args)
        finally:
            subprocess.run(["rm", "-rf", page.dir])
        ran += page.count
    return ran, skipped, failures


def self_test(args):
    """The convention on the fixture pages of tests/data/doc_examples: every block of one
    passes, every block of the other fails once, with the message pointing at its line."""
    base = "tests/data/doc_examples/"
    ran, skipped, failures = run_pages(args, [base + "passing.md"])
    problems = []
    if failures.items:
        problems.append("passing.md should pass:\n" + "\n".join(failures.items))
    if ran != 7 or skipped != [base + "passing.md:50"]:
        problems.append("passing.md: %d run (7 expected), shown only %s" % (ran, skipped))
    ran, skipped, failures = run_pages(args, [base + "failing.md"])
    expected = [  # the start of each failure's text, in order
        base + "failing.md:6: console block at line 3: command `printf 'one\\ntwo\\n'`\n"
        "  shown: three\n  got:   two\n",
        base + "failing.md:9: console block at line 9: command `exit 3`\n  exit status 3",
        base + "failing.md:16: console block at line 13: command `printf 'one\\n'`\n"
        "  shown: two\n  got:   (no more output)\n",
        base + "failing.md:22: console block at line 19: command `printf 'one\\ntwo\\n'`\n"
        "  shown output ends here\n  got more: two\n",
        base + "failing.md:29: python block at line 24: Python script\n"
        "  shown: this\n  got:   not this\n",
        base + "failing.md:34: pycon block at line 32: >>> 1 + 1\n"
        "  shown: 3\n  got:   2\n",
        base + "failing.md:37: python block at line 37: Python script\n  exit status 2",
    ]
    got = failures.items
    for k, want in enumerate(expected):
        if k >= len(got) or not got[k].startswith(want):
            problems.append("failing.md, failure %d: expected to start with\n%s\ngot\n%s" % (
                k + 1, want, got[k] if k < len(got) else "(none)"))
    if len(got) != len(expected):
        problems.append("failing.md: %d failures, %d expected" % (len(got), len(expected)))
    print("\n".join(problems) if problems else "the convention holds on the fixture pages")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--eigen", default="")
    parser.add_argument("--lib", dest="libs", action="append", default=[])
    parser.add_argument("--self-test", action="store_true",
                        help="check the convention on tests/data/doc_examples instead")
    parser.add_argument("pages", nargs="*")
    args = parser.parse_args()
    if args.self_test:
        return self_test(args)
    pages = args.pages or ["README.md"] + sorted(
        os.path.join("docs", f) for f in os.listdir(os.path.join(args.source, "docs"))
        if f.endswith(".md"))

    start = time.time()
    ran, skipped, failures = run_pages(args, pages)
    print("%d examples run from %d pages in %.1f s" % (ran, len(pages), time.time() - start))
    if skipped:
        print("shown only (no-run): " + ", ".join(skipped))
    if failures.items:
        print("\n%d examples do not show what they print:\n" % len(failures.items))
        print("\n".join(failures.items))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The verdicts of scripts/test-skips.py, which decides whether a CI tier passes: each case writes
results files as ctest and scripts/results-reporter.mjs write them, runs the script and reads
its exit status and what it says."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

SOURCE = Path(__file__).resolve().parents[2]
SCRIPT = SOURCE / "scripts" / "test-skips.py"
REPORTER = SOURCE / "scripts" / "results-reporter.mjs"
# Stands for the case's temporary folder in fixtures: node writes absolute file names.
HERE = "@HERE@"
ROOT_REASON = "needs root to set up: a folder of another user"
A = f"{HERE}/tests/e2e/a.test.mjs"
B = f"{HERE}/tests/e2e/b.test.mjs"

# What ctest writes when no test ran.
EMPTY_JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)"
\ttests="0"
\tfailures="0"
\tdisabled="0"
\tskipped="0"
\thostname=""
\ttime="0"
\ttimestamp="2026-01-01T00:00:00"/>"""


def junit(*cases):
    """ctest --output-junit's file. Each case is (name, outcome[, reason]): "pass", "fail",
    "skip" (GoogleTest's skip: the reason is in the test's output) or "ctest-skip" (ctest's own,
    e.g. SKIP_RETURN_CODE: the reason is the mark's message)."""
    rows = []
    for name, outcome, *why in cases:
        reason = why[0] if why else ""
        status, mark, output = "run", "", f"[ RUN      ] {name}\n[       OK ] {name} (0 ms)\n"
        if outcome == "fail":
            status, mark = "fail", '<failure message="Failed"/>'
            output = f"[ RUN      ] {name}\nx_test.cpp:9: Failure\n[  FAILED  ] {name} (0 ms)\n"
        elif outcome == "skip":
            status, mark = "notrun", '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
            output = (f"[ RUN      ] {name}\n/src/tests/native/x_test.cpp:12: Skipped\n{reason}\n\n"
                      f"[  SKIPPED ] {name} (0 ms)\n")
        elif outcome == "ctest-skip":
            status, mark, output = "notrun", f"<skipped message={quoteattr(reason)}/>", ""
        rows.append(f"\t<testcase name={quoteattr(name)} classname={quoteattr(name)}"
                    f' time="0.01" status="{status}">\n\t\t{mark}\n'
                    f"\t\t<system-out>{escape(output)}</system-out>\n\t</testcase>\n")
    skipped = sum(outcome.endswith("skip") for _, outcome, *_ in cases)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<testsuite name="(empty)" tests="{len(cases)}" failures="0" disabled="0"'
            f' skipped="{skipped}" hostname="" time="0" timestamp="2026-01-01T00:00:00">\n'
            + "".join(rows) + "</testsuite>\n")


def lines(*cases):
    """scripts/results-reporter.mjs's lines. Each case is (file, name, outcome[, reason])."""
    return "".join(json.dumps({"file": file, "name": name, "outcome": outcome,
                               "reason": why[0] if why else ""}) + "\n"
                   for file, name, outcome, *why in cases)


class Folder:
    """In place of a results file: a folder, which nobody can read as one."""


@dataclass
class Case:
    what: str
    args: list
    files: dict
    status: int
    says: list = field(default_factory=list)
    never: list = field(default_factory=list)
    ci: bool = True  # CI=true, as CI calls it; False runs it without CI in the environment


CASES = [
    # summary of ctest's results
    Case("a GoogleTest skip that needs root to set up passes in CI; its reason is read from the "
         "test's output, lines joined",
         ["summary", "tier", "r.xml"],
         {"r.xml": junit(("A.Runs", "pass"), ("A.Fails", "fail"),
                         ("A.Root", "skip", "needs root to set up: a folder\nof another user"))},
         0, ["== tier: 1 skipped\n   A.Root: needs root to set up: a folder of another user\n"],
         ["FAILED", "A.Runs", "A.Fails"]),
    Case("a skip for another reason fails in CI, and is named among the skips and the faults",
         ["summary", "tier", "r.xml"],
         {"r.xml": junit(("A.Root", "skip", ROOT_REASON),
                         ("A.Bus", "skip", "dbus-daemon is missing"))},
         1, ["== tier: 2 skipped\n", f"   A.Root: {ROOT_REASON}\n",
             "== tier: FAILED: in CI only a test that needs root to set up may skip; "
             "1 skipped for another reason:\n   A.Bus: dbus-daemon is missing\n"]),
    Case("a skip for another reason passes outside CI",
         ["summary", "tier", "r.xml"],
         {"r.xml": junit(("A.Bus", "skip", "dbus-daemon is missing"))},
         0, ["== tier: 1 skipped\n   A.Bus: dbus-daemon is missing\n"], ["FAILED"], ci=False),
    Case("the words that let a skip pass count only at the start of its reason",
         ["summary", "tier", "r.xml"],
         {"r.xml": junit(("A.Root", "skip", f"no dbus-daemon; {ROOT_REASON}"))},
         1, ["1 skipped for another reason"]),
    Case("a GoogleTest skip without a message fails in CI under ctest's mark",
         ["summary", "tier", "r.xml"],
         {"r.xml": junit(("A.Bare", "skip", ""))},
         1, ["1 skipped for another reason:\n   A.Bare: SKIP_REGULAR_EXPRESSION_MATCHED\n"]),
    Case("a skip ctest decided (a skip status, a missing program) fails in CI under its message",
         ["summary", "tier", "r.xml"],
         {"r.xml": junit(("script", "ctest-skip", "SKIP_RETURN_CODE=77"),
                         ("gone", "ctest-skip", "Unable to find executable"))},
         1, ["2 skipped for another reason:\n   script: SKIP_RETURN_CODE=77\n"
             "   gone: Unable to find executable\n"]),
    Case("a file that lists no test fails, also outside CI",
         ["summary", "tier", "r.xml"], {"r.xml": EMPTY_JUNIT},
         1, ["== tier: FAILED: r.xml lists no test, so none ran\n"], ci=False),
    Case("tests that ran, failed ones among them, are no skips",
         ["summary", "tier", "r.xml"], {"r.xml": junit(("A.Runs", "pass"), ("A.Fails", "fail"))},
         0, ["== tier: 0 skipped\n"], ["FAILED"]),
    # summary of node's results
    Case("a node test that needs root to set up passes in CI, named with its file",
         ["summary", "tier", "r.jsonl"],
         {"r.jsonl": lines((A, "opens", "pass"), (A, "as another user", "skip", ROOT_REASON))},
         0, [f"== tier: 1 skipped\n   tests/e2e/a.test.mjs > as another user: {ROOT_REASON}\n"],
         ["FAILED"]),
    Case("a node test skipped for another reason or none fails in CI",
         ["summary", "tier", "r.jsonl"],
         {"r.jsonl": lines((A, "opens", "skip", "an instance serves"), (B, "bare", "skip"))},
         1, ["2 skipped for another reason:\n   tests/e2e/a.test.mjs > opens: an instance serves\n"
             "   tests/e2e/b.test.mjs > bare: no reason given\n"]),
    Case("a node test skipped for another reason passes outside CI",
         ["summary", "tier", "r.jsonl"], {"r.jsonl": lines((A, "opens", "skip", "no display"))},
         0, ["   tests/e2e/a.test.mjs > opens: no display\n"], ["FAILED"], ci=False),
    Case("a node results file without a line fails",
         ["summary", "tier", "r.jsonl"], {"r.jsonl": ""},
         1, ["== tier: FAILED: r.jsonl lists no test, so none ran\n"]),
    Case("a node results file of blank lines fails",
         ["summary", "tier", "r.jsonl"], {"r.jsonl": "\n  \n"}, 1, ["lists no test"]),
]

# Results no command may take: (what, file name, contents or None when missing, what it says).
UNREADABLE = [
    ("ctest's file missing", "bad.xml", None, "cannot read bad.xml: "),
    ("node's file missing", "bad.jsonl", None, "cannot read bad.jsonl: "),
    ("a folder in place of ctest's file", "bad.xml", Folder, "cannot read bad.xml: "),
    ("a folder in place of node's file", "bad.jsonl", Folder, "cannot read bad.jsonl: "),
    ("ctest's file empty", "bad.xml", "", "cannot read bad.xml: "),
    ("ctest's file cut short", "bad.xml", junit(("A.Root", "skip", ROOT_REASON))[:-40],
     "cannot read bad.xml: "),
    ("GoogleTest's own XML in place of ctest's", "bad.xml",
     '<?xml version="1.0"?>\n<testsuites tests="1"><testsuite name="A"><testcase name="Root"'
     ' status="run" result="skipped"/></testsuite></testsuites>\n',
     "bad.xml is not a ctest JUnit file"),
    ("node's file not UTF-8", "bad.jsonl", b'{"file": "a\xff"}\n', "cannot read bad.jsonl: "),
    ("node's human-readable report among the result lines", "bad.jsonl",
     lines((A, "opens", "pass")) + "\u2714 opens (1.2ms)\n",
     "bad.jsonl line 2 is not a result line: \u2714 opens (1.2ms)"),
    ("a node line without a reason", "bad.jsonl",
     '{"file": "a", "name": "b", "outcome": "skip"}\n', "bad.jsonl line 1 is not a result line"),
    ("a node line whose reason is not text", "bad.jsonl",
     '{"file": "a", "name": "b", "outcome": "skip", "reason": null}\n',
     "bad.jsonl line 1 is not a result line"),
    ("a node line that is a list", "bad.jsonl", '["a", "b", "skip", ""]\n',
     "bad.jsonl line 1 is not a result line"),
]
# A readable file of each format beside the broken one.
READABLE = {"xml": junit(("A.Root", "skip", ROOT_REASON)),
            "jsonl": lines((A, "as another user", "skip", ROOT_REASON))}

for what, name, contents, says in UNREADABLE:
    good = "good." + name.split(".")[1]
    files = {good: READABLE[name.split(".")[1]]}
    if contents is not None:
        files[name] = contents
    for args in (["summary", "tier", name], ["ctest-regex", name], ["node-args", name],
                 ["check-root", "tier", name, good], ["check-root", "tier", good, name]):
        CASES.append(Case(f"{' '.join(args)}: {what}", args, files, 1,
                          [f"test-skips.py {args[0]}: FAILED: {says}"]))

CASES += [
    Case("a command with an argument short fails and says how to call it",
         ["check-root", "tier", "good.xml"], {"good.xml": READABLE["xml"]}, 1,
         ["test-skips.py summary TITLE FILE"]),
    # check-root: every test skipped in pass 1 (the user's) ran in pass 2 (root's)
    Case("ctest: skipped in pass 1, ran in pass 2",
         ["check-root", "tier", "1.xml", "2.xml"],
         {"1.xml": junit(("A.Runs", "pass"), ("A.Root", "skip", ROOT_REASON)),
          "2.xml": junit(("A.Root", "pass"))},
         0, ["== tier: every test that pass 1 skipped ran\n"], ["FAILED"]),
    Case("ctest: one skipped in both passes, one not selected in pass 2; each is named",
         ["check-root", "tier", "1.xml", "2.xml"],
         {"1.xml": junit(("A.Root", "skip", ROOT_REASON), ("A.Other", "skip", ROOT_REASON),
                         ("A.Ran", "skip", ROOT_REASON)),
          "2.xml": junit(("A.Ran", "pass"), ("A.Root", "skip", "no such user"))},
         1, ["== tier: FAILED: 2 test(s) that no pass ran:\n",
             f"   A.Root: skipped in pass 1 ({ROOT_REASON}) and in pass 2 (no such user)\n",
             f"   A.Other: skipped in pass 1 ({ROOT_REASON}), not selected in pass 2\n"],
         ["A.Ran"]),
    Case("ctest: pass 2 ran nothing",
         ["check-root", "tier", "1.xml", "2.xml"],
         {"1.xml": junit(("A.Root", "skip", ROOT_REASON)), "2.xml": EMPTY_JUNIT},
         1, [f"   A.Root: skipped in pass 1 ({ROOT_REASON}), not selected in pass 2\n"]),
    Case("node: skipped in pass 1, ran in pass 2",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "opens", "pass"), (A, "as another user", "skip", ROOT_REASON)),
          "2.jsonl": lines((A, "as another user", "pass"))},
         0, ["every test that pass 1 skipped ran"]),
    Case("node: skipped in both passes",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "as another user", "skip", ROOT_REASON)),
          "2.jsonl": lines((A, "as another user", "skip", ""))},
         1, [f"   tests/e2e/a.test.mjs > as another user: skipped in pass 1 ({ROOT_REASON})"
             " and in pass 2 (no reason given)\n"]),
    Case("node: a test of the same name ran in pass 2, but in another file",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "as another user", "skip", ROOT_REASON)),
          "2.jsonl": lines((B, "as another user", "pass"))},
         1, ["   tests/e2e/a.test.mjs > as another user: skipped in pass 1"
             f" ({ROOT_REASON}), not selected in pass 2\n"]),
    *[Case(f"node: a name listed twice in pass 2, {order}",
           ["check-root", "tier", "1.jsonl", "2.jsonl"],
           {"1.jsonl": lines((A, "twice", "skip", ROOT_REASON)), "2.jsonl": lines(*runs)},
           1, [f"   tests/e2e/a.test.mjs > twice: skipped in pass 1 ({ROOT_REASON})"
               " and in pass 2 (once)\n"])
      for order, runs in [
          ("ran, then skipped", [(A, "twice", "pass"), (A, "twice", "skip", "once")]),
          ("skipped, then ran", [(A, "twice", "skip", "once"), (A, "twice", "pass")])]],
    Case("node: a name listed twice in pass 1, one skipped, and it ran in pass 2",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "twice", "pass"), (A, "twice", "skip", ROOT_REASON)),
          "2.jsonl": lines((A, "twice", "pass"), (A, "twice", "pass"))},
         0, ["every test that pass 1 skipped ran"]),
    Case("node: a name listed twice in pass 1, one skipped, and skipped in pass 2: named once",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "twice", "skip", ROOT_REASON), (A, "twice", "pass")),
          "2.jsonl": lines((A, "twice", "skip", "again"))},
         1, ["== tier: FAILED: 1 test(s) that no pass ran:\n"
             f"   tests/e2e/a.test.mjs > twice: skipped in pass 1 ({ROOT_REASON}) and in pass 2"
             " (again)\n"]),
    Case("node: a suite skipped whole in pass 1, its tests all ran in pass 2",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "opens", "pass"), (A, "the suite", "skip", ROOT_REASON)),
          "2.jsonl": lines((A, "inside", "pass"), (A, "the suite", "pass"))},
         0, ["every test that pass 1 skipped ran"]),
    Case("node: a suite skipped whole in pass 1, one of its tests skipped in pass 2",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "opens", "pass"), (A, "the suite", "skip", ROOT_REASON)),
          "2.jsonl": lines((A, "inside", "pass"), (A, "also inside", "skip", "no display"),
                           (A, "the suite", "pass"))},
         1, ["== tier: FAILED: 1 test(s) that no pass ran:\n"
             "   tests/e2e/a.test.mjs > also inside: not in pass 1, skipped in pass 2"
             " (no display)\n"]),
    # Results name a test by its file and name only: this skip may be the one that ran.
    Case("node: a test of a suite skipped whole in pass 1 skipped in pass 2, named as one that "
         "ran in pass 1",
         ["check-root", "tier", "1.jsonl", "2.jsonl"],
         {"1.jsonl": lines((A, "opens", "pass"), (A, "the suite", "skip", ROOT_REASON)),
          "2.jsonl": lines((A, "opens", "skip", "no display"), (A, "the suite", "pass"))},
         1, ["   tests/e2e/a.test.mjs > opens: skipped in pass 2 (no display); pass 1 ran a test"
             " of that name, perhaps another one\n"]),
]


class Fixture(unittest.TestCase):
    def setUp(self):
        self.fresh()

    def fresh(self):
        """A new temporary folder for the files of a case, removed when the test ends."""
        folder = tempfile.TemporaryDirectory(prefix="test-skips-")
        self.addCleanup(folder.cleanup)
        self.here = folder.name

    def write(self, name, contents):
        path = Path(self.here, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        if contents is Folder:
            path.mkdir()
        elif isinstance(contents, bytes):
            path.write_bytes(contents)
        else:
            path.write_text(contents.replace(HERE, self.here), encoding="utf-8")

    def script(self, *args, ci=True):
        env = {key: value for key, value in os.environ.items() if key != "CI"}
        if ci:
            env["CI"] = "true"
        return subprocess.run([sys.executable, str(SCRIPT), *args], cwd=self.here, env=env,
                              capture_output=True, text=True)


class Verdicts(Fixture):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case.what):
                self.fresh()
                for name, contents in case.files.items():
                    self.write(name, contents)
                run = self.script(*case.args, ci=case.ci)
                said = run.stdout + run.stderr
                self.assertEqual(run.returncode, case.status, said)
                if case.status == 0:
                    self.assertEqual(run.stderr, "")
                for text in case.says:
                    self.assertIn(text, said)
                for text in case.never:
                    self.assertNotIn(text, said)


# Skipped names with what each would select if written into a pattern as it is, and names that
# only begin or end like one of them.
SELECTED = ["A.Skips", "x+", "(g)", "[ab]", "p|q", "back\\slash", "^s$", "star*?", "brace{2}",
            "/re/i", "Suite/Param.Case/0", "two words"]
LEFT_OUT = ["AxSkips", "A.Skips too", "Not A.Skips", "xx", "g", "a", "p", "q", "backslash",
            "back lash", "s", "sta", "bracee", "RE", "re", "Suite/ParamxCase/0", "two", "words"]


class Selection(Fixture):
    def test_ctest_regex_selects_exactly_the_skipped_tests(self):
        ctest = os.environ.get("CTEST") or shutil.which("ctest")
        self.write("r.xml", junit(*[(name, "pass") for name in LEFT_OUT],
                                  *[(name, "skip", ROOT_REASON) for name in SELECTED[::2]],
                                  *[(name, "ctest-skip", "SKIP_RETURN_CODE=77")
                                    for name in SELECTED[1::2]]))
        # A ctest folder of every name, each a test that does nothing.
        self.write("ctest/CTestTestfile.cmake",
                   "".join(f"add_test([==[{name}]==] true)\n" for name in SELECTED + LEFT_OUT))
        run = self.script("ctest-regex", "r.xml")
        self.assertEqual(run.returncode, 0, run.stderr)
        regex = run.stdout.removesuffix("\n")
        self.assertNotIn("\n", regex)
        listed = subprocess.run([ctest, "--test-dir", "ctest", "--show-only=json-v1", "-R", regex],
                                cwd=self.here, capture_output=True, text=True, check=True)
        names = [test["name"] for test in json.loads(listed.stdout)["tests"]]
        self.assertCountEqual(names, SELECTED)

    def test_node_args_run_exactly_the_skipped_tests(self):
        node = shutil.which("node")
        if not node:
            self.skipTest("node is not installed")
        # The skips of pass 1 need root only when PASS is 1; a suite skipped whole hides its
        # tests from pass 1.
        skip = f"process.env.PASS === '1' && {json.dumps(ROOT_REASON)}"
        self.write("tests/a.test.mjs", "import { describe, test } from 'node:test';\n" + "".join(
            f"test({json.dumps(name)}, {{ skip: {skip} }}, () => {{}});\n" for name in SELECTED
        ) + "".join(f"test({json.dumps(name)}, () => {{}});\n" for name in LEFT_OUT) + (
            f"describe('the suite', {{ skip: {skip} }}, () => {{\n"
            "  test('inside', () => {});\n"
            "});\n"))
        self.write("tests/b.test.mjs", "import { test } from 'node:test';\n"
                                       "test('A.Skips too', () => {});\n")

        def node_test(passing, results, *args):
            env = dict(os.environ, PASS=passing)
            run = subprocess.run(
                [node, "--test", "--test-concurrency=1", f"--test-reporter={REPORTER}",
                 f"--test-reporter-destination={results}", *args],
                cwd=self.here, env=env, capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            return [json.loads(line) for line in Path(self.here, results).read_text().splitlines()]

        first = node_test("1", "1.jsonl", "tests/a.test.mjs", "tests/b.test.mjs")
        self.assertCountEqual([entry["name"] for entry in first if entry["outcome"] == "skip"],
                              SELECTED + ["the suite"])
        run = self.script("node-args", "1.jsonl")
        self.assertEqual(run.returncode, 0, run.stderr)
        args = run.stdout.split("\0")
        self.assertEqual(args.pop(), "")
        self.assertEqual(args[-1], "tests/a.test.mjs")
        second = node_test("2", "2.jsonl", *args)
        self.assertCountEqual([entry["name"] for entry in second],
                              SELECTED + ["the suite", "inside"])
        self.assertEqual({entry["outcome"] for entry in second}, {"pass"})
        run = self.script("check-root", "tier", "1.jsonl", "2.jsonl")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_nothing_skipped_selects_nothing(self):
        for command, name, contents in [
                ("ctest-regex", "r.xml", junit(("A.Runs", "pass"), ("A.Fails", "fail"))),
                ("node-args", "r.jsonl", lines((A, "opens", "pass"), (A, "fails", "fail")))]:
            with self.subTest(command):
                self.fresh()
                self.write(name, contents)
                run = self.script(command, name)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))


class Skips(unittest.TextTestResult):
    """Says each skip as GoogleTest does, so that the tier's summary gives its reason."""

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.stream.write(f"\n{Path(__file__).name}: Skipped\n{reason}\n"
                          f"[  SKIPPED ] {test.id()}\n")


if __name__ == "__main__":
    program = unittest.main(exit=False,
                            testRunner=unittest.TextTestRunner(resultclass=Skips, verbosity=2))
    result = program.result
    # 77: ctest's SKIP_RETURN_CODE for this test.
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)

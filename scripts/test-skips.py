#!/usr/bin/env python3
"""The tests a tier ran and skipped, and why, from ctest's JUnit file (ctest --output-junit) or
from the lines of scripts/results-reporter.mjs (node --test):

  test-skips.py summary TITLE FILE     how many were skipped, and each one's reason
  test-skips.py ctest-regex FILE       a ctest -R expression for exactly the skipped tests
  test-skips.py node-args FILE         the --test-name-pattern arguments and files for node --test
                                       that run the skipped tests, NUL-separated
  test-skips.py check-root TITLE FILE ROOT-FILE
                                       that every test skipped in FILE ran in ROOT-FILE (the
                                       pass as root); names each one that no pass ran, and
                                       any test that ROOT-FILE skipped

Each fails when a file is missing or cannot be read; summary also when the file lists no test,
and with CI=true when a test was skipped for a reason that does not start with "needs root to
set up": CI has everything installed, so such a skip means the tier did not test.
"""
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

NEEDS_ROOT = "needs root to set up"


class Unreadable(Exception):
    pass


def gtest_skip_message(output):
    """GoogleTest prints "FILE:LINE: Skipped", then the message, then "[  SKIPPED ]"."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for text in lines[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                message.append(text)
            return " ".join(part.strip() for part in message if part.strip())
    return ""


def ctest_results(path):
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        raise Unreadable(f"cannot read {path}: {error}")
    if root.tag != "testsuite":
        raise Unreadable(f"{path} is not a ctest JUnit file")
    found = []
    for case in root.iter("testcase"):
        mark = case.find("skipped")
        if case.get("status") == "notrun" or mark is not None:
            output = case.findtext("system-out") or ""
            reason = gtest_skip_message(output) or (mark.get("message") if mark is not None else "")
            found.append((None, case.get("name"), "skip", reason))
        else:
            found.append((None, case.get("name"), "ran", ""))
    return found


def node_results(path):
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except (OSError, UnicodeError) as error:
        raise Unreadable(f"cannot read {path}: {error}")
    found = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            entry = json.loads(line)
            record = (entry["file"], entry["name"], entry["outcome"], entry["reason"])
        except (ValueError, KeyError, TypeError):
            raise Unreadable(f"{path} line {number} is not a result line: {line[:200]}")
        if not all(isinstance(part, str) for part in record):
            raise Unreadable(f"{path} line {number} is not a result line: {line[:200]}")
        file, name, outcome, reason = record
        found.append((file, name, "skip" if outcome == "skip" else "ran", reason))
    return found


def results(path):
    """[(file or None, name, "ran" or "skip", reason)], in the order run."""
    if path.endswith(".xml"):
        return ctest_results(path)
    return node_results(path)


def skipped(path):
    return [(file, name, reason) for file, name, outcome, reason in results(path)
            if outcome == "skip"]


def said(reason):
    return reason or "no reason given"


def where(file, name):
    return f"{os.path.relpath(file)} > {name}" if file else name


def summary(title, path):
    found = results(path)
    if not found:
        print(f"== {title}: FAILED: {path} lists no test, so none ran")
        return False
    skips = [(file, name, reason) for file, name, outcome, reason in found if outcome == "skip"]
    print(f"== {title}: {len(skips)} skipped")
    for file, name, reason in skips:
        print(f"   {where(file, name)}: {said(reason)}")
    if os.environ.get("CI") != "true":
        return True
    others = [skip for skip in skips if not skip[2].startswith(NEEDS_ROOT)]
    if others:
        print(f"== {title}: FAILED: in CI only a test that needs root to set up may skip;"
              f" {len(others)} skipped for another reason:")
        for file, name, reason in others:
            print(f"   {where(file, name)}: {said(reason)}")
    return not others


def check_root(title, user_path, root_path):
    """Each test that the user's pass skipped ran as root; lists every one that no pass ran."""
    user = results(user_path)
    # A name met twice counts as skipped if it was skipped once.
    root = {}
    for file, name, outcome, reason in results(root_path):
        if (file, name) not in root or outcome == "skip":
            root[file, name] = (outcome, reason)
    unrun = []
    for file, name, outcome, reason in user:
        if outcome != "skip":
            continue
        first = f"skipped in pass 1 ({said(reason)})"
        if (file, name) not in root:
            unrun.append((file, name, f"{first}, not selected in pass 2"))
        elif root[file, name][0] == "skip":
            unrun.append((file, name, f"{first} and in pass 2 ({said(root[file, name][1])})"))
    # The tests of a suite that pass 1 skipped whole show only in pass 2. Results name a test by
    # file and name only, so one of them skipped in pass 2 may share its name with a test that
    # ran in pass 1: that is no proof it ran.
    seen = {(file, name) for file, name, _, _ in user}
    skipped_first = {(file, name) for file, name, outcome, _ in user if outcome == "skip"}
    for (file, name), (outcome, reason) in root.items():
        if outcome != "skip" or (file, name) in skipped_first:
            continue
        if (file, name) in seen:
            why = (f"skipped in pass 2 ({said(reason)}); pass 1 ran a test of that name, perhaps"
                   " another one")
        else:
            why = f"not in pass 1, skipped in pass 2 ({said(reason)})"
        unrun.append((file, name, why))
    if not unrun:
        print(f"== {title}: every test that pass 1 skipped ran")
        return True
    print(f"== {title}: FAILED: {len(unrun)} test(s) that no pass ran:")
    for file, name, why in unrun:
        print(f"   {where(file, name)}: {why}")
    return False


def ctest_regex(path):
    names = [name for _, name, _ in skipped(path)]
    if names:
        print("^(" + "|".join(re.sub(r"([\\^$.|?*+()\[\]{}])", r"\\\1", n) for n in names) + ")$")
    return True


def node_args(path):
    found = skipped(path)
    files = list(dict.fromkeys(os.path.relpath(file) for file, _, _ in found))
    patterns = list(dict.fromkeys(name for _, name, _ in found))
    escape = lambda name: re.sub(r"([\\^$.|?*+()\[\]{}/])", r"\\\1", name)
    args = [f"--test-name-pattern=^{escape(name)}$" for name in patterns] + files
    sys.stdout.write("".join(arg + "\0" for arg in args))
    return True


if __name__ == "__main__":
    commands = {("summary", 2): summary, ("ctest-regex", 1): ctest_regex,
                ("node-args", 1): node_args, ("check-root", 3): check_root}
    command, *rest = sys.argv[1:] or [""]
    if (command, len(rest)) not in commands:
        sys.exit(__doc__)
    try:
        passed = commands[command, len(rest)](*rest)
    except Unreadable as error:
        sys.exit(f"test-skips.py {command}: FAILED: {error}")
    sys.exit(0 if passed else 1)

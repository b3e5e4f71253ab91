#!/usr/bin/env python3
"""The tests a tier skipped, and why, from ctest's JUnit file (ctest --output-junit) or from the
lines of scripts/skip-reporter.mjs (node --test):

  test-skips.py summary TITLE FILE   how many were skipped, and each one's reason
  test-skips.py ctest-regex FILE     a ctest -R expression for exactly the skipped tests
  test-skips.py node-args FILE       the --test-name-pattern arguments and files for node --test
                                     that run the skipped tests, NUL-separated
"""
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree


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


def skipped(path):
    """[(file or None, name, reason)] of what was skipped, in the order run."""
    if path.endswith(".xml"):
        found = []
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            mark = case.find("skipped")
            if case.get("status") != "notrun" and mark is None:
                continue
            output = case.findtext("system-out") or ""
            reason = gtest_skip_message(output) or (mark.get("message") if mark is not None else "")
            found.append((None, case.get("name"), reason))
        return found
    with open(path, encoding="utf-8") as lines:
        entries = [json.loads(line) for line in lines if line.strip()]
    return [(e["file"], e["name"], e["reason"]) for e in entries]


def summary(title, path):
    if not os.path.exists(path):
        print(f"== {title}: no results to count skips in ({path})")
        return
    found = skipped(path)
    print(f"== {title}: {len(found)} skipped")
    for file, name, reason in found:
        where = f"{os.path.relpath(file)} > {name}" if file else name
        print(f"   {where}: {reason or 'no reason given'}")


def ctest_regex(path):
    names = [name for _, name, _ in skipped(path)] if os.path.exists(path) else []
    if names:
        print("^(" + "|".join(re.sub(r"([\\^$.|?*+()\[\]{}])", r"\\\1", n) for n in names) + ")$")


def node_args(path):
    found = skipped(path) if os.path.exists(path) else []
    files = list(dict.fromkeys(os.path.relpath(file) for file, _, _ in found))
    patterns = list(dict.fromkeys(name for _, name, _ in found))
    escape = lambda name: re.sub(r"([\\^$.|?*+()\[\]{}/])", r"\\\1", name)
    args = [f"--test-name-pattern=^{escape(name)}$" for name in patterns] + files
    sys.stdout.write("".join(arg + "\0" for arg in args))


if __name__ == "__main__":
    command, *rest = sys.argv[1:] or [""]
    if command == "summary" and len(rest) == 2:
        summary(*rest)
    elif command == "ctest-regex" and len(rest) == 1:
        ctest_regex(*rest)
    elif command == "node-args" and len(rest) == 1:
        node_args(*rest)
    else:
        sys.exit(__doc__)

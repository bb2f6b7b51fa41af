#!/usr/bin/env python3
"""Files of src/ over 500 lines and functions over 100 lines, by counting braces.

usage: scripts/code-sizes.py [--files N] [--functions N] [FOLDER]

A function is a brace block at namespace or class level whose head (the
line before its opening brace, or the line that holds it) ends in a
parameter list. Comments, strings and character literals are blanked first,
so braces inside them do not count. Prints one line per file or function
over its limit, longest first; exits 0 either way (a list, not a check).
"""

import argparse
import pathlib
import re

CODE = re.compile(r'//.*|"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')
HEAD = re.compile(r"\)\s*(const|noexcept|override|final|mutable|->[^{]*)*\s*(:.*)?$")
CONTROL = re.compile(r"^(if|for|while|switch|else|do|catch|try)\b")


def blank(line):
    return CODE.sub(lambda m: '""' if m.group(0).startswith('"') else "", line)


def functions(lines):
    """(length, first line, head) of each function block."""
    stack = []
    found = []
    in_comment = False
    for number, raw in enumerate(lines):
        line = raw
        if in_comment:
            end = line.find("*/")
            if end < 0:
                continue
            line = line[end + 2:]
            in_comment = False
        line = re.sub(r"/\*.*?\*/", "", line)
        if "/*" in line:
            line = line[: line.index("/*")]
            in_comment = True
        code = blank(line)
        for char in code:
            if char == "{":
                head = code[: code.index("{")].strip() or previous_code(lines, number)
                stack.append((number, head))
            elif char == "}" and stack:
                start, head = stack.pop()
                # Only outermost function bodies: a lambda or block inside one counts with it.
                inside_function = any(is_function(h) for _, h in stack)
                if is_function(head) and not inside_function:
                    found.append((number - start + 1, start + 1, head))
    return found


def previous_code(lines, number):
    for back in range(number - 1, -1, -1):
        text = blank(lines[back]).strip()
        if text:
            return text
    return ""


def is_function(head):
    # A head without "(" is the last line of a long parameter list.
    assigned = "(" in head and "=" in head.split("(")[0]
    return bool(HEAD.search(head)) and not CONTROL.match(head) and not assigned


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?", default="src")
    parser.add_argument("--files", type=int, default=500, help="longest file, lines")
    parser.add_argument("--functions", type=int, default=100, help="longest function, lines")
    args = parser.parse_args()
    rows = []
    for path in sorted(pathlib.Path(args.folder).rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        lines = path.read_text(encoding="utf-8").split("\n")
        if len(lines) - 1 > args.files:
            rows.append((len(lines) - 1, f"{path}: {len(lines) - 1} lines"))
        for length, first, head in functions(lines):
            if length > args.functions:
                rows.append((length, f"{path}:{first}: {length} lines: {head[:80]}"))
    for _, text in sorted(rows, key=lambda row: -row[0]):
        print(text)


if __name__ == "__main__":
    main()

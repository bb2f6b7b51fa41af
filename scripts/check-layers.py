#!/usr/bin/env python3
"""The layers of src/ point down: each folder includes only the folders below it.

usage: check-layers.py [SOURCE_DIR]

Below the console the random sources come first, then the detectors, then
the model, then the engine with its kernels. All of them hand their results
to interfaces of their own and know nothing of the console, the files or
the program; the console and the files know the model, not each other; the
program joins them. Exits 1 and
names every include that points up.
"""
import pathlib
import re
import sys

BELOW_THE_CONSOLE = {"random", "detector", "model", "engine", "kernels"}
MAY_INCLUDE = {
    "random": {"random"},
    "detector": {"random", "detector"},
    "model": {"random", "detector", "model"},
    # The engine chooses a kernel per block; the kernels run the engine's
    # blocks: the two are one layer.
    "engine": BELOW_THE_CONSOLE,
    "kernels": BELOW_THE_CONSOLE,
    "console": BELOW_THE_CONSOLE | {"console"},
    "output": BELOW_THE_CONSOLE | {"output"},
    "app": BELOW_THE_CONSOLE | {"console", "output", "app"},
    "python": BELOW_THE_CONSOLE | {"console", "output", "app", "python"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/', re.M)


def upward_includes(src):
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        folder = path.relative_to(src).parts[0]
        allowed = MAY_INCLUDE.get(folder)
        if allowed is None:
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in MAY_INCLUDE and target not in allowed:
                yield f"{path.relative_to(src.parent)} includes {target}/"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    wrong = list(upward_includes(src))
    if wrong:
        sys.exit("includes that point up a layer:\n  " + "\n  ".join(wrong))
    print("layers: every include points down")


if __name__ == "__main__":
    main()

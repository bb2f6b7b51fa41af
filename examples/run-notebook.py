#!/usr/bin/env python3
"""Executes examples/quickstart.ipynb headless, as CI does, and checks what it found.

    run-notebook.py MODULE-DIR [--save FILE]

MODULE-DIR holds the built package velkadrimonta (<build>/python); the analysis comes from the
tree. The notebook runs in a scratch folder with a fresh kernel of this Python (Debian's
python3-nbclient and python3-ipykernel); it must run through, hold its cells' outputs free of
errors, and its fitted D must lie within 5 % of the set value. --save FILE keeps the executed
notebook (with its figures). Exit status 0 when all holds, 1 otherwise.
"""

import argparse
import json
import os
import sys
import tempfile

import nbformat
from nbclient import NotebookClient
from nbclient.exceptions import CellExecutionError

HERE = os.path.dirname(os.path.abspath(__file__))
NOTEBOOK = os.path.join(HERE, "quickstart.ipynb")
ANALYSIS = os.path.join(os.path.dirname(HERE), "analysis")
TOLERANCE = 0.05  # the fitted D against the set value
# Run after the notebook's own cells: what the check reads, on a line of its own.
PROBE = 'import json\nprint("probe:", json.dumps({"D_fit": D_fit, "D_set": D_set}))'


def execute(module_dir, workdir):
    """The notebook with the probe cell, executed in workdir; raises CellExecutionError from a failing cell."""
    nb = nbformat.read(NOTEBOOK, as_version=4)
    stored = [cell for cell in nb.cells if cell.cell_type == "code" and (cell.outputs or cell.execution_count)]
    if stored:
        raise SystemExit(f"{NOTEBOOK}: {len(stored)} code cells hold outputs; it is kept without them")
    nb.cells.append(nbformat.v4.new_code_cell(PROBE))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [os.path.abspath(module_dir), ANALYSIS] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    # The kernel picks matplotlib's inline backend itself, so the figures end up in the outputs.
    os.environ.pop("MPLBACKEND", None)
    # ipykernel's debugger warns on stderr about Python's frozen modules at every start.
    os.environ["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"
    NotebookClient(nb, timeout=300, kernel_name="python3", resources={"metadata": {"path": workdir}}).execute()
    return nb


def probe(nb):
    for output in nb.cells[-1].outputs:
        for line in output.get("text", "").splitlines():
            if line.startswith("probe: "):
                return json.loads(line[len("probe: "):])
    raise SystemExit("the probe cell printed nothing")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("module_dir", metavar="MODULE-DIR", help="the built package velkadrimonta (<build>/python)")
    parser.add_argument("--save", metavar="FILE", help="write the executed notebook there")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="vdm-notebook-") as workdir:
        try:
            nb = execute(args.module_dir, workdir)
        except CellExecutionError as e:
            print(f"run-notebook: {NOTEBOOK}: a cell failed:\n{e}", file=sys.stderr)
            return 1
        left = sorted(os.listdir(workdir))
    found = probe(nb)
    if args.save:
        nb.cells.pop()
        nbformat.write(nb, args.save)
    ratio = found["D_fit"] / found["D_set"]
    print(f"run-notebook: fitted D = {found['D_fit']:.4g} um^2/s for {found['D_set']:g} set (ratio {ratio:.4f})")
    failures = []
    if not abs(ratio - 1) < TOLERANCE:
        failures.append(f"the fitted D is {100 * (ratio - 1):+.1f} % off the set value (allowed: 5 %)")
    if left:
        failures.append(f"the notebook left files behind: {', '.join(left)}")
    for failure in failures:
        print(f"run-notebook: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

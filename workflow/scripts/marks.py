"""Snakemake's marks on unfinished outputs, cleared where the output is whole.

Snakemake marks the outputs of a job while it runs and clears the marks once it has seen the
job succeed. Told to stop by a signal to its own process, it waits for the running jobs and
leaves without clearing their marks, and the next snakemake refuses to go on
(IncompleteFilesException) although the jobs finished. Every output of the sweep is written
under a temporary name and renamed when complete, so one that exists is whole and its mark
is stale. Outputs of other kinds (the simulator's build) keep their marks.
"""

import base64
import os
import re

import checkout  # noqa: F401 (the analysis package, for the names of its files)
from velkadrimonta_analyze import defaults

# Output -> the file that the job writes last before the rename (None: the output itself).
_WHOLE_WHEN_PRESENT = (
    (re.compile(r"results/runs/[^/]+/[0-9]+"), "run.json"),
    (re.compile(r"results/analysis/[^/]+"), defaults.FIT_FILE),
    (re.compile(r"results/export/(photon-hdf5|ptu)/[^/]+/[0-9]+"), defaults.EXPORT_MARKER),
    (re.compile(r"results/(summary\.csv|summary\.png|points\.csv)"), None),
)

MARKS = os.path.join(".snakemake", "incomplete")


def _output_of(marks, folder, name):
    # A mark is named by the output's path in URL-safe base64; a long name is cut into
    # folders, each but the last led by "@".
    parts = os.path.relpath(os.path.join(folder, name), marks).split(os.sep)
    try:
        return base64.urlsafe_b64decode("".join(p.lstrip("@") for p in parts)).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None


def _whole(workdir, output):
    for pattern, last in _WHOLE_WHEN_PRESENT:
        if pattern.fullmatch(output):
            path = os.path.join(workdir, output)
            return os.path.isfile(os.path.join(path, last)) if last else os.path.isfile(path)
    return False


def clear_stale(workdir="."):
    """Removes the marks of whole sweep outputs in `workdir`; returns their outputs."""
    marks = os.path.join(workdir, MARKS)
    cleared = []
    for folder, _, names in os.walk(marks):
        for name in names:
            output = _output_of(marks, folder, name)
            if output is not None and _whole(workdir, output):
                os.remove(os.path.join(folder, name))
                cleared.append(output)
    return sorted(cleared)

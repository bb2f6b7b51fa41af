"""velkadrimonta-export FOLDER... --format photon-hdf5|ptu: each cycle of a run as a time-tag file.

One file per cycle, cycle_N.h5 or cycle_N.ptu, into FOLDER/export/ (or
--out DIR, one subfolder per run when several are given). Everything is
written into a temporary folder beside the target and renamed into place at
the end, so nothing that looks complete is left behind by a failure.
"""

import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile
import time

from . import __version__, photon_hdf5, ptu, timetags
from .errors import AnalysisError

FORMATS = {"photon-hdf5": (".h5", photon_hdf5), "ptu": (".ptu", ptu)}
MARKER = "export.json"


def describe(cycle):
    run = cycle.run
    rep = run.report
    head = (
        f"Velkadrimonta simulation, cycle {cycle.number} of {rep.cycles} of the run {os.path.abspath(run.folder)}: "
        f"{rep.total_steps} steps of {rep.time_step:g} s, one detector. "
    )
    if cycle.placed:
        return head + (
            "Arrival times inside a step are placed, not simulated: the run counted photons per time step, "
            f"and the counts of each step got times drawn uniformly inside the step (seed {cycle.seed}); "
            "binned at the step they give the count file back. The ground truth is under /user/velkadrimonta."
        )
    return head + (
        f"Arrival times are the simulator's own time tags (--time-tags, clock {run.clock!r} s). "
        "The ground truth is under /user/velkadrimonta."
    )


def _whole(value):
    """A whole number as an int, so that the files store it as one."""
    return int(value) if float(value).is_integer() else float(value)


def _file_rows(cycle):
    """Ground truth of this file beside the run's."""
    rows = [
        ("cycle", cycle.number, "", "the cycle of the run this file holds"),
        (
            "ticks_per_step", _whole(cycle.ticks_per_step), "",
            "time step / timestamps unit; step of a tick = floor(tick / ticks_per_step)",
        ),
        (
            "placed", "yes" if cycle.placed else "no", "",
            "yes: arrival times placed uniformly inside the steps of the count file",
        ),
    ]
    if cycle.seed is not None:
        rows.append(("placement_seed", int(cycle.seed), "", "seed of the placed arrival times"))
    return rows


def _stamp(seconds):
    return datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")


def export_cycle(cycle, path, kind):
    run = cycle.run
    rep = run.report
    now = time.time()
    source = os.path.abspath(cycle.source_path)
    meta = {
        "unit": cycle.unit,
        "duration": float(rep.total_steps) * rep.step,
        "description": describe(cycle),
        "creation_time": _stamp(now),
        "creation_unix": now,
        "filename": os.path.basename(path),
        "software_version": __version__,
        "source": {
            "filename": os.path.basename(source),
            "filename_full": source,
            "creation_time": _stamp(os.stat(source).st_mtime),
            "software": "velkadrimonta",
            "software_version": run.simulator_version,
        },
        "ground_truth": timetags.ground_truth(run) + _file_rows(cycle),
        "report": run.text,
    }
    _, module = FORMATS[kind]
    return module.write(path, cycle.chunks(), meta)


def _check_replaceable(target, replace_any):
    if os.path.exists(target) and not os.path.isdir(target):
        raise AnalysisError(f"{target}: exists and is not a directory")
    if not replace_any and os.path.isdir(target) and os.listdir(target):
        if not os.path.isfile(os.path.join(target, MARKER)):
            raise AnalysisError(f"{target}: exists and is not an earlier export (no {MARKER}); not replaced")


def _swap_in(temporary, target):
    parent = os.path.dirname(os.path.abspath(target))
    previous = None
    if os.path.isdir(target):
        previous = tempfile.mkdtemp(prefix=".export-old-", dir=parent)
        os.rmdir(previous)
        os.rename(target, previous)
    try:
        os.rename(temporary, target)
    except OSError:
        if previous:
            os.rename(previous, target)
        raise
    if previous:
        shutil.rmtree(previous, ignore_errors=True)


def _write_run(run, folder, shown, kind, seed, quiet):
    """Writes the run's files into folder; shown: the folder they end up in, for messages."""
    extension, _ = FORMATS[kind]
    files = []
    for cycle in timetags.cycles(run, seed):
        name = f"cycle_{cycle.number}{extension}"
        start = time.perf_counter()
        try:
            photons = export_cycle(cycle, os.path.join(folder, name), kind)
        except OSError as e:
            if e.filename and os.path.abspath(e.filename) == os.path.abspath(cycle.source_path):
                raise
            raise AnalysisError(f"{os.path.join(shown, name)}: cannot write: {e.strerror or e}") from None
        seconds = time.perf_counter() - start
        if not quiet:
            print(
                f"{name}: {photons} photons from {os.path.basename(cycle.source_path)} in {seconds:.2f} s",
                file=sys.stderr,
            )
        files.append({
            "name": name,
            "cycle": cycle.number,
            "photons": photons,
            "source": os.path.abspath(cycle.source_path),
            "placed": cycle.placed,
            "placement_seed": cycle.seed,
            "timestamps_unit_s": cycle.unit,
            "ticks_per_step": _whole(cycle.ticks_per_step),
        })
    record = {
        "tool": "velkadrimonta-export",
        "version": __version__,
        "format": kind,
        "folder": os.path.abspath(run.folder),
        "seed": run.seed,
        "seed_source": run.seed_source or ("default" if not run.time_tags else ""),
        "files": files,
    }
    with open(os.path.join(folder, MARKER), "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    return files


def export(folders, kind, out=None, seed=None, quiet=False):
    """Exports the runs; returns the folders written."""
    runs = []
    for folder in folders:
        if not os.path.isdir(folder):
            raise AnalysisError(f"{folder}: no such folder")
        runs.append(timetags.read_run(folder))
    if out is not None:
        names = {}
        for folder in folders:
            name = os.path.basename(os.path.normpath(os.path.abspath(folder)))
            if name in names:
                raise AnalysisError(f"{folder} and {names[name]} would both be exported into {out}/{name}")
            names[name] = folder
        jobs = [(out, False, [(run, name if len(runs) > 1 else "") for run, name in zip(runs, names)])]
    else:
        jobs = [(os.path.join(run.folder, "export"), True, [(run, "")]) for run in runs]
    written = []
    for target, replace_any, parts in jobs:
        _check_replaceable(target, replace_any)
        parent = os.path.dirname(os.path.abspath(target))
        os.makedirs(parent, exist_ok=True)
        temporary = tempfile.mkdtemp(prefix=".export-", dir=parent)
        try:
            for run, sub in parts:
                folder = os.path.join(temporary, sub) if sub else temporary
                os.makedirs(folder, exist_ok=True)
                _write_run(run, folder, os.path.join(target, sub) if sub else target, kind, seed, quiet)
            os.chmod(temporary, 0o755)
            _swap_in(temporary, target)
            temporary = None
        finally:
            if temporary:
                shutil.rmtree(temporary, ignore_errors=True)
        written.append(target)
    return written


def _seed(text):
    if not text.isdigit() or int(text) >= 1 << 64:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from 0 to 18446744073709551615")
    return int(text)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="velkadrimonta-export",
        description="Write each cycle of Velkadrimonta runs as a Photon-HDF5 or PTU (T2) file of time tags, "
        "with the run's settings and theory inside, into FOLDER/export/ (or --out DIR).",
    )
    parser.add_argument("folders", metavar="FOLDER", nargs="+", help="output folder of a finished simulator run")
    parser.add_argument("--format", required=True, choices=sorted(FORMATS), help="photon-hdf5 (.h5) or ptu (T2)")
    parser.add_argument(
        "--out", metavar="DIR",
        help="write into DIR (one subfolder per run when several are given); replaced if empty or an earlier export",
    )
    parser.add_argument(
        "--seed", type=_seed,
        help="seed of the arrival times placed inside the steps of a run without time tags "
        f"(default: the run's own seed from its run.json or report, else {timetags.DEFAULT_SEED})",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress lines on stderr")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    args = parser.parse_args(argv)
    try:
        written = export(args.folders, args.format, args.out, args.seed, args.quiet)
    except AnalysisError as e:
        print(f"velkadrimonta-export: error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = e.filename if e.filename else args.folders[0]
        print(f"velkadrimonta-export: error: {where}: {e.strerror or e}", file=sys.stderr)
        return 1
    except MemoryError:
        print("velkadrimonta-export: error: not enough memory", file=sys.stderr)
        return 1
    for target in written:
        print(f"written: {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""velkadrimonta-export FOLDER... --format photon-hdf5|ptu: each cycle of a run as a time-tag file.

One file per cycle, cycle_N.h5 or cycle_N.ptu, into FOLDER/export/FORMAT/ (or
--out DIR, one subfolder per run when several are given). Everything is
written into a temporary folder beside the target and renamed into place at
the end, so nothing that looks complete is left behind by a failure or a stop.
Only an earlier export of the same format is replaced (known by its export.json),
and only its own files: what others put into the target stays.
"""

import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile
import time

from .. import __version__, defaults, stopping
from ..reading import photon_hdf5, ptu, timetags
from . import destination, ground_truth
from ..analysis_error import AnalysisError

FORMATS = {"photon-hdf5": (".h5", photon_hdf5), "ptu": (".ptu", ptu)}
MARKER = defaults.EXPORT_MARKER
# An earlier export's record begins so (json.dump with indent=2, "tool" first).
RECORD_START = b'{\n  "tool": "velkadrimonta-export"'


def describe(cycle):
    run = cycle.run
    rep = run.report
    detectors = (
        f"{len(rep.detectors)} detectors ({', '.join(rep.detector_names)}; each photon's detector is its index "
        "among them, from 0)"
        if rep.detectors else "one detector"
    )
    if rep.pulsed:
        detectors += (f", pulsed excitation at {rep.excitation.repetition_rate_hz:g} Hz with TCSPC nanotimes of "
                      f"{rep.excitation.tcspc_bin_s:g} s")
    head = (
        f"Velkadrimonta simulation, cycle {cycle.number} of {rep.cycles} of the run {os.path.abspath(run.folder)}: "
        f"{rep.total_steps} steps of {rep.time_step:g} s, {detectors}. "
    )
    if cycle.placed:
        return head + (
            "Arrival times inside a step are placed, not simulated: the run counted photons per time step, "
            f"and the counts of each step{' of each detector (its own count file)' if rep.detectors else ''} got times "
            f"drawn uniformly inside the step (seed {cycle.seed}); "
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
    pulse = pulse_ticks(cycle)
    if pulse is not None:
        rows.append(("ticks_per_pulse", pulse[0], "", "the laser's period in ticks; pulse p starts at tick p x it"))
        rows.append(("ticks_per_tcspc_bin", pulse[1], "", "the TCSPC bin in ticks; a nanotime n starts n x it "
                     "after its pulse"))
    return rows


def pulse_ticks(cycle):
    """(period, TCSPC bin) in ticks of a pulsed run's cycle, both whole numbers as the simulator has them;
    None without pulsed excitation."""
    rep = cycle.run.report
    if not rep.pulsed:
        return None
    if cycle.placed:
        raise AnalysisError(f"{rep.path}: pulsed excitation without time tags; the report is damaged")
    period = 1.0 / (rep.excitation.repetition_rate_hz * cycle.unit)
    width = rep.excitation.tcspc_bin_s / cycle.unit
    for value, what in ((period, "repetition period"), (width, "TCSPC bin")):
        if not (round(value) >= 1 and abs(value - round(value)) <= 1e-6 * value):
            raise AnalysisError(f"{rep.path}: the {what} is {value!r} ticks of the Clock, not a whole number")
    return int(round(period)), int(round(width))


def spectral_order(rep):
    """The spectral channels as the files list them: a FRET pair's donor and acceptor first (the format's
    spectral_ch1 and spectral_ch2), then the others in their order among the detectors."""
    first = []
    for fret in rep.fret.values():
        first += [fret.donor, fret.acceptor]
    return list(dict.fromkeys(first + rep.channels))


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
        "ground_truth": ground_truth.of_run(run) + _file_rows(cycle),
        "report": run.text,
    }
    if rep.detectors:
        meta.update(detectors=rep.detectors, channels=len(rep.detectors), spectral=spectral_order(rep),
                    fret=bool(rep.fret))
    pulse = pulse_ticks(cycle)
    if pulse is not None:
        period, width = pulse
        meta["nanotimes"] = {"tcspc_unit": width * cycle.unit, "tcspc_num_bins": -(-period // width),
                             "rate_hz": rep.excitation.repetition_rate_hz}
        meta["t3"] = {"period_ticks": period, "bin_ticks": width, "rate_hz": rep.excitation.repetition_rate_hz}
    _, module = FORMATS[kind]
    several = rep.detectors or pulse is not None
    return module.write(path, cycle.photon_chunks() if several else cycle.chunks(), meta)


def is_earlier_export(folder):
    """The record of an earlier export in folder (its export.json, known by its first bytes), or None."""
    try:
        with open(os.path.join(folder, MARKER), "rb") as f:
            raw = f.read(1 << 24)
        if not raw.startswith(RECORD_START):
            return None
        record = json.loads(raw.decode("utf-8"))
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) and isinstance(record.get("format"), str) else None


def _own_names(record):
    """What an earlier export wrote into its folder: its files or its runs' subfolders, and the record."""
    names = {MARKER}
    for key, field in (("files", "name"), ("runs", "name")):
        for entry in record.get(key) or []:
            name = entry.get(field) if isinstance(entry, dict) else None
            if isinstance(name, str) and name and os.path.basename(name) == name and name not in (".", ".."):
                names.add(name)
    return names


class _Lock:
    """Held while an export writes a target: a second export to the same target is refused, not
    interleaved with the first (both would say "written" and one would have replaced the other)."""

    def __init__(self, place, target):
        self.path = os.path.join(os.path.dirname(os.path.abspath(place)), f".{os.path.basename(place)}.export-lock")
        self.target = target
        self.file = None

    def __enter__(self):
        while True:
            handle = open(self.path, "a+b")
            try:
                _try_lock(handle)
            except OSError:
                handle.close()
                raise AnalysisError(
                    f"{self.target}: another export is writing into it; not written (try again when it has ended)"
                ) from None
            try:
                same = os.path.samestat(os.fstat(handle.fileno()), os.stat(self.path))
            except OSError:
                same = False
            if same:  # else the one before removed the file while this one waited for it
                self.file = handle
                return self
            handle.close()

    def __exit__(self, *exc):
        try:
            os.remove(self.path)
        except OSError:
            pass
        self.file.close()


def _try_lock(handle):
    if os.name == "nt":
        import msvcrt

        handle.seek(0)
        msvcrt.locking(handle.fileno(), msvcrt.LK_NBLCK, 1)
    else:
        import fcntl

        fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)


def _place(target, kind, default, folders, own_run):
    """The folder an export into target writes (a symbolic link's folder), checked; and the names in
    it that the export may replace beside its own (None when the folder is empty or not there yet)."""
    place = destination.writable_place(target)
    in_the_way = destination.input_in_the_way(place, folders, allowed_inside=[own_run] if default else [])
    if in_the_way:
        how, folder = in_the_way
        raise AnalysisError(f"{target}: {how} the input run {folder}; " + (
            "choose a folder outside it" if how == "lies inside" else "the export would replace it"
        ))
    present = os.listdir(place) if os.path.isdir(place) else []
    if not present:
        return place, None
    record = is_earlier_export(place)
    if record is None:
        if default:
            return place, set()  # the default folder: foreign files in it stay
        raise AnalysisError(f"{target}: exists and is not an earlier export (no {MARKER} of one); not replaced")
    if record["format"] != kind:
        raise AnalysisError(
            f"{target}: holds an earlier {record['format']} export; a {kind} export does not replace it "
            "(give it another folder with --out)"
        )
    return place, _own_names(record)


def _install(temporary, place, own):
    """Puts the finished export in place; returns the names found there that no export wrote (kept)."""
    written = set(os.listdir(temporary))
    present = os.listdir(place) if os.path.isdir(place) else []
    replaceable = written | (own or set())
    foreign = sorted(n for n in present if n not in replaceable)
    with destination.held_signals():
        if not os.path.isdir(place):
            os.rename(temporary, place)
            return []
        if not foreign:
            destination.swap_in(temporary, place, ".export-old-")
            return []
        # Name by name; what is not an export's stays.
        for name in sorted(present):
            if name in replaceable:
                destination.remove_entry(os.path.join(place, name))
        for name in sorted(written):
            os.rename(os.path.join(temporary, name), os.path.join(place, name))
        os.rmdir(temporary)
        return foreign


def _record(folder, record):
    with open(os.path.join(folder, MARKER), "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2)
        f.write("\n")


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
    _record(folder, {
        "tool": "velkadrimonta-export",
        "version": __version__,
        "format": kind,
        "folder": os.path.abspath(run.folder),
        "seed": run.seed,
        "seed_source": run.seed_source or ("default" if not run.time_tags else ""),
        "files": files,
    })
    return files


def default_target(folder, kind):
    """Where a run's export goes without --out: a folder of its own per format, so that one format's
    export never replaces another's."""
    return os.path.join(folder, "export", kind)


def export(folders, kind, out=None, seed=None, quiet=False, kept=None):
    """Exports the runs; returns the folders written. kept: a list that receives (target, names) of
    what was in a target and is not an export's own (left there)."""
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
        # --out naming a run's own default folder is that default.
        own_default = len(runs) == 1 and os.path.realpath(out) == os.path.realpath(default_target(folders[0], kind))
        jobs = [(out, own_default, [(run, name if len(runs) > 1 else "") for run, name in zip(runs, names)])]
    else:
        jobs = [(default_target(run.folder, kind), True, [(run, "")]) for run in runs]
    written = []
    for target, default, parts in jobs:
        place = os.path.realpath(target) if os.path.islink(target) else target
        parent = os.path.dirname(os.path.abspath(place))
        created = _missing_folders(parent)
        try:
            os.makedirs(parent, exist_ok=True)
        except OSError as e:
            raise AnalysisError(f"{target}: cannot create the folder: {e.strerror or e}") from None
        try:
            found = _export_into(target, place, parent, kind, default, folders, parts, seed, quiet)
        except BaseException:
            for folder in created:  # nearest first; what someone else put there meanwhile stays
                try:
                    os.rmdir(folder)
                except OSError:
                    break
            raise
        if found and kept is not None:
            kept.append((target, found))
        written.append(target)
    return written


def _missing_folders(path):
    """The folders of path that do not exist yet, nearest first."""
    missing = []
    path = os.path.abspath(path)
    while not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return missing


def _export_into(target, place, parent, kind, default, folders, parts, seed, quiet):
    """One target's export under its lock; returns the names kept in it."""
    with _Lock(place, target):
        place, own = _place(target, kind, default, folders, parts[0][0].folder)
        temporary = tempfile.mkdtemp(prefix=".export-", dir=parent)
        try:
            for run, sub in parts:
                folder = os.path.join(temporary, sub) if sub else temporary
                os.makedirs(folder, exist_ok=True)
                _write_run(run, folder, os.path.join(target, sub) if sub else target, kind, seed, quiet)
            if len(parts) > 1:
                _record(temporary, {
                    "tool": "velkadrimonta-export",
                    "version": __version__,
                    "format": kind,
                    "runs": [{"name": sub, "folder": os.path.abspath(run.folder)} for run, sub in parts],
                })
            os.chmod(temporary, 0o755)
            found = _install(temporary, place, own)
            temporary = None
            return found
        finally:
            if temporary:
                shutil.rmtree(temporary, ignore_errors=True)


def _seed(text):
    if not text.isdigit() or int(text) >= 1 << 64:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from 0 to 18446744073709551615")
    return int(text)


def main(argv=None):
    """The command: exit status 0, 1 for an input or target it cannot use, 128 + n when stopped by signal n."""
    return stopping.run(_main, argv, name="velkadrimonta-export")


def _main(argv):
    parser = argparse.ArgumentParser(
        prog="velkadrimonta-export",
        description="Write each cycle of Velkadrimonta runs as a Photon-HDF5 or PTU (T2; T3 for pulsed excitation) "
        "file of time tags, with the run's settings and theory inside, into FOLDER/export/FORMAT/ (or --out DIR).",
    )
    parser.add_argument("folders", metavar="FOLDER", nargs="+", help="output folder of a finished simulator run")
    parser.add_argument("--format", required=True, choices=sorted(FORMATS), help="photon-hdf5 (.h5) or ptu (T2, or T3)")
    parser.add_argument(
        "--out", metavar="DIR",
        help="write into DIR (one subfolder per run when several are given); "
        "only an empty DIR or an earlier export of the same format is replaced, and files of others in it stay",
    )
    parser.add_argument(
        "--seed", type=_seed,
        help="seed of the arrival times placed inside the steps of a run without time tags "
        f"(default: the run's own seed from its run.json or report, else {timetags.DEFAULT_SEED})",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress lines on stderr")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    args = parser.parse_args(argv)
    kept = []
    try:
        written = export(args.folders, args.format, args.out, args.seed, args.quiet, kept)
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
    for target, names in kept:
        print(f"note: {target}: left {', '.join(names)} there (not written by an export)")
    for target in written:
        print(f"written: {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

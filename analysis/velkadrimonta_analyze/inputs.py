"""Files the analysis takes beside run folders: Photon-HDF5 and PTU T2 files (exported or measured)
and the simulator's own time-tag files.

A file that carries our ground truth (the run's report inside it, or beside
it for a time-tag file) is binned at the run's step and analysed as a cycle
of that run; any other file needs a bin width (--bin) and is analysed
without set values.
"""

import dataclasses
import math
import os

import numpy as np

from . import counts, photon_hdf5, ptu, report, timetags
from .errors import AnalysisError

HDF5_MAGIC = b"\x89HDF\r\n\x1a\n"
EXTENSIONS = (".h5", ".hdf5", ".hdf", ".ptu")


def is_file_input(path):
    return os.path.isfile(path)


def any_file_inputs(paths):
    return any(is_file_input(p) for p in paths)


@dataclasses.dataclass
class TagFile:
    path: str
    kind: str  # what the file is, for messages
    unit: float  # s per tick
    photons: int
    report_text: object  # the run's report, None for a measured file
    ticks_per_step: object  # None without ground truth
    duration_ticks: float  # the length of the trace
    opened: object = None  # the reader
    placed: bool = False  # arrival times placed inside the steps of a count file

    @property
    def has_ground_truth(self):
        return self.report_text is not None

    def chunks(self):
        """The photons' ticks in chunks; fails at the end when they came from more than one detector."""
        yield from self.opened.chunks()
        seen = getattr(self.opened, "seen_channels", None) or getattr(self.opened, "seen_detectors", None) or ()
        if len(seen) > 1:
            what = "channels" if isinstance(self.opened, ptu.Reader) else "detectors"
            raise AnalysisError(
                f"{self.path}: photons of {len(seen)} {what} ({sorted(seen)}); the analysis reads files of one detector"
            )

    def close(self):
        if self.opened is not None and hasattr(self.opened, "close"):
            self.opened.close()


class _TimeTagReader:
    def __init__(self, cycle):
        self.cycle = cycle

    def chunks(self):
        return self.cycle.chunks()


def _number(value):
    value = value[()] if isinstance(value, np.ndarray) else value
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan


def open_file(path):
    """Opens one input file by its content; raises AnalysisError naming it."""
    try:
        with open(path, "rb") as f:
            magic = f.read(8)
    except OSError as e:
        raise AnalysisError(f"{path}: cannot read: {e.strerror}") from None
    name = os.path.basename(path)
    if magic == HDF5_MAGIC:
        reader = photon_hdf5.Reader(path)
        truth = reader.ground_truth.get("ticks_per_step")
        duration = reader.duration / reader.unit if reader.duration else None
        result = TagFile(path, "Photon-HDF5", reader.unit, reader.photons, reader.report_text,
                         None if truth is None else _number(truth), duration, reader)
        result.placed = reader.ground_truth.get("placed") == "yes"
        return _finish(result)
    if magic[:6] == b"PQTTTR":
        reader = ptu.Reader(path)
        truth = reader.ground_truth.get("VDM_ticks_per_step")
        duration = reader.duration / reader.unit if reader.duration else None
        result = TagFile(path, f"PTU {reader.type_name}", reader.unit, None, reader.report_text,
                         None if truth is None else _number(truth), duration, reader)
        result.placed = reader.ground_truth.get("VDM_placed") == "yes"
        return _finish(result)
    if magic[:2] == b"PQ":
        kind = magic.rstrip(bytes(1)).decode("ascii", "replace")
        raise AnalysisError(f"{path}: a PicoQuant file of another kind ({kind}), not PTU time tags")
    match = timetags.TIMETAG_NAME.match(name)
    if match:
        folder = os.path.dirname(path) or "."
        run = timetags.read_run(folder)
        if not run.time_tags:
            raise AnalysisError(f"{path}: the report beside it has no Clock line (not a --time-tags run)")
        number = int(match.group(1))
        cycles = timetags.cycles(run)
        if not 1 <= number <= len(cycles):
            raise AnalysisError(f"{path}: the report lists {len(cycles)} cycles, not cycle {number}")
        cycle = cycles[number - 1]
        return TagFile(path, "Velkadrimonta time tags", cycle.unit, cycle.photons, run.text, cycle.ticks_per_step,
                       run.report.total_steps * cycle.ticks_per_step, _TimeTagReader(cycle))
    raise AnalysisError(
        f"{path}: not a file the analysis reads (a run folder, Photon-HDF5, PTU T2 or vdm_photon_timetags_cycle_N.dat)"
    )


def _finish(tag_file):
    if tag_file.report_text is not None:
        if tag_file.ticks_per_step is None or not (tag_file.ticks_per_step > 0):
            tag_file.close()
            raise AnalysisError(f"{tag_file.path}: carries a run's report but no ticks_per_step; the file is damaged")
        rep = report.parse_report_text(tag_file.report_text, f"{tag_file.path} (its report)")
        tag_file.duration_ticks = rep.total_steps * tag_file.ticks_per_step
    return tag_file


def file_report(tag_file):
    """The run's report carried by the file, as the report of one cycle."""
    rep = report.parse_report_text(tag_file.report_text, f"{tag_file.path} (its report)")
    return dataclasses.replace(rep, path=tag_file.path, cycles=1, data_files=[os.path.basename(tag_file.path)])


def read_files(paths):
    """Like pipeline.read_runs for files that carry their run: (pooled report, [(path, name)], per-file reports)."""
    seen = {}
    reports = []
    for path in paths:
        real = os.path.realpath(path)
        if real in seen:
            raise AnalysisError(f"{path}: given twice (as {seen[real]}); each file can be pooled once")
        seen[real] = path
        if not is_file_input(path):
            raise AnalysisError(f"{path}: a run folder cannot be pooled with files; give the files of its export")
        tag_file = open_file(path)
        try:
            if not tag_file.has_ground_truth:
                raise AnalysisError(
                    f"{path}: no Velkadrimonta ground truth in it (a measured file): "
                    "give the bin width with --bin SECONDS"
                )
            reports.append(file_report(tag_file))
        finally:
            tag_file.close()
    report.refuse_different_settings(paths, reports, "files", "only files of runs of the same settings can be pooled")
    pooled = dataclasses.replace(
        reports[0],
        cycles=len(reports),
        data_files=[os.path.abspath(p) for p in paths] if len(paths) > 1 else reports[0].data_files,
    )
    return pooled, [(p, os.path.basename(p)) for p in paths], reports


def _accumulate(tag_file, bins, bin_of):
    """Counts per bin of all the file's photons; photons past the last bin are left out."""
    out = np.zeros(bins, dtype=np.int32)
    for chunk in tag_file.chunks():
        if not chunk.size:
            continue
        index = bin_of(chunk)
        low, high = int(index.min()), int(index.max())
        if high >= bins:
            index = index[index < bins]
            if not index.size:
                continue
            high = int(index.max())
        if low == high:
            out[low] += index.size
        else:
            index -= low
            out[low : high + 1] += np.bincount(index)
    return out


def load(path, total_steps):
    """The counts per step of one cycle: a count file as it is, a time-tag file binned at the run's step."""
    if not is_file_input(path) or path.endswith(".dat") and not timetags.TIMETAG_NAME.match(os.path.basename(path)):
        return counts.load_counts(path, total_steps)
    tag_file = open_file(path)
    try:
        per_step = tag_file.ticks_per_step
        binned = _accumulate(tag_file, total_steps + 1, lambda t: timetags.steps_of_ticks(t, per_step))
    finally:
        tag_file.close()
    if binned[total_steps]:
        raise AnalysisError(f"{path}: {binned[total_steps]} photons lie after the last step; the file is damaged")
    return binned[:total_steps]


def load_binned(tag_file, bin_seconds):
    """Counts in bins of bin_seconds over the whole trace (a measured file)."""
    per_bin = bin_seconds / tag_file.unit
    if abs(per_bin - round(per_bin)) <= 1e-9 * per_bin:
        per_bin = float(round(per_bin))  # 1e-6 s of 1e-12 s ticks are 10^6 ticks, not 999999.9999999999
    if per_bin < 1:
        raise AnalysisError(f"{tag_file.path}: --bin {bin_seconds:g} s is shorter than its tick of {tag_file.unit:g} s")
    duration = tag_file.duration_ticks
    if duration is None:
        last = 0
        for chunk in tag_file.chunks():
            if chunk.size:
                last = int(chunk[-1])
        duration = last + 1
        tag_file.duration_ticks = duration
    bins = int(duration // per_bin)
    if bins < 1:
        raise AnalysisError(f"{tag_file.path}: shorter than one bin of {bin_seconds:g} s")
    return _accumulate(tag_file, bins, lambda t: timetags.steps_of_ticks(t, per_bin)), duration

"""Files the analysis takes beside run folders: Photon-HDF5 and PTU T2 and T3 files (exported or measured)
and the simulator's own time-tag files.

A file that carries our ground truth (the run's report inside it, or beside
it for a time-tag file) is binned at the run's step and analysed as a cycle
of that run; any other file needs a bin width (--bin) and is analysed
without set values.
"""

import dataclasses
import hashlib
import math
import os

import numpy as np

from . import counts, photon_hdf5, ptu, report, timetags
from ..analysis_error import AnalysisError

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
    # Where a stated duration_ticks comes from (the field of the file) and how finely it is given, ticks.
    duration_field: str = ""
    duration_resolution: float = 0.0
    # With --blind: the run's report, kept unread until the analysis is done (report_text is then None).
    withheld_report: object = None
    detectors: int = 1  # a run's detectors, whose photons the file holds together

    @property
    def has_ground_truth(self):
        return self.report_text is not None

    def chunks(self):
        """The photons' ticks in chunks, checked to be in order from 0 on; fails at the end when they came
        from more than one detector."""
        stamps = getattr(self.opened, "stamps", None)
        unsigned = stamps is not None and stamps.dtype.kind == "u"
        yield from _in_order(self.opened.chunks(), self.path, unsigned)
        seen = getattr(self.opened, "seen_channels", None) or getattr(self.opened, "seen_detectors", None) or ()
        if len(seen) > self.detectors:
            what = "channels" if isinstance(self.opened, ptu.Reader) else "detectors"
            raise AnalysisError(
                f"{self.path}: photons of {len(seen)} {what} ({sorted(seen)}); the analysis reads files of one detector"
            )

    def close(self):
        if self.opened is not None and hasattr(self.opened, "close"):
            self.opened.close()


def _in_order(chunks, path, unsigned):
    """The chunks as they come, refusing a negative or an earlier time stamp (the analysis bins the ticks
    of a trace in order; a shuffled or signed file would be binned wrong without a word)."""
    last, seen = 0, 0
    for chunk in chunks:
        if chunk.size and (chunk[0] < last or np.any(chunk[1:] < chunk[:-1])):
            before = np.concatenate(([last], chunk[:-1]))
            i = int(np.argmax(chunk < before))
            if chunk[i] < 0:
                what = "2^63 or more, beyond the int64 ticks the analysis counts in" if unsigned else "negative"
                raise AnalysisError(f"{path}: time stamp {seen + i} ({int(chunk[i])}) is {what}; the file is damaged")
            raise AnalysisError(
                f"{path}: time stamp {seen + i} ({int(chunk[i])}) is earlier than the one before ({int(before[i])}); "
                "the photons must be in time order"
            )
        if chunk.size:
            last = int(chunk[-1])
        seen += chunk.size
        yield chunk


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


def open_file(path, blind=False):
    """Opens one input file by its content; raises AnalysisError naming it. blind: a file that carries our
    run is opened as a measured one, its report withheld (its duration the file's own)."""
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
        result.duration_field, result.duration_resolution = "acquisition_duration", 1.0
        return _finish(result, blind)
    if magic[:6] == b"PQTTTR":
        reader = ptu.Reader(path)
        truth = reader.ground_truth.get("VDM_ticks_per_step")
        duration = reader.duration / reader.unit if reader.duration else None
        result = TagFile(path, f"PTU {reader.type_name}", reader.unit, None, reader.report_text,
                         None if truth is None else _number(truth), duration, reader)
        result.placed = reader.ground_truth.get("VDM_placed") == "yes"
        # Whole milliseconds: the photons may run up to 1 ms past it.
        result.duration_field, result.duration_resolution = "MeasDesc_AcquisitionTime", 1e-3 / reader.unit
        return _finish(result, blind)
    if magic[:2] == b"PQ":
        kind = magic.rstrip(bytes(1)).decode("ascii", "replace")
        raise AnalysisError(f"{path}: a PicoQuant file of another kind ({kind}), not PTU time tags")
    match = timetags.TIMETAG_NAME.match(name)
    if match and blind:
        raise AnalysisError(
            f"{path}: a time-tag file of a run has no duration or tick of its own (they are in the report beside "
            "it); export the run (velkadrimonta-export) and analyse the exported file with --blind"
        )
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
        f"{path}: not a file the analysis reads (a run folder, Photon-HDF5, PTU T2 or T3 or "
        "vdm_photon_timetags_cycle_N.dat)"
    )


@dataclasses.dataclass
class Photons:
    """Every photon of one cycle or file: what the cross-correlation of detectors and the nanotime
    analysis read. Arrays are in time order, one entry per photon."""

    path: str
    ticks: np.ndarray  # int64 time tags
    channels: np.ndarray  # integers: the detector of each photon (a run's index from 0, a file's channel or pixel)
    nanotimes: object  # TCSPC bins (integers) or None without them
    unit: float  # s per tick
    tcspc_unit: object = None  # s per TCSPC bin, None without nanotimes
    tcspc_num_bins: object = None
    repetition_rate_hz: object = None  # of the pulsed excitation, where known
    duration_s: object = None  # the trace's stated length, None where not stated
    detectors: list = dataclasses.field(default_factory=list)  # a name per channel where known, by channel
    report: object = None  # the run's report (report.Report), None for a measured file
    ground_truth: dict = dataclasses.field(default_factory=dict)  # the file's ground-truth fields as stored
    placed: bool = False  # times placed inside the steps of count files, not simulated

    def of_channel(self, channel):
        """The ticks (and nanotimes, or None) of one channel."""
        keep = self.channels == channel
        return self.ticks[keep], None if self.nanotimes is None else self.nanotimes[keep]


ONE_DETECTOR = "detector"  # the name of a run's one detector, which the run file does not name


def _joined(chunks):
    """Arrays of (ticks, channels, nanotimes) chunks joined; channels 0 where a chunk has none."""
    ticks, channels, nanotimes = [], [], []
    for t, c, n in chunks:
        ticks.append(t)
        channels.append(np.zeros(t.size, dtype=np.uint8) if c is None else c)
        nanotimes.append(n)
    if not ticks:
        return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.uint8), None
    some = [n for n in nanotimes if n is not None]
    return np.concatenate(ticks), np.concatenate(channels), np.concatenate(some) if some else None


def run_photons(folder, cycle=1, seed=None):
    """The photons of one cycle of a run folder: its time tags, channel and nanotime files, or for a run
    without time tags the times placed inside the steps of each detector's count file (as the export
    places them; seed: as velkadrimonta-export's --seed)."""
    run = timetags.read_run(folder)
    cycles = timetags.cycles(run, seed)
    if not 1 <= cycle <= len(cycles):
        raise AnalysisError(f"{folder}: the run has {len(cycles)} cycles, not cycle {cycle}")
    chosen = cycles[cycle - 1]
    rep = run.report
    ticks, channels, nanotimes = _joined(chosen.photon_chunks())
    excitation = rep.excitation if rep.pulsed else None
    return Photons(
        path=chosen.source_path, ticks=ticks, channels=channels, nanotimes=nanotimes, unit=chosen.unit,
        tcspc_unit=None if excitation is None else excitation.tcspc_bin_s,
        tcspc_num_bins=None if excitation is None else tcspc_bins(rep, chosen.unit),
        repetition_rate_hz=None if excitation is None else excitation.repetition_rate_hz,
        duration_s=rep.total_steps * rep.step, detectors=rep.detector_names or [ONE_DETECTOR], report=rep,
        placed=chosen.placed,
    )


def tcspc_bins(rep, unit):
    """The TCSPC bins of one excitation period of a pulsed run: period / bin, both whole ticks of unit."""
    period = round(1.0 / (rep.excitation.repetition_rate_hz * unit))
    width = round(rep.excitation.tcspc_bin_s / unit)
    return -(-period // width)


def read_photons(source, cycle=1, seed=None):
    """Every photon of a run folder's cycle (run_photons) or of a file: Photon-HDF5, PTU (T2 or T3) or a
    run's vdm_photon_timetags_cycle_N.dat; exported or measured. Returns Photons."""
    if os.path.isdir(source):
        return run_photons(source, cycle, seed)
    match = timetags.TIMETAG_NAME.match(os.path.basename(source))
    if match and os.path.isfile(source):
        return run_photons(os.path.dirname(source) or ".", int(match.group(1)))
    return file_photons(source)


def file_photons(path):
    """Every photon of a Photon-HDF5 or PTU (T2, T3) file, exported or measured, as Photons."""
    tag_file = open_file(path)
    try:
        reader = tag_file.opened
        if not isinstance(reader, (ptu.Reader, photon_hdf5.Reader)):
            raise AnalysisError(f"{path}: not a Photon-HDF5 or PTU file")
        ticks, channels, nanotimes = _joined(reader.photon_chunks())
        _in_order_all(ticks, path, getattr(reader, "stamps", None))
        truth = dict(reader.ground_truth)
        rep = None if tag_file.report_text is None else report.parse_report_text(
            tag_file.report_text, f"{path} (its report)")
        is_ptu = isinstance(reader, ptu.Reader)
        tcspc_unit = reader.tcspc_unit
        bins = rate = None
        if is_ptu and reader.t3:
            sync_rate = reader.tags.get("TTResult_SyncRate")
            rate = float(sync_rate) if isinstance(sync_rate, (int, float)) and sync_rate > 0 else None
            if reader.per_pulse is not None:
                bins = -(-reader.per_pulse // reader.per_bin)
            else:
                ratio = float(reader.tags["MeasDesc_GlobalResolution"]) / tcspc_unit
                bins = int(round(ratio)) if abs(ratio - round(ratio)) < 1e-6 * ratio else math.ceil(ratio)
        elif not is_ptu:
            bins, rate = reader.tcspc_num_bins, reader.repetition_rate_hz
        if rep is not None and rep.pulsed:
            rate = rep.excitation.repetition_rate_hz
        seen = sorted(set(np.unique(channels).tolist())) if channels.size else []
        if rep is not None:
            names = rep.detector_names or [ONE_DETECTOR]
        elif not is_ptu and reader.labels:
            names = [reader.labels.get(c, str(c)) for c in range(max(seen, default=0) + 1)]
        else:
            names = [str(c) for c in range(max(seen, default=0) + 1)]
        return Photons(
            path=path, ticks=ticks, channels=channels, nanotimes=nanotimes, unit=tag_file.unit,
            tcspc_unit=tcspc_unit, tcspc_num_bins=bins, repetition_rate_hz=rate,
            duration_s=reader.duration, detectors=names, report=rep, ground_truth=truth, placed=tag_file.placed,
        )
    finally:
        tag_file.close()


def _in_order_all(ticks, path, stamps):
    for _ in _in_order([ticks], path, stamps is not None and stamps.dtype.kind == "u"):
        pass


def _finish(tag_file, blind=False):
    if blind and tag_file.report_text is not None:
        tag_file.withheld_report, tag_file.report_text = tag_file.report_text, None
        tag_file.ticks_per_step, tag_file.placed = None, False
        return tag_file
    if tag_file.report_text is not None:
        if tag_file.ticks_per_step is None or not (tag_file.ticks_per_step > 0):
            tag_file.close()
            raise AnalysisError(f"{tag_file.path}: carries a run's report but no ticks_per_step; the file is damaged")
        rep = report.parse_report_text(tag_file.report_text, f"{tag_file.path} (its report)")
        tag_file.duration_ticks = rep.total_steps * tag_file.ticks_per_step
        # The run's count files are the sum of its detectors: so is the file's binned trace.
        tag_file.detectors = max(1, len(rep.detectors))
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
    refuse_repeated_files(paths)
    pooled = dataclasses.replace(
        reports[0],
        cycles=len(reports),
        data_files=[os.path.abspath(p) for p in paths] if len(paths) > 1 else reports[0].data_files,
    )
    return pooled, [(p, os.path.basename(p)) for p in paths], reports


def _content(path):
    """What makes a file one cycle: for a file of a run its counts per step (the same cycle in another
    format, or placed anew with another seed, bins to the same counts), else its photons. A hash, and
    whether it is a run's; the hash is None when the file holds no photon (such files are alike)."""
    digest = hashlib.blake2b(digest_size=20)
    tag_file = open_file(path)
    try:
        of_run = tag_file.has_ground_truth
        if of_run:
            steps = file_report(tag_file).total_steps
        else:
            photons = 0
            for chunk in tag_file.chunks():
                digest.update(np.ascontiguousarray(chunk, dtype="<i8").tobytes())
                photons += chunk.size
            digest.update(repr(tag_file.unit).encode())
    finally:
        tag_file.close()
    if of_run:
        binned = load(path, steps)
        digest.update(binned.astype("<i4").tobytes())
        photons = int(binned.any())
    return (digest.digest() if photons else None), of_run


def refuse_repeated_files(paths):
    """Refuses files that hold one cycle twice: a copy or a link of a file, the same cycle's export in
    both formats, or its time-tag file beside its export. Pooled, they would count as independent
    cycles and shrink the errors, as a run given twice would (counts.refuse_repeated_runs)."""
    if len(paths) < 2:
        return
    seen = {}
    for path in paths:
        digest, of_run = _content(path)
        if digest is None:
            continue
        if digest not in seen:
            seen[digest] = path
        else:
            first = seen[digest]
            what = "the same counts per step" if of_run else "the same photons"
            raise AnalysisError(
                f"{first} and {path} hold {what}: one cycle given twice (a copy, a link or another file of the "
                "same cycle); each cycle can be pooled once"
            )


def _accumulate(tag_file, bins, bin_of, last=None):
    """Counts per bin of all the file's photons; photons past the last bin are left out. last: a list that
    receives the last tick."""
    out = np.zeros(bins, dtype=np.int32)
    for chunk in tag_file.chunks():
        if not chunk.size:
            continue
        if last is not None:
            last[:] = [int(chunk[-1])]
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


MAX_BINS = 1 << 31  # bins of one trace: 8 GB of counts


def bin_ticks(tag_file, bin_seconds):
    """The ticks of one bin of bin_seconds (a whole number where it is one to rounding)."""
    path = tag_file.path
    per_bin = bin_seconds / tag_file.unit
    if not math.isfinite(per_bin):
        raise AnalysisError(f"{path}: --bin {bin_seconds:g} s is beyond any trace of ticks of {tag_file.unit:g} s")
    if abs(per_bin - round(per_bin)) <= 1e-9 * per_bin:
        per_bin = float(round(per_bin))  # 1e-6 s of 1e-12 s ticks are 10^6 ticks, not 999999.9999999999
    if per_bin < 1:
        raise AnalysisError(f"{path}: --bin {bin_seconds:g} s is shorter than its tick of {tag_file.unit:g} s")
    return per_bin


def load_binned(tag_file, bin_seconds, warnings=None):
    """Counts in bins of bin_seconds over the whole trace (a measured file), and its duration in ticks.

    The trace lasts the file's stated duration where it has one: a duration that ends before the last
    photon is refused, one that runs well past it is used and noted in `warnings` (a list of lines).
    """
    path = tag_file.path
    per_bin = bin_ticks(tag_file, bin_seconds)
    stated = tag_file.duration_ticks
    duration = stated
    if duration is None:
        last = 0
        for chunk in tag_file.chunks():
            if chunk.size:
                last = int(chunk[-1])
        duration = last + 1
        tag_file.duration_ticks = duration
    seconds = duration * tag_file.unit
    bins = int(duration // per_bin)
    if bins < 1:
        raise AnalysisError(f"{path}: its {seconds:g} s are shorter than one bin of {bin_seconds:g} s")
    if bins > MAX_BINS:
        raise AnalysisError(
            f"{path}: --bin {bin_seconds:g} s makes {bins:.3g} bins of its {seconds:g} s, more than the {MAX_BINS} "
            "(8 GB of counts) a trace may have; choose a wider bin"
        )
    try:
        last = [-1]
        data = _accumulate(tag_file, bins, lambda t: timetags.steps_of_ticks(t, per_bin), last)
    except MemoryError:
        raise AnalysisError(
            f"{path}: {bins} bins of --bin {bin_seconds:g} s ({4 * bins / 1e9:.3g} GB) do not fit in memory; "
            "choose a wider bin"
        ) from None
    if stated is not None:
        _check_stated_duration(tag_file, stated, last[0], int(data.sum(dtype=np.int64)), warnings)
    return data, duration


def _check_stated_duration(tag_file, stated, last, photons, warnings):
    unit, field = tag_file.unit, tag_file.duration_field or "its stated duration"
    if last >= stated + tag_file.duration_resolution:
        raise AnalysisError(
            f"{tag_file.path}: {field} says {stated * unit:g} s, but its last photon comes at {last * unit:g} s; "
            "the file's duration or its time stamps are wrong"
        )
    # A trace ends within a few photon intervals of its last photon; much more is time without light.
    mean_gap = stated / photons if photons else stated
    empty = stated - (last + 1)
    if warnings is not None and empty > max(0.01 * stated, 10 * mean_gap, tag_file.duration_resolution):
        warnings.append(
            f"warning: {tag_file.path}: {field} says {stated * unit:g} s, {empty * unit:.3g} s more than its "
            f"photons last ({(last + 1) * unit:.3g} s); the analysis takes the stated duration, so the rate, N and "
            "the moments count that time without photons"
        )

"""Photon arrival times of a run, cycle by cycle, in bounded chunks.

A run made with --time-tags has one file of time tags per cycle (little-endian
int64 ticks since the start of the cycle, non-decreasing, the tick being the
report's "Clock"); it is read tag for tag. A run without them has only the
counts per step; its arrival times are placed: the c counts of step k get
ticks drawn uniformly from the K whole ticks of that step, K = the step
divided into ticks of about PLACED_TICK, so that tick // K gives back k
exactly. The draws come from a generator seeded with (seed, cycle), so the
same run and seed give the same ticks.

A run of several detectors has a count file per detector and cycle; with time
tags, a channel file (one uint8 per tag, the detector's index from 0) and
under pulsed excitation a nanotime file (one uint16 TCSPC bin per tag), both
in the tags' order. Placed times of several detectors come from each
detector's own count file and generator, merged in time order (equal ticks:
lower detector first), as the simulator merges its tags.
"""

import json
import math
import os
from dataclasses import dataclass

import numpy as np

from . import counts, report
from . import facts
from ..analysis_error import AnalysisError

TIMETAG_DTYPE = np.dtype("<i8")
# The names of a run's files, as the simulator names them ({cycle}, {detector}).
TIMETAG_PATTERN = facts.FILES["time_tags"]
TIMETAG_NAME = facts.name_pattern("time_tags")
CHANNEL_DTYPE = np.dtype("u1")
CHANNEL_PATTERN = facts.FILES["channels"]
NANOTIME_DTYPE = np.dtype("<u2")
NANOTIME_PATTERN = facts.FILES["nanotimes"]
DETECTOR_COUNT_PATTERN = facts.FILES["detector_count"]
PLACED_TICK = 1e-12  # s, the size the placed ticks come close to
DEFAULT_SEED = 17  # the placement seed of a run whose own seed is unknown
CHUNK_TAGS = 1 << 18  # time tags per chunk: 2 MB of int64, small enough for the caches
CHUNK_STEPS = 1 << 17  # steps of a count file read at a time


@dataclass
class Run:
    folder: str
    report: report.Report
    text: str  # the report file as written
    seed: object = None  # the run's own seed (report line or run.json), None when unknown
    seed_source: str = ""
    clock: float = math.nan  # s, only a --time-tags run has one
    detector_model: str = "per step"
    simulator_version: str = ""

    @property
    def time_tags(self):
        return math.isfinite(self.clock)


def read_run(folder):
    """Reads a run folder's report (and the sweep's run.json beside it, if any)."""
    path = os.path.join(folder, report.REPORT_NAME)
    text = report.read_report_text(folder)
    rep = report.with_run_file_step(report.parse_report_text(text, path), folder)
    if not rep.data_files:
        raise AnalysisError(f"{path}: the report lists no photon count file (the run had 0 cycles)")
    run = Run(folder=folder, report=rep, text=text)
    if rep.clock is not None:
        run.clock = rep.clock
        run.detector_model = report.CONTINUOUS_MODEL
    else:
        # Tags beside a report without its Clock line: the report lost it, the run is not one without tags.
        for k in range(1, len(rep.data_files) + 1):
            if os.path.exists(os.path.join(folder, TIMETAG_PATTERN.format(cycle=k))):
                raise AnalysisError(
                    f"{path}: no Clock line, but the run has time-tag files ({TIMETAG_PATTERN.format(cycle=k)}); "
                    "the report is damaged"
                )
    record = os.path.join(folder, "run.json")
    if os.path.isfile(record):
        try:
            with open(record, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            raise AnalysisError(f"{record}: not a readable run record: {e}") from None
        if isinstance(data, dict):
            if isinstance(data.get("seed"), int) and data["seed"] >= 0:
                run.seed, run.seed_source = data["seed"], "run.json"
            run.simulator_version = str(data.get("simulator_version") or "")
    if run.seed is None and rep.seed is not None:
        run.seed, run.seed_source = rep.seed, "report"
    for name in rep.data_files:
        counts.check_count_file(folder, name, rep.total_steps)
    return run


def placed_ticks_per_step(time_step):
    """K: the whole ticks of one step for placed arrival times."""
    return max(1, int(round(time_step / PLACED_TICK)))


def steps_of_ticks(ticks, ticks_per_step):
    """Step index of each tick: tick // K, in integers for a whole K, else as Python's (and numpy's)
    float floor division computes it, the rule the simulator bins its own time tags by.

    That division is the exact floor of the real quotient (below 2^51), ten times slower than a
    plain quotient; the rounded quotient floors the same except where it rounds to a whole number,
    and only those ticks are divided the slow way."""
    if float(ticks_per_step).is_integer():
        return ticks // int(ticks_per_step)
    per_step = float(ticks_per_step)
    values = ticks.astype(np.float64)
    quotient = values / per_step
    steps = np.floor(quotient)
    whole = np.flatnonzero(steps == quotient)
    if whole.size:
        steps[whole] = np.floor_divide(values[whole], per_step)
    return steps.astype(np.int64)


@dataclass
class Cycle:
    """The arrival times of one cycle, to be read chunk by chunk."""

    run: Run
    number: int  # from 1
    count_path: str
    source_path: str  # the file the times come from (the time-tag file, or the count file)
    unit: float  # s per tick
    ticks_per_step: float
    placed: bool
    seed: object  # placement seed, None when the times are simulated
    photons: int
    # Several detectors: each one's count file (in detector order); with time tags the channel file.
    detector_count_paths: tuple = ()
    channel_path: object = None
    nanotime_path: object = None  # pulsed excitation

    def chunks(self):
        """The ticks alone, in chunks (every detector's, merged)."""
        if self.placed and self.detector_count_paths:
            return (ticks for ticks, _, _ in self.photon_chunks())
        if self.placed:
            return _placed_chunks(
                self.count_path, self.run.report.total_steps, int(self.ticks_per_step), self.seed, self.number
            )
        return _tag_chunks(self.source_path, self.photons, self.run.report.total_steps * self.ticks_per_step)

    def photon_chunks(self):
        """(ticks, channels, nanotimes) in chunks: channels the detector index of each tag (uint8; None for a
        run of one detector), nanotimes its TCSPC bin (uint16; None without pulsed excitation)."""
        rep = self.run.report
        if self.placed and self.detector_count_paths:
            return merge_detectors([
                _placed_chunks(path, rep.total_steps, int(self.ticks_per_step), self.seed, self.number, d)
                for d, path in enumerate(self.detector_count_paths)
            ])
        if self.placed:
            return ((ticks, None, None) for ticks in self.chunks())
        return _tagged_chunks(self, len(rep.detectors))


def _count_blocks(path, total_steps):
    """The counts of a count file as (first step, block) in blocks of CHUNK_STEPS; a negative count ends it."""
    with open(path, "rb") as f:
        for start in range(0, total_steps, CHUNK_STEPS):
            block = np.fromfile(f, dtype=counts.COUNT_DTYPE, count=min(CHUNK_STEPS, total_steps - start))
            if block.size and block.min() < 0:
                raise AnalysisError(
                    f"{path}: negative count at step {start + int(np.argmax(block < 0))}; the file is corrupt"
                )
            yield start, block


def _count_sum(path, total_steps):
    return sum(int(block.sum(dtype=np.int64)) for _, block in _count_blocks(path, total_steps))


def _detector_count_paths(run, k):
    """The cycle's count file of each detector, checked to sum to its count file step by step."""
    rep = run.report
    if not rep.detectors:
        return ()
    names = (DETECTOR_COUNT_PATTERN.format(cycle=k, detector=d.name) for d in rep.detectors)
    paths = tuple(os.path.join(run.folder, name) for name in names)
    for path in paths:
        counts.check_count_file(run.folder, os.path.basename(path), rep.total_steps)
    total = os.path.join(run.folder, rep.data_files[k - 1])
    streams = [_count_blocks(path, rep.total_steps) for path in paths]
    for (start, block), *parts in zip(_count_blocks(total, rep.total_steps), *streams):
        summed = np.sum([part for _, part in parts], axis=0, dtype=np.int64)
        if not np.array_equal(summed, block):
            step = start + int(np.argmax(summed != block))
            raise AnalysisError(
                f"{total}: step {step} holds {int(block[step - start])} counts, but the detectors' count files "
                f"{int(summed[step - start])}; the files are not of one run"
            )
    return paths


def _side_file(path, photons, dtype, missing, need):
    """A file of one value per tag (tags, channels, nanotimes), checked to hold as many as the counts say;
    missing, need: what the messages call the file and what needs its size."""
    try:
        size = os.stat(path).st_size
    except FileNotFoundError:
        raise AnalysisError(f"{path}: {missing} is missing") from None
    if size != photons * dtype.itemsize:
        state = "truncated" if size < photons * dtype.itemsize else "longer than expected"
        raise AnalysisError(f"{path}: {state}: {size} bytes, but {need} need {photons * dtype.itemsize} bytes")
    return path


def cycles(run, seed=None):
    """The cycles of a run; seed: the placement seed (default the run's own, else DEFAULT_SEED)."""
    rep = run.report
    out = []
    for k, name in enumerate(rep.data_files, start=1):
        count_path = os.path.join(run.folder, name)
        photons = _count_sum(count_path, rep.total_steps)
        if run.time_tags:
            tag_path = _side_file(os.path.join(run.folder, TIMETAG_PATTERN.format(cycle=k)), photons, TIMETAG_DTYPE,
                                  "time-tag file of a --time-tags run", f"the {photons} counts of {name}")
            if rep.exact_time_step is not None:
                # The simulator's own quotient: every cycle's tags must bin by it.
                per_step = rep.exact_time_step / run.clock
                check_binning(tag_path, count_path, rep, run.clock, per_step)
            else:
                per_step = ticks_per_step_of_tags(tag_path, count_path, rep, run.clock)
            cycle = Cycle(run, k, count_path, tag_path, run.clock, per_step, False, None, photons,
                          _detector_count_paths(run, k))
            if rep.detectors:
                cycle.channel_path = _side_file(os.path.join(run.folder, CHANNEL_PATTERN.format(cycle=k)), photons,
                                                CHANNEL_DTYPE, "the channel file of the cycle", f"its {photons} tags")
            if rep.pulsed:
                cycle.nanotime_path = _side_file(
                    os.path.join(run.folder, NANOTIME_PATTERN.format(cycle=k)), photons, NANOTIME_DTYPE,
                    "the nanotime file of the cycle", f"its {photons} tags")
            out.append(cycle)
        else:
            used = seed if seed is not None else (run.seed if run.seed is not None else DEFAULT_SEED)
            ticks = placed_ticks_per_step(rep.step)
            if rep.total_steps * ticks >= 1 << 62:
                raise AnalysisError(
                    f"{count_path}: {rep.total_steps} steps of {ticks} ticks do not fit 64-bit time stamps"
                )
            out.append(Cycle(run, k, count_path, count_path, rep.step / ticks, ticks, True, used, photons,
                             _detector_count_paths(run, k)))
    return out


def _tags_with_steps(tag_path, count_path, total_steps):
    """(tags, the step of each by the count file) in chunks of steps: the i-th tag lies in the step
    in which the counts reach i."""
    with open(tag_path, "rb") as tags_file:
        yield from tags_with_steps(
            lambda n: np.fromfile(tags_file, dtype=TIMETAG_DTYPE, count=n), _count_blocks(count_path, total_steps),
            tag_path, os.path.basename(count_path), "the file is corrupt",
        )


def tags_with_steps(take, count_blocks, tag_name, count_name, verdict):
    """(tags, the step of each) for the counts as (first step, block): take(n) gives the next n tags, which
    must be there and in order (verdict: what a disorder says of them)."""
    last, seen = 0, 0
    for start, block in count_blocks:
        n = int(block.sum(dtype=np.int64))
        tags = take(n)
        if tags.size != n:
            raise AnalysisError(f"{tag_name}: truncated: fewer tags than the counts of {count_name}")
        if tags.size:
            if tags[0] < last or (tags.size > 1 and np.any(tags[1:] < tags[:-1])):
                where = seen + (0 if tags[0] < last else 1 + int(np.argmax(tags[1:] < tags[:-1])))
                raise AnalysisError(f"{tag_name}: tag {where} is earlier than the one before; {verdict}")
            last = int(tags[-1])
        seen += tags.size
        yield tags, np.repeat(np.arange(start, start + block.size, dtype=np.int64), block)


def _not_binning(tag_path, count_path, clock, step, per_step, where):
    return AnalysisError(
        f"{tag_path}: the time tags do not bin into the steps of {os.path.basename(count_path)} at the report's "
        f"Clock {clock!r} s and time step {step!r} s ({per_step!r} ticks per step){where}; the report's Clock does "
        "not belong to these files"
    )


def check_binning(tag_path, count_path, rep, clock, per_step, pairs=None):
    """Refuses tags that do not fall into the steps of the count file at per_step ticks a step, naming the first;
    pairs: the (tags, steps) to check, by default those of the files."""
    seen = 0
    for tags, steps in pairs or _tags_with_steps(tag_path, count_path, rep.total_steps):
        binned = steps_of_ticks(tags, per_step)
        wrong = np.flatnonzero(binned != steps)
        if wrong.size:
            i = int(wrong[0])
            where = f": tag {seen + i} (tick {int(tags[i])}) falls into step {int(binned[i])}, not {int(steps[i])}"
            raise _not_binning(tag_path, count_path, clock, rep.step, per_step, where)
        seen += tags.size


def ticks_per_step_of_tags(tag_path, count_path, rep, clock):
    """The ticks per step that bin the tags of a cycle into its count file, every step, for a report that
    gives the step to six digits only (an older simulator's).

    The simulator bins by tick // (TimeStep / Clock) with its TimeStep in full; six digits drift over a
    long cycle. Each tag t of step k bounds TimeStep / Clock to (t / (k + 1), t / k]; the reported value is
    kept when it lies inside, else the middle of the bounds is taken, and the binning is checked tag for
    tag. A value that the six digits cannot have rounded to is refused: the Clock is not the tags' one.
    """
    reported = rep.time_step / clock
    low, high = 0.0, math.inf
    for tags, steps in _tags_with_steps(tag_path, count_path, rep.total_steps):
        if tags.size:
            t = tags.astype(np.float64)
            low = max(low, float(np.max(t / (steps + 1))))
            later = steps > 0
            if np.any(later):
                high = min(high, float(np.min(t[later] / steps[later])))
    # Six digits are within 5e-6 of the value: the true quotient must be as near the reported one.
    near = low <= reported * (1 + report.ROUNDING) and high >= reported * (1 - report.ROUNDING)
    if not (low < high and near):
        raise _not_binning(tag_path, count_path, clock, rep.time_step, reported, "")
    candidates = [reported] if low < reported <= high else []
    if math.isfinite(high):
        candidates.append((low + high) / 2.0)
    for per_step in candidates:
        if all(
            np.array_equal(steps_of_ticks(tags, per_step), steps)
            for tags, steps in _tags_with_steps(tag_path, count_path, rep.total_steps)
        ):
            return per_step
    raise _not_binning(tag_path, count_path, clock, rep.time_step, reported, "")


def _tag_chunks(path, photons, end_tick):
    """The time-tag file in chunks, checked: non-negative, non-decreasing, inside the cycle."""
    last = 0
    with open(path, "rb") as f:
        for start in range(0, photons, CHUNK_TAGS):
            block = np.fromfile(f, dtype=TIMETAG_DTYPE, count=min(CHUNK_TAGS, photons - start))
            if block.size != min(CHUNK_TAGS, photons - start):
                raise AnalysisError(f"{path}: truncated while reading at tag {start + block.size}")
            if block.size:
                if block[0] < last or (block.size > 1 and np.any(block[1:] < block[:-1])):
                    where = start + (0 if block[0] < last else 1 + int(np.argmax(block[1:] < block[:-1])))
                    raise AnalysisError(f"{path}: tag {where} is earlier than the one before; the file is corrupt")
                if block[-1] >= end_tick:
                    raise AnalysisError(
                        f"{path}: tag {start + int(np.argmax(block >= end_tick))} lies after the end of the cycle"
                    )
                last = int(block[-1])
            yield block


def _tagged_chunks(cycle, detectors):
    """A time-tag run's (ticks, channels, nanotimes) in chunks, the side files read in step with the tags."""
    files = [open(path, "rb") for path in (cycle.channel_path, cycle.nanotime_path) if path is not None]
    try:
        channel_file = files[0] if cycle.channel_path is not None else None
        nanotime_file = files[-1] if cycle.nanotime_path is not None else None
        seen = 0
        for ticks in cycle.chunks():
            channels = nanotimes = None
            if channel_file is not None:
                channels = np.fromfile(channel_file, dtype=CHANNEL_DTYPE, count=ticks.size)
                if channels.size != ticks.size:
                    raise AnalysisError(f"{cycle.channel_path}: truncated while reading at tag {seen + channels.size}")
                if channels.size and int(channels.max()) >= detectors:
                    where = seen + int(np.argmax(channels >= detectors))
                    raise AnalysisError(
                        f"{cycle.channel_path}: tag {where} has channel {int(channels.max())}, but the run has "
                        f"{detectors} detectors; the file is corrupt"
                    )
            if nanotime_file is not None:
                nanotimes = np.fromfile(nanotime_file, dtype=NANOTIME_DTYPE, count=ticks.size)
                if nanotimes.size != ticks.size:
                    raise AnalysisError(
                        f"{cycle.nanotime_path}: truncated while reading at tag {seen + nanotimes.size}")
            seen += ticks.size
            yield ticks, channels, nanotimes
    finally:
        for f in files:
            f.close()


def merge_detectors(streams):
    """(ticks, channels, None) in time order from each detector's ticks in time order (streams of chunks, in
    detector order); equal ticks keep the lower detector first. A chunk goes out once every detector still
    running has a later tick, so a chunk boundary never reorders equal ticks."""
    streams = [iter(s) for s in streams]
    buffers = [np.empty(0, dtype=np.int64) for _ in streams]
    live = [True] * len(streams)

    def pull(j):
        try:
            buffers[j] = np.concatenate((buffers[j], next(streams[j])))
        except StopIteration:
            live[j] = False

    for j in range(len(streams)):
        while live[j] and not buffers[j].size:
            pull(j)
    while True:
        bound = min((int(buffers[j][-1]) for j in range(len(streams)) if live[j]), default=None)
        cut = [b.size if bound is None else int(np.searchsorted(b, bound)) for b in buffers]
        if any(cut):
            ticks = np.concatenate([b[:c] for b, c in zip(buffers, cut)])
            channels = np.concatenate([np.full(c, j, dtype=CHANNEL_DTYPE) for j, c in enumerate(cut)])
            order = np.argsort(ticks, kind="stable")
            yield ticks[order], channels[order], None
            buffers = [b[c:] for b, c in zip(buffers, cut)]
        if bound is None:
            return
        for j in range(len(streams)):
            if live[j] and int(buffers[j][-1]) == bound:
                pull(j)


def _rng(seed, cycle, detector=0):
    # Detector 0 draws as the one detector of a run without several does.
    key = [int(seed), int(cycle)] + ([int(detector)] if detector else [])
    return np.random.Generator(np.random.PCG64(np.random.SeedSequence(key)))


def _placed_chunks(count_path, total_steps, ticks_per_step, seed, cycle, detector=0):
    """Uniform ticks inside each step for its counts, in time order, at most CHUNK_TAGS at a time."""
    rng = _rng(seed, cycle, detector)
    k = np.int64(ticks_per_step)
    for start, block in _count_blocks(count_path, total_steps):
        ends = np.cumsum(block, dtype=np.int64)
        first = 0  # first step of the block not yet placed
        done = 0  # counts before it
        while first < block.size:
            # The steps whose counts fit into one chunk; a step larger than a chunk goes alone.
            last = int(np.searchsorted(ends, done + CHUNK_TAGS, side="right"))
            if last == first:
                yield from _large_step(rng, (start + first) * k, k, int(block[first]))
                done += int(block[first])
                first += 1
                continue
            c = block[first:last]
            steps = np.repeat(np.arange(start + first, start + last, dtype=np.int64), c)
            ticks = steps * k + rng.integers(0, k, size=steps.size, dtype=np.int64)
            # Ticks of different steps are already in order; a stable sort of such
            # nearly ordered data only sorts the few steps with several counts.
            ticks.sort(kind="stable")
            done = int(ends[last - 1])
            first = last
            if ticks.size:
                yield ticks


def _large_step(rng, low, width, n):
    """n uniform ticks in [low, low + width), in order, in chunks: split in halves with binomial shares."""
    if n <= CHUNK_TAGS:
        ticks = low + rng.integers(0, width, size=n, dtype=np.int64)
        ticks.sort()
        yield ticks
    elif width == 1:
        for start in range(0, n, CHUNK_TAGS):
            yield np.full(min(CHUNK_TAGS, n - start), low, dtype=np.int64)
    else:
        half = width // 2
        left = int(rng.binomial(n, half / width))
        yield from _large_step(rng, low, half, left)
        yield from _large_step(rng, low + half, width - half, n - left)

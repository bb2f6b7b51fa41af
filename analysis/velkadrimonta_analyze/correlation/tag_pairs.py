"""Correlation of the arrival times themselves, for lags shorter than one bin of the counts.

The photon pairs (i < k) are counted by their lag t_k - t_i in ticks into
quasi-logarithmic bins laid out as multipletau lays out its channels: lags 1
to m - 1 one tick wide, then m/2 bins two ticks wide, m/2 four ticks wide and
so on, up to the longest lag asked for. Normalised as multipletau normalises
a binned trace, G = <dI(t) dI(t + tau)> / <I>^2: the pairs of a bin divided by
those of an uncorrelated trace of the same rate and length, minus 1. For N
photons in T ticks a bin of the integer lags L = lo ... hi - 1 expects
(N / T)^2 sum_L (T - L) pairs (the later photon of a pair must lie inside the
trace). A Poisson process gives 0 at every lag, a detector dead of duration d
after each count gives -1 below d.

The pairs are found by offsets: the lags t[i + j] - t[i] for j = 1, 2, ...
over the photons whose lag at j - 1 was still short, so the work grows with
the photons within the longest lag of each other, not with their square.
"""

from dataclasses import dataclass

import numpy as np

from .. import defaults


@dataclass
class TagCorrelation:
    lo: np.ndarray  # first integer lag of each bin, ticks
    hi: np.ndarray  # one past its last, ticks
    tau: np.ndarray  # s, the mean lag of each bin
    g: np.ndarray  # mean G over the traces
    sem: np.ndarray  # standard error over the traces (nan with one)
    per_trace: np.ndarray  # (traces, bins)
    pairs: np.ndarray  # pairs counted in each bin, all traces
    expected: np.ndarray  # pairs an uncorrelated trace would give, all traces


def lag_bins(m, longest):
    """Bin edges in ticks: widths 1 (lags 1 .. m - 1), then m/2 bins of each width 2, 4, ..., up to longest."""
    edges = list(range(1, min(m, longest) + 1))
    width = 2
    while edges[-1] < longest:
        for _ in range(m // 2):
            if edges[-1] >= longest:
                break
            edges.append(min(edges[-1] + width, longest))
        width *= 2
    return np.array(edges, dtype=np.int64)


def bin_index(lag, m, bins):
    """The bin of each lag (1 <= lag < longest) of lag_bins(m, longest), by arithmetic.

    Lags below m are bins lag - 1; a lag in [2^(l-1) m, 2^l m) lies in level l, whose
    m/2 bins of width 2^l follow the m - 1 bins of width 1 and the l - 1 levels before.
    """
    index = lag - 1
    wide = lag >= m
    if np.any(wide):
        w = lag[wide]
        level = np.frexp(w / m)[1].astype(np.int64)  # floor(log2(w / m)) + 1
        base = m << (level - 1)
        index[wide] = (m - 1) + (level - 1) * (m // 2) + ((w - base) >> level)
    return np.minimum(index, bins - 1)


def pair_counts(ticks, edges, m=None):
    """Pairs i < k of the sorted ticks with edges[j] <= t_k - t_i < edges[j + 1].

    With m, edges must be lag_bins(m, ...) and the bins are found by arithmetic."""
    bins = edges.size - 1
    hist = np.zeros(bins, dtype=np.int64)
    longest = edges[-1]
    if ticks.size < 2 or bins < 1:
        return hist
    offset, alive = 1, None
    while offset < ticks.size:
        if alive is None:
            # While many photons still have a partner this close, whole slices are cheaper than gathers.
            lag = ticks[offset:] - ticks[:-offset]
            short = lag < longest
            lag = lag[short]
            if lag.size < ticks.size // 8:
                alive = np.flatnonzero(short)
        else:
            alive = alive[alive + offset < ticks.size]
            lag = ticks[alive + offset] - ticks[alive]
            short = lag < longest
            alive, lag = alive[short], lag[short]
        if not lag.size:
            break
        if m is None:
            index = np.searchsorted(edges, lag, side="right") - 1
            index = index[index >= 0]
        else:
            index = bin_index(lag[lag >= 1], m, bins)
        hist += np.bincount(index, minlength=bins)[:bins]
        offset += 1
    return hist


class PairCounter:
    """pair_counts over a trace given in chunks: the tail of the last chunk within the longest lag is kept."""

    def __init__(self, edges, m=None):
        self.edges = edges
        self.m = m
        self.hist = np.zeros(edges.size - 1, dtype=np.int64)
        self.tail = np.zeros(0, dtype=np.int64)
        self.photons = 0

    BLOCK = 1 << 15  # photons counted at a time: the temporaries stay in the caches

    def add(self, ticks):
        ticks = np.asarray(ticks, dtype=np.int64)
        for start in range(0, ticks.size, self.BLOCK):
            self._add(ticks[start : start + self.BLOCK])

    def _add(self, ticks):
        if not ticks.size:
            return
        joined = np.concatenate([self.tail, ticks]) if self.tail.size else ticks
        # The pairs inside the tail were counted with the chunk before.
        self.hist += pair_counts(joined, self.edges, self.m) - pair_counts(self.tail, self.edges, self.m)
        self.tail = joined[np.searchsorted(joined, joined[-1] - self.edges[-1], side="right") :]
        self.photons += ticks.size


def expected_pairs(photons, duration, lo, hi):
    """Pairs of an uncorrelated trace of `photons` in `duration` ticks in the lag bins [lo, hi)."""
    lo = lo.astype(np.float64)
    hi = hi.astype(np.float64)
    count = hi - lo
    lag_sum = (lo + hi - 1.0) * count / 2.0
    rate = photons / float(duration)
    return rate * rate * (count * float(duration) - lag_sum)


def correlate_trace(chunks, edges, duration, m=None):
    """G in the lag bins of one trace of ticks in [0, duration), given as one array or in chunks."""
    counter = PairCounter(edges, m)
    for chunk in [chunks] if isinstance(chunks, np.ndarray) else chunks:
        counter.add(chunk)
    pairs = counter.hist
    expected = expected_pairs(counter.photons, duration, edges[:-1], edges[1:])
    with np.errstate(divide="ignore", invalid="ignore"):
        g = pairs / expected - 1.0
    return g, pairs, expected


def correlate(traces, unit, longest, durations, m=defaults.M):
    """G below `longest` ticks, mean over traces; durations in ticks.

    traces: per trace a sorted int64 tick array or an iterable of chunks of one;
    a single array may be given for traces (with one duration).
    """
    if isinstance(traces, np.ndarray):
        traces, durations = [traces], [durations]
    edges = lag_bins(m, int(longest))
    curves, total, expected = [], np.zeros(edges.size - 1, dtype=np.int64), np.zeros(edges.size - 1)
    for ticks, duration in zip(traces, durations):
        g, pairs, uncorrelated = correlate_trace(ticks, edges, duration, m)
        curves.append(g)
        total += pairs
        expected += uncorrelated
    stack = np.array(curves)
    lo, hi = edges[:-1], edges[1:]
    tau = (lo + hi - 1) / 2.0 * unit
    if len(curves) > 1:
        sem = stack.std(axis=0, ddof=1) / np.sqrt(len(curves))
    else:
        # One trace: the counting error of the pairs.
        with np.errstate(divide="ignore", invalid="ignore"):
            sem = np.sqrt(np.maximum(total, 1)) / expected
    return TagCorrelation(lo=lo, hi=hi, tau=tau, g=stack.mean(axis=0), sem=sem, per_trace=stack, pairs=total,
                          expected=expected)

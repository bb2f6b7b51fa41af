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


def pair_counts(ticks, edges):
    """Pairs i < k of the sorted ticks with edges[j] <= t_k - t_i < edges[j + 1]."""
    bins = edges.size - 1
    hist = np.zeros(bins, dtype=np.int64)
    longest = edges[-1]
    if ticks.size < 2 or bins < 1:
        return hist
    lag = ticks[1:] - ticks[:-1]
    alive = np.flatnonzero(lag < longest)
    offset = 1
    while alive.size:
        lag = ticks[alive + offset] - ticks[alive]
        short = lag < longest
        alive, lag = alive[short], lag[short]
        if lag.size:
            index = np.searchsorted(edges, lag, side="right") - 1
            hist += np.bincount(index[index >= 0], minlength=bins)[:bins]
        offset += 1
        alive = alive[alive + offset < ticks.size]
    return hist


class PairCounter:
    """pair_counts over a trace given in chunks: the tail of the last chunk within the longest lag is kept."""

    def __init__(self, edges):
        self.edges = edges
        self.hist = np.zeros(edges.size - 1, dtype=np.int64)
        self.tail = np.zeros(0, dtype=np.int64)
        self.photons = 0

    def add(self, ticks):
        ticks = np.asarray(ticks, dtype=np.int64)
        if not ticks.size:
            return
        joined = np.concatenate([self.tail, ticks]) if self.tail.size else ticks
        # The pairs inside the tail were counted with the chunk before.
        self.hist += pair_counts(joined, self.edges) - pair_counts(self.tail, self.edges)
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


def correlate_trace(chunks, edges, duration):
    """G in the lag bins of one trace of ticks in [0, duration), given as one array or in chunks."""
    counter = PairCounter(edges)
    for chunk in [chunks] if isinstance(chunks, np.ndarray) else chunks:
        counter.add(chunk)
    pairs = counter.hist
    expected = expected_pairs(counter.photons, duration, edges[:-1], edges[1:])
    with np.errstate(divide="ignore", invalid="ignore"):
        g = pairs / expected - 1.0
    return g, pairs, expected


def correlate(traces, unit, longest, durations, m=16):
    """G below `longest` ticks, mean over traces; durations in ticks.

    traces: per trace a sorted int64 tick array or an iterable of chunks of one;
    a single array may be given for traces (with one duration).
    """
    if isinstance(traces, np.ndarray):
        traces, durations = [traces], [durations]
    edges = lag_bins(m, int(longest))
    curves, total, expected = [], np.zeros(edges.size - 1, dtype=np.int64), np.zeros(edges.size - 1)
    for ticks, duration in zip(traces, durations):
        g, pairs, uncorrelated = correlate_trace(ticks, edges, duration)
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

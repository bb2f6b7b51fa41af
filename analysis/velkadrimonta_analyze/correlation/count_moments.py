"""Moments of the step counts and the photon counting histogram (PCH)."""

import math

import numpy as np

# Counts below this get one slot each; larger ones (a saturated or damaged count, a
# huge background) are kept as (value, frequency) pairs, so that the histogram takes
# memory by the number of distinct counts, never by the largest one.
DENSE_LIMIT = 4096
_EXACT_SQUARES = 2**63


class MomentAccumulator:
    """Collects the counts of all cycles without keeping them."""

    def __init__(self):
        self.steps = 0
        self.total = 0
        self.squares = 0
        self.histogram = np.zeros(0, dtype=np.int64)  # frequency of each count below DENSE_LIMIT
        self.large = np.zeros(0, dtype=np.int64)  # the distinct counts from DENSE_LIMIT on, sorted
        self.large_frequency = np.zeros(0, dtype=np.int64)

    def add(self, counts):
        c = counts.astype(np.int64, copy=False)
        self.steps += c.size
        if not c.size:
            return
        self.total += int(c.sum())
        top = int(c.max())
        if top * top * c.size < _EXACT_SQUARES:
            self.squares += int(np.dot(c, c))
        else:
            wide = c.astype(np.float64)
            self.squares += float(np.dot(wide, wide))
        small = c if top < DENSE_LIMIT else c[c < DENSE_LIMIT]
        h = np.bincount(small, minlength=0)
        if h.size > self.histogram.size:
            h[: self.histogram.size] += self.histogram
            self.histogram = h
        else:
            self.histogram[: h.size] += h
        if top >= DENSE_LIMIT:
            values, frequency = np.unique(c[c >= DENSE_LIMIT], return_counts=True)
            merged, where = np.unique(np.concatenate([self.large, values]), return_inverse=True)
            total = np.zeros(merged.size, dtype=np.int64)
            np.add.at(total, where, np.concatenate([self.large_frequency, frequency]))
            self.large, self.large_frequency = merged, total

    def pch(self):
        """(counts per step, frequency): every count from 0 to the largest, or, once a count
        reaches DENSE_LIMIT, only the counts that occur."""
        if not self.large.size:
            return list(range(self.histogram.size)), self.histogram.tolist()
        seen = np.flatnonzero(self.histogram)
        return (
            seen.tolist() + self.large.tolist(),
            self.histogram[seen].tolist() + self.large_frequency.tolist(),
        )

    def result(self, time_step):
        mean = self.total / self.steps if self.steps else math.nan
        variance = self.squares / self.steps - mean * mean if self.steps else math.nan
        ratio = variance / mean if mean > 0 else math.nan  # B = var / mean
        epsilon = ratio - 1.0
        counts, frequency = self.pch()
        return {
            "steps": self.steps,
            "mean_counts_per_step": mean,
            "variance_counts_per_step": variance,
            "mean_rate_khz": mean / time_step / 1000.0,
            "B": ratio,
            "epsilon": epsilon,
            "epsilon_khz": epsilon / time_step / 1000.0,
            "N": mean / epsilon if epsilon > 0 else math.nan,
            "pch": frequency,
            "pch_counts": counts,
        }

"""Moments of the step counts and the photon counting histogram (PCH)."""

import math

import numpy as np


class MomentAccumulator:
    """Collects the counts of all cycles without keeping them."""

    def __init__(self):
        self.steps = 0
        self.total = 0
        self.squares = 0
        self.histogram = np.zeros(0, dtype=np.int64)

    def add(self, counts):
        c = counts.astype(np.int64, copy=False)
        self.steps += c.size
        self.total += int(c.sum())
        self.squares += int(np.dot(c, c))
        h = np.bincount(c) if c.size else np.zeros(0, dtype=np.int64)
        if h.size > self.histogram.size:
            h[: self.histogram.size] += self.histogram
            self.histogram = h
        else:
            self.histogram[: h.size] += h

    def result(self, time_step):
        mean = self.total / self.steps if self.steps else math.nan
        variance = self.squares / self.steps - mean * mean if self.steps else math.nan
        ratio = variance / mean if mean > 0 else math.nan  # B = var / mean
        epsilon = ratio - 1.0
        return {
            "steps": self.steps,
            "mean_counts_per_step": mean,
            "variance_counts_per_step": variance,
            "mean_rate_khz": mean / time_step / 1000.0,
            "B": ratio,
            "epsilon": epsilon,
            "epsilon_khz": epsilon / time_step / 1000.0,
            "N": mean / epsilon if epsilon > 0 else math.nan,
            "pch": self.histogram.tolist(),
        }

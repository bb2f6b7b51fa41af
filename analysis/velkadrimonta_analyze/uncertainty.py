"""Errors of fitted parameters from independent pieces of the data.

The covariance of a least-squares fit takes the lags as independent, but
neighbouring multiple-tau lags carry nearly the same fluctuations, so it
understates the run-to-run scatter several-fold. Here every fit is repeated
on the mean curve with one piece left out (jackknife):
sigma^2 = (n-1)/n * sum_k (theta_k - mean theta)^2.
The pieces are the cycles (of all pooled runs) when there are at least
MIN_PIECES of them; otherwise contiguous segments of each cycle, each at
least SEGMENT_TAUD diffusion times long, which is the weaker estimate: the
segments of one cycle are not quite independent and cover shorter lags.
"""

import math
from dataclasses import dataclass

import numpy as np

from .errors import AnalysisError

MIN_PIECES = 3
MAX_SEGMENTS = 10  # per cycle
SEGMENT_TAUD = 100  # a segment lasts at least this many of the longest diffusion time
MAX_GROUPS = 40  # more pieces are combined into this many contiguous groups


@dataclass
class Pieces:
    curves: np.ndarray  # (pieces, lags): G of each independent piece
    source: str  # "cycles" or "segments"
    count: int  # pieces before grouping
    duration_s: float  # length of one piece


def segments_per_cycle(cycles, steps, time_step, longest_tau_d, min_steps):
    """How many segments each cycle is cut into for the error when there are too few cycles (0: none)."""
    if cycles >= MIN_PIECES:
        return 0
    duration = steps * time_step
    k = min(MAX_SEGMENTS, int(duration // (SEGMENT_TAUD * longest_tau_d)), steps // min_steps)
    return k if k * cycles >= MIN_PIECES else 0


def from_cycles(per_cycle, duration_s):
    return Pieces(curves=np.asarray(per_cycle), source="cycles", count=len(per_cycle), duration_s=duration_s)


def from_segments(segment_lists, duration_s):
    """segment_lists: per cycle, the G curves of its segments."""
    curves = [c for cycle in segment_lists for c in cycle]
    common = min(len(c) for c in curves)
    return Pieces(
        curves=np.array([c[:common] for c in curves]), source="segments", count=len(curves), duration_s=duration_s
    )


def _groups(curves):
    n = len(curves)
    if n <= MAX_GROUPS:
        return curves
    edges = np.linspace(0, n, MAX_GROUPS + 1).round().astype(int)
    return np.array([curves[a:b].mean(axis=0) for a, b in zip(edges[:-1], edges[1:])])


def jackknife(pieces, refit):
    """Jackknife errors of refit(mean curve, its standard error) -> {name: value}; None when a refit fails.

    Each refit weights by the standard error of its own pieces, so that the
    scatter which noisy weights add to the fitted values is counted too.

    With more than MAX_GROUPS pieces the jackknife runs over contiguous groups
    of pieces (each group is as independent as its members).
    """
    curves = _groups(pieces.curves)
    n = len(curves)
    replicates = []
    try:
        for k in range(n):
            rest = np.delete(curves, k, axis=0)
            replicates.append(refit(rest.mean(axis=0), rest.std(axis=0, ddof=1) / math.sqrt(n - 1)))
    except AnalysisError:
        return None
    names = replicates[0].keys()
    errors = {}
    for name in names:
        values = np.array([r[name] for r in replicates], dtype=float)
        errors[name] = float(math.sqrt((n - 1) / n * np.sum((values - values.mean()) ** 2)))
    return errors


def describe(pieces):
    if pieces is None:
        return "none"
    groups = min(pieces.count, MAX_GROUPS)
    text = f"jackknife over {pieces.count} {pieces.source}"
    if groups < pieces.count:
        text += f" in {groups} groups"
    return text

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

from ..analysis_error import AnalysisError

MIN_PIECES = 3
MAX_SEGMENTS = 10  # per cycle
SEGMENT_TAUD = 100  # a segment lasts at least this many of the longest diffusion time
MAX_GROUPS = 60  # more pieces are combined into this many contiguous groups (errors then uncertain by 9 %)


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


def jackknife_count(pieces):
    """How many independent pieces the jackknife ran over (after grouping); 0 without pieces."""
    return 0 if pieces is None else min(pieces.count, MAX_GROUPS)


def error_of_error(n):
    """Relative uncertainty of an error estimated from n independent pieces: 1/sqrt(2(n-1)).

    The standard deviation of n normal values has this relative spread; the jackknife
    over n pieces behaves alike (it is the spread of n pseudo-values).
    """
    return 1.0 / math.sqrt(2.0 * (n - 1)) if n >= 2 else math.nan


def pieces_for(relative):
    """The fewest pieces whose error is uncertain by less than `relative`."""
    return math.floor(round(1.0 / (2.0 * relative * relative), 9)) + 2


def deviation(value, reference, error, n):
    """(value - reference) / error and its two-sided Student-t p-value for n - 1 degrees of freedom;
    (None, None) when there is nothing to compare."""
    if value is None or reference is None or error is None or n < 2:
        return None, None
    if not (math.isfinite(value) and math.isfinite(reference) and math.isfinite(error)) or error <= 0:
        return None, None
    from scipy.stats import t as student

    z = (value - reference) / error
    return float(z), float(2.0 * student.sf(abs(z), n - 1))


FEW_PIECES = 10  # below this an error is itself uncertain by more than 25 %


def statement(pieces):
    """How sure the errors are: for fit.json's errors and the console line."""
    n = jackknife_count(pieces)
    if n < 2:
        return {"jackknife_pieces": n, "relative_uncertainty": None, "line": None}
    own = error_of_error(n)
    from scipy.stats import t as student

    needed = pieces_for(0.1)
    out = {
        "jackknife_pieces": n,
        "relative_uncertainty": own,
        "relative_uncertainty_formula": "1/sqrt(2(n-1))",
        "pieces_for_10_percent": needed,
        "p_of_two_errors": float(2.0 * student.sf(2.0, n - 1)),
    }
    if n < FEW_PIECES:
        out["line"] = (
            f"errors from {n} pieces are themselves uncertain by ±{100 * own:.0f} % (1/sqrt(2(n-1))): a fit "
            f"{2:d} errors off has p = {out['p_of_two_errors']:.2g} (Student-t, {n - 1} degrees of freedom), "
            f"and one run in a few looks far off by chance; {needed} cycles bring the errors' own uncertainty "
            "under ±10 %"
        )
    else:
        out["line"] = (
            f"errors from {n} pieces are themselves uncertain by ±{100 * own:.0f} % (1/sqrt(2(n-1))); "
            f"p-values from Student-t with {n - 1} degrees of freedom"
        )
    return out

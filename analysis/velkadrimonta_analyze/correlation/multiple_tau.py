"""Multiple-tau autocorrelation of the count traces."""

from dataclasses import dataclass

import multipletau
import numpy as np

from .. import defaults
from ..analysis_error import AnalysisError

# Below this many steps a segment gives too few lags to estimate an error.
MIN_SEGMENT_STEPS = 4096


@dataclass
class Correlation:
    tau: np.ndarray  # s, from the first lag on
    g: np.ndarray  # mean normalised G(tau) over the cycles
    sem: np.ndarray  # standard error of g, nan where it cannot be estimated
    per_cycle: np.ndarray  # (cycles, lags)
    sem_source: str  # "cycles", "segments" or "none"


def autocorrelate(counts, time_step, m=defaults.M, name="trace", unit="steps"):
    """Normalised G(tau) = <dI(t) dI(t+tau)> / <I>^2 without the zero lag; unit: what the counts are per
    ("steps" of a run, "bins" of a measured file), for the messages."""
    if counts.size < 2 * m:
        raise AnalysisError(f"{name}: {counts.size} {unit} are too few to correlate with -m {m} (need {2 * m})")
    if not np.any(counts):
        raise AnalysisError(f"{name}: no photon was counted, the correlation is undefined")
    # A trace without fluctuation (every step at the same count) makes multipletau's own
    # check divide by a zero median; G is then 0 and the fit says what it makes of that.
    with np.errstate(divide="ignore", invalid="ignore"):
        result = multipletau.autocorrelate(
            np.asarray(counts, dtype=np.float64), m=m, normalize=True, deltat=time_step, copy=False
        )
    return result[1:, 0], result[1:, 1]


def crosscorrelate(first, second, time_step, m=defaults.M, name="traces"):
    """Normalised G_ab(tau) = <da(t) db(t+tau)> / (<a> <b>) of two detectors' traces of one cycle, from the
    first lag on: the later detector second. Its zero lag holds no shot noise, but is dropped as the
    autocorrelation's is, so that both lie on the same lags."""
    if first.size < 2 * m:
        raise AnalysisError(f"{name}: {first.size} steps are too few to correlate with -m {m} (need {2 * m})")
    if not (np.any(first) and np.any(second)):
        raise AnalysisError(f"{name}: a detector counted no photon, the cross-correlation is undefined")
    with np.errstate(divide="ignore", invalid="ignore"):
        # multipletau.correlate(x, y) sums y(t) x(t + lag)
        result = multipletau.correlate(
            np.asarray(second, dtype=np.float64), np.asarray(first, dtype=np.float64), m=m, normalize=True,
            deltat=time_step, copy=True,
        )
    return result[1:, 0].real, result[1:, 1].real


def segment_curves(counts, time_step, m=defaults.M, segments=defaults.SEGMENTS, other=None):
    """G of each of `segments` equal contiguous pieces of one trace (with other: their cross-correlation
    with the same pieces of the other trace), or None when a piece is shorter than MIN_SEGMENT_STEPS or
    holds no photon."""
    length = counts.size // segments if segments >= 1 else 0
    if length < MIN_SEGMENT_STEPS:
        return None
    curves = []
    for k in range(segments):
        piece = counts[k * length : (k + 1) * length]
        if not np.any(piece):
            return None
        if other is None:
            curves.append(autocorrelate(piece, time_step, m)[1])
            continue
        partner = other[k * length : (k + 1) * length]
        if not np.any(partner):
            return None
        curves.append(crosscorrelate(piece, partner, time_step, m)[1])
    return curves


def segment_sem(counts, time_step, lags, m=defaults.M, segments=defaults.SEGMENTS, curves=None, other=None):
    """Standard error of G from equal segments of one trace, for lags shorter than a segment.

    The correlator's lag grid depends only on m and the length, so each
    segment's lags are the first ones of the whole trace's.
    """
    sem = np.full(lags, np.nan)
    if segments < 2:
        return sem, False
    if curves is None:
        curves = segment_curves(counts, time_step, m, segments, other)
    if curves is None:
        return sem, False
    common = min(lags, *(len(c) for c in curves))
    stack = np.array([c[:common] for c in curves])
    sem[:common] = stack.std(axis=0, ddof=1) / np.sqrt(segments)
    return sem, True


def combine(taus, curves, single_sem=None):
    """Mean over cycles and its standard error; one cycle takes single_sem."""
    lags = min(len(t) for t in taus)
    stack = np.array([c[:lags] for c in curves])
    tau = taus[0][:lags]
    mean = stack.mean(axis=0)
    if len(curves) > 1:
        sem = stack.std(axis=0, ddof=1) / np.sqrt(len(curves))
        source = "cycles"
    elif single_sem is not None and np.any(np.isfinite(single_sem)):
        sem = single_sem[:lags]
        source = "segments"
    else:
        sem = np.full(lags, np.nan)
        source = "none"
    return Correlation(tau=tau, g=mean, sem=sem, per_cycle=stack, sem_source=source)


def segment_errors(data, time_step, m, segments, error_segments, lags, single, other=None):
    """What one cycle gives for the errors when there are too few cycles: the SEM of G from
    `segments` pieces (single: the run's only cycle) and the curves of its `error_segments` pieces;
    with other, of the cross-correlation of data and other."""
    curves, sem = None, None
    if single and segments > 1:
        curves = segment_curves(data, time_step, m, segments, other)
        sem, _ = segment_sem(data, time_step, lags, m, segments, curves=curves)
    if not error_segments:
        return sem, None
    if error_segments != segments or curves is None:
        curves = segment_curves(data, time_step, m, error_segments, other)
    return sem, curves

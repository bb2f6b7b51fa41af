"""Pile-up: what a detector that takes one photon and is then dead for longer than the repetition period
does to the nanotime histogram.

Per period the photons are a Poisson process of mean mu with the nanotime distribution f (the bins'
probabilities p_j, summing to 1, F_j their sum before bin j). A detector live at the start of the period
takes the first photon: bin j with probability e^(-mu F_j) (1 - e^(-mu p_j)), the binned form of
mu f(t) e^(-mu F(t)), which skews the histogram to early nanotimes. A dead time longer than the period
also leaves the next period dead up to where it ends, and then the first photon after that is taken:
`dead_time_histogram` follows that chain of periods to its stationary state.
"""

import math

import numpy as np

from ..analysis_error import AnalysisError


def _checked(probabilities, mu):
    p = np.asarray(probabilities, float)
    if p.ndim != 1 or not p.size or np.any(p < 0) or not math.isclose(p.sum(), 1.0, rel_tol=1e-9):
        raise AnalysisError("the nanotime probabilities must be non-negative and sum to 1")
    if not (math.isfinite(mu) and mu >= 0):
        raise AnalysisError(f"mu = {mu!r} photons per period must be a non-negative number")
    return p


def _first_in_bin(p, mu):
    """e^(-mu F_j) (1 - e^(-mu p_j)): the first photon of a period lies in bin j."""
    before = np.concatenate(([0.0], np.cumsum(p)[:-1]))
    return np.exp(-mu * before) * -np.expm1(-mu * p)


def first_photon(probabilities, mu):
    """The nanotime distribution of the detected photons (sums to 1) when each period's first photon is
    taken and the detector is live at every period's start; mu -> 0 gives the probabilities back."""
    p = _checked(probabilities, mu)
    if mu == 0:
        return p.copy()
    return _first_in_bin(p, mu) / -math.expm1(-mu)


def dead_time_histogram(probabilities, mu, dead_time_bins):
    """(nanotime distribution of the detected photons, detections per period) for a non-paralysable dead
    time of dead_time_bins TCSPC bins, at least one period, counted from the detected photon's bin centre.

    The state of a period is the bin from which it is live (0: the whole period); a detection in bin j
    leaves the detector dead up to j + 1/2 + dead_time_bins, so the period in which that falls is live
    from its nearest bin boundary on (the chain is exact to the bin), and the periods wholly inside it
    detect nothing."""
    p = _checked(probabilities, mu)
    n = p.size
    if not dead_time_bins >= n:
        raise AnalysisError(f"dead time {dead_time_bins!r} bins is shorter than the period of {n} bins")
    before = np.concatenate(([0.0], np.cumsum(p)[:-1]))
    q = _first_in_bin(p, mu)
    end = np.arange(n) + 0.5 + dead_time_bins
    live_from = np.rint(end - n * np.floor(end / n)).astype(np.int64)
    periods = np.floor(end / n) + (live_from == n)  # periods moved on by a detection in bin j
    live_from = np.where(live_from == n, 0, live_from)
    # P[u, j]: a period live from bin u detects in bin j >= u; none: with the rest, to the next period, live.
    weight = np.exp(mu * before)
    detect = np.triu(np.outer(weight, q))
    none = np.exp(-mu * (1.0 - before))
    transition = np.zeros((n, n))
    np.add.at(transition.T, live_from, detect.T)
    transition[:, 0] += none
    # The stationary state: state (transition - 1) = 0 with the states summing to 1.
    system = transition.T - np.eye(n)
    system[0] = 1.0
    rhs = np.zeros(n)
    rhs[0] = 1.0
    state = np.clip(np.linalg.solve(system, rhs), 0.0, None)
    histogram = state @ detect
    detected = histogram.sum()
    elapsed = float(state @ (detect @ periods)) + float(state @ none)
    return histogram / detected, detected / elapsed

"""Fluorescence lifetime correlation spectroscopy: each species' own correlation from the photons'
nanotimes.

The photons of species k have the nanotime pattern p_k (the bins' probabilities); the measured histogram
H is their sum with the photons' numbers. The filters F = (M^T D^-1 M)^-1 M^T D^-1, M = (p_1 ... p_K) the
patterns as columns and D = diag(H), are the linear weights with sum_j F_kj p_lj = delta_kl of least
variance: a photon in bin j adds F_kj to species k's filtered trace, whose mean is species k's photons
alone. Correlating filtered trace k with filtered trace l gives G_kl: each species' own autocorrelation
(k = l, free of the others and of the background, which takes a flat pattern of its own) and the cross
term (k != l), which is 0 for independent species.
"""

import math
from dataclasses import dataclass

import multipletau
import numpy as np

from .. import defaults
from ..theory import formulas
from . import jackknife, least_squares
from ..analysis_error import AnalysisError


def filters(patterns, measured):
    """The FLCS filters, one row per pattern: patterns (K, bins), each summing to 1; measured: the counts
    per bin of all photons. Bins without a photon get weight 0 (none of them is ever weighed)."""
    m = np.asarray(patterns, float).T
    h = np.asarray(measured, float)
    if m.shape[0] != h.size:
        raise AnalysisError(f"the patterns have {m.shape[0]} bins, the histogram {h.size}")
    seen = h > 0
    weighted = m[seen] / h[seen, None]
    normal = m[seen].T @ weighted
    try:
        rows = np.linalg.solve(normal, weighted.T)
    except np.linalg.LinAlgError:
        raise AnalysisError("the decay patterns cannot be told apart (their matrix is singular)") from None
    out = np.zeros((m.shape[1], h.size))
    out[:, seen] = rows
    return out


def filtered_traces(steps, nanotimes, weights, total_steps):
    """(K, total_steps): per step the sum of each filter over the step's photons."""
    return np.array([np.bincount(steps, weights=w[nanotimes], minlength=total_steps) for w in weights])


def pair_curves(traces, pairs, time_step, m):
    """{(k, l): (tau, G_kl)} of the filtered traces, the zero lag dropped."""
    out = {}
    with np.errstate(divide="ignore", invalid="ignore"):
        for k, j in pairs:
            if k == j:
                result = multipletau.autocorrelate(traces[k], m=m, normalize=True, deltat=time_step)
            else:
                result = multipletau.correlate(traces[k], traces[j], m=m, normalize=True, deltat=time_step)
            out[(k, j)] = (result[1:, 0], result[1:, 1])
    return out


@dataclass
class Curves:
    tau: np.ndarray
    g: dict  # (k, l) -> mean G over the pieces
    sem: dict  # (k, l) -> its standard error
    pieces: dict  # (k, l) -> jackknife.Pieces, or None
    source: str  # "cycles" or "segments"


def correlate(cycles, weights, species, total_steps, time_step, m=defaults.M, segments=0):
    """The filtered curves over cycles of (steps, nanotimes): species filters 0 .. species-1 (the rest,
    the background's, is left out); each cycle a piece, or `segments` equal pieces of each cycle."""
    pairs = [(k, k) for k in range(species)] + [(k, j) for k in range(species) for j in range(k + 1, species)]
    per_piece = {pair: [] for pair in pairs}
    tau = None
    for steps, nanotimes in cycles:
        traces = filtered_traces(steps, nanotimes, weights[:species], total_steps)
        cuts = segments if segments > 1 else 1
        length = total_steps // cuts
        for c in range(cuts):
            curves = pair_curves(traces[:, c * length : (c + 1) * length], pairs, time_step, m)
            for pair, (t, g) in curves.items():
                per_piece[pair].append(g)
                tau = t if tau is None or t.size < tau.size else tau
    n = len(per_piece[pairs[0]])
    if n < 2:
        raise AnalysisError("FLCS needs 2 or more cycles or segments for the errors of its curves")
    lags = tau.size
    out = Curves(tau=tau, g={}, sem={}, pieces={}, source="segments" if segments > 1 else "cycles")
    duration = total_steps * time_step / (segments if segments > 1 else 1)
    for pair in pairs:
        stack = np.array([g[:lags] for g in per_piece[pair]])
        out.g[pair] = stack.mean(axis=0)
        out.sem[pair] = stack.std(axis=0, ddof=1) / math.sqrt(n)
        out.pieces[pair] = (
            jackknife.Pieces(curves=stack, source=out.source, count=n, duration_s=duration)
            if n >= jackknife.MIN_PIECES else None
        )
    return out


def species_box_curve(p, wxy, wz):
    """G of species p alone in its periodic box: what its filtered curve should be."""
    return lambda tau: formulas.box_mixture_g(tau, [p.box_molecules], [p.diffusion_constant], [1.0], wxy, wz,
                                              [p.periodic_grid])


def fit_species(curves, k, p, s, wxy, wz):
    """fit.json's entry of species k's filtered curve: the one-component fit with its jackknife errors,
    against the species' typed-in N and tauD and the same fit of its box curve."""
    pair = (k, k)
    tau, g, sem = curves.tau, curves.g[pair], curves.sem[pair]

    def fit(curve, errors):
        return least_squares.fit_one_component(tau, curve, errors, s, wxy)

    result = fit(g, sem)
    honest = None
    if curves.pieces[pair] is not None:
        honest = jackknife.jackknife(curves.pieces[pair], lambda c, e: fit(c, e).values)
    errors = dict(honest) if honest else dict.fromkeys(result.values, math.nan)
    box = fit(species_box_curve(p, wxy, wz)(tau), sem).values
    set_values = {"N": p.n, "tauD": p.tau_d, "D": p.diffusion_constant, "S": s}
    n = jackknife.jackknife_count(curves.pieces[pair])
    entry = {
        "species": p.number,
        "values": result.values,
        "errors": errors,
        "covariance_errors": result.errors,
        "set": set_values,
        "theory": box,
        "chi2_reduced": result.chi2_reduced,
        "points": result.points,
        "unresolved": result.unresolved,
    }
    for reference, prefix in (("set", "to_set"), ("theory", "to_theory")):
        entry[f"deviation_{prefix}"] = {}
        for name, value in result.values.items():
            z, _ = jackknife.deviation(value, entry[reference].get(name), errors.get(name), n)
            if z is not None:
                entry[f"deviation_{prefix}"][name] = z
    return entry, result


def cross_summary(curves, k, j, reach):
    """The cross term G_kj: its mean over the lags up to `reach` s (the longer diffusion time), weighted
    by the lags' errors, against the error of that mean and against the two autocorrelations' mean there."""
    tau = curves.tau
    near = (tau <= reach) & np.isfinite(curves.sem[(k, j)]) & (curves.sem[(k, j)] > 0)
    if not near.any():
        return {"mean": math.nan, "error": math.nan, "relative_to_auto": math.nan, "up_to_s": reach}
    w = 1.0 / curves.sem[(k, j)][near] ** 2
    mean = float(np.sum(w * curves.g[(k, j)][near]) / np.sum(w))
    # Neighbouring lags share their fluctuations: the error of the mean from the pieces themselves.
    pieces = curves.pieces[(k, j)]
    if pieces is not None:
        values = pieces.curves[:, near] @ w / np.sum(w)
        error = float(values.std(ddof=1) / math.sqrt(values.size))
    else:
        error = float(1.0 / math.sqrt(np.sum(w)))
    autos = 0.5 * (np.mean(curves.g[(k, k)][near]) + np.mean(curves.g[(j, j)][near]))
    return {
        "mean": mean, "error": error, "relative_to_auto": mean / autos if autos else math.nan, "up_to_s": reach,
        "note": "the cross term of independent species is 0: its weighted mean over the lags up to the longer "
        "diffusion time, with the error of that mean from the pieces",
    }

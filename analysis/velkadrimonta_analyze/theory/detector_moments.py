"""Mean and variance of the recorded count of one step, with the detector as the run sets it.

A step records c = t + a: t = min(S, M) + b, S the photons of the molecules (Poisson given
their places), M the dead-time cap of the signal, b Poisson background, and a the
afterpulses of earlier counts: each count is followed with probability p = ApFraction/100 by
one afterpulse j steps later with probability (1-q) q^j, q = exp(-step/ApDecay) (j = 0: in
its own step).

- S: the molecules of each species are independent and uniform over the volume they walk
  in, so its generating function is prod_i phi_i(z)^n_i with
  phi_i(z) = 1 - (1/V_i) int (1 - exp(mu_i W(r) (z-1))) dV; its distribution comes from
  that on the unit circle (FFT), which gives E and Var of min(S, M) exactly.
- Time-tag runs (the continuous detector model) take theirs from continuous_time.py: the renewal theory of
  the non-paralyzable counter with afterpulses, and the molecules' fluctuations to second order.
- Afterpulses: E c = (1+p) E t; with C(l) the covariance of t at a lag of l steps,
  Var a = p E t (1 - p s2) + p^2 [s2 C(0) + 2 s2 sum_l q^l C(l)], s2 = (1-q)/(1+q),
  Cov(t, a) = p [(1-q) C(0) + sum_l (1-q) q^l C(l)], exact for any C; C(l >= 1) is the
  box model's signal covariance, scaled by P(S < M)^2 under the cap (an estimate).
"""

import math
from dataclasses import dataclass

import numpy as np

from . import continuous_time

NO_CAP = 100000  # the detector's cap without dead time


@dataclass
class StepMoments(continuous_time.CountMoments):
    exact: bool  # False where the cap and the afterpulses meet (the capped covariance is estimated)


def cap_of(time_step, dead_time):
    if dead_time <= 0:
        return NO_CAP
    return max(1, math.ceil(time_step / dead_time))


_U = np.linspace(0.0, 5.0, 801)  # radius in units of the profile width; W = exp(-2 u^2)
_SHELL = 4.0 * math.pi * _U**2
_W = np.exp(-2.0 * _U**2)


def _phi(z, mu, volume, wxy, wz):
    """Generating function of one molecule's photons in one step at the points z."""
    z = np.atleast_1d(z)
    integrand = -np.expm1(mu * _W[None, :] * (z[:, None] - 1.0)) * _SHELL[None, :]
    integral = np.trapz(integrand, _U, axis=1) * wxy * wxy * wz
    return 1.0 - integral / volume


def signal_distribution(counts, mus, volumes, wxy, wz, size):
    """P(S = k) for k < size (the rest of the mass folded in by the FFT's aliasing is negligible
    when size lies far beyond the distribution)."""
    z = np.exp(2j * math.pi * np.arange(size) / size)
    log_g = np.zeros(size, complex)
    for n, mu, volume in zip(counts, mus, volumes):
        log_g += n * np.log(_phi(z, mu, volume, wxy, wz))
    p = np.fft.fft(np.exp(log_g)).real / size  # coefficients of z^k
    return np.clip(p, 0.0, None)


def capped_signal(pred, cap):
    """(E min(S, M), Var min(S, M), E S, P(S < M), whether the cap matters)."""
    counts = [p.box_molecules for p in pred.species]
    mus = [p.brightness * pred.time_step for p in pred.species]
    volumes = [p.periodic_volume for p in pred.species]
    mean_s = pred.step_mean - pred.background_rate * pred.time_step
    var_s = mean_s + pred.step_excess_variance
    if cap >= NO_CAP or mean_s <= 0 or cap > mean_s + 40.0 * math.sqrt(var_s) + 40:
        return mean_s, var_s, mean_s, 1.0, False
    size = 1 << max(8, math.ceil(math.log2(cap + mean_s + 40.0 * math.sqrt(var_s) + 64)))
    size = min(size, 1 << 16)
    p = signal_distribution(counts, mus, volumes, pred.wxy, pred.wz, size)
    k = np.arange(size, dtype=float)
    below = k < cap
    tail = max(0.0, 1.0 - p[below].sum())
    mean = float(np.sum(k[below] * p[below]) + cap * tail)
    second = float(np.sum(k[below] ** 2 * p[below]) + cap * cap * tail)
    return mean, second - mean * mean, mean_s, 1.0 - tail, True


def _lag_covariance(pred, lags, scale):
    """Covariance of the signal counts at lags of `lags` steps (box model), times scale."""
    if pred.background_factor <= 0 or not math.isfinite(pred.background_factor):
        return np.zeros(len(lags))
    signal_step = pred.signal_rate * pred.time_step
    g = pred.box_g(lags * pred.time_step) / pred.background_factor  # the signal's own G
    return scale * signal_step * signal_step * g


def step_moments(pred, rep, background=True, cap=True, afterpulses=True):
    """StepMoments of the recorded counts, with the detector effects that are switched on."""
    m = cap_of(rep.time_step, rep.dead_time) if cap else NO_CAP
    mean_n, var_n, mean_s, below, capped = capped_signal(pred, m)
    mu_b = pred.background_rate * pred.time_step if background else 0.0
    mean_t, var_t = mean_n + mu_b, var_n + mu_b
    p = min(max(rep.ap_fraction / 100.0, 0.0), 1.0) if afterpulses else 0.0
    if not (p > 0 and rep.ap_decay > 0):
        return StepMoments(mean_t, var_t, True)
    q = math.exp(-rep.time_step / rep.ap_decay)
    s2 = (1.0 - q) / (1.0 + q)
    reach = int(min(2e6, max(1.0, math.ceil(40.0 * rep.ap_decay / rep.time_step))))
    lags = np.arange(1, reach + 1, dtype=float)
    # Under the cap a change of the intensity moves the count only while S < M:
    # d E min(S, M) / d lambda = P(S < M), which scales the covariance at the lags.
    scale = below**2 if capped else 1.0
    c = _lag_covariance(pred, lags, scale)
    weights = q**lags
    tail = float(np.sum(weights * c))
    var_a = p * mean_t * (1.0 - p * s2) + p * p * s2 * (var_t + 2.0 * tail)
    cov_ta = p * (1.0 - q) * (var_t + tail)
    return StepMoments((1.0 + p) * mean_t, var_t + var_a + 2.0 * cov_ta, not capped)


def continuous_run(rep):
    """A --time-tags run: its detector worked in continuous time."""
    return getattr(rep, "detector_model", "step") == "continuous"


def arrivals(pred):
    """(mean, variance from step to step) of the rate at which photons and background reach the detector, 1/s."""
    return pred.step_mean / pred.time_step, pred.step_excess_variance / pred.time_step**2


def _continuous(pred, rep, background=True, dead=True, afterpulses=True):
    det = continuous_time.of_report(rep)
    det = continuous_time.Detector(det.dead if dead else 0.0, det.p if afterpulses else 0.0, det.decay)
    mu, sig2 = arrivals(pred)
    if not background:
        mu -= pred.background_rate
    return continuous_time.step_moments(mu, sig2, det, pred.time_step)


def compression(pred, rep):
    """c: the correlation amplitude the detector gives over the ideal one (1 for the step model, whose
    correlation models ignore its cap)."""
    if not continuous_run(rep) or rep.dead_time <= 0 or pred.background_only:
        return 1.0
    return _continuous(pred, rep).compression


def bias(pred, rep):
    """How each detector effect moves eps = B - 1 and N = mean/eps, as factors of the ideal detector's
    values, applied in turn: background, the dead-time cap, afterpulses."""
    timed = continuous_run(rep)
    dead = "dead time" if timed else "dead-time cap"
    steps = [
        ("background", dict(background=True, cap=False, afterpulses=False), rep.shot_noise > 0),
        (dead, dict(background=True, cap=True, afterpulses=False), rep.dead_time > 0),
        ("afterpulses", dict(background=True, cap=True, afterpulses=True), rep.ap_fraction > 0 and rep.ap_decay > 0),
    ]

    def moments(background, cap, afterpulses):
        if timed:
            return _continuous(pred, rep, background, cap, afterpulses)
        return step_moments(pred, rep, background=background, cap=cap, afterpulses=afterpulses)

    previous = moments(False, False, False)
    ideal = previous
    effects = []
    for name, switches, on in steps:
        current = moments(**switches)
        if on:
            effects.append(
                {
                    "effect": name,
                    "epsilon_factor": current.epsilon / previous.epsilon if previous.epsilon else math.nan,
                    "N_factor": current.n / previous.n if previous.n else math.nan,
                    "mean_factor": current.mean / previous.mean if previous.mean else math.nan,
                }
            )
        previous = current
    return ideal, previous, effects


def summary(pred, rep):
    """fit.json's moments.theory: the values the estimates should find, and what biases them."""
    ideal, full, effects = bias(pred, rep)
    cap = cap_of(rep.time_step, rep.dead_time)
    out = {
        "mean_rate_khz": full.mean / rep.time_step / 1000.0,
        "mean_counts_per_step": full.mean,
        "B": full.b,
        "epsilon": full.epsilon,
        "epsilon_khz": full.epsilon / rep.time_step / 1000.0,
        "N": full.n,
    }
    if continuous_run(rep):
        out.update(
            {
                "exact": not (rep.ap_fraction > 0 and rep.ap_decay > 0) and pred.step_excess_variance <= 0,
                "basis": "continuous detector model: renewal theory of the non-paralyzable counter, exact for a "
                "constant rate; afterpulses to first order in their probability; the molecules' fluctuations to "
                "second order",
                "detector_model": "continuous",
                "dead_time_cap_counts_per_step": None,
                "compression": compression(pred, rep),
                "expected_loss": 1.0 - 1.0 / (1.0 + full.input_rate * rep.dead_time),
            }
        )
    else:
        out.update(
            {
                "exact": full.exact,
                "basis": (
                    "exact for uniformly placed molecules"
                    if full.exact
                    else "an estimate: the covariance of the capped counts at the afterpulses' lags is scaled from "
                    "the uncapped one"
                ),
                "dead_time_cap_counts_per_step": cap if cap < NO_CAP else None,
            }
        )
    out["ideal_detector"] = {"mean_counts_per_step": ideal.mean, "epsilon": ideal.epsilon, "N": ideal.n}
    out["bias"] = effects
    return out


def bias_line(theory):
    """One console line: which detector effects move the moment estimates, and by how much."""
    effects = theory.get("bias") or []
    if not effects:
        return "moments: no background, dead time or afterpulses in this run: the ideal detector's values"

    def factor(value):
        return f"x{value:.3g}" if value is not None and math.isfinite(value) and value > 0 else None

    parts = []
    for e in effects:
        eps, n = factor(e["epsilon_factor"]), factor(e["N_factor"])
        parts.append(
            f"{e['effect']} {eps} on eps, {n} on N" if eps and n else f"{e['effect']} takes eps to 0 or below"
        )
    ideal = theory["ideal_detector"]
    n = theory["N"]
    total = n / ideal["N"] if n and ideal["N"] and math.isfinite(n) else None
    kind = "exact" if theory.get("exact") else "an estimate"
    if theory.get("detector_model") == "continuous":
        kind = "exact" if theory.get("exact") else "renewal theory"
    outcome = (
        f"N = mean/eps is {total:.3g} x the ideal detector's {ideal['N']:.4g}"
        if total
        else "N = mean/eps is undefined (eps <= 0)"
    )
    return f"moments: biased by {'; '.join(parts)}: {outcome} (the theory column includes them, {kind})"

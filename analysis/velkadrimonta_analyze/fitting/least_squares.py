"""Least-squares fits of 3D diffusion models to the correlation curve."""

import math
import warnings
from dataclasses import dataclass, field

import numpy as np
from scipy.optimize import OptimizeWarning, curve_fit

from .. import defaults
from ..theory import formulas
from ..analysis_error import AnalysisError


@dataclass
class FitResult:
    model: str
    names: list
    values: dict
    errors: dict
    weighted: bool
    points: int
    chi2_reduced: float
    curve: np.ndarray = field(repr=False)  # model on the data's tau grid
    unresolved: list = field(default_factory=list)  # parameters the curve does not determine


def _usable(tau, g, sem):
    weighted = False
    keep = np.isfinite(g) & (tau > 0)
    if np.any(np.isfinite(sem)):
        # Only lags with an error estimate are fitted, weighted by it.
        keep &= np.isfinite(sem) & (sem > 0)
        weighted = True
    return keep, weighted


WEIGHT_WINDOW = 9  # lags of the running median that bounds each lag's error from below
WEIGHT_FLOOR = 0.5


def _sigma(sem):
    """The lag errors used as weights: each at least half the running median of its neighbours.

    An error estimated from a few cycles is now and then far too small at one
    lag, which then dominates the fit; the floor keeps such chance values
    from steering it (the true error varies smoothly with the lag).
    """
    sem = np.asarray(sem, float)
    half = WEIGHT_WINDOW // 2
    padded = np.pad(sem, half, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, WEIGHT_WINDOW)
    return np.maximum(sem, WEIGHT_FLOOR * np.median(windows, axis=1))


def _start(tau, g):
    finite = np.isfinite(g) & (tau > 0)  # lags outside a fit range are NaN
    tau, g = tau[finite], g[finite]
    if not g.size:
        raise AnalysisError("the correlation curve has no lag to fit")
    head = g[: max(3, len(g) // 20)]
    amplitude = float(np.mean(head)) if np.mean(head) > 0 else float(np.max(g))
    if not amplitude > 0:
        raise AnalysisError("the correlation curve has no positive amplitude to fit")
    below = np.nonzero(g < amplitude / 2.0)[0]
    tau_half = float(tau[below[0]]) if below.size else float(tau[len(tau) // 2])
    return 1.0 / amplitude, tau_half


def _run(model, tau, g, sem, p0, lower, upper, names, label):
    keep, weighted = _usable(tau, g, sem)
    if keep.sum() <= len(p0):
        raise AnalysisError(f"{label}: {keep.sum()} usable lags are too few to fit {len(p0)} parameters")
    sigma = _sigma(sem[keep]) if weighted else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", OptimizeWarning)
        try:
            popt, pcov = curve_fit(
                model,
                tau[keep],
                g[keep],
                p0=p0,
                sigma=sigma,
                absolute_sigma=weighted,
                bounds=(lower, upper),
                x_scale="jac",
                max_nfev=20000,
            )
        except (RuntimeError, ValueError) as e:
            raise AnalysisError(f"{label}: the fit did not converge: {e}") from None
    residual = g[keep] - model(tau[keep], *popt)
    if weighted:
        residual = residual / sigma
    dof = max(1, keep.sum() - len(popt))
    chi2 = float(np.sum(residual**2) / dof)
    errors = np.sqrt(np.clip(np.diag(pcov), 0, None))
    # A diffusion time outside the fitted lags, or any parameter left on a limit
    # of its range, is not determined by the curve: the component is not there.
    fitted_tau = tau[keep]
    unresolved = [
        name
        for name, value, low, high in zip(names, popt, lower, upper)
        if value <= low * (1 + 1e-6)
        or (math.isfinite(high) and value >= high * (1 - 1e-6))
        or (name.startswith("tauD") and not fitted_tau[0] <= value <= fitted_tau[-1])
    ]
    return FitResult(
        model=label,
        names=names,
        values=dict(zip(names, map(float, popt))),
        errors=dict(zip(names, map(float, errors))),
        weighted=weighted,
        points=int(keep.sum()),
        chi2_reduced=chi2 if weighted else math.nan,
        curve=model(tau, *popt),
        unresolved=unresolved,
    )


@dataclass
class Terms:
    """Terms added to a diffusion model.

    triplet: G_diff * (1 + T/(1-T) e(tau/tauT)); afterpulse: + Aap e(tau/tauAP), with Aap and
    tauAP fitted ("free") or fixed at afterpulse_set = (Aap, tauAP) ("set"). e() is the
    exponential as the multiple-tau correlator sees it (formulas.exponential_on_lags), which
    needs the time step of the first lag and the correlator's m.
    """

    triplet: bool = False
    afterpulse: str = ""  # "", "set" or "free"
    afterpulse_set: tuple = None  # (amplitude, decay s): the fixed values, or the start of a free fit
    time_step: float = math.nan
    m: int = defaults.M
    kernel: object = None  # the settings' afterpulse kernel q_j: with it the fixed term smooths the curve too

    @property
    def any(self):
        return self.triplet or bool(self.afterpulse)

    def describe(self):
        parts = (["triplet"] if self.triplet else []) + (
            [{"set": "afterpulses fixed from the settings", "free": "afterpulses fitted"}[self.afterpulse]]
            if self.afterpulse
            else []
        )
        return " with " + " and ".join(parts) if parts else ""


def _extended(base, names, p0, lower, upper, terms, tau, amplitude, fastest):
    """The base model with the terms of `terms`: (model, names, p0, lower, upper).

    fastest: the start of the shortest diffusion time; a triplet time is kept below a
    fifth of it, or a curve without triplet would let it take the diffusion's place.
    """
    if not terms.any:
        return base, names, p0, lower, upper
    k = len(names)
    names, p0, lower, upper = list(names), list(p0), list(lower), list(upper)
    dt, m = terms.time_step, terms.m
    last = float(np.max(tau))
    if terms.triplet:
        names += ["T", "tauT"]
        top = min(last, 0.2 * fastest)
        p0 += [0.05, min(5.0 * dt, 0.5 * top)]
        lower += [0.0, min(0.3 * dt, 0.1 * top)]
        upper += [0.99, top]
    free = terms.afterpulse == "free"
    if free:
        a0, t0 = terms.afterpulse_set if terms.afterpulse_set else (0.1 * amplitude, dt)
        names += ["Aap", "tauAP"]
        p0 += [max(a0, 1e-3 * amplitude), max(t0, 0.1 * dt)]
        lower += [0.0, 0.05 * dt]
        upper += [np.inf, last]
    fixed = terms.afterpulse_set if terms.afterpulse == "set" else None
    kernel = terms.kernel if fixed and terms.kernel is not None else None

    def model(t, *p):
        curve = base(t, *p[:k])
        if kernel is not None:
            curve = curve + formulas.afterpulse_smoothing(lambda lags: base(lags, *p[:k]), t, dt, m, kernel)
        rest = list(p[k:])
        if terms.triplet:
            fraction, tau_t = rest.pop(0), rest.pop(0)
            curve = curve * (1.0 + fraction / (1.0 - fraction) * formulas.exponential_on_lags(t, tau_t, dt, m))
        if free:
            curve = curve + rest[0] * formulas.exponential_on_lags(t, rest[1], dt, m)
        elif fixed and fixed[0] > 0 and fixed[1] > 0:
            curve = curve + fixed[0] * formulas.exponential_on_lags(t, fixed[1], dt, m)
        return curve

    return model, names, p0, lower, upper


def _finish_terms(result, terms):
    """Fixed afterpulse values into the table; a term at zero leaves its time undetermined."""
    if terms.afterpulse == "set":
        amplitude, decay = terms.afterpulse_set if terms.afterpulse_set else (0.0, math.nan)
        result.values["Aap"], result.errors["Aap"] = float(amplitude), 0.0
        result.values["tauAP"], result.errors["tauAP"] = float(decay), 0.0
    for share, floor in (("T", 1e-6), ("Aap", 1e-9)):
        if share in result.names and result.values[share] < floor and share not in result.unresolved:
            result.unresolved.append(share)
    for share, time in (("T", "tauT"), ("Aap", "tauAP")):
        if share in result.unresolved and time in result.names and time not in result.unresolved:
            result.unresolved.append(time)


def _label(base, terms):
    return base + terms.describe()


def fit_one_component(tau, g, sem, s, wxy, free_s=False, terms=None):
    """G = g3d(tau; tauD, S) / N with S fixed (or free), with the optional terms."""
    terms = terms or Terms()
    n0, t0 = _start(tau, g)
    if free_s:

        def base(t, n, tau_d, s_free):
            return formulas.g3d(t, tau_d, s_free) / n

        spec = (["N", "tauD", "S"], [n0, t0, s], [1e-9, 1e-12, 0.05], [np.inf, np.inf, 1e3])
    else:

        def base(t, n, tau_d):
            return formulas.g3d(t, tau_d, s) / n

        spec = (["N", "tauD"], [n0, t0], [1e-9, 1e-12], [np.inf, np.inf])
    model, names, p0, lower, upper = _extended(base, *spec, terms, tau, 1.0 / n0, t0)
    result = _run(model, tau, g, sem, p0, lower, upper, names, _label("one-component fit", terms))
    if not free_s:
        result.values["S"] = s
        result.errors["S"] = 0.0
    _finish_terms(result, terms)
    _add_diffusion(result, wxy, "tauD", "D")
    return result


def fit_two_components(tau, g, sem, s, wxy, brightness_ratio, tau_guess, terms=None):
    """Two species of known brightness ratio q = eps2/eps1:
    G = [F g1 + (1-F) q^2 g2] / (N (F + (1-F) q)^2), N = N1 + N2, F = N1 / N."""
    terms = terms or Terms()
    n0, _ = _start(tau, g)
    q = brightness_ratio

    def base(t, n, tau1, tau2, fraction):
        mix = fraction * formulas.g3d(t, tau1, s) + (1.0 - fraction) * q * q * formulas.g3d(t, tau2, s)
        return mix / (n * (fraction + (1.0 - fraction) * q) ** 2)

    model, names, p0, lower, upper = _extended(
        base,
        ["N", "tauD1", "tauD2", "F1"],
        [n0, tau_guess[0], tau_guess[1], 0.5],
        [1e-9, 1e-12, 1e-12, 0.0],
        [np.inf, np.inf, np.inf, 1.0],
        terms,
        tau,
        1.0 / n0,
        min(tau_guess),
    )
    result = _run(model, tau, g, sem, p0, lower, upper, names, _label("two-component fit", terms))
    v, e = result.values, result.errors
    v["N1"], v["N2"] = v["N"] * v["F1"], v["N"] * (1.0 - v["F1"])
    # Independent-error estimate; the two are correlated through N and F1.
    e["N1"] = math.hypot(e["N"] * v["F1"], v["N"] * e["F1"])
    e["N2"] = math.hypot(e["N"] * (1.0 - v["F1"]), v["N"] * e["F1"])
    v["S"], e["S"] = s, 0.0
    _finish_terms(result, terms)
    _add_diffusion(result, wxy, "tauD1", "D1")
    _add_diffusion(result, wxy, "tauD2", "D2")
    return result


def _add_diffusion(result, wxy, tau_name, d_name):
    tau_d = result.values[tau_name]
    result.values[d_name] = formulas.diffusion_constant(wxy, tau_d)
    result.errors[d_name] = result.values[d_name] * result.errors[tau_name] / tau_d


def fit_box(tau, g, sem, pred, duration, afterpulse=None, m=defaults.M, kernel=None):
    """The periodic-box model of the simulation itself, fitted for N and each species' D.

    Molecule fractions, brightnesses, the box, the step lengths and the
    background are fixed from the settings; N is the focus number of the
    concentration the fit implies (n_box Veff / Vbox), so that a correct
    simulation returns the typed-in N and D. The model carries the offset of
    a G estimated over traces of `duration` s (formulas.trace_mean_offset),
    about 4 tauD / duration of the amplitude, which would otherwise pull D up. afterpulse:
    (amplitude, decay s) of the settings' afterpulse term, added as the detector adds it, with its
    smoothing of the curve when the kernel is given.
    """
    species = pred.species
    counts = np.array([p.box_molecules for p in species], float)
    fractions = counts / counts.sum()
    per_n = pred.box_volume / pred.effective_volume  # box molecules per focus molecule
    n_set = float(counts.sum() / per_n)
    d_names = ["D"] if len(species) == 1 else [f"D{p.number}" for p in species]
    eps, grids = pred.brightnesses, [p.periodic_grid for p in species]

    def model(t, n, *ds):
        def curve(lags):
            return pred.background_factor * formulas.box_mixture_g(
                lags, fractions * n * per_n, ds, eps, pred.wxy, pred.wz, grids
            )

        out = curve(t) - formulas.trace_mean_offset(curve, duration, pred.time_step)
        if kernel is not None:
            out = out + formulas.afterpulse_smoothing(curve, t, pred.time_step, m, kernel)
        if afterpulse and afterpulse[0] > 0:
            out = out + afterpulse[0] * formulas.exponential_on_lags(t, afterpulse[1], pred.time_step, m)
        return out

    d_set = [p.diffusion_constant for p in species]
    result = _run(
        model, tau, g, sem, [n_set, *d_set], [1e-9] + [1e-9] * len(species), [np.inf] * (1 + len(species)),
        ["N", *d_names], "periodic-box fit",
    )
    # Diffusion times for the plot and the table; a D outside the fitted lags' reach is unresolved.
    for d_name, p in zip(d_names, species):
        tau_name = "tauD" + d_name[1:]
        result.values[tau_name] = formulas.diffusion_time(pred.wxy, result.values[d_name])
        result.errors[tau_name] = result.values[tau_name] * result.errors[d_name] / result.values[d_name]
    fitted = tau[_usable(tau, g, sem)[0]]
    for d_name in d_names:
        tau_name = "tauD" + d_name[1:]
        if not fitted[0] <= result.values[tau_name] <= fitted[-1] and d_name not in result.unresolved:
            result.unresolved.append(d_name)
    return result

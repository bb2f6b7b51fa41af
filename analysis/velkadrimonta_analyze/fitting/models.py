"""The fit models one can ask for, how each is fitted to a run, and how they compare.

A model is named by its diffusion components, 1c or 2c, followed by optional terms:
+t a triplet term (fraction T, time tauT), +ap an afterpulse term fixed from the run's
settings, +apfree an afterpulse term with fitted amplitude and decay time. The
one-component fit is always fitted: the quality rule and the sweep summary compare with it.
"""

import math
from dataclasses import dataclass

import numpy as np

from ..theory import continuous_time, dark_states, detector_moments, formulas
from . import jackknife, least_squares
from ..analysis_error import AnalysisError

SUFFIXES = {"t": "triplet", "ap": "set", "apfree": "free"}
LABELS = {1: "one component", 2: "two components"}


@dataclass(frozen=True)
class Model:
    components: int
    triplet: bool = False
    afterpulse: str = ""  # "", "set" or "free"

    @property
    def name(self):
        return f"{self.components}c" + ("+t" if self.triplet else "") + {"": "", "set": "+ap", "free": "+apfree"}[
            self.afterpulse
        ]

    @property
    def key(self):
        """The model's key in fit.json's fits."""
        key = "one_component" if self.components == 1 else "two_component"
        if self.triplet:
            key += "_triplet"
        return key + {"": "", "set": "_afterpulse", "free": "_afterpulse_free"}[self.afterpulse]

    @property
    def label(self):
        terms = (["triplet"] if self.triplet else []) + (
            [{"set": "afterpulses (set)", "free": "afterpulses (fitted)"}[self.afterpulse]] if self.afterpulse else []
        )
        return LABELS[self.components] + "".join(f" + {t}" for t in terms)


def parse(text):
    """'1c', '2c+t', '1c+t+ap', '2c+apfree', ... -> Model; ValueError with the reason otherwise."""
    parts = text.strip().lower().split("+")
    if parts[0] not in ("1c", "2c"):
        raise ValueError(f"{text}: a model starts with 1c or 2c (one or two diffusion components)")
    triplet, afterpulse = False, ""
    for part in parts[1:]:
        kind = SUFFIXES.get(part)
        if kind is None:
            raise ValueError(
                f"{text}: unknown term +{part} (+t triplet, +ap afterpulses from the settings, "
                "+apfree fitted afterpulses)"
            )
        if kind == "triplet":
            if triplet:
                raise ValueError(f"{text}: +t given twice")
            triplet = True
        else:
            if afterpulse:
                raise ValueError(f"{text}: one afterpulse term at most (+ap or +apfree)")
            afterpulse = kind
    return Model(int(parts[0][0]), triplet, afterpulse)


def chosen(names, species):
    """The models to fit: the one-component fit first, then those asked for (default: two components
    when the run has two species), each once."""
    if names is None:
        asked = [Model(2)] if species == 2 else []
    else:
        asked = [parse(n) for n in names]
    out = [Model(1)]
    for model in asked:
        if model.components == 2 and species != 2:
            raise AnalysisError(
                f"model {model.name} needs a run of two species (the brightness ratio comes from the report); "
                f"this run has {species}"
            )
        if model not in out:
            out.append(model)
    return out


def afterpulse_setting(rep, mean_counts, pred=None):
    """(amplitude, decay s) of the afterpulse term the settings give, or None without afterpulses.

    The step model: a count is followed with probability p = ApFraction/100 by an afterpulse
    d - 1 steps later, d = ceil(delay / step) for an exponential delay of mean ApDecay: the lag j
    has probability (1-q) q^j, q = exp(-step/ApDecay). The counts before afterpulses are
    mean/(1+p) per step, so the term is p (1-q) q^j / (mean (1+p)). The continuous model
    (time tags): the delay starts at the count's place in its step and the afterpulse is kept when
    the detector is live (continuous_time.afterpulse_amplitude); pred gives the arrival rate.
    """
    p = rep.ap_fraction / 100.0
    if not (p > 0 and rep.ap_decay > 0 and mean_counts > 0):
        return None
    if detector_moments.continuous_run(rep) and pred is not None:
        mu, _ = detector_moments.arrivals(pred)
        amplitude = continuous_time.afterpulse_amplitude(mu, continuous_time.of_report(rep), rep.time_step, mean_counts)
        return amplitude, rep.ap_decay
    q = math.exp(-rep.time_step / rep.ap_decay)
    return min(p, 1.0) * (1.0 - q) / (mean_counts * (1.0 + min(p, 1.0))), rep.ap_decay


def afterpulse_kernel(rep, pred=None):
    """q_j, j = 0, 1, ...: the probability that a count sends an afterpulse j steps on, or None without afterpulses.

    The step model: p (1 - e^-a) e^(-a j), a = step/ApDecay. The continuous model: the delay starts at the
    count's place in its step, p (1 - (1 - e^-a)/a) at j = 0 and p (1 - e^-a)(e^a - 1)/a e^(-a j) after,
    kept while the detector is live (1/(1 + mu tau)). Up to 40 decay times."""
    p = min(rep.ap_fraction / 100.0, 1.0)
    if not (p > 0 and rep.ap_decay > 0):
        return None
    a = rep.time_step / rep.ap_decay
    j = np.arange(int(min(formulas.MAX_KERNEL + 1, math.ceil(40.0 / a) + 1)), dtype=float)
    if detector_moments.continuous_run(rep) and pred is not None:
        mu, _ = detector_moments.arrivals(pred)
        live = 1.0 / (1.0 + mu * max(rep.dead_time, 0.0))
        q = p * live * -math.expm1(-a) * math.expm1(a) / a * np.exp(-a * j)
        q[0] = p * live * (1.0 + math.expm1(-a) / a)
        return q
    return p * -math.expm1(-a) * np.exp(-a * j)


def terms(model, ap_set, time_step, m, kernel=None):
    return least_squares.Terms(
        triplet=model.triplet,
        afterpulse=model.afterpulse,
        afterpulse_set=ap_set if ap_set else ((0.0, math.nan) if model.afterpulse == "set" else None),
        time_step=time_step,
        m=m,
        kernel=kernel if ap_set else None,
    )


def in_range(tau, fit_range):
    if fit_range is None:
        return np.ones(np.shape(tau), bool)
    return (tau >= fit_range[0]) & (tau <= fit_range[1])


def restricted(fitter, fit_range):
    """The fitter on the lags of the fit range only (the others count as missing)."""
    if fit_range is None:
        return fitter

    def fit(t, g, sem, length):
        return fitter(t, np.where(in_range(t, fit_range), g, np.nan), sem, length)

    return fit


def fitters(models, pred, rep, free_s, m, ap_set, fit_range):
    """{key: fitter(tau, g, sem, cycle length s) -> FitResult} for the models and the periodic-box check."""
    out = {}
    q = math.nan
    if len(pred.species) == 2 and pred.species[0].brightness > 0:
        q = pred.species[1].brightness / pred.species[0].brightness
    kernel = afterpulse_kernel(rep, pred)
    for model in models:
        extra = terms(model, ap_set, rep.time_step, m, kernel)
        if model.components == 1:
            out[model.key] = lambda t, g, sem, length, extra=extra: least_squares.fit_one_component(
                t, g, sem, pred.s, rep.wxy, free_s, terms=extra
            )
        elif math.isfinite(q) and q > 0:
            out[model.key] = lambda t, g, sem, length, extra=extra: least_squares.fit_two_components(
                t, g, sem, pred.s, rep.wxy, q, pred.tau_ds, terms=extra
            )
    out["periodic_box"] = lambda t, g, sem, length: least_squares.fit_box(t, g, sem, pred, length, ap_set, m, kernel)
    return {key: restricted(f, fit_range) for key, f in out.items()}, q


def afterpulse_basis(rep):
    if detector_moments.continuous_run(rep):
        return (
            "continuous model: Aap = p (1-e^-a)(e^a-1)/a / (1 + mu tau) / (mean (1 + p kappa)), a = time step/ApDecay, "
            "p = ApFraction/100, mu the arrival rate, tau the dead time, kappa the share of afterpulses kept, mean = "
            "measured counts per step; the term Aap e^(-a lag) averaged over each multiple-tau channel"
        )
    return (
        "step model: Aap = p (1-q) / (mean (1+p)), q = exp(-time step/ApDecay), p = ApFraction/100, mean = measured "
        "counts per step; the term Aap q^lag averaged over each multiple-tau channel"
    )


def theory_curve(pred, tau, ap_set, m, compression=1.0, kernel=None, rep=None):
    """What the correlator should find: the periodic-box curve as the detector compresses it, with the
    settings' afterpulses (their own term, and their smoothing of the curve with the kernel) and, where the
    report gives them, the dark states."""
    box = pred.box_g
    if rep is not None and dark_states.exact(rep):
        def box(lags):
            return dark_states.box_curve(pred, rep, lags, m)
    curve = compression * box(tau)
    if ap_set and kernel is not None:
        curve = curve + compression * formulas.afterpulse_smoothing(box, tau, pred.time_step, m, kernel)
    if ap_set:
        curve = curve + ap_set[0] * formulas.exponential_on_lags(tau, ap_set[1], pred.time_step, m)
    return curve


def open_one_component(pred, wxy):
    """What a one-component fit of the open-solution curve finds: the amplitude-weighted values."""
    tau_d = pred.apparent_tau_d
    return {"N": pred.apparent_n, "tauD": tau_d, "S": pred.s, "D": formulas.diffusion_constant(wxy, tau_d)}


def open_two_components(pred, wxy):
    # The background lowers the amplitude, so a fit finds N_i / (F/(F+B))^2.
    first, second = pred.species[0], pred.species[1]
    factor = pred.background_factor
    return {
        "N": (first.n + second.n) / factor,
        "N1": first.n / factor,
        "N2": second.n / factor,
        "tauD1": first.tau_d,
        "tauD2": second.tau_d,
        "D1": first.diffusion_constant,
        "D2": second.diffusion_constant,
        "S": pred.s,
    }


def set_values(model, pred, wxy, ap_set, compression=1.0, triplet=None):
    """The values typed in as the model sees them, with the detector's compression of the amplitude
    (N / c); triplet: the triplet term's (dark_states.triplet_setting; default T = 0, no dark state)."""
    values = open_one_component(pred, wxy) if model.components == 1 else open_two_components(pred, wxy)
    for name in ("N", "N1", "N2"):
        if name in values:
            values[name] = values[name] / compression
    if model.triplet:
        values.update({"T": 0.0} if triplet is None else triplet)
    if model.afterpulse:
        values["Aap"] = ap_set[0] if ap_set else 0.0
        if ap_set:
            values["tauAP"] = ap_set[1]
    return values


def comparison(fits, fit_range):
    """The fitted models ranked by reduced chi-square (all on the same lags and weights)."""
    ranked = [
        {
            "model": key,
            "name": fit.get("name", key),
            "chi2_reduced": fit["chi2_reduced"],
            "points": fit["points"],
            "parameters": len(fit["parameters"]),
        }
        for key, fit in fits.items()
        if key != "periodic_box"
    ]

    def chi2(r):
        return r["chi2_reduced"] if r["chi2_reduced"] is not None and math.isfinite(r["chi2_reduced"]) else math.inf

    ranked.sort(key=chi2)
    best = ranked[0]["model"] if ranked and math.isfinite(ranked[0]["chi2_reduced"] or math.nan) else None
    return {
        "rule": "reduced chi-square on the same lags with the same weights; lower is better, near 1 is a fit "
        "within the errors",
        "fit_range_s": list(fit_range) if fit_range else None,
        "ranking": ranked,
        "best": best,
    }


def significance(summary, pieces):
    """Adds the deviations from the set and theory values in units of the error, with their
    two-sided Student-t p-values for n - 1 degrees of freedom, n the jackknife's pieces."""
    n = jackknife.jackknife_count(pieces)
    for reference, prefix in (("set", "to_set"), ("theory", "to_theory")):
        deviations, p_values = {}, {}
        for name, value in summary["values"].items():
            ref, error = summary[reference].get(name), summary["errors"].get(name)
            z, p = jackknife.deviation(value, ref, error, n)
            if z is not None:
                deviations[name], p_values[name] = z, p
        summary[f"deviation_{prefix}"] = deviations
        summary[f"p_{prefix}"] = p_values
    summary["error_relative_uncertainty"] = jackknife.error_of_error(n)
    return summary


def fit_all(fitter_map, corr, pieces, duration):
    """Fits every model to the mean curve and, with independent pieces, its jackknife errors.

    Returns (fits, honest errors per key: None without pieces, False when a refit failed,
    the message of a periodic-box check that did not converge or None).
    """
    fits, honest, box_failure = {}, {}, None
    for name, fitter in fitter_map.items():
        try:
            fits[name] = fitter(corr.tau, corr.g, corr.sem, duration)
        except AnalysisError as e:
            if name != "periodic_box":
                raise
            box_failure = str(e)
            continue
        honest[name] = None
        if pieces is not None:
            lags = pieces.curves.shape[1]
            errors = jackknife.jackknife(
                pieces,
                lambda curve, sem, fitter=fitter: fitter(corr.tau[:lags], curve, sem, pieces.duration_s).values,
            )
            honest[name] = False if errors is None else errors  # False: a refit failed
    return fits, honest, box_failure


TWO_COMPONENT_NOTE = (
    "brightness ratio eps2/eps1 fixed from the report; poorly conditioned unless the run is long "
    "and the diffusion times differ several-fold"
)


def summaries(models, fits, honest, summarise, pred, rep, corr, ap_set, m, fit_range, free_s):
    """fit.json's entries of the models: summarise(fit, honest errors, theory values, set values)."""
    compression = detector_moments.compression(pred, rep)
    curve = theory_curve(pred, corr.tau, ap_set, m, compression, afterpulse_kernel(rep, pred), rep)
    triplet_set, triplet_typed, triplet_note = dark_states.triplet_setting(rep)
    out = {}
    for model in models:
        fit = fits.get(model.key)
        if fit is None:
            continue
        # What the fit should find: the same fit applied to the theory curve on the same
        # lags with the same weights, which carries the box offset, the brightness weighting
        # and the afterpulses into the fitted parameters.
        if getattr(pred, "background_only", False):
            theory_values = dict.fromkeys(fit.values, math.nan)  # no molecule: no curve to fit
        else:
            expected = fitters([model], pred, rep, free_s, m, ap_set, fit_range)[0][model.key]
            theory_values = dict(expected(corr.tau, curve, corr.sem, rep.total_steps * rep.time_step).values)
        summary = summarise(
            fit, honest[model.key], theory_values,
            set_values(model, pred, rep.wxy, ap_set, compression, triplet_set),
            set_values(model, pred, rep.wxy, ap_set, triplet=triplet_typed),
        )
        if model.triplet and dark_states.states(rep):
            summary["triplet_basis"] = triplet_note
        summary["name"] = model.name
        summary["label"] = model.label
        summary["fit_range_s"] = list(fit_range) if fit_range else None
        if model.components == 2:
            summary["note"] = TWO_COMPONENT_NOTE
        if model.afterpulse == "set":
            summary["afterpulse_basis"] = (
                afterpulse_basis(rep) if ap_set else "the run has no afterpulses: the term is 0"
            )
        out[model.key] = summary
    return out

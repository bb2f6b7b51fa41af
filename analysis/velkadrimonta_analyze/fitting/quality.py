"""Whether the fits describe the curve, and what in the run would explain it if not."""

import math

import numpy as np

from ..theory import formulas

POOR_CHI2 = 3.0  # reduced chi-square above which a fit is called poor
MUCH_BETTER = 0.5  # another model is "much better" below this fraction of the chi-square
# Neighbouring lags are strongly correlated, so a model that misses the shape
# can still reach a reduced chi-square near 1; a much better second model shows it.


def _g(value):
    return f"{value:.3g}"


def _effects(rep, pred, result):
    """Features of the run that bend the curve away from pure diffusion, as phrases."""
    found = []
    if rep.ap_fraction > 0 and rep.ap_decay > 0:
        speed = "faster than" if rep.ap_decay < rep.time_step else f"{rep.ap_decay / rep.time_step:.3g} x"
        found.append(
            f"afterpulses (decay {rep.ap_decay:g} s, {speed} the time step {rep.time_step:g} s) add "
            "correlation at the first lags"
        )
    for note in result["model_limits"]:
        if note["applies"] and note["effect"] in ("saturation", "dead time", "bleaching", "dark states"):
            found.append(f"{note['effect']}: {note['text']}")
    return found


def box_chi2_below(box, limit):
    c = box["chi2_reduced"] if box else None
    return c is not None and math.isfinite(c) and c < limit


def _box_or_cycle(rep, pred, box_chi2):
    """What the periodic-box model carries that the open-volume model does not, the larger named first.

    Both bend the curve by a share of its amplitude: the fixed number of
    molecules by Veff/Vbox, and the mean of each cycle, which G is normalised
    with, by the offset of formulas.trace_mean_offset (about 4 tauD / cycle).
    """
    duration = rep.total_steps * rep.time_step
    first = float(pred.box_g(np.array([rep.time_step]))[0])
    offset = formulas.trace_mean_offset(pred.box_g, duration, rep.time_step) / first if first > 0 else 0.0
    box_share = pred.effective_volume / pred.box_volume
    fits = f"the periodic-box model, which carries both, fits with reduced chi-square {_g(box_chi2)}"
    if offset > box_share:
        return (
            f"the short cycles: G normalised with each cycle's own mean is lowered by {100 * offset:.3g} % of "
            f"the amplitude in cycles of {duration:.3g} s ({duration / max(pred.tau_ds):.3g} tauD), which the "
            f"open-volume model leaves out and which takes the tail below 0 ({fits}; the box itself accounts for "
            f"{100 * box_share:.3g} %); "
            "longer cycles make it smaller"
        )
    return (
        f"the finite box: a fixed number of molecules lowers G by 1/n ({100 * box_share:.3g} % of the amplitude) "
        f"and cuts it off after L^2/D, which the open-volume model cannot follow at this precision ({fits}; "
        f"the offset of G from each cycle's own mean is {100 * offset:.3g} %)"
    )


def assess(result, rep, pred):
    """The rule, its verdict and the likely causes; console lines in `warnings`."""
    fits = result["fits"]
    one, box = fits["one_component"], fits.get("periodic_box")
    # the plain two-component fit, else the first two-component model asked for
    two = fits.get("two_component") or next((f for k, f in fits.items() if k.startswith("two_component")), None)
    chi2 = {name: fit["chi2_reduced"] for name, fit in fits.items()}
    rule = (
        f"the one-component fit is poor when its reduced chi-square exceeds {POOR_CHI2:g}, or exceeds 1 while "
        f"another model (two components, periodic box) reaches less than {MUCH_BETTER:g} of it"
    )
    out = {"rule": rule, "threshold": POOR_CHI2, "chi2_reduced": chi2, "poor": [], "causes": [], "warnings": []}
    one_chi2 = one["chi2_reduced"]
    if pred.background_only:
        return out  # a flat curve: the run's own warning says so, no model to judge
    if one_chi2 is None or not math.isfinite(one_chi2):
        out["warnings"].append(
            "note: no error estimate per lag, so the fits are unweighted and their quality is unknown"
        )
        return out

    def better(fit):
        c = fit["chi2_reduced"] if fit else None
        return c is not None and math.isfinite(c) and c < MUCH_BETTER * one_chi2

    if one_chi2 > POOR_CHI2 or (one_chi2 > 1.0 and (better(two) or better(box))):
        out["poor"].append("one_component")
        causes = []
        if len(pred.species) > 1:
            ds = ", ".join(f"{p.diffusion_constant:g}" for p in pred.species)
            text = f"several species (D = {ds} um^2/s)"
            if two and math.isfinite(two["chi2_reduced"] or math.nan):
                text += f"; the two-component fit has reduced chi-square {_g(two['chi2_reduced'])}"
            causes.append(text)
        # With several species the box model also knows the mixture: the box is the cause
        # only when the box model beats the two-component fit as well.
        two_chi2 = two["chi2_reduced"] if two else None
        beats_two = two_chi2 is None or not math.isfinite(two_chi2) or box_chi2_below(box, MUCH_BETTER * two_chi2)
        if box and better(box) and box["chi2_reduced"] <= POOR_CHI2 and (len(pred.species) == 1 or beats_two):
            causes.append(_box_or_cycle(rep, pred, box["chi2_reduced"]))
        causes += _effects(rep, pred, result)
        if rep.shot_noise > 0:
            causes.append(
                f"(background of {rep.shot_noise:g} kcps only lowers the amplitude, by "
                f"{_g(pred.background_factor)}; it does not change the shape)"
            )
        out["causes"] = causes
        named = "; ".join(causes) if causes else "none that the tool knows of; see the residuals in acf.png"
        why = f"> {POOR_CHI2:g}" if one_chi2 > POOR_CHI2 else "while another model reaches less than half of it"
        out["warnings"].append(
            f"warning: the one-component fit is poor (reduced chi-square {_g(one_chi2)} {why}); likely cause: {named}"
        )
    if box and box["chi2_reduced"] is not None and box["chi2_reduced"] > POOR_CHI2:
        out["poor"].append("periodic_box")
        effects = _effects(rep, pred, result)
        out["warnings"].append(
            f"warning: the periodic-box check does not describe the curve either (reduced chi-square "
            f"{_g(box['chi2_reduced'])} > {POOR_CHI2:g}); "
            + (
                "the model leaves out: " + "; ".join(effects)
                if effects
                else "no effect the model leaves out is on in this run"
            )
        )
    return out

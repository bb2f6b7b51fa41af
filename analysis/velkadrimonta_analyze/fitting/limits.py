"""Where the diffusion model stops describing a run exactly."""

import math

from ..theory import dark_states, detector_moments, formulas
from . import models


def model_limits(report, prediction, moments, tau_first):
    """Notes for fit.json and the console: each says whether it applies to this run."""
    notes = []
    veff_share = prediction.effective_volume / prediction.box_volume
    dilution = min(prediction.box_volume / p.periodic_volume for p in prediction.species)
    notes.append(
        {
            "effect": "finite box",
            "applies": True,
            "text": (
                f"a fixed number of molecules in a periodic box lowers G by 1/n_box per species "
                f"(Veff/Vbox = {100 * veff_share:.3g} % of the amplitude) and lets G fall to 0 after L^2/D; "
                f"re-entry exactly on the opposite face makes the period edge + step length, so the "
                f"molecules spread over a volume up to {100 * (1 - dilution):.3g} % larger than the box; "
                "the 'box' theory includes both"
            ),
        }
    )
    tau_d_min = min(prediction.tau_ds) if prediction.species else math.nan
    notes.append(
        {
            "effect": "time step",
            "applies": True,
            "text": (
                f"lattice walk with time step {report.time_step:g} s = {report.time_step / tau_d_min:.3g} tauD; "
                f"first lag {tau_first:g} s; the multiple-tau binning averages over its channel width"
            ),
        }
    )
    saturated = [s.number for s in report.species if 0 < s.saturation_rate < s.brightness]
    notes.append(
        {
            "effect": "saturation",
            "applies": bool(saturated),
            "text": (
                f"species {saturated} saturate: the emission is capped below the focus peak, which "
                "flattens the profile, raises the apparent N and lengthens tauD; the model ignores it"
                if saturated
                else "no species saturates below its peak emission rate"
            ),
        }
    )
    if report.dead_time > 0 and detector_moments.continuous_run(report) and not prediction.background_only:
        # A continuous dead time loses counts at every rate and flattens the fluctuations; there is no cap.
        mu, _ = detector_moments.arrivals(prediction)
        loss = 1.0 - 1.0 / (1.0 + mu * report.dead_time)
        c = detector_moments.compression(prediction, report)
        text = (
            f"non-paralyzable dead time {report.dead_time:g} s in continuous time: at {mu / 1000.0:.4g} kHz "
            f"arriving, the detector loses 1 - 1/(1 + r tau) = {100 * loss:.3g} % of the counts and compresses the "
            f"correlation amplitude by {c:.4g}, so N comes out x{1 / c:.4g}; the set values, the theories and the "
            "moments include it"
        )
    elif report.dead_time > 0 and detector_moments.continuous_run(report):
        loss = 1.0 - 1.0 / (1.0 + prediction.background_rate * report.dead_time)
        text = (
            f"non-paralyzable dead time {report.dead_time:g} s in continuous time: the detector loses "
            f"{100 * loss:.3g} % of the background counts"
        )
    elif report.dead_time > 0:
        cap = math.ceil(report.time_step / report.dead_time)
        at_cap = sum(f for c, f in zip(moments["pch_counts"], moments["pch"]) if c >= cap)
        text = (
            f"signal counts are capped at {cap} per step (dead time {report.dead_time:g} s); "
            f"{at_cap} of {moments['steps']} steps reached the cap; the moments' theory includes the cap, "
            "the correlation models ignore it"
        )
    else:
        text = "no dead time"
    notes.append({"effect": "dead time", "applies": report.dead_time > 0, "text": text})
    afterpulsing = report.ap_fraction > 0 and report.ap_decay > 0
    if afterpulsing:
        # A fraction p of the counts repeats after an exponential delay of mean tau_ap.
        term = models.afterpulse_setting(
            report, moments.get("mean_counts_per_step") or prediction.step_mean, prediction
        )
        amplitude = term[0] if term else math.nan
        text = (
            f"afterpulses add {amplitude:.3g} * exp(-tau / {report.ap_decay:g} s) to G; "
            "the plain models ignore them, a model with +ap (e.g. --model 1c+ap) carries this term"
        )
    else:
        text = "no afterpulses"
    notes.append({"effect": "afterpulses", "applies": afterpulsing, "text": text})
    bleaching = [s.number for s in report.species if s.bleach_limit > 0]
    notes.append(
        {
            "effect": "bleaching",
            "applies": bool(bleaching) or report.bleach_rate > 0,
            "text": (
                f"species {bleaching} bleach after their photon budget (bleach rate "
                f"{report.bleach_rate:g} 1/s): fewer bright molecules and a faster apparent decay; "
                "the model ignores it"
                if bleaching
                else "no bleaching"
            ),
        }
    )
    dark = dark_states.states(report)
    if dark:
        # Only a run with dark states has this note: the others' fit.json stays as it was.
        notes.append({"effect": "dark states", "applies": True, "text": dark_states.limit_text(report)})
    cut = formulas.truncation(report.wxy, report.wz, prediction.grid)
    notes.append(
        {
            "effect": "profile cut",
            "applies": cut > 1e-4,
            "text": f"{cut:.2g} of the detection profile lies outside the box (neglected)",
        }
    )
    return notes

"""The rule that flags a poor fit, and the causes it names, on the settings of a report."""

import pytest

from conftest import report_text
from velkadrimonta_analyze.fitting import limits, quality
from velkadrimonta_analyze.theory import prediction
from velkadrimonta_analyze.reading import report

ONE = ((100, 100.0, 200.0),)
TWO = ((60, 10.0, 200.0), (60, 100.0, 200.0))


def assess(species, chi2, afterpulses=False, background=0.0, steps=100000):
    text = report_text(species=species, shot_noise=background, steps=steps)
    if afterpulses:
        text = text.replace("AP-Fraction:\t\t0 %", "AP-Fraction:\t\t5 %")
        text = text.replace("AP-Decay:\t\t0 s", "AP-Decay:\t\t1e-07 s")
    rep = report.parse_report_text(text)
    pred = prediction.predict(rep)
    result = {
        "fits": {name: {"chi2_reduced": value} for name, value in chi2.items()},
        "model_limits": limits.model_limits(rep, pred, {"pch": [1], "steps": 1}, rep.time_step),
    }
    return quality.assess(result, rep, pred)


def test_several_species_are_named_with_the_two_component_fit():
    out = assess(TWO, {"one_component": 68.0, "two_component": 1.8, "periodic_box": 1.7})
    assert out["poor"] == ["one_component"]
    assert out["warnings"] == [
        "warning: the one-component fit is poor (reduced chi-square 68 > 3); likely cause: "
        "several species (D = 10, 100 um^2/s); the two-component fit has reduced chi-square 1.8"
    ]


@pytest.mark.parametrize(
    "species, chi2, poor, cause",
    [
        # one species, a box model that fits: the finite box
        (ONE, {"one_component": 5.0, "periodic_box": 1.1}, ["one_component"], "the finite box"),
        # near 1 but the two-component fit much better: still poor
        (TWO, {"one_component": 1.21, "two_component": 0.4, "periodic_box": 0.38}, ["one_component"],
         "several species"),
        # within the noise and no model much better: nothing to say
        (ONE, {"one_component": 1.5, "periodic_box": 1.2}, [], None),
        (ONE, {"one_component": 0.8, "periodic_box": 0.3}, [], None),
        # a box model that does not fit either gets its own warning
        (ONE, {"one_component": 5.0, "periodic_box": 4.0}, ["one_component", "periodic_box"],
         "none that the tool knows"),
    ],
)
def test_the_rule(species, chi2, poor, cause):
    # Cycles of 10^4 tauD: of what the box model carries, the box is the larger part.
    out = assess(species, chi2, steps=10**7)
    assert out["poor"] == poor
    flagged = [line for line in out["warnings"] if line.startswith("warning: the one-component fit is poor")]
    assert len(flagged) == (1 if cause else 0)
    if cause:
        assert cause in flagged[0]
        # several species never blame the box, which knows the mixture too
        assert ("finite box" in flagged[0]) == (cause == "the finite box")


@pytest.mark.parametrize(
    "steps, cause, shares",
    [
        # 0.0667 s = 107 tauD: the cycle's own mean lowers G ten times more than the box does
        (100000, "the short cycles: G normalised with each cycle's own mean is lowered by", ("2.85 %", "0.322 %")),
        # 6.67 s = 10^4 tauD: the box is the larger effect
        (10000000, "the finite box: a fixed number of molecules lowers G by 1/n (0.322 % of the amplitude)",
         ("0.0299 %",)),
    ],
)
def test_the_box_model_fitting_better_names_the_larger_of_what_it_carries(steps, cause, shares):
    out = assess(ONE, {"one_component": 5.0, "periodic_box": 1.1}, steps=steps)
    (warning,) = out["warnings"]
    assert cause in warning
    assert "reduced chi-square 1.1" in warning and all(share in warning for share in shares)
    assert ("finite box" in warning) == (steps == 10000000)


def test_afterpulses_and_background_are_named_for_what_they_do():
    out = assess(ONE, {"one_component": 6.0, "periodic_box": 4.5}, afterpulses=True, background=5.0)
    first, box = out["warnings"]
    assert (
        "afterpulses (decay 1e-07 s, faster than the time step 6.66667e-07 s) add correlation at the first lags"
        in first
    )
    assert "(background of 5 kcps only lowers the amplitude" in first and "it does not change the shape)" in first
    assert box.startswith(
        "warning: the periodic-box check does not describe the curve either (reduced chi-square 4.5 > 3); "
        "the model leaves out: afterpulses"
    )


def test_unweighted_fits_have_no_verdict():
    out = assess(ONE, {"one_component": float("nan"), "periodic_box": float("nan")})
    assert out["poor"] == [] and out["warnings"] == [
        "note: no error estimate per lag, so the fits are unweighted and their quality is unknown"
    ]

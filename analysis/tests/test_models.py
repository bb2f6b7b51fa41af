import os

import multipletau
import numpy as np
import pytest

from velkadrimonta_analyze import cli
from velkadrimonta_analyze.fitting import least_squares, models
from velkadrimonta_analyze.theory import formulas
from velkadrimonta_analyze.analysis_error import AnalysisError

from conftest import dialogue, load_fit_json, run_launcher, run_simulator

DT = 1e-6


@pytest.mark.parametrize(
    "name, key, label",
    [
        ("1c", "one_component", "one component"),
        ("2C+T", "two_component_triplet", "two components + triplet"),
        ("1c+ap", "one_component_afterpulse", "one component + afterpulses (set)"),
        ("1c+apfree+t", "one_component_triplet_afterpulse_free", "one component + triplet + afterpulses (fitted)"),
    ],
)
def test_model_names(name, key, label):
    model = models.parse(name)
    assert (model.key, model.label) == (key, label)
    assert models.parse(model.name) == model


@pytest.mark.parametrize(
    "name, message",
    [("3c", "starts with 1c or 2c"), ("1c+x", "unknown term +x"), ("1c+t+t", "+t given twice"),
     ("1c+ap+apfree", "one afterpulse term at most")],
)
def test_bad_model_names(name, message):
    with pytest.raises(ValueError, match=message.replace("+", r"\+")):
        models.parse(name)


def test_the_one_component_fit_is_always_there_and_two_components_need_two_species():
    assert [m.name for m in models.chosen(["2c+t", "1c", "2c+t"], 2)] == ["1c", "2c+t"]
    assert [m.name for m in models.chosen(None, 2)] == ["1c", "2c"]
    assert [m.name for m in models.chosen(None, 1)] == ["1c"]
    with pytest.raises(AnalysisError, match="model 2c needs a run of two species"):
        models.chosen(["2c"], 1)


@pytest.mark.parametrize("argv, message", [(["--fit-range", "1e-3", "1e-4"], "--fit-range needs 0 <= TMIN < TMAX"),
                                           (["--model", "1c,4c"], "--model 4c: a model starts with 1c or 2c")])
def test_bad_options_are_refused(argv, message, capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(argv + ["folder"])
    assert stop.value.code == 2 and message in capsys.readouterr().err


def multipletau_lags(m=16):
    tau = multipletau.autocorrelate(np.random.default_rng(0).random(2**18), m=m, deltat=DT, normalize=True)[1:, 0]
    return tau


def test_the_afterpulse_exponential_matches_the_multiple_tau_channels():
    # A random trace whose correlation is exactly q^lag (AR(1)), seen by the correlator's wide channels.
    rng = np.random.default_rng(5)
    q, n = np.exp(-1 / 6.0), 2**21
    from scipy.signal import lfilter

    x = lfilter([1.0], [1.0, -q], rng.normal(size=n) * np.sqrt(1 - q * q)) + 20.0
    tau, g = multipletau.autocorrelate(x, m=16, deltat=DT, normalize=True)[1:60].T
    expected = formulas.exponential_on_lags(tau, 6.0 * DT, DT, 16) / 400.0  # variance 1 over the mean 20 squared
    # the estimate of each lag scatters by about 1/(400 sqrt(n/width)) relative to the amplitude
    assert np.allclose(g, expected, atol=4e-5, rtol=0.03)
    widths = formulas.lag_widths(tau, DT, 16)[1]
    assert widths[14] == 1 and widths[15] == 2 and widths[23] == 4


def test_a_triplet_of_known_fraction_and_time_is_recovered_within_its_errors():
    # The model's own curve (N 2, tauD 0.5 ms, S 3, T 0.2, tauT 5 us) plus white noise of SEM 0.002
    # on the multiple-tau lags; over 30 seeds the pulls (fit - truth) / error of T and tauT have a
    # mean within 0.5 and a spread of 0.7 to 1.4.
    tau = multipletau_lags()[:150]
    terms = least_squares.Terms(triplet=True, time_step=DT, m=16)
    truth = formulas.g3d(tau, 5e-4, 3.0) / 2.0 * (1 + 0.2 / 0.8 * formulas.exponential_on_lags(tau, 5e-6, DT, 16))
    sem = np.full(tau.size, 0.002)
    pulls = []
    for seed in range(30):
        g = truth + np.random.default_rng(seed).normal(size=tau.size) * sem
        fit = least_squares.fit_one_component(tau, g, sem, 3.0, 0.5, terms=terms)
        assert fit.names == ["N", "tauD", "T", "tauT"] and not fit.unresolved
        pulls.append([(fit.values[k] - v) / fit.errors[k] for k, v in (("T", 0.2), ("tauT", 5e-6), ("tauD", 5e-4))])
    pulls = np.array(pulls)
    assert np.all(np.abs(pulls.mean(axis=0)) < 0.5)
    assert np.all((0.7 < pulls.std(axis=0)) & (pulls.std(axis=0) < 1.4))


def one_run(binary, cwd, extra, brightness):
    return run_simulator(binary, cwd, dialogue(500000, ((100, 100, brightness),), 4, extra=extra), seed=3)


@pytest.fixture(scope="module")
def afterpulse_pair(tmp_path_factory, binary):
    """The same seeded run without and with strong afterpulses (20 % of the counts, 20 us): the
    afterpulses come from the detector's own generator, so the molecules' photons are the same."""
    plain = one_run(binary, tmp_path_factory.mktemp("plain"), (), 50000)
    pulsed = one_run(binary, tmp_path_factory.mktemp("pulsed"), ("9", "20", "10", "2e-5"), 50000)
    return plain, pulsed


def analysed(folder, out, *options):
    done = run_launcher(folder, "-q", "--out", str(out), *options)
    assert done.returncode == 0, done.stderr
    return load_fit_json(os.path.join(out, "fit.json")), done.stdout


def test_afterpulses_bias_the_plain_fit_and_the_range_or_the_term_remove_it(afterpulse_pair, tmp_path):
    plain, pulsed = afterpulse_pair
    reference = analysed(plain, tmp_path / "plain")[0]["fits"]["one_component"]["values"]["tauD"]
    full, stdout = analysed(pulsed, tmp_path / "full", "--model", "1c+ap", "--model", "1c+apfree")
    ranged = analysed(pulsed, tmp_path / "ranged", "--fit-range", "1e-4", "1")[0]

    def off(fit):
        return (fit["values"]["tauD"] - reference) / fit["errors"]["tauD"]

    fits = full["fits"]
    # With this seed the plain fit is 3.1 errors short (reduced chi-square 2.7); the afterpulse
    # term fixed from the settings 0.2 errors, fitted 0.5, and the range from 0.1 ms 0.8.
    assert off(fits["one_component"]) < -2.5 and fits["one_component"]["chi2_reduced"] > 2
    assert abs(off(fits["one_component_afterpulse"])) < 1 and fits["one_component_afterpulse"]["chi2_reduced"] < 1.3
    assert abs(off(fits["one_component_afterpulse_free"])) < 1.5
    assert abs(off(ranged["fits"]["one_component"])) < 1.5
    assert ranged["fits"]["one_component"]["fit_range_s"] == [1e-4, 1.0]
    assert ranged["fits"]["one_component"]["points"] < fits["one_component"]["points"]
    # The fitted afterpulse term finds the settings' amplitude and decay within a few errors.
    free = fits["one_component_afterpulse_free"]
    for name in ("Aap", "tauAP"):
        assert abs(free["deviation_to_set"][name]) < 3
    assert free["set"]["tauAP"] == 2e-5
    ranking = full["model_comparison"]["ranking"]
    assert [r["chi2_reduced"] for r in ranking] == sorted(r["chi2_reduced"] for r in ranking)
    assert full["model_comparison"]["best"] != "one_component"
    line = next(line for line in stdout.splitlines() if line.startswith("models by reduced chi-square"))
    assert line == "models by reduced chi-square (every lag with an error; lowest first): " + ", ".join(
        f"{r['name']} {r['chi2_reduced']:.4g}" for r in ranking
    )


def test_a_run_without_triplet_gives_a_fraction_consistent_with_zero(afterpulse_pair, tmp_path):
    result, stdout = analysed(afterpulse_pair[0], tmp_path / "triplet", "--model", "1c+t")
    fit = result["fits"]["one_component_triplet"]
    assert fit["set"]["T"] == 0
    assert fit["values"]["T"] <= 2 * fit["errors"]["T"] or "T" in fit["unresolved"]
    if "T" in fit["unresolved"]:
        assert "note: one-component fit with triplet: the curve holds no triplet term (T at 0)" in stdout


@pytest.mark.parametrize(
    "extra, exact",
    [
        # background 20 kcps, 10 % afterpulses of 10 us: exact
        (("7", "20", "9", "10", "10", "1e-5"), True),
        # background 50 kcps and a dead time of 1 us on a 2.67 us step (at most 3 signal counts): exact
        (("7", "50", "8", "1e-6"), True),
        # both, with afterpulses: the covariance of the capped counts is estimated
        (("7", "50", "8", "1e-6", "9", "5", "10", "1e-5"), False),
    ],
)
def test_moments_with_the_detector_effects_match_their_theory_over_pooled_cycles(extra, exact, tmp_path, binary):
    brightness = 2000000 if "8" in extra else 200000
    folder = run_simulator(binary, tmp_path, dialogue(200000, ((100, 100, brightness),), 6, extra=extra), seed=11)
    result, stdout = analysed(folder, tmp_path / "out")
    theory_values, estimate = result["moments"]["theory"], result["moments"]["estimate"]
    assert theory_values["exact"] is exact
    # The spread of the 6 cycles' own moments sets the tolerance: 4 standard errors of their mean
    # (an estimate may be off by 2 % more).
    cycles = [np.fromfile(os.path.join(folder, f"vdm_photon_data_cycle_{k}.dat"), "<i4") for k in range(1, 7)]
    for key, per_cycle in (
        ("mean_counts_per_step", [c.mean() for c in cycles]), ("B", [c.var() / c.mean() for c in cycles])
    ):
        se = np.std(per_cycle, ddof=1) / np.sqrt(len(per_cycle))
        slack = 0 if exact else 0.02 * theory_values[key]
        assert abs(estimate[key] - theory_values[key]) < 4 * se + slack, key
    # without the detector effects the theory is far off: the effects are there and are large
    ideal = result["moments"]["theory"]["ideal_detector"]
    assert abs(estimate["epsilon"] / ideal["epsilon"] - 1) > 0.1
    assert [e["effect"] for e in theory_values["bias"]] == [
        name
        for name, on in (("background", True), ("dead-time cap", "8" in extra), ("afterpulses", "9" in extra))
        if on
    ]
    assert next(line for line in stdout.splitlines() if line.startswith("moments: biased by background x"))


def test_every_figure_is_written_as_png_and_svg_and_shows_something(tmp_path):
    import xml.etree.ElementTree as ElementTree

    import matplotlib.image

    from conftest import make_folder

    folder = make_folder(tmp_path / "run", cycles=3, steps=60000)
    assert cli.main([folder, "-q", "--model", "1c+t", "--fit-range", "2e-6", "1e-2", "--title", "point d=100"]) == 0
    out = os.path.join(folder, "analysis")
    for stem in ("acf", "trace"):
        root = ElementTree.parse(os.path.join(out, f"{stem}.svg")).getroot()
        assert root.tag == "{http://www.w3.org/2000/svg}svg"
        svg = open(os.path.join(out, f"{stem}.svg"), encoding="utf-8").read()
        assert "point d=100" in svg  # the title names the point
        image = matplotlib.image.imread(os.path.join(out, f"{stem}.png"))
        assert image.shape[1] == 1200  # 8 inches at 150 dpi
        ink = np.mean(np.any(image[:, :, :3] < 0.8, axis=2))
        assert 0.02 < ink < 0.6  # neither blank nor filled
    svg = open(os.path.join(out, "acf.svg"), encoding="utf-8").read()
    # the legend names every model with its chi-square, the check and the fit range
    for text in ("1c one component, χ²/dof", "1c+t one component + triplet, χ²/dof", "periodic box (check), χ²/dof",
                 "not fitted (fit range 2e-06 to 0.01 s)"):
        assert text in svg
    assert "in bins of 100 µs" in open(os.path.join(out, "trace.svg"), encoding="utf-8").read()

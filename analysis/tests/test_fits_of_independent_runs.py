"""Honest errors, fit quality and the periodic-box check, on independent runs of the real simulator.

Sizes and tolerances come from the scatter measured over many runs of exactly
these settings (100 molecules of D = 100 um^2/s and 200 kHz in a 3 um box,
step 0.04 um, so tauD = 234 steps):
- 4 cycles of 10^5 steps: over 600 runs the fitted tauD scatters by 10 %; the
  mean jackknife error over the cycles is 1.01 times that scatter (periodic-box
  check: 1.03), the covariance error 0.24 times. For 30 runs, the ratio
  scatter / mean error fell outside [0.58, 1.57] in 0.1 % of 20000 draws from
  the 600 runs; the test allows [0.5, 1.7].
- 1 cycle of 4 x 10^5 steps (errors from 10 segments of 171 tauD): over 240 runs
  the ratio was 1.00 to 1.06; for 20 runs 99.9 % of draws in [0.61, 1.59].
The seeds are fixed, so the outcome is the same on every run of the test.
"""

import os

import numpy as np
import pytest
import scipy.stats

from conftest import dialogue, load_fit_json, read_pycorrfit_csv, run_launcher, run_many
from velkadrimonta_analyze import cli

SPECIES = ((100, 100, 200000),)
CYCLES_RUNS, SEGMENT_RUNS = 30, 20


def fits_of(folders, **kwargs):
    return cli.analyse(folders, quiet=True, **kwargs)[0]


@pytest.fixture(scope="module")
def cycle_runs(tmp_path_factory, binary):
    folders = run_many(
        binary, tmp_path_factory.mktemp("cycles"), dialogue(100000, SPECIES, 4), range(1, CYCLES_RUNS + 1)
    )
    return folders, [fits_of(f) for f in folders]


@pytest.fixture(scope="module")
def segment_runs(tmp_path_factory, binary):
    folders = run_many(
        binary, tmp_path_factory.mktemp("segments"), dialogue(400000, SPECIES, 1), range(101, 101 + SEGMENT_RUNS)
    )
    return [fits_of(f) for f in folders]


def scatter_over_error(results, fit, name, errors="errors"):
    values = np.array([r["fits"][fit]["values"][name] for r in results])
    reported = np.array([r["fits"][fit][errors][name] for r in results])
    return values.std(ddof=1) / reported.mean()


@pytest.mark.parametrize("fit, name", [("one_component", "tauD"), ("periodic_box", "D")])
def test_jackknife_over_cycles_matches_the_scatter_of_independent_runs(cycle_runs, fit, name):
    _, results = cycle_runs
    assert {r["errors"]["method"] for r in results} == {"jackknife over 4 cycles"}
    assert 0.5 < scatter_over_error(results, fit, name) < 1.7
    # the fit's covariance takes the correlated lags as independent: several times too small
    assert scatter_over_error(results, fit, name, "covariance_errors") > 2.5


@pytest.mark.parametrize("fit, name", [("one_component", "tauD"), ("periodic_box", "D")])
def test_the_errors_own_uncertainty_is_what_the_runs_show(cycle_runs, fit, name):
    # An error from n = 4 pieces is itself uncertain by about 1/sqrt(2(n-1)) = 41 %; over 240 runs
    # (seeds 1000 to 1239) the quoted errors of tauD spread by 57 % (their quartiles 2.08 apart;
    # box D: 51 %, 2.06; the chi-square law of 3 degrees of freedom: 1.84): the jackknife's own
    # spread is a little wider than the formula's. For 30 runs 99.9 % of draws from those 240
    # fell within [1.34, 3.52] for the quartile ratio and [0.31, 0.86] for the spread.
    _, results = cycle_runs
    assert [r["errors"]["relative_uncertainty"] for r in results] == pytest.approx([1 / np.sqrt(6)] * len(results))
    assert [r["fits"][fit]["error_relative_uncertainty"] for r in results] == pytest.approx(
        [1 / np.sqrt(6)] * len(results)
    )
    errors = np.array([r["fits"][fit]["errors"][name] for r in results])
    assert 0.3 < errors.std(ddof=1) / errors.mean() < 0.9
    q25, q75 = np.quantile(errors, [0.25, 0.75])
    assert 1.3 < q75 / q25 < 3.6
    # the console says so, with the cycles that would bring it under 10 %
    line = results[0]["errors"]["line"]
    assert line.startswith(
        "errors from 4 pieces are themselves uncertain by ±41 % (1/sqrt(2(n-1))): a fit 2 errors off"
    )
    assert line.endswith("52 cycles bring the errors' own uncertainty under ±10 %")
    # deviations in units of the error, with the two-sided Student-t p-value of 3 degrees of freedom
    for r in results:
        f = r["fits"][fit]
        z = (f["values"][name] - f["set"][name]) / f["errors"][name]
        assert f["deviation_to_set"][name] == pytest.approx(z)
        assert f["p_to_set"][name] == pytest.approx(2 * scipy.stats.t.sf(abs(z), 3))


def test_jackknife_over_segments_matches_the_scatter_of_independent_runs(segment_runs):
    errors = segment_runs[0]["errors"]
    assert errors["method"] == "jackknife over 10 segments" and errors["weaker"]
    assert errors["piece_duration_s"] == pytest.approx(0.106667, rel=1e-4)
    assert 0.5 < scatter_over_error(segment_runs, "one_component", "tauD") < 1.7


@pytest.fixture(scope="module")
def box_checks(tmp_path_factory, cycle_runs, binary):
    """The periodic-box fit of pooled runs at three diffusion constants (the time step follows D)."""
    checks = {100: fits_of(cycle_runs[0])}
    for d in (10, 50):
        where = tmp_path_factory.mktemp(f"d{d}")
        folders = run_many(binary, where, dialogue(100000, ((100, d, 200000),), 4), range(200 + d, 204 + d))
        checks[d] = fits_of(folders)
    return checks


@pytest.mark.parametrize("d", [10, 50, 100])
def test_the_box_fit_returns_the_diffusion_constant_typed_in(box_checks, d):
    box = box_checks[d]["fits"]["periodic_box"]
    # Pooled: 16 cycles at 10 and 50, 120 cycles (in 60 groups) at 100. The deviation over a
    # 16-piece jackknife error follows a t distribution of 15 degrees of freedom: beyond 3 in about
    # 1 % of random seed sets (the bias measured over 600 runs, 0.9 % of D, is a tenth of an error).
    assert abs(box["values"]["D"] - d) < 3 * box["errors"]["D"]
    assert box["errors"]["D"] < 0.1 * d
    assert box["set"]["D"] == d and box["ratio_to_set"]["D"] == pytest.approx(box["values"]["D"] / d)
    assert box["values"]["N"] == pytest.approx(100 * 0.696041 / 27, rel=0.1)
    # near 1 for the right model; the one-component fit of the open volume is worse
    assert 0.3 < box["chi2_reduced"] < 2
    assert box["chi2_reduced"] < box_checks[d]["fits"]["one_component"]["chi2_reduced"]


def test_pooled_runs_jackknife_over_groups_of_cycles(box_checks):
    errors = box_checks[100]["errors"]
    assert errors["method"] == "jackknife over 120 cycles in 60 groups" and not errors["weaker"]


# Two species, D = 10 and 100 um^2/s, 60 molecules each, 4 cycles of 10^6 steps: over 40 seeds
# the one-component fit's reduced chi-square had a median of 3.75, the two-component fit's 1.02,
# and every run was flagged, with several species named.
MIXTURE = dialogue(1000000, ((60, 10, 200000), (60, 100, 200000)), 4)


@pytest.fixture(scope="module")
def mixture(tmp_path_factory, binary):
    folder = run_many(binary, tmp_path_factory.mktemp("mixture"), MIXTURE, [7])[0]
    done = run_launcher(folder)
    assert done.returncode == 0, done.stderr
    return folder, load_fit_json(os.path.join(folder, "analysis", "fit.json")), done.stdout


def test_a_poor_one_component_fit_is_flagged_with_its_cause(mixture):
    _, result, stdout = mixture
    one, two = result["fits"]["one_component"], result["fits"]["two_component"]
    assert result["quality"]["poor"] == ["one_component"]
    assert two["chi2_reduced"] < 0.5 * one["chi2_reduced"]
    warning = [line for line in stdout.splitlines() if line.startswith("warning: the one-component fit is poor")]
    assert len(warning) == 1
    assert f"(reduced chi-square {one['chi2_reduced']:.3g} " in warning[0]
    assert warning[0].endswith(
        f"likely cause: several species (D = 10, 100 um^2/s); the two-component fit has reduced chi-square "
        f"{two['chi2_reduced']:.3g}"
    )


def test_the_console_shows_set_values_and_every_fit(mixture):
    _, result, stdout = mixture
    lines = stdout.splitlines()
    assert lines[2] == "errors: jackknife over 4 cycles (the fits' covariance errors are in fit.json)"
    start = lines.index("set values")
    assert lines[start + 1].split() == "species D [um^2/s] tauD = wXY^2/(4D) [s] N = C pi^1.5 wXY^2 wZ".split()
    assert lines[start + 3].split() == ["1", "10", "0.00625", "1.547"]
    assert lines[start + 4].split() == ["2", "100", "0.000625", "1.547"]
    table = lines[start + 6 :]
    assert table[0].split() == (
        "fit quantity value +- error (its own ±) set (fit-set)/err p box theory (fit-box)/err p".split()
    )
    rows = table[2 : table.index("")]
    # each fit: its label, then its reduced chi-square, then nothing in the first column
    labels = [row[:22].strip() for row in rows]
    fits = result["fits"]
    assert labels == [
        "one component", f"chi2/dof {fits['one_component']['chi2_reduced']:.4g}", "",
        "two components", f"chi2/dof {fits['two_component']['chi2_reduced']:.4g}", "", "", "", "", "",
        "periodic box (check)", f"chi2/dof {fits['periodic_box']['chi2_reduced']:.4g}", "", "", "",
    ]
    quantities = [row[22:].split("  ")[0].strip() for row in rows]
    assert quantities == [
        "N", "tauD [s]", "D [um^2/s]",
        "N", "N1", "N2", "tauD1 [s]", "tauD2 [s]", "D1 [um^2/s]", "D2 [um^2/s]",
        "N", "tauD1 [s]", "tauD2 [s]", "D1 [um^2/s]", "D2 [um^2/s]",
    ]
    box = fits["periodic_box"]
    cells = rows[-1][22:].split()
    # value, error with its own uncertainty over 4 cycles (1/sqrt(6)), set, deviation in errors, p
    z = (box["values"]["D2"] - 100) / box["errors"]["D2"]
    assert cells[2:8] == [f"{box['values']['D2']:.4g}", f"{box['errors']['D2']:.4g}", "(±41%)", "100",
                          f"{z:+.2f}", f"{box['p_to_set']['D2']:.2g}"]
    assert box["deviation_to_set"]["D2"] == pytest.approx(z)
    assert box["p_to_set"]["D2"] == pytest.approx(2 * scipy.stats.t.sf(abs(z), 3))


def test_the_two_component_fit_is_in_the_csv_and_pycorrfit_still_reads_it(mixture):
    folder, result, _ = mixture
    path = os.path.join(folder, "analysis", "correlation.csv")
    kind, corr, trace, weights, weight_name = read_pycorrfit_csv(path)
    assert kind == "Autocorrelation" and weight_name == "SEM" and weights.size == corr.shape[0]
    with open(path) as f:
        header = next(line for line in f if line.startswith("# Channel"))
    assert header.rstrip("\n").split("\t")[3] == "Fitted correlation (two components)"
    with open(path) as f:
        text = f.read().split("# BEGIN TRACE")[0]
    rows = np.array([[float(v) for v in line.split(",")] for line in text.splitlines() if not line.startswith("#")])
    # the two-component curve lies closer to the data than the one-component one
    sem = rows[:, 4]
    assert np.sum(((rows[:, 1] - rows[:, 3]) / sem) ** 2) < 0.5 * np.sum(((rows[:, 1] - rows[:, 2]) / sem) ** 2)
    assert result["plot"] == {"last_lag_s": pytest.approx(0.266667), "all_lags": False}


def test_an_unfinished_run_is_named(cycle_runs, tmp_path, capsys):
    folder = cycle_runs[0][0]
    unfinished = tmp_path / "unfinished"
    os.makedirs(unfinished)
    for name in ("vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_2.dat"):
        os.link(os.path.join(folder, name), unfinished / name)
    assert cli.main([str(unfinished), "-q"]) == 1
    assert capsys.readouterr().err == (
        f"velkadrimonta-analyze: error: {os.path.join(unfinished, 'vdm_photon_parameter.txt')}: no parameter report: "
        "the run has not finished or was stopped before writing it (2 count files present)\n"
    )

"""The real simulator through a pipe, then the analysis through its launcher.

Tolerances come from the scatter of repeated runs of exactly these settings
(20 runs of run_single: sd of fit/theory 0.064 for tauD, 0.033 for N, 0.023
for the mean rate, 0.029 for eps) and allow four standard deviations.
"""

import os

import pytest

from conftest import load_fit_json, read_pycorrfit_csv, run_launcher, run_simulator

# 500000 steps of 2.67e-6 s (1.33 s, about 2300 tauD), 100 molecules of
# D = 100 um^2/s and 200 kHz in a 3 um box (step 0.04 um): N = 2.5 in the focus.
SINGLE = ["1", "500000", "2", "0.04", "3", "3", "n", "1", "100", "100", "200000", "0", "0", "1"]
# Two species (D 100 and 20, 200 and 100 kHz) with 2 kcps background, 3 cycles of 100000 steps.
MIXTURE = ["1", "100000", "2", "0.04", "3", "3", "7", "2", "n",
           "2", "60", "100", "200000", "0", "0", "60", "20", "100000", "0", "0", "3"]


def analyse(folder):
    done = run_launcher(folder)
    assert done.returncode == 0, done.stderr
    return load_fit_json(os.path.join(folder, "analysis", "fit.json")), done.stdout


@pytest.fixture(scope="module")
def run_single(tmp_path_factory, binary):
    folder = run_simulator(binary, tmp_path_factory.mktemp("single"), SINGLE)
    return folder, *analyse(folder)


def test_fit_agrees_with_theory(run_single):
    _, result, _ = run_single
    one = result["fits"]["one_component"]
    assert one["ratio_to_theory"]["tauD"] == pytest.approx(1.0, abs=0.25)
    assert one["ratio_to_theory"]["N"] == pytest.approx(1.0, abs=0.13)
    # The expected fit carries the box: 1/n_box = 1 % off the amplitude, and the
    # negative offset it leaves at long lags pulls tauD 9 to 11 % below wXY^2/4D
    # (it depends a little on the weights, which come from the run's own errors).
    assert 0.86 < one["theory"]["tauD"] / 6.25e-4 < 0.95
    # beside it the plain open-solution values: N = C pi^1.5 wXY^2 wZ, tauD = wXY^2/4D
    assert one["open_theory"]["N"] == pytest.approx(100 * 0.696041 / 27, rel=1e-4)
    assert one["open_theory"]["tauD"] == pytest.approx(6.25e-4, rel=1e-5)
    assert one["open_theory"]["D"] == pytest.approx(100, rel=1e-5)
    assert one["ratio_to_open_theory"]["tauD"] == pytest.approx(one["values"]["tauD"] / 6.25e-4)
    species = result["theory"]["species"][0]
    assert species["tauD_s"] == pytest.approx(6.25e-4, rel=1e-5)
    assert species["N"] == pytest.approx(100 * 0.696041 / 27, rel=1e-4)


def test_moments_agree_with_theory(run_single):
    _, result, _ = run_single
    m = result["moments"]
    assert m["estimate"]["steps"] == 500000
    assert m["estimate"]["mean_rate_khz"] == pytest.approx(m["theory"]["mean_rate_khz"], rel=0.10)
    assert m["estimate"]["epsilon"] == pytest.approx(m["theory"]["epsilon"], rel=0.12)
    # re-entry on the face spreads the molecules over (3.04 um)^3, not (3 um)^3
    assert m["theory"]["mean_rate_khz"] == pytest.approx(100 * 200 * 0.246088 / 3.04**3, rel=1e-4)


def test_console_and_files(run_single):
    folder, result, stdout = run_single
    assert sorted(os.listdir(os.path.join(folder, "analysis"))) == [
        "acf.png", "acf.svg", "correlation.csv", "fit.json", "trace.png", "trace.svg"
    ]
    assert f"Velkadrimonta analysis of {folder}" in stdout
    assert "model limit (finite box)" in stdout and "model limit (saturation)" not in stdout
    kind, corr, trace, weights, _ = read_pycorrfit_csv(os.path.join(folder, "analysis", "correlation.csv"))
    assert kind == "Autocorrelation" and corr.shape[0] == result["correlation"]["lags"]
    # one cycle: the lags beyond a segment have no error, so no weight column at all
    assert weights.size == 0
    assert trace[:, 1].mean() == pytest.approx(result["moments"]["estimate"]["mean_rate_khz"], rel=1e-3)
    assert result["seed"] is None and result["runs"][0]["seed"] is None


def test_the_seed_of_a_run_reaches_its_fit(binary, tmp_path):
    answers = ["1", "20000"] + SINGLE[2:]
    folders = [run_simulator(binary, tmp_path, answers, seed=seed) for seed in (0, 2**64 - 1)]
    result, _ = analyse(folders[0])
    assert result["seed"] == 0 and result["runs"][0]["seed"] == 0
    done = run_launcher(*folders, "--out", str(tmp_path / "pooled"))
    assert done.returncode == 0, done.stderr
    pooled = load_fit_json(tmp_path / "pooled" / "fit.json")
    assert pooled["seed"] is None and [r["seed"] for r in pooled["runs"]] == [0, 2**64 - 1]


def test_mixture_over_cycles(binary, tmp_path):
    folder = run_simulator(binary, tmp_path, MIXTURE, seed=23)
    result, _ = analyse(folder)
    assert result["correlation"]["sem_source"] == "cycles" and result["correlation"]["cycles"] == 3
    assert result["theory"]["background_rate_khz"] == 2
    two = result["fits"]["two_component"]
    assert set(two["values"]) >= {"N1", "N2", "tauD1", "tauD2", "D1", "D2"}
    # open solution, 60 molecules each in 27 um^3; the 2 kcps background dilutes the amplitude
    factor = result["theory"]["background_factor"]
    assert 0.95 < factor < 1
    assert two["open_theory"]["N1"] == pytest.approx(60 * 0.696041 / 27 / factor, rel=1e-4)
    assert (two["open_theory"]["tauD1"], two["open_theory"]["tauD2"]) == pytest.approx((6.25e-4, 3.125e-3))
    assert two["ratio_to_open_theory"]["D2"] == pytest.approx(two["values"]["D2"] / 20)
    m = result["moments"]
    # 3 x 0.27 s: the mean rate scatters by about 5 % from seed to seed (16 seeds), so the run is seeded
    assert m["estimate"]["mean_rate_khz"] == pytest.approx(m["theory"]["mean_rate_khz"], rel=0.10)
    _, _, _, weights, _ = read_pycorrfit_csv(os.path.join(folder, "analysis", "correlation.csv"))
    assert weights.size == result["correlation"]["lags"]

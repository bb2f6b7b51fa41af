import numpy as np
import pytest

from velkadrimonta_analyze.correlation import multiple_tau
from velkadrimonta_analyze.fitting import least_squares
from velkadrimonta_analyze.theory import formulas

DT = 1e-6


def lag_grid():
    return np.array([k * DT for k in range(1, 16)] + list(np.geomspace(16 * DT, 1.0, 150)))


@pytest.mark.parametrize("free_s", [False, True])
def test_one_component_fit_recovers_a_noiseless_curve(free_s):
    tau = lag_grid()
    g = formulas.g3d(tau, 6.25e-4, 5.0) / 0.8
    fit = least_squares.fit_one_component(tau, g, np.full(tau.size, np.nan), 5.0 if not free_s else 3.0, 0.5, free_s)
    assert fit.values["N"] == pytest.approx(0.8, rel=1e-6)
    assert fit.values["tauD"] == pytest.approx(6.25e-4, rel=1e-6)
    assert fit.values["D"] == pytest.approx(100.0, rel=1e-6)
    assert fit.values["S"] == pytest.approx(5.0, rel=1e-4)
    assert fit.unresolved == []


@pytest.mark.parametrize("seed", [0, 3])
def test_a_fit_to_uncorrelated_counts_is_marked_unresolved(seed):
    # Pure shot noise has no diffusion component: tauD runs below the first lag (seed 0)
    # or onto the limit of its range (seed 3), and the fit must say so.
    rng = np.random.default_rng(seed)
    counts = rng.poisson(0.05, 200000).astype("<i4")
    tau, g = multiple_tau.autocorrelate(counts, DT)
    sem, _ = multiple_tau.segment_sem(counts, DT, len(tau))
    assert "tauD" in least_squares.fit_one_component(tau, g, sem, 1.0, 0.5).unresolved


def test_weighted_fit_errors_cover_the_scatter():
    rng = np.random.default_rng(5)
    tau = lag_grid()
    truth = formulas.g3d(tau, 6.25e-4, 1.0) / 2.0
    sem = 0.01 * truth + 1e-4
    fit = least_squares.fit_one_component(tau, truth + rng.normal(size=tau.size) * sem, sem, 1.0, 0.5)
    assert fit.weighted
    assert abs(fit.values["tauD"] - 6.25e-4) < 4 * fit.errors["tauD"]
    assert abs(fit.values["N"] - 2.0) < 4 * fit.errors["N"]
    assert fit.chi2_reduced == pytest.approx(1.0, abs=0.35)


def test_two_component_fit_recovers_a_noiseless_mixture():
    tau = lag_grid()
    g = formulas.mixture_g(tau, [0.3, 0.9], [6.25e-4, 6.25e-3], [2.0, 1.0], 5.0)
    fit = least_squares.fit_two_components(tau, g, np.full(tau.size, np.nan), 5.0, 0.5, 0.5, [5e-4, 1e-2])
    assert fit.values["N1"] == pytest.approx(0.3, rel=1e-5)
    assert fit.values["N2"] == pytest.approx(0.9, rel=1e-5)
    assert fit.values["tauD1"] == pytest.approx(6.25e-4, rel=1e-5)
    assert fit.values["tauD2"] == pytest.approx(6.25e-3, rel=1e-5)
    assert fit.unresolved == []


def test_a_chance_tiny_error_does_not_steer_the_fit():
    sem = np.full(30, 0.02)
    sem[12] = 1e-6
    sigma = least_squares._sigma(sem)
    assert sigma[12] == pytest.approx(0.01) and np.all(sigma[np.arange(30) != 12] == 0.02)


def test_box_fit_recovers_a_noiseless_box_curve():
    from conftest import report_text
    from velkadrimonta_analyze.theory import prediction
    from velkadrimonta_analyze.reading import report

    rep = report.parse_report_text(report_text(grid=(3.0, 3.0, 3.0), species=((30, 50.0, 200.0), (60, 10.0, 100.0))))
    pred = prediction.predict(rep)
    tau, duration = lag_grid(), 0.8  # s
    curve = pred.box_g(tau) - formulas.trace_mean_offset(pred.box_g, duration, rep.time_step)
    fit = least_squares.fit_box(tau, curve, np.full(tau.size, np.nan), pred, duration)
    assert fit.names == ["N", "D1", "D2"]
    assert fit.values["N"] == pytest.approx(pred.total_n, rel=1e-5)
    assert (fit.values["D1"], fit.values["D2"]) == pytest.approx((50.0, 10.0), rel=1e-5)
    assert fit.values["tauD2"] == pytest.approx(0.25 / (4 * 10.0), rel=1e-5)
    assert fit.unresolved == []

import numpy as np
import pytest

from velkadrimonta_analyze import correlation, fitting, theory
from velkadrimonta_analyze.errors import AnalysisError

DT = 1e-6


def test_white_counts_are_uncorrelated_from_the_first_lag():
    rng = np.random.default_rng(7)
    n, mean = 2**20, 0.5
    tau, g = correlation.autocorrelate(rng.poisson(mean, n).astype("<i4"), DT)
    assert tau[0] == DT  # the zero lag with its shot noise is dropped
    # level 0: each lag averages n products of independent fluctuations, sd 1 / (mean sqrt n)
    assert np.all(np.abs(g[:15]) < 5 / (mean * np.sqrt(n)))


def test_block_intensity_has_triangular_correlation():
    # Exponential block levels of 64 steps: G(k) = var/mean^2 (1 - k/64) = 1 - k/64.
    rng = np.random.default_rng(3)
    blocks, width = 2**14, 64
    rate = np.repeat(rng.exponential(2.0, blocks), width)
    tau, g = correlation.autocorrelate(rng.poisson(rate).astype("<i4"), DT)
    lags = np.rint(tau[:15] / DT)
    # about 16000 blocks: the amplitude is known to a few percent
    assert np.allclose(g[:15], 1 - lags / width, rtol=0.1)


def test_segment_error_matches_the_scatter_of_independent_traces():
    rng = np.random.default_rng(11)
    n, mean = 2**18, 0.5
    sem, ok = correlation.segment_sem(rng.poisson(mean, n).astype("<i4"), DT, 40, segments=10)
    assert ok and np.all(np.isfinite(sem[:16]))
    # white noise: one full trace has sd 1 / (mean sqrt n) at level 0
    assert np.median(sem[:15]) == pytest.approx(1 / (mean * np.sqrt(n)), rel=0.3)


def test_cycles_give_mean_and_standard_error():
    tau = np.array([1.0, 2.0, 3.0])
    curves = [np.array([1.0, 2.0, 3.0]), np.array([3.0, 2.0, 5.0])]
    c = correlation.combine([tau, tau], curves)
    assert c.sem_source == "cycles"
    assert np.allclose(c.g, [2, 2, 4]) and np.allclose(c.sem, [1, 0, 1])


@pytest.mark.parametrize("counts, message", [(np.zeros(1000, "<i4"), "no photon"), (np.ones(10, "<i4"), "too few")])
def test_uncorrelatable_traces_are_rejected(counts, message):
    with pytest.raises(AnalysisError, match=message):
        correlation.autocorrelate(counts, DT, name="trace.dat")


def lag_grid():
    return np.array([k * DT for k in range(1, 16)] + list(np.geomspace(16 * DT, 1.0, 150)))


@pytest.mark.parametrize("free_s", [False, True])
def test_one_component_fit_recovers_a_noiseless_curve(free_s):
    tau = lag_grid()
    g = theory.g3d(tau, 6.25e-4, 5.0) / 0.8
    fit = fitting.fit_one_component(tau, g, np.full(tau.size, np.nan), 5.0 if not free_s else 3.0, 0.5, free_s)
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
    tau, g = correlation.autocorrelate(counts, DT)
    sem, _ = correlation.segment_sem(counts, DT, len(tau))
    assert "tauD" in fitting.fit_one_component(tau, g, sem, 1.0, 0.5).unresolved


def test_weighted_fit_errors_cover_the_scatter():
    rng = np.random.default_rng(5)
    tau = lag_grid()
    truth = theory.g3d(tau, 6.25e-4, 1.0) / 2.0
    sem = 0.01 * truth + 1e-4
    fit = fitting.fit_one_component(tau, truth + rng.normal(size=tau.size) * sem, sem, 1.0, 0.5)
    assert fit.weighted
    assert abs(fit.values["tauD"] - 6.25e-4) < 4 * fit.errors["tauD"]
    assert abs(fit.values["N"] - 2.0) < 4 * fit.errors["N"]
    assert fit.chi2_reduced == pytest.approx(1.0, abs=0.35)


def test_two_component_fit_recovers_a_noiseless_mixture():
    tau = lag_grid()
    g = theory.mixture_g(tau, [0.3, 0.9], [6.25e-4, 6.25e-3], [2.0, 1.0], 5.0)
    fit = fitting.fit_two_components(tau, g, np.full(tau.size, np.nan), 5.0, 0.5, 0.5, [5e-4, 1e-2])
    assert fit.values["N1"] == pytest.approx(0.3, rel=1e-5)
    assert fit.values["N2"] == pytest.approx(0.9, rel=1e-5)
    assert fit.values["tauD1"] == pytest.approx(6.25e-4, rel=1e-5)
    assert fit.values["tauD2"] == pytest.approx(6.25e-3, rel=1e-5)
    assert fit.unresolved == []

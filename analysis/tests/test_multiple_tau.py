import numpy as np
import pytest

from velkadrimonta_analyze.correlation import multiple_tau
from velkadrimonta_analyze.analysis_error import AnalysisError

DT = 1e-6


def test_white_counts_are_uncorrelated_from_the_first_lag():
    rng = np.random.default_rng(7)
    n, mean = 2**20, 0.5
    tau, g = multiple_tau.autocorrelate(rng.poisson(mean, n).astype("<i4"), DT)
    assert tau[0] == DT  # the zero lag with its shot noise is dropped
    # level 0: each lag averages n products of independent fluctuations, sd 1 / (mean sqrt n)
    assert np.all(np.abs(g[:15]) < 5 / (mean * np.sqrt(n)))


def test_block_intensity_has_triangular_correlation():
    # Exponential block levels of 64 steps: G(k) = var/mean^2 (1 - k/64) = 1 - k/64.
    rng = np.random.default_rng(3)
    blocks, width = 2**14, 64
    rate = np.repeat(rng.exponential(2.0, blocks), width)
    tau, g = multiple_tau.autocorrelate(rng.poisson(rate).astype("<i4"), DT)
    lags = np.rint(tau[:15] / DT)
    # about 16000 blocks: the amplitude is known to a few percent
    assert np.allclose(g[:15], 1 - lags / width, rtol=0.1)


def test_segment_error_matches_the_scatter_of_independent_traces():
    rng = np.random.default_rng(11)
    n, mean = 2**18, 0.5
    sem, ok = multiple_tau.segment_sem(rng.poisson(mean, n).astype("<i4"), DT, 40, segments=10)
    assert ok and np.all(np.isfinite(sem[:16]))
    # white noise: one full trace has sd 1 / (mean sqrt n) at level 0
    assert np.median(sem[:15]) == pytest.approx(1 / (mean * np.sqrt(n)), rel=0.3)


def test_cycles_give_mean_and_standard_error():
    tau = np.array([1.0, 2.0, 3.0])
    curves = [np.array([1.0, 2.0, 3.0]), np.array([3.0, 2.0, 5.0])]
    c = multiple_tau.combine([tau, tau], curves)
    assert c.sem_source == "cycles"
    assert np.allclose(c.g, [2, 2, 4]) and np.allclose(c.sem, [1, 0, 1])


@pytest.mark.parametrize("counts, message", [(np.zeros(1000, "<i4"), "no photon"), (np.ones(10, "<i4"), "too few")])
def test_uncorrelatable_traces_are_rejected(counts, message):
    with pytest.raises(AnalysisError, match=message):
        multiple_tau.autocorrelate(counts, DT, name="trace.dat")

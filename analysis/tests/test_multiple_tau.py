import numpy as np
import pytest

from velkadrimonta_analyze.correlation import multiple_tau
from velkadrimonta_analyze.fitting import least_squares, jackknife
from velkadrimonta_analyze.theory import formulas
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


def test_jackknife_of_the_mean_is_its_standard_error():
    # For a statistic linear in the curve the jackknife gives the textbook standard error exactly.
    rng = np.random.default_rng(2)
    curves = rng.normal(size=(7, 5))
    pieces = jackknife.from_cycles(curves, 1.0)
    errors = jackknife.jackknife(pieces, lambda mean, sem: {"first": mean[0], "sum": mean.sum()})
    assert errors["first"] == pytest.approx(curves[:, 0].std(ddof=1) / np.sqrt(7), rel=1e-12)
    assert errors["sum"] == pytest.approx(curves.sum(axis=1).std(ddof=1) / np.sqrt(7), rel=1e-12)
    assert jackknife.describe(pieces) == "jackknife over 7 cycles"


def test_many_pieces_are_jackknifed_in_groups():
    curves = np.arange(120.0)[:, None] * np.ones((1, 3))
    pieces = jackknife.from_cycles(curves, 1.0)
    groups = np.array([g.mean() for g in np.array_split(np.arange(120.0), 60)])
    errors = jackknife.jackknife(pieces, lambda mean, sem: {"m": mean[0]})
    assert errors["m"] == pytest.approx(groups.std(ddof=1) / np.sqrt(60), rel=0.02)
    assert jackknife.describe(pieces) == "jackknife over 120 cycles in 60 groups"


def test_a_failed_refit_gives_no_errors():
    def refit(mean, sem):
        raise AnalysisError("did not converge")

    assert jackknife.jackknife(jackknife.from_cycles(np.ones((4, 3)), 1.0), refit) is None


@pytest.mark.parametrize(
    "cycles, steps, tau_d, expected",
    [
        (3, 10**6, 1e-3, 0),  # three cycles: the jackknife runs over the cycles
        (1, 10**6, 1e-5, 10),  # long against 100 tauD: at most 10 segments per cycle
        (1, 10**6, 1e-4, 10),  # 1 s / (100 x 1e-4 s) = 100 possible
        (1, 10**6, 2.5e-3, 4),  # 4 segments of 100 tauD
        (1, 10**6, 4e-3, 0),  # 2 segments are too few
        (2, 10**6, 4e-3, 2),  # 2 cycles x 2 segments
        (2, 10**6, 6e-3, 0),  # 2 x 1
        (1, 10000, 1e-6, 2),  # but no segment shorter than 4096 steps: 2 x 1 cycle < 3
    ],
)
def test_segments_for_the_error_when_cycles_are_few(cycles, steps, tau_d, expected):
    expected_k = expected if expected * cycles >= 3 else 0
    assert jackknife.segments_per_cycle(cycles, steps, 1e-6, tau_d, multiple_tau.MIN_SEGMENT_STEPS) == expected_k


def test_a_chance_tiny_error_does_not_steer_the_fit():
    sem = np.full(30, 0.02)
    sem[12] = 1e-6
    sigma = least_squares._sigma(sem)
    assert sigma[12] == pytest.approx(0.01) and np.all(sigma[np.arange(30) != 12] == 0.02)


@pytest.mark.parametrize("tau_c, duration", [(1e-3, 1.0), (1e-2, 0.5), (0.1, 0.3)])
def test_offset_of_a_trace_mean(tau_c, duration):
    # G(s) = A exp(-s/tau): (2/T) int_0^T (1 - s/T) G ds = 2 A tau/T (1 - tau/T (1 - exp(-T/tau)))
    amplitude = 0.4
    offset = formulas.trace_mean_offset(lambda s: amplitude * np.exp(-s / tau_c), duration, 1e-7)
    exact = 2 * amplitude * tau_c / duration * (1 - tau_c / duration * (1 - np.exp(-duration / tau_c)))
    assert offset == pytest.approx(exact, rel=2e-3)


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

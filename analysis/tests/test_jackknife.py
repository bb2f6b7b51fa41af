import numpy as np
import pytest

from velkadrimonta_analyze.correlation import multiple_tau
from velkadrimonta_analyze.fitting import jackknife
from velkadrimonta_analyze.analysis_error import AnalysisError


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

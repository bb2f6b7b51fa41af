"""The nanotime model, the lifetime fit and the pile-up theory against Monte Carlo draws of the exact
process (fixed seeds; each tolerance is stated where it is used)."""

import math

import numpy as np
import pytest
from scipy import stats

from velkadrimonta_analyze.fitting import lifetime
from velkadrimonta_analyze.theory import pileup
from velkadrimonta_analyze.analysis_error import AnalysisError

FWHM = 100e-12
SIGMA = FWHM / lifetime.FWHM_PER_SIGMA
# 40 MHz with 16 ps bins: 1562.5 bins, so the last one is half a bin, cut by the next pulse.
GRID = lifetime.Tcspc(25e-9, 16e-12)
WHOLE = lifetime.Tcspc(25.6e-9, 16e-12)  # 1600 whole bins, as measured hardware has


def pooled_chi2(observed, expected, least=20.0):
    """Pearson's chi-square over the bins expecting `least` or more, the others pooled into one;
    (chi-square, degrees of freedom, p-value)."""
    big = expected >= least
    o = np.append(observed[big], observed[~big].sum())
    e = np.append(expected[big], expected[~big].sum())
    keep = e > 0
    chi2 = float(np.sum((o[keep] - e[keep]) ** 2 / e[keep]))
    dof = int(keep.sum()) - 1
    return chi2, dof, float(stats.chi2.sf(chi2, dof))


@pytest.mark.parametrize(
    "tau, sigma, shift, grid",
    [
        (4e-9, SIGMA, 0.0, GRID),  # the usual case; the last bin half as wide
        (1e-9, 0.0, 0.0, GRID),  # no jitter: the bins' exponential alone
        (4e-9, 3e-9, 2e-9, GRID),  # a jitter wider than the decay's rise, reaching into the period before
        (60e-9, SIGMA, 0.0, WHOLE),  # a lifetime longer than the period: several periods fold onto one
        (0.02e-9, SIGMA, 0.3e-9, WHOLE),  # a lifetime below the IRF: the erfcx side of the formula
    ],
)
def test_binned_model_equals_a_monte_carlo_of_the_exact_process(tau, sigma, shift, grid):
    # 10^6 photons: the chi-square of the draws against the model, p > 1e-3 (a fault of 1 % in a
    # tenth of the bins would give chi2/dof of about 2 here and fail).
    rng = np.random.default_rng(11)
    p = lifetime.decay_probabilities(grid, tau, sigma, shift)
    assert p.sum() == pytest.approx(1.0, abs=1e-12)
    counts = lifetime.histogram(lifetime.sample_nanotimes(rng, 10**6, tau, grid, sigma, shift), grid)
    chi2, dof, p_value = pooled_chi2(counts, 10**6 * p)
    assert p_value > 1e-3, (chi2, dof)


def draws(rng, n, parts, grid, sigma=SIGMA, background=0.0):
    """n nanotimes: parts = ((lifetime, share), ...), and a share of uniform background."""
    out = [lifetime.sample_nanotimes(rng, int(round(n * share)), tau, grid, sigma) for tau, share in parts]
    uniform = rng.uniform(0.0, grid.period, int(round(n * background)))
    out.append((uniform // grid.bin_width).astype(np.uint16))
    return lifetime.histogram(out, grid)


@pytest.mark.parametrize(
    "irf",
    [
        lifetime.Irf.of_settings(FWHM),
        lifetime.Irf(fit_sigma=True, fit_shift=True),  # a measured file without an IRF: a Gaussian fitted
    ],
    ids=["irf-of-settings", "gaussian-irf-fitted"],
)
def test_fit_recovers_the_lifetime_within_one_percent_from_a_million_photons(irf):
    rng = np.random.default_rng(3)
    counts = draws(rng, 10**6, [(4e-9, 0.95)], GRID, background=0.05)
    fit = lifetime.fit_decay(counts, GRID, 1, irf)
    v, e = fit.values, fit.errors
    assert abs(v["tau"] / 4e-9 - 1) < 0.01
    # Within 3.5 of its own error (about 0.15 %), which is therefore not too small.
    assert abs(v["tau"] - 4e-9) < 3.5 * e["tau"]
    assert abs(v["background"] - 5e4) < 3.5 * e["background"]
    assert fit.chi2_reduced == pytest.approx(1.0, abs=5 * math.sqrt(2.0 / fit.points))
    if irf.fit_sigma:
        assert abs(v["irf_fwhm"] - FWHM) < 3.5 * e["irf_fwhm"]
        assert abs(v["irf_shift"]) < 3.5 * e["irf_shift"]


def test_two_lifetimes_give_their_photon_and_amplitude_fractions():
    rng = np.random.default_rng(4)
    counts = draws(rng, 10**6, [(1e-9, 0.3), (4e-9, 0.7)], GRID)
    fit = lifetime.fit_decay(counts, GRID, 2, lifetime.Irf.of_settings(FWHM))
    v, e = fit.values, fit.errors
    for name, value in (("tau1", 1e-9), ("tau2", 4e-9), ("photon_fraction1", 0.3)):
        assert abs(v[name] - value) < 3.5 * e[name], name
    assert abs(v["tau1"] / 1e-9 - 1) < 0.02 and abs(v["tau2"] / 4e-9 - 1) < 0.01
    # The amplitude of each exponential at time 0 is its photons over its lifetime.
    a1, a2 = v["photon_fraction1"] / v["tau1"], (1 - v["photon_fraction1"]) / v["tau2"]
    assert v["amplitude_fraction1"] == pytest.approx(a1 / (a1 + a2), rel=1e-12)
    assert abs(v["amplitude_fraction1"] - (0.3 / 1) / (0.3 / 1 + 0.7 / 4)) < 3.5 * e["amplitude_fraction1"]
    # One exponential does not describe two.
    one = lifetime.fit_decay(counts, GRID, 1, lifetime.Irf.of_settings(FWHM))
    assert one.chi2_reduced > 3 and fit.chi2_reduced < 1.2


def test_a_measured_irf_given_as_a_histogram_is_reconvolved():
    # The IRF as a measurement would give it (10^5 counts, 40 ps late); the decay drawn with the same IRF.
    rng = np.random.default_rng(5)
    irf_counts = lifetime.histogram(lifetime.sample_nanotimes(rng, 10**5, 1e-15, WHOLE, SIGMA, 40e-12), WHOLE)
    t = rng.exponential(2.5e-9, 10**6) + rng.normal(40e-12, SIGMA, 10**6)
    counts = lifetime.histogram((np.mod(t, WHOLE.period) // WHOLE.bin_width).astype(np.uint16), WHOLE)
    fit = lifetime.fit_decay(counts, WHOLE, 1, lifetime.Irf(histogram=irf_counts))
    assert abs(fit.values["tau"] / 2.5e-9 - 1) < 0.01
    assert abs(fit.values["irf_shift_bins"]) < 0.5  # the same delay in both: no shift between them
    assert fit.chi2_reduced < 1.3


def test_refuses_what_it_cannot_fit():
    with pytest.raises(AnalysisError, match="bins"):
        lifetime.fit_decay(np.ones(10), GRID)
    with pytest.raises(AnalysisError, match="too few"):
        lifetime.fit_decay(np.zeros(GRID.bins), GRID)
    with pytest.raises(AnalysisError, match="beyond the period"):
        lifetime.histogram(np.array([GRID.bins], np.uint16), GRID)


def pile_up_draws(rng, periods, mu, tau, grid, dead_time, fresh):
    """Nanotimes of the detected photons: per period Poisson(mu) photons of the exact process; fresh:
    each period's first photon (a detector live at every period's start), else a non-paralysable
    dead time over the photons in time order."""
    per_period = rng.poisson(mu, periods)
    index = np.repeat(np.arange(periods), per_period)
    arrival = index * grid.period + rng.exponential(tau, index.size) + rng.normal(0.0, SIGMA, index.size)
    arrival.sort()
    if fresh:
        _, first = np.unique(np.floor(arrival / grid.period), return_index=True)
        taken = arrival[first]
    else:
        kept, last = [], -math.inf
        for t in arrival.tolist():
            if t >= last + dead_time:
                kept.append(t)
                last = t
        taken = np.array(kept)
    nanotimes = (np.mod(taken, grid.period) // grid.bin_width).astype(np.uint16)
    return lifetime.histogram(nanotimes, grid), taken.size / periods


def test_pile_up_first_photon_and_dead_time_longer_than_the_period():
    # 10^6 periods at mu = 0.13 photons per period (about 11 % detected per period, the test of the
    # simulator's pile-up), 4 ns in 25.6 ns, 64 ps bins, histograms pooled 8 bins at a time: each model
    # within chi-square p > 1e-3; the histogram without pile-up rejected (p < 1e-6) in both cases.
    grid = lifetime.Tcspc(25.6e-9, 64e-12)
    p = lifetime.decay_probabilities(grid, 4e-9, SIGMA)
    mu = 0.13
    rng = np.random.default_rng(6)

    def coarse(a):
        return a.reshape(-1, 8).sum(axis=1)

    fresh, _ = pile_up_draws(rng, 10**6, mu, 4e-9, grid, 0.0, fresh=True)
    assert pooled_chi2(coarse(fresh), coarse(fresh.sum() * pileup.first_photon(p, mu)))[2] > 1e-3
    assert pooled_chi2(coarse(fresh), coarse(fresh.sum() * p))[2] < 1e-6

    dead = 1.5 * grid.period
    carried, rate = pile_up_draws(rng, 10**6, mu, 4e-9, grid, dead, fresh=False)
    model, model_rate = pileup.dead_time_histogram(p, mu, dead / grid.bin_width)
    assert model.sum() == pytest.approx(1.0)
    assert pooled_chi2(coarse(carried), coarse(carried.sum() * model))[2] > 1e-3
    assert pooled_chi2(coarse(carried), coarse(carried.sum() * p))[2] < 1e-6
    # Detections per period: within 3 binomial errors of the draws'.
    assert abs(model_rate - rate) < 3 * math.sqrt(rate * (1 - rate) / 10**6)
    # mu -> 0: no pile-up.
    assert np.allclose(pileup.first_photon(p, 1e-12), p, rtol=1e-9)

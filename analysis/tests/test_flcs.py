"""FLCS: the filters and the filtered correlations against exact theory on drawn photon streams."""

import numpy as np
import pytest

from velkadrimonta_analyze.fitting import flcs, lifetime

GRID = lifetime.Tcspc(25e-9, 64e-12)
SIGMA = 100e-12 / lifetime.FWHM_PER_SIGMA


def patterns():
    return np.array([
        lifetime.decay_probabilities(GRID, 1e-9, SIGMA),
        lifetime.decay_probabilities(GRID, 4e-9, SIGMA),
        lifetime.background_probabilities(GRID),
    ])


def test_filters_pick_each_pattern_and_ignore_empty_bins():
    p = patterns()
    measured = (2e5 * p[0] + 1e5 * p[1] + 5e4 * p[2]).round()
    measured[:3] = 0  # bins that saw no photon
    weights = flcs.filters(p, measured)
    seen = measured > 0
    assert np.allclose(weights[:, seen] @ p[:, seen].T, np.eye(3), atol=1e-9)
    assert not weights[:, ~seen].any()


def test_filtered_curves_are_each_species_own_and_the_cross_term_is_zero():
    # Species 1 (1 ns) blinks: its rate per step is 1 + 0.5 y, y = +-1 flipping with probability q per step,
    # so G_11(j) = 0.25 (1 - 2q)^j exactly at the first lags (channels one step wide); species 2 (4 ns) and
    # the background are Poisson at constant rates: G_22 = G_12 = 0. 10^6 steps, 2.3 x 10^6 photons,
    # errors from 10 segments: each lag within 4 errors, the blinking amplitude within 3 %.
    rng = np.random.default_rng(1)
    steps, q = 10**6, 0.05
    y = np.where(np.cumsum(rng.random(steps) < q) % 2 == 0, 1.0, -1.0)

    def stream(counts, tau):
        at = np.repeat(np.arange(steps), counts)
        if tau is None:
            return at, (rng.uniform(0.0, GRID.period, at.size) // GRID.bin_width).astype(np.uint16)
        return at, lifetime.sample_nanotimes(rng, at.size, tau, GRID, SIGMA)

    parts = [stream(rng.poisson(1.0 + 0.5 * y), 1e-9), stream(rng.poisson(1.0, steps), 4e-9),
             stream(rng.poisson(0.3, steps), None)]
    at = np.concatenate([a for a, _ in parts])
    nanotimes = np.concatenate([n for _, n in parts])
    weights = flcs.filters(patterns(), lifetime.histogram(nanotimes, GRID))
    curves = flcs.correlate([(at, nanotimes)], weights, 2, steps, 1e-6, m=16, segments=10)
    lags = np.arange(1, 16)
    assert np.allclose(curves.tau[:15], lags * 1e-6)
    expected = 0.25 * (1 - 2 * q) ** lags
    g11, g22, g12 = (curves.g[pair][:15] for pair in ((0, 0), (1, 1), (0, 1)))
    s11, s22, s12 = (curves.sem[pair][:15] for pair in ((0, 0), (1, 1), (0, 1)))
    assert np.all(np.abs(g11 - expected) < 4 * s11)
    assert np.mean(g11 / expected) == pytest.approx(1.0, abs=0.03)
    assert np.all(np.abs(g22) < 4 * s22) and np.all(np.abs(g12) < 4 * s12)
    cross = flcs.cross_summary(curves, 0, 1, 1e-5)
    assert abs(cross["mean"]) < 3 * cross["error"]
    assert abs(cross["relative_to_auto"]) < 0.02

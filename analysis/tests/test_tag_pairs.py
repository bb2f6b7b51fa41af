"""The correlator of the arrival times themselves, below one bin of the counts."""

import multipletau
import numpy as np
import pytest

from velkadrimonta_analyze.correlation import tag_pairs


def telegraph_ticks(rng, duration, high_rate, switch_rate):
    """A Poisson process whose rate switches between high_rate and 0 (per tick) at switch_rate each way.

    G(tau) = exp(-2 switch_rate tau) for this on-off process."""
    changes = np.cumsum(rng.exponential(1.0 / switch_rate, size=int(duration * switch_rate * 1.2) + 100))
    changes = changes[changes < duration]
    starts = np.concatenate([[0.0], changes])
    ends = np.concatenate([changes, [float(duration)]])
    on = (np.arange(starts.size) % 2) == int(rng.integers(2))
    counts = rng.poisson(high_rate * (ends - starts) * on)
    ticks = np.repeat(starts, counts) + rng.random(counts.sum()) * np.repeat(ends - starts, counts)
    return np.sort(ticks.astype(np.int64))


def test_time_tag_correlator_against_binned_counts_and_the_exact_curve():
    rng = np.random.default_rng(4)
    duration, switch = 400_000_000, 1 / 20000  # ticks; correlation time 1e4 ticks
    ticks = telegraph_ticks(rng, duration, 0.002, switch)
    result = tag_pairs.correlate(ticks, 1.0, 100_000, duration)
    lag = (result.lo + result.hi - 1) / 2.0
    exact = np.exp(-2 * switch * lag)
    # Counting error of the pairs, and the scatter of the few thousand switches in the trace.
    sigma = np.sqrt(np.maximum(result.expected, 1)) / result.expected * (1 + exact) + 0.01
    assert np.all(np.abs(result.g - exact) < 5 * sigma)
    assert result.pairs[:15].min() > 500  # the one-tick bins hold pairs enough to mean something
    # Binned at 256 ticks and correlated as the counts are: the same curve at the binned lags.
    counts = np.bincount(ticks // 256, minlength=duration // 256)[: duration // 256]
    binned = multipletau.autocorrelate(counts.astype(float), m=16, normalize=True, deltat=256.0)[1:]
    for tau, g in binned[(binned[:, 0] >= 2048) & (binned[:, 0] <= 60000)]:
        k = int(np.searchsorted(result.hi, tau, side="right"))
        assert result.lo[k] <= tau < result.hi[k]
        assert g == pytest.approx(result.g[k], abs=0.03 + 4 * sigma[k]), tau
    # Chunked input counts the same pairs as the whole trace.
    chunks = [ticks[i : i + 3000] for i in range(0, ticks.size, 3000)]
    chunked = tag_pairs.correlate([chunks], 1.0, 100_000, [duration])
    np.testing.assert_array_equal(chunked.pairs, result.pairs)


def test_time_tag_correlator_of_a_poisson_process_with_dead_time():
    rng = np.random.default_rng(7)
    dead, rate = 5000, 1e-5  # ticks, per tick of the Poisson process behind the dead time
    intervals = dead + rng.exponential(1.0 / rate, size=400_000)
    ticks = np.cumsum(intervals).astype(np.int64)
    duration = int(ticks[-1]) + 1
    result = tag_pairs.correlate(ticks, 1e-12, 3 * dead, duration)
    lag = (result.lo + result.hi - 1) / 2.0
    below = result.hi <= dead
    assert np.all(result.pairs[below] == 0) and np.all(result.g[below] == -1.0)  # exactly: no pair inside the dead time
    # Between one and two dead times only the next count can follow, with the density
    # rate exp(-rate (tau - dead)) against the detected rate rate / (1 + rate dead):
    # g2 = (1 + rate dead) exp(-rate (tau - dead)), on average over the window
    # (1 + rate dead) (1 - exp(-rate dead)) / (rate dead).
    window = (result.lo >= dead) & (result.hi <= 2 * dead)
    x = rate * dead
    expected_g = (1 + x) * (1 - np.exp(-x)) / x - 1.0
    g = np.sum(result.pairs[window]) / np.sum(result.expected[window]) - 1.0
    assert g == pytest.approx(expected_g, abs=3 / np.sqrt(np.sum(result.pairs[window])))
    assert lag[window].min() >= dead

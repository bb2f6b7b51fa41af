"""The dark states' share of the correlation: the step-averaged telegraph factor and the triplet term's
set values, against draws of the exact two-state process in continuous time."""

import math

import multipletau
import numpy as np
import pytest

from velkadrimonta_analyze.theory import dark_states, formulas


def bright_fractions(rng, steps, time_step, fraction, tau):
    """The fraction of each step a two-state molecule (dark fraction T, relaxation time tau) spends
    bright, from its exact switching times (started in equilibrium)."""
    to_dark, to_bright = fraction / tau, (1.0 - fraction) / tau  # rates out of bright and out of dark
    mean_cycle = 1.0 / (1.0 - fraction) / to_dark  # bright + dark dwell
    cycles = int(steps * time_step / mean_cycle * 1.2) + 100
    bright = rng.exponential(1.0 / to_dark, cycles)
    dark = rng.exponential(1.0 / to_bright, cycles)
    start_bright = rng.random() >= fraction
    dwell = np.empty(2 * cycles)
    dwell[0::2], dwell[1::2] = (bright, dark) if start_bright else (dark, bright)
    switches = np.concatenate(([0.0], np.cumsum(dwell)))
    assert switches[-1] > steps * time_step
    lit = (np.arange(dwell.size) % 2 == 0) == start_bright
    bright_time = np.concatenate(([0.0], np.cumsum(np.where(lit, dwell, 0.0))))
    edges = np.arange(steps + 1) * time_step
    return np.diff(np.interp(edges, switches, bright_time)) / time_step


@pytest.mark.parametrize("tau_in_steps", [0.3, 1.0, 5.0])
def test_step_average_of_a_dark_state_is_the_binned_telegraph_factor(tau_in_steps):
    # 10^6 steps of one molecule's bright fraction b: G_b(j) = A(j) - 1 at every lag, the mean 1 - T;
    # the first 15 lags (channels one step wide) within 4 errors of 10 segments wherever the factor is
    # above 5 % of its first lag's (the error there: below 1 % of it, so a fault of 5 % fails). The triplet
    # term with T' of as_fitted is the same curve.
    rng = np.random.default_rng(int(10 * tau_in_steps))
    dt, fraction = 1e-6, 0.3
    tau = tau_in_steps * dt
    b = bright_fractions(rng, 10**6, dt, fraction, tau)
    assert b.mean() == pytest.approx(1 - fraction, abs=0.01)
    pieces = np.array([multipletau.autocorrelate(s, m=16, normalize=True, deltat=dt)[1:16, 1]
                       for s in np.split(b, 10)])
    g, sem = pieces.mean(axis=0), pieces.std(axis=0, ddof=1) / math.sqrt(10)
    lags = np.arange(1, 16) * dt

    class State:
        pass

    state = State()
    state.fraction, state.time_s = fraction, tau
    expected = dark_states._telegraph(lags, [state], dt, 16)
    shown = expected > 0.05 * expected[0]
    assert np.all(np.abs(g - expected)[shown] < 4 * sem[shown])
    assert sem[0] < 0.01 * expected[0]
    t_fitted = dark_states.as_fitted(fraction, tau, dt)
    term = t_fitted / (1 - t_fitted) * formulas.exponential_on_lags(lags, tau, dt, 16)
    assert np.allclose(term, expected, rtol=1e-9, atol=1e-15)


def test_the_step_factor_goes_to_one_for_slow_states():
    assert dark_states.step_factor(1e-6, 1e-3) == pytest.approx(1.0, abs=1e-6)
    assert dark_states.as_fitted(0.3, 1e-3, 1e-6) == pytest.approx(0.3, abs=1e-6)

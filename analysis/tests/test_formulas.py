import math

import numpy as np
import pytest

from velkadrimonta_analyze.theory import formulas


def test_focus_quantities_against_hand_values():
    # pi^1.5 = 5.568328; default focus 0.5 x 0.5 um
    assert formulas.effective_volume(0.5, 0.5) == pytest.approx(0.696041, rel=1e-6)
    assert formulas.profile_integral(0.5, 0.5) == pytest.approx(0.246088, rel=1e-5)
    # 1.53757e-9 M = 0.925925 molecules/um^3 (6.022e23 * 1e-15)
    assert formulas.molecules_per_um3(1.53757e-9) == pytest.approx(0.925925, rel=1e-6)
    assert formulas.focus_number(1.53757e-9, 0.5, 0.5) == pytest.approx(0.644481, rel=1e-5)
    assert formulas.diffusion_time(0.5, 100.0) == pytest.approx(6.25e-4)
    assert formulas.diffusion_constant(0.5, 6.25e-4) == pytest.approx(100.0)


@pytest.mark.parametrize(
    "tau, tau_d, s, expected",
    [
        (0.0, 1e-3, 1.0, 1.0),
        (1e-3, 1e-3, 1.0, 1 / (2 * math.sqrt(2))),  # 0.353553
        (1e-3, 1e-3, 5.0, 1 / (2 * math.sqrt(1.04))),  # 0.490290
        (3e-3, 1e-3, 2.0, 1 / (4 * math.sqrt(1.75))),  # 0.188982
    ],
)
def test_diffusion_shape(tau, tau_d, s, expected):
    assert float(formulas.g3d(tau, tau_d, s)) == pytest.approx(expected, rel=1e-12)


def test_mixture_weights_by_brightness_squared():
    # N = (1, 1), eps = (1, 2): G(0) = (1 + 4) / (1 + 2)^2
    assert float(formulas.mixture_g(0.0, [1, 1], [1e-3, 1e-2], [1, 2], 5.0)) == pytest.approx(5 / 9)
    # one species: G = g / N whatever its brightness
    tau = np.array([1e-4, 1e-3])
    assert np.allclose(formulas.mixture_g(tau, [0.5], [1e-3], [7.0], 3.0), formulas.g3d(tau, 1e-3, 3.0) / 0.5)
    assert formulas.background_factor(90.0, 10.0) == pytest.approx(0.81)


def test_box_model_limits():
    grid = [(6.0, 6.0, 6.0)]
    n_box, veff = 20, formulas.effective_volume(0.5, 0.5)
    n = n_box * veff / 216.0
    # at tau = 0 the box takes 1/n_box off the open solution's 1/N
    at_zero = formulas.box_mixture_g(0.0, [n_box], [100.0], [1.0], 0.5, 0.5, grid)[0]
    assert at_zero == pytest.approx(1 / n - 1 / n_box, rel=1e-9)
    # short of L^2/D the two differ by that constant
    tau = np.array([1e-5, 6.25e-4, 5e-3])
    box = formulas.box_mixture_g(tau, [n_box], [100.0], [1.0], 0.5, 0.5, grid)
    assert np.allclose(box, formulas.g3d(tau, 6.25e-4, 1.0) / n - 1 / n_box, rtol=0, atol=1e-6 / n)
    # long after L^2/D every molecule has forgotten where it was
    assert abs(formulas.box_mixture_g(10.0, [n_box], [100.0], [1.0], 0.5, 0.5, grid)[0]) < 1e-12


def test_torus_sum_is_continuous_where_it_switches_series():
    edge = 3.0
    switch = edge * edge / (4 * math.pi**2)
    a = np.array([switch * (1 - 1e-12), switch * (1 + 1e-12)])
    values = formulas._torus_axis(a, edge)
    assert values[0] == pytest.approx(values[1], rel=1e-9)
    # brute-force sum for a value on each side
    for x in (0.3 * switch, 3 * switch):
        brute = sum(math.exp(-((2 * math.pi * j / edge) ** 2) * x) for j in range(-200, 201))
        assert formulas._torus_axis(np.array([x]), edge)[0] == pytest.approx(brute, rel=1e-12)


def test_periodic_edges_add_one_step():
    assert formulas.periodic_edges((6.0, 6.0, 3.0), 0.02) == pytest.approx((6.02, 6.02, 3.02))


def test_step_moments_against_hand_values():
    # 20 molecules of 200 kHz, dt 1e-6 s in 216 um^3, no background:
    # mean = n mu <W>, excess = n mu^2 (<W^2> - <W>^2), <W> = (pi/2)^1.5 wXY^2 wZ / V, <W^2> = <W> / 2^1.5
    mu, w1 = 0.2, 0.246088 / 216.0
    w2 = w1 / 2**1.5
    mean, excess = formulas.step_moments([20], [2e5], 1e-6, 0.5, 0.5, [216.0], 0.0)
    assert mean == pytest.approx(20 * mu * w1, rel=1e-5)
    assert excess == pytest.approx(20 * mu * mu * (w2 - w1 * w1), rel=1e-5)
    # background adds its mean (and its Poisson variance) only
    mean_b, excess_b = formulas.step_moments([20], [2e5], 1e-6, 0.5, 0.5, [216.0], 5000.0)
    assert mean_b == pytest.approx(mean + 0.005) and excess_b == excess


def test_profile_cut_is_tiny_for_the_default_box():
    assert formulas.truncation(0.5, 0.5, (6.0, 6.0, 6.0)) < 1e-20
    # a box of one radius each side leaves erfc(sqrt 2) per axis outside
    assert formulas.truncation(0.5, 0.5, (1.0, 1.0, 1.0)) == pytest.approx(1 - math.erf(math.sqrt(2)) ** 3)


@pytest.mark.parametrize("tau_c, duration", [(1e-3, 1.0), (1e-2, 0.5), (0.1, 0.3)])
def test_offset_of_a_trace_mean(tau_c, duration):
    # G(s) = A exp(-s/tau): (2/T) int_0^T (1 - s/T) G ds = 2 A tau/T (1 - tau/T (1 - exp(-T/tau)))
    amplitude = 0.4
    offset = formulas.trace_mean_offset(lambda s: amplitude * np.exp(-s / tau_c), duration, 1e-7)
    exact = 2 * amplitude * tau_c / duration * (1 - tau_c / duration * (1 - np.exp(-duration / tau_c)))
    assert offset == pytest.approx(exact, rel=2e-3)

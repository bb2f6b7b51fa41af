"""What the settings of a run predict for its correlation curve and its moments.

Molecules emit at rate eps * W(r) with the detection profile
W(r) = exp(-2 (x^2 + y^2) / wXY^2 - 2 z^2 / wZ^2); transmission thins the
photons binomially, so a molecule counts at eps * T/100 * W(r). For such a
profile the effective volume (int W)^2 / int W^2 is pi^1.5 wXY^2 wZ.

Two models are offered:
- the open solution (infinite reservoir at concentration C): the textbook
  G(tau) = sum eps_i^2 N_i g_i / (sum eps_i N_i)^2;
- the simulated box: a fixed number of molecules on a torus (a molecule that
  leaves re-enters at the opposite face; see periodic_edges), which gives
  G(tau) = sum eps_i^2 n_i (prod_axes theta_a - 1) / (sum eps_i n_i)^2
  with theta_a = sum_k |W^(k)/W^(0)|^2 exp(-D k^2 tau) over the box modes
  k = 2 pi j / L_a. For tau << L^2/D this is the open-solution curve minus
  1/n_box per species; at tau -> infinity it falls to 0.
Both neglect the cut of the profile at the box faces (erfc-small).
"""

import math

import numpy as np

AVOGADRO = 6.022e23  # 1/mol, the value the simulator uses
LITRE_PER_UM3 = 1e-15


def effective_volume(wxy, wz):
    """(int W)^2 / int W^2 in um^3."""
    return math.pi**1.5 * wxy * wxy * wz


def profile_integral(wxy, wz):
    """int W dV over all space, um^3."""
    return (math.pi / 2.0) ** 1.5 * wxy * wxy * wz


def molecules_per_um3(molar):
    return molar * AVOGADRO * LITRE_PER_UM3


def focus_number(molar, wxy, wz):
    """Mean number of molecules in the effective volume for a concentration in mol/L."""
    return molecules_per_um3(molar) * effective_volume(wxy, wz)


def diffusion_time(wxy, d):
    """tauD in s for wXY in um and D in um^2/s."""
    return wxy * wxy / (4.0 * d)


def diffusion_constant(wxy, tau_d):
    return wxy * wxy / (4.0 * tau_d)


def g3d(tau, tau_d, s):
    """Normalised shape of one diffusing species, g(0) = 1."""
    tau = np.asarray(tau, dtype=float)
    return 1.0 / ((1.0 + tau / tau_d) * np.sqrt(1.0 + tau / (s * s * tau_d)))


def mixture_g(tau, numbers, tau_ds, brightnesses, s):
    """Open-solution G(tau) of several species: sum eps^2 N g / (sum eps N)^2."""
    numbers = np.asarray(numbers, float)
    eps = np.asarray(brightnesses, float)
    total = np.sum(eps * numbers)
    curve = sum(e * e * n * g3d(tau, t, s) for n, t, e in zip(numbers, tau_ds, eps))
    return curve / (total * total)


def background_factor(signal_rate, background_rate):
    """(F / (F + B))^2: uncorrelated background dilutes the correlation amplitude."""
    return (signal_rate / (signal_rate + background_rate)) ** 2


def _torus_axis(a, edge):
    """sum over j of exp(-(2 pi j / edge)^2 a), for an array of a > 0 (um^2)."""
    a = np.asarray(a, float)
    out = np.empty_like(a)
    # Fourier sum converges fast for wide kernels, the image (Poisson) sum for narrow ones.
    wide = 4.0 * math.pi**2 * a / (edge * edge) >= 1.0
    j = np.arange(1, 9)[:, None]
    if np.any(wide):
        aw = a[wide][None, :]
        out[wide] = 1.0 + 2.0 * np.sum(np.exp(-((2.0 * math.pi * j / edge) ** 2) * aw), axis=0)
    if np.any(~wide):
        an = a[~wide][None, :]
        images = 1.0 + 2.0 * np.sum(np.exp(-(j * j) * edge * edge / (4.0 * an)), axis=0)
        out[~wide] = edge / (2.0 * np.sqrt(math.pi * an[0])) * images
    return out


def box_mixture_g(tau, box_counts, diffusion_constants, brightnesses, wxy, wz, grids):
    """G(tau) of fixed molecule numbers in periodic boxes, one (Lx, Ly, Lz) in um per species."""
    tau = np.atleast_1d(np.asarray(tau, float))
    n = np.asarray(box_counts, float)
    eps = np.asarray(brightnesses, float)
    total = np.sum(eps * n)
    curve = np.zeros_like(tau)
    for ni, d, e, grid in zip(n, diffusion_constants, eps, grids):
        spread = d * tau
        modes = (
            _torus_axis(wxy * wxy / 4.0 + spread, grid[0])
            * _torus_axis(wxy * wxy / 4.0 + spread, grid[1])
            * _torus_axis(wz * wz / 4.0 + spread, grid[2])
        )
        curve += e * e * ni * (modes - 1.0)
    return curve / (total * total)


def box_cross_g(tau, box_counts, diffusion_constants, weights_a, weights_b, wxy, wz, grids):
    """Covariance of two detectors' signals at lag tau over the product of their means, for fixed molecule
    numbers in periodic boxes: sum_i n_i a_i b_i <W>_i^2 (prod_a theta_a - 1) / (sum n a <W>)(sum n b <W>).

    weights: each species' detected rate at the focus centre on that detector (its brightness times the
    transmission and its routing there); <W>_i = int W / V_i over the box species i walks in. Photons of one
    molecule routed apart are independent Poisson draws given its place, so the cross-covariance holds no
    shot-noise term; with a = b it is the autocorrelation's molecular part.
    """
    tau = np.atleast_1d(np.asarray(tau, float))
    numerator = np.zeros_like(tau)
    mean_a = mean_b = 0.0
    for ni, d, a, b, grid in zip(box_counts, diffusion_constants, weights_a, weights_b, grids):
        mean_w = profile_integral(wxy, wz) / (grid[0] * grid[1] * grid[2])
        spread = d * tau
        modes = (
            _torus_axis(wxy * wxy / 4.0 + spread, grid[0])
            * _torus_axis(wxy * wxy / 4.0 + spread, grid[1])
            * _torus_axis(wz * wz / 4.0 + spread, grid[2])
        )
        numerator += ni * a * b * mean_w * mean_w * (modes - 1.0)
        mean_a += ni * a * mean_w
        mean_b += ni * b * mean_w
    if not (mean_a > 0 and mean_b > 0):
        return np.zeros_like(tau)
    return numerator / (mean_a * mean_b)


def periodic_edges(grid, step_length):
    """Edges of the ring a walker really lives on, um.

    A molecule that steps past a face is put exactly on the opposite face, so
    0 and the edge are two sites one step apart: the walk is periodic with
    period edge + step length, not edge.
    """
    return tuple(edge + step_length for edge in grid)


def truncation(wxy, wz, grid):
    """Fraction of int W that lies outside the box (the models neglect it)."""
    inside = (
        math.erf(math.sqrt(2.0) * grid[0] / 2.0 / wxy)
        * math.erf(math.sqrt(2.0) * grid[1] / 2.0 / wxy)
        * math.erf(math.sqrt(2.0) * grid[2] / 2.0 / wz)
    )
    return 1.0 - inside


def step_moments(box_counts, brightnesses, time_step, wxy, wz, box_volumes, background_rate):
    """Mean and variance of the count of one step for uniformly placed molecules.

    brightnesses are detected rates at the focus centre (photons/s, after
    transmission), box_volumes the volume (um^3) each species spreads over,
    background_rate in counts/s. Returns (mean, variance of the molecules'
    part, which adds to the Poisson variance = mean).
    """
    mean = background_rate * time_step
    excess = 0.0
    for n, e, volume in zip(box_counts, brightnesses, box_volumes):
        integral = profile_integral(wxy, wz) / volume  # <W> over the box
        square = (math.pi / 4.0) ** 1.5 * wxy * wxy * wz / volume  # <W^2>
        mu = e * time_step
        mean += n * mu * integral
        excess += n * mu * mu * (square - integral * integral)
    return mean, excess


def trace_mean_offset(curve, duration, first_lag):
    """What the estimate of G over a trace of `duration` s loses to the trace's own mean.

    G is normalised with the mean of the same trace, so every lag is lowered
    by the relative variance of that mean: (2/T) int_0^T (1 - s/T) G(s) ds
    (the shot-noise term, 1/counts, is left out). curve(s) gives G on an array
    of lags in s; below first_lag G is taken as flat.
    """
    s = np.geomspace(first_lag, duration, 400)
    g = curve(s)
    weight = 1.0 - s / duration
    f = weight * g
    integral = g[0] * first_lag + float(np.sum((f[1:] + f[:-1]) * np.diff(s)) / 2.0)  # trapezoids
    return 2.0 * integral / duration


def lag_widths(tau, time_step, m):
    """Steps and channel widths (in steps) of multiple-tau lags: m lags of width 1, then m/2 per level,
    each level twice as wide."""
    steps = np.rint(np.asarray(tau, float) / time_step)
    level = np.where(steps < m, 0.0, np.floor(np.log2(np.maximum(steps, 1.0) / m)) + 1.0)
    return steps, 2.0**level


def exponential_on_lags(tau, decay, time_step, m):
    """exp(-tau/decay) on the step lattice as the multiple-tau correlator sees it.

    A channel of width w averages the traces over w steps, so its value at a lag
    of L steps is sum_{a,b<w} q^(L+a-b) / w^2 = q^(L-w+1) ((1-q^w)/(w (1-q)))^2
    with q = exp(-time_step/decay); width 1 gives q^L.
    """
    steps, width = lag_widths(tau, time_step, m)
    x = time_step / decay
    spread = (np.expm1(-width * x) / (width * np.expm1(-x))) ** 2
    return np.exp(-(steps - width + 1.0) * x) * spread


MAX_KERNEL = 1 << 16  # steps of an afterpulse kernel that the smoothing is computed over


def afterpulse_smoothing(curve, tau, time_step, m, kernel, other=None):
    """What the afterpulses do to the molecules' part of G at the multiple-tau lags, beyond the term of their own.

    kernel: q_j, the probability that a count sends an afterpulse j = 0, 1, ... steps on. The counts
    c = t + a have Cov_c(L) = sum_d K(d) C(|L + d|) + E t q_L, K = u * reverse(u), u = (1 + q_0, q_1, ...),
    C the covariance of t: the molecules' curve is smoothed over the afterpulse delays, which matters
    where it has its cusp, at the first lags. Returns S[G] - G, S[G] = sum_d K(d) G(|L + d|) / (sum u)^2,
    averaged over each channel as the correlator bins; curve(lags s) gives G, curve(0) its value at lag 0.

    other: the second detector's kernel for the cross-correlation of two detectors, whose afterpulses are
    drawn apart: Cov(c_a(0), c_b(L)) = sum_ij u_i v_j C_ab(L + i - j), K = u * reverse(v), no term of their own.
    """
    from scipy.signal import fftconvolve

    kernel = np.asarray(kernel, float)
    if other is not None:
        other = np.asarray(other, float)
        reach = max(kernel.size, other.size)
        kernel, other = (np.pad(k, (0, reach - k.size)) for k in (kernel, other))
    reach = kernel.size
    steps, width = lag_widths(tau, time_step, m)
    near = steps - width + 1 <= 2 * reach
    out = np.zeros(np.shape(tau), float)
    if reach == 0 or reach > MAX_KERNEL or not np.any(near):
        return out
    u = kernel.copy()
    u[0] += 1.0
    if other is None:
        k = fftconvolve(u, u[::-1]) / u.sum() ** 2  # offsets -(reach-1) .. reach-1
    else:
        v = other.copy()
        v[0] += 1.0
        k = fftconvolve(u, v[::-1]) / (u.sum() * v.sum())
    top = int(np.max(steps[near] + width[near])) + reach + 1
    lags = np.arange(top + reach + 1)
    g = np.asarray(curve(lags * time_step), float)
    g[0] = float(np.asarray(curve(np.zeros(1)), float)[0])
    # S[G](l) for l = 0 .. top: sum over the offsets d of k(d) G(|l + d|)
    mirrored = np.concatenate([g[reach - 1 : 0 : -1], g])  # index i holds G(|i - (reach - 1)|)
    smoothed = fftconvolve(mirrored, k[::-1], mode="valid")[: top + 1]
    delta = smoothed - g[: top + 1]
    for i in np.flatnonzero(near):
        w, low = int(width[i]), int(steps[i])
        e = np.arange(-(w - 1), w)
        where = np.clip(low + e, 0, top)
        out[i] = np.sum((w - np.abs(e)) * delta[where]) / (w * w)
    return out

"""Lifetimes and pulsed excitation in the time tags, against exact theory: the nanotime
histogram, antibunching of one molecule, one photon per molecule and pulse, pile-up."""

import numpy as np
from scipy import stats

import velkadrimonta
from conftest import species

CLOCK = 1e-12
# A zero-molecule species sets the time step to 1 us (min_step_size_um^2 / (6 D)) for
# immobile molecules, whose own step would be infinite.
STEP_SETTER = species(0, 0.02**2 / (6 * 1e-6))


def wrapped_bins(density, period, width, grid=1.0):
    """Probabilities of the TCSPC bins (ticks [k width, (k + 1) width), the last one cut at
    the period) of arrivals whose time after their pulse has this density (per tick), wrapped
    over the period: integrated on a grid of `grid` ticks from -10 periods' worth below."""
    t = np.arange(-period, 8 * period, grid) + grid / 2
    mass = density(t) * grid
    since = np.mod(t, period)
    bins = int(np.ceil(period / width))
    p = np.bincount((since // width).astype(int), weights=mass, minlength=bins)
    return p / p.sum()


def chi_square(observed, probabilities, least=5.0):
    """Binned chi-square of counts against probabilities, neighbouring bins joined until each
    expects `least` counts; returns chi-square and degrees of freedom."""
    expected = probabilities * observed.sum()
    joined_o, joined_e, o, e = [], [], 0.0, 0.0
    for ob, ex in zip(observed, expected):
        o, e = o + ob, e + ex
        if e >= least:
            joined_o.append(o)
            joined_e.append(e)
            o, e = 0.0, 0.0
    joined_o[-1] += o
    joined_e[-1] += e
    joined_o, joined_e = np.array(joined_o), np.array(joined_e)
    return float(((joined_o - joined_e) ** 2 / joined_e).sum()), len(joined_e) - 1


def emg(lifetime, sigma):
    """Density of an exponential delay of mean `lifetime` plus Gaussian jitter of `sigma`."""
    return lambda t: stats.exponnorm.pdf(t, lifetime / sigma, scale=sigma)


def test_the_nanotimes_are_the_decay_convolved_with_the_irf_and_wrapped():
    """At a low rate without dead time every photon is detected: the histogram of the
    nanotimes is exp(tau) convolved with the Gaussian IRF, wrapped over the period, binned
    (bins of 64 ps; 25 ns hold 390.625 of them, so the last bin is cut). Tolerance: the
    chi-square's p-value above 1e-4; a lifetime 2 % off is refused by the same test."""
    tau, fwhm, period, width = 4e-9, 4e-10, 25000, 64
    settings = {"total_steps": 50000, "cycles": 1, "seed": 11, "time_tags": True, "grid_scaling": 1.5,
                "excitation": {"pulsed": True, "repetition_rate_hz": 4e7, "irf_fwhm_s": fwhm,
                               "tcspc_bin_s": width * CLOCK},
                "species": [dict(species(20, 10.0, 2e6), lifetime_s=tau)]}
    run = velkadrimonta.simulate(settings)
    tags, nanotimes = run.time_tags[0], run.nanotimes[0]
    assert nanotimes.size > 300000
    # Signal tags lie on the TCSPC grid: pulse x period + nanotime x bin.
    assert np.array_equal(tags % period, nanotimes.astype(np.int64) * width)
    sigma = fwhm / 2.3548200450309493 / CLOCK
    observed = np.bincount(nanotimes, minlength=int(np.ceil(period / width)))
    for lifetime, fits in ((tau, True), (1.02 * tau, False)):
        chi2, dof = chi_square(observed, wrapped_bins(emg(lifetime / CLOCK, sigma), period, width))
        assert (stats.chi2.sf(chi2, dof) > 1e-4) == fits, (lifetime, chi2, dof)


def immobile(molecules, brightness, **extra):
    """Molecules at rest in a box small enough that all sit near the focus centre."""
    return {"wxy_um": 0.5, "wz_um": 0.5, "grid_scaling": 0.2, "grid_scaling_z": 0.2,
            "species": [dict(species(molecules, 0.0, brightness), **extra), STEP_SETTER]}


def pair_lags(tags, longest):
    """Every lag t_j - t_i (i < j) up to `longest` ticks between sorted tags."""
    lags, k = [], 1
    while True:
        d = tags[k:] - tags[:-k]
        near = d[d < longest]
        if near.size == 0:
            return np.concatenate(lags)
        lags.append(near)
        k += 1


def test_one_molecule_under_continuous_excitation_is_antibunched():
    """One immobile molecule of photon rate r (its brightness at its place) and lifetime tau
    under continuous excitation: its tags are a renewal process of excitation wait
    Exp(r) plus emission delay Exp(1/tau), so g2(t) = 1 - exp(-(r + 1/tau) t), at the rate
    r / (1 + r tau). The pair counts at lags up to 5 lifetimes, in 1 ns bins, against
    N lambda dt g2: chi-square p-value above 1e-4; the uncorrelated g2 = 1 is refused."""
    tau = 4e-9
    settings = {"total_steps": 40000, "cycles": 1, "seed": 5, "time_tags": True,
                **immobile(1, 5e7, lifetime_s=tau)}
    run = velkadrimonta.simulate(settings)
    tags = run.time_tags[0]
    total = settings["total_steps"] * run.time_step_s / CLOCK
    rate = tags.size / total  # per tick
    lags = pair_lags(tags, 5 * tau / CLOCK)
    edges = np.arange(0, 5 * tau / CLOCK + 1, 1000.0)
    observed = np.histogram(lags, edges)[0]
    # The molecule's photon rate at its place, from the detected rate r / (1 + r tau).
    r = rate / (1 - rate * tau / CLOCK)
    kappa = r + CLOCK / tau
    a, b = edges[:-1], edges[1:]
    integral = (b - a) - (np.exp(-kappa * a) - np.exp(-kappa * b)) / kappa
    for g2, fits in ((integral, True), (b - a, False)):
        expected = tags.size * rate * g2
        chi2 = float(((observed - expected) ** 2 / expected).sum())
        assert (stats.chi2.sf(chi2, observed.size - 1) > 1e-4) == fits, (chi2, observed)
    assert observed[0] < 0.2 * tags.size * rate * 1000  # the dip: g2 below 0.2 in the first ns


def test_no_molecule_gives_two_photons_from_one_pulse():
    """One immobile molecule with photons for about half of the pulses: each pulse gives it
    at most one photon (a lifetime of 0.2 ns and no IRF keep every photon in its own
    period), while photons from neighbouring pulses come as often as the draw of distinct
    pulses predicts."""
    settings = {"total_steps": 5000, "cycles": 1, "seed": 8, "time_tags": True,
                "excitation": {"pulsed": True, "repetition_rate_hz": 4e7, "irf_fwhm_s": 0.0,
                               "tcspc_bin_s": 1e-12},
                **immobile(1, 2e7, lifetime_s=2e-10)}
    run = velkadrimonta.simulate(settings)
    pulses = run.time_tags[0] // 25000
    assert pulses.size > 50000
    assert np.all(np.diff(pulses) > 0)
    assert np.mean(np.diff(pulses) == 1) > 0.2


def test_pile_up_skews_the_nanotimes_as_the_first_photon_law():
    """Pile-up: fifty immobile molecules detected at 10 % of the repetition rate through a
    dead time of 1.6 periods. Only the first photon of a pulse is detected, and each
    detection blocks the next pulse whole (its photons arrive within 15 ns of their pulse,
    lifetime 1.5 ns), so the detected nanotimes follow mu f(t) exp(-mu F(t)), f the decay
    with the IRF and F its integral, mu the photons a live pulse brings: -ln(1 - d) with d
    the detections per live pulse. Chi-square p-value above 1e-4; the histogram without
    pile-up (mu = 0) is refused."""
    tau, fwhm, period, width = 1.5e-9, 2e-10, 25000, 32
    settings = {"total_steps": 60000, "cycles": 1, "seed": 3, "time_tags": True,
                "dead_time_s": 4e-8,
                "excitation": {"pulsed": True, "repetition_rate_hz": 4e7, "irf_fwhm_s": fwhm,
                               "tcspc_bin_s": width * CLOCK},
                **immobile(50, 1.15e5, lifetime_s=tau)}
    run = velkadrimonta.simulate(settings)
    nanotimes = run.nanotimes[0]
    pulses = settings["total_steps"] * run.time_step_s / (period * CLOCK)
    detected = nanotimes.size / pulses
    assert abs(detected - 0.1) < 0.02, detected
    d = nanotimes.size / (pulses - nanotimes.size)
    mu = -np.log(1 - d)
    sigma = fwhm / 2.3548200450309493 / CLOCK
    shape = stats.exponnorm(tau / CLOCK / sigma, scale=sigma)
    observed = np.bincount(nanotimes, minlength=int(np.ceil(period / width)))
    for m, fits in ((mu, True), (0.0, False)):
        law = wrapped_bins(lambda t: shape.pdf(t) * np.exp(-m * shape.cdf(t)), period, width)
        chi2, dof = chi_square(observed, law)
        assert (stats.chi2.sf(chi2, dof) > 1e-4) == fits, (m, chi2, dof)


def test_a_split_beam_shows_the_antibunching_between_its_detectors():
    """Hanbury Brown and Twiss: one immobile molecule behind a 50/50 beam splitter onto two
    detectors. Each photon reaches a detector apart from its time, so the pairs across the
    two show the molecule's g2: their count at lags up to 5 lifetimes (1 ns bins, both
    orders) is (N_a lambda_b + N_b lambda_a) dt g2 with g2 as for one detector; chi-square
    p-value above 1e-4, and the split near half."""
    tau = 4e-9
    settings = {"total_steps": 40000, "cycles": 1, "seed": 6, "time_tags": True,
                "detectors": [{"name": "a", "channel": "green", "split": 0.5},
                              {"name": "b", "channel": "green", "split": 0.5}],
                **immobile(1, 5e7, lifetime_s=tau)}
    run = velkadrimonta.simulate(settings)
    tags, channels = run.time_tags[0], run.channels[0]
    total = settings["total_steps"] * run.time_step_s / CLOCK
    longest = 5 * tau / CLOCK
    lags = []
    for k in range(1, 40):
        d = tags[k:] - tags[:-k]
        lags.append(d[(channels[k:] != channels[:-k]) & (d < longest)])
    lags = np.concatenate(lags)
    edges = np.arange(0, longest + 1, 1000.0)
    observed = np.histogram(lags, edges)[0]
    a, b = (np.count_nonzero(channels == c) for c in (0, 1))
    assert abs(a / (a + b) - 0.5) < 4 * 0.5 / np.sqrt(a + b)
    # Half the molecule's photons reach each detector: its own rate from their sum.
    rate = (a + b) / total
    r = rate / (1 - rate * tau / CLOCK)
    kappa = r + CLOCK / tau
    lo, hi = edges[:-1], edges[1:]
    g2 = (hi - lo) - (np.exp(-kappa * lo) - np.exp(-kappa * hi)) / kappa
    expected = 2 * a * b / total * g2
    chi2 = float(((observed - expected) ** 2 / expected).sum())
    assert stats.chi2.sf(chi2, observed.size - 1) > 1e-4, (chi2, observed, expected)
    assert observed[0] < 0.2 * 2 * a * b / total * 1000


def lag_counts(tags, first, last, edges):
    """Histogram of the lags t_j - t_i (i < j) below edges[-1] of the tags i in [first, last)."""
    counts = np.zeros(len(edges) - 1)
    k = 1
    while first + k < tags.size:
        end = min(last, tags.size - k)
        d = tags[first + k:end + k] - tags[first:end]
        counts += np.histogram(d, edges)[0]
        if d.size == 0 or d.min() >= edges[-1]:
            break
        k += 1
    return counts


def test_dark_intervals_hold_no_photons_of_their_molecule():
    """One immobile molecule with a dark state of tau = 5 steps and one of 0.3 steps (fixed
    rates, no lifetime): it emits while bright in both, so its tags are a Poisson process on
    the bright intervals, and their correlation at every lag is
    g2(t) = prod (1 + T/(1 - T) e^(-t/tau)), below a step as across steps. Pair counts in
    9 lag bins from 0 to 15 steps, each of 40 segments normalised by its own rate, against
    the theory: Hotelling's T^2 over the segments, p-value above 1e-4. The same tags put
    uniformly back into their steps (what placement blind to the dark intervals would give)
    are refused by the same test."""
    states = [{"fraction": 0.3, "time_s": 5e-6}, {"fraction": 0.2, "time_s": 3e-7}]
    settings = {"total_steps": 200000, "cycles": 1, "seed": 4, "time_tags": True,
                **immobile(1, 5e6, dark_states=states)}
    run = velkadrimonta.simulate(settings)
    tags = run.time_tags[0]
    assert tags.size > 400000
    step = run.time_step_s / CLOCK
    total = settings["total_steps"] * step
    edges = np.array([0, 0.1, 0.2, 0.4, 0.7, 1.0, 2, 4, 8, 15]) * step

    def g2(t):
        g = np.ones_like(t)
        for s in states:
            g = g * (1 + s["fraction"] / (1 - s["fraction"]) * np.exp(-t * CLOCK / s["time_s"]))
        return g

    x = edges[:-1, None] + np.diff(edges)[:, None] * np.linspace(0, 1, 401)
    integral = np.trapz(g2(x), x, axis=1)

    def p_value(tags, segments=40):
        length = total / segments
        ratios = []
        for s in range(segments):
            lo, hi = s * length, (s + 1) * length
            rate = np.count_nonzero((tags >= lo) & (tags < hi)) / length
            first = np.searchsorted(tags, lo)
            last = np.searchsorted(tags, min(hi, total - edges[-1]))
            ratios.append(lag_counts(tags, first, last, edges) / ((last - first) * rate * integral))
        r = np.array(ratios)
        m, p = r.shape
        d = r.mean(0) - 1
        t2 = m * d @ np.linalg.solve(np.cov(r, rowvar=False), d)
        return stats.f.sf((m - p) / (p * (m - 1)) * t2, p, m - p)

    assert p_value(tags) > 1e-4
    ticks = int(round(step))
    blind = np.sort(tags // ticks * ticks + np.random.default_rng(1).integers(0, ticks, tags.size))
    assert p_value(blind) < 1e-4

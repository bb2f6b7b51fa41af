"""The detector in continuous time (--time-tags runs) and what it does to the counts and the correlations.

Photons and background counts arrive as a Poisson process of rate lam (the photons' rate is constant
within a step and changes slowly from step to step as the molecules move). An arrival is registered
when the detector is live; each registered arrival makes it dead for tau (not prolonged) and, with
probability p, is followed by an afterpulse after an exponential delay of mean tau_a, registered when
the detector is live, which makes it dead but causes no afterpulse.

- Without afterpulses the registered events form a renewal process of intervals tau + Exp(lam): rate
  R0 = lam / (1 + lam tau), renewal density h0(u) = sum_k lam^k (u - k tau)^(k-1) e^(-lam (u - k tau)) /
  (k-1)! over k tau < u, and renewal function M0(u) = int_0^u h0 = sum_k P(k, lam (u - k tau)), P the
  regularised lower incomplete gamma function. The pair density of the events at lag u is R0 h0(u).
- Afterpulses, to first order in p: an event at 0 leaves the detector live at u with probability
  h0(u) / lam, so an afterpulse is kept with kappa = int f_a(u) h0(u) / lam du
  = e^(-tau/tau_a) / tau_a / (1/tau_a + lam - lam e^(-tau/tau_a)), f_a the delay's density; primaries see
  the live fraction (Poisson arrivals), R_p = lam (1 - R tau), R = R_p (1 + p kappa), and the density of
  events at u after one at 0 is h(u) = h0(u) + p phi(u) (1 / (1 + p kappa) + Lambda)
  + p int_0^u h0(s) phi(u - s) ds, phi = f_a h0 / lam: the afterpulse of the event at 0 (a primary with
  probability 1 / (1 + p kappa)), those of the primaries before it (Lambda = int_0^inf h0(w) e^(-w/tau_a) dw,
  the renewal density's Laplace transform f^ / (1 - f^)) and those of the primaries after it; less the
  primaries that the kept afterpulses' own dead times take away, h0(u) int_{u - tau}^u (h - h0).
- Counts in a window T of a stationary process of rate R and event density h after an event:
  Var N(T) = R T + 2 R int_0^T (T - u) (h(u) - R) du, where int_0^T (T - u) h0 du =
  sum_k [(T - k tau) P(k, x_k) - (k / lam) P(k + 1, x_k)], x_k = lam (T - k tau), exactly.
- The molecules make lam fluctuate from step to step (variance sig2, the box model's excess variance
  per step over the step squared): a quantity f(lam) of the locally stationary detector averages to
  f(mu) + f''(mu) sig2 / 2 over the fluctuations, and the registered rate F(lam) carries them with the
  slope F'(mu), so the correlation of the counts is the ideal one times c = (F'(mu) mu / E F)^2, about
  (1 + mu tau)^-2: the dead time compresses the amplitude and N comes out 1 / c times larger. Neglected:
  the third cumulant of lam (relative size ~ mu tau / N), the anticorrelation of neighbouring steps across
  their boundary (~ R tau^2 / step) and terms of order p^2 and p lam tau beyond those above; the
  afterpulses' smoothing of the diffusion curve is formulas.afterpulse_smoothing's.
"""

import math
from dataclasses import dataclass

import numpy as np
from scipy import special

REACH = 40.0  # the afterpulse densities are integrated up to this many decay times
GRID = 4000  # points of the afterpulse integrals


@dataclass(frozen=True)
class Detector:
    dead: float  # s
    p: float  # afterpulse probability
    decay: float  # s, mean afterpulse delay

    @property
    def afterpulses(self):
        return self.p > 0 and self.decay > 0


def of_report(rep):
    p = min(max(rep.ap_fraction / 100.0, 0.0), 1.0)
    return Detector(max(rep.dead_time, 0.0), p if rep.ap_decay > 0 else 0.0, max(rep.ap_decay, 0.0))


def _orders(lam, dead, u_max):
    """The renewal orders k that matter up to u_max."""
    if dead <= 0:
        return np.zeros(0, dtype=float)
    x = lam * u_max
    top = min(math.floor(u_max / dead) + 1, int(x + 12.0 * math.sqrt(x + 1.0) + 40.0))
    return np.arange(1, max(top, 1) + 1, dtype=float)


def renewal_function(u, lam, dead):
    """M0(u): the expected events in (0, u] after an event at 0 (without afterpulses)."""
    u = np.asarray(u, float)
    if dead <= 0:
        return lam * u
    k = _orders(lam, dead, float(np.max(u)) if u.size else 0.0)
    x = lam * (u[..., None] - k * dead)
    return np.sum(np.where(x > 0, special.gammainc(k, np.maximum(x, 0.0)), 0.0), axis=-1)


def renewal_density(u, lam, dead):
    """h0(u) = dM0/du."""
    u = np.asarray(u, float)
    if dead <= 0:
        return np.full(u.shape, float(lam))
    k = _orders(lam, dead, float(np.max(u)) if u.size else 0.0)
    y = u[..., None] - k * dead
    with np.errstate(divide="ignore", invalid="ignore"):
        log = k * math.log(lam) + (k - 1.0) * np.log(np.where(y > 0, y, 1.0)) - lam * y - special.gammaln(k)
        terms = np.exp(np.where(y > 0, log, -np.inf))
    return np.sum(terms, axis=-1)


def window_integral(t, lam, dead):
    """J(t) = int_0^t (t - u) h0(u) du, exactly."""
    t = np.asarray(t, float)
    if dead <= 0:
        return lam * t * t / 2.0
    k = _orders(lam, dead, float(np.max(t)) if t.size else 0.0)
    rest = t[..., None] - k * dead
    x = lam * np.maximum(rest, 0.0)
    terms = rest * special.gammainc(k, x) - k / lam * special.gammainc(k + 1.0, x)
    return np.sum(np.where(rest > 0, terms, 0.0), axis=-1)


def kept(lam, det):
    """kappa: the share of the afterpulses registered (the others fall into a dead time)."""
    if not det.afterpulses:
        return 0.0
    s = 1.0 / det.decay
    if det.dead <= 0:
        return 1.0
    return math.exp(-det.dead * s) * s / (s + lam - lam * math.exp(-det.dead * s))


def earlier(lam, det):
    """Lambda = int_0^inf h0(w) e^(-w/tau_a) dw: the primaries before an event whose afterpulses can follow it,
    f^ / (1 - f^) with f^ = lam e^(-tau/tau_a) / (1/tau_a + lam) the Laplace transform of an interval."""
    s = 1.0 / det.decay
    f = lam * math.exp(-det.dead * s) / (s + lam)
    return f / (1.0 - f)


def rate(lam, det):
    """F(lam): the registered events per second at a constant arrival rate."""
    pk = det.p * kept(lam, det)
    return lam * (1.0 + pk) / (1.0 + lam * det.dead * (1.0 + pk))


def _phi(v, lam, det):
    """phi(v) = f_a(v) h0(v) / lam: the density of a kept afterpulse at lag v after its event."""
    live = renewal_density(v, lam, det.dead) / lam
    return np.exp(-v / det.decay) / det.decay * live


def afterpulse_excess(lam, det):
    """(u, e(u), e_inf): h - h0 on a grid of lags (s) over which it settles, and its value beyond.

    e = a - h0 int_{u - tau}^u a, a = p [phi (1 / (1 + p kappa) + Lambda) + h0 * phi]: the afterpulses kept,
    less the primaries their own dead times take away."""
    pk = det.p * kept(lam, det)
    r0 = lam / (1.0 + lam * det.dead)
    settled = 10.0 * det.dead + REACH * det.decay
    u = np.linspace(0.0, settled, GRID + 1)
    step = u[1] - u[0]
    h0 = renewal_density(u, lam, det.dead)
    phi = np.where(u >= det.dead, _phi(u, lam, det), 0.0)
    later = np.convolve(h0, phi)[: u.size] * step
    a = det.p * (phi * (1.0 / (1.0 + pk) + earlier(lam, det)) + later)
    if det.dead > 0:
        total = np.concatenate([[0.0], np.cumsum((a[1:] + a[:-1]) * step / 2.0)])
        a = a - h0 * (total - np.interp(u - det.dead, u, total, left=0.0))
    return u, a, det.p * r0 * kept(lam, det) * (1.0 - r0 * det.dead)


def afterpulse_window(t, lam, det):
    """int_0^t (t - u) (h(u) - h0(u)) du, the afterpulses' part of the window integral."""
    if not det.afterpulses:
        return 0.0
    u, e, tail = afterpulse_excess(lam, det)
    inside = u <= t
    part = float(np.trapz((t - u[inside]) * (e[inside] - tail), u[inside]))
    return part + tail * t * t / 2.0


def count_moments(lam, det, window):
    """(mean, variance) of the events in a window at a constant arrival rate."""
    r = lam / (1.0 + lam * det.dead)
    j = float(window_integral(np.array([window]), lam, det.dead)[0])
    if det.afterpulses:
        j += afterpulse_window(window, lam, det)
        r += afterpulse_excess(lam, det)[2]
    # Var = R T + 2 R (int (T-u) h du - R T^2 / 2), R = h(inf)
    variance = r * window + 2.0 * r * (j - r * window * window / 2.0)
    return rate(lam, det) * window, variance


def _smoothed(f, mu, sig2):
    """E f(lam) for lam of mean mu and variance sig2: f(mu) + f''(mu) sig2 / 2 (central differences)."""
    if sig2 <= 0 or mu <= 0:
        return np.asarray(f(mu), float)
    h = min(0.05 * mu, 2.0 * math.sqrt(sig2))
    f0, fp, fm = (np.asarray(f(x), float) for x in (mu, mu + h, mu - h))
    return f0 + (fp - 2.0 * f0 + fm) / (h * h) * sig2 / 2.0


def _slope(f, mu):
    h = 1e-4 * mu
    return (f(mu + h) - f(mu - h)) / (2.0 * h)


@dataclass
class CountMoments:
    """Mean and variance of the counts per step, and the moments' estimates that follow from them."""

    mean: float  # counts per step
    variance: float

    @property
    def b(self):
        return self.variance / self.mean if self.mean > 0 else math.nan

    @property
    def epsilon(self):
        return self.b - 1.0

    @property
    def n(self):
        eps = self.epsilon
        return self.mean / eps if eps > 0 else math.nan


@dataclass
class Moments(CountMoments):
    compression: float  # c: the detected correlation amplitude over the ideal one
    input_rate: float  # mu, arrivals per second
    registered_rate: float  # E F, events per second


def step_moments(mu, sig2, det, time_step):
    """Moments of the counts per step: mu the mean arrival rate (1/s), sig2 the variance of the photons' rate
    from step to step (1/s^2)."""
    if not mu > 0:
        return Moments(0.0, 0.0, 1.0, mu, 0.0)
    mean_rate = float(_smoothed(lambda x: rate(x, det), mu, sig2))
    within = float(_smoothed(lambda x: count_moments(x, det, time_step)[1], mu, sig2))
    slope = _slope(lambda x: rate(x, det), mu)
    variance = within + slope * slope * sig2 * time_step * time_step
    compression = (slope * mu / mean_rate) ** 2
    return Moments(mean_rate * time_step, variance, compression, mu, mean_rate)


def afterpulse_amplitude(mu, det, time_step, mean_counts):
    """The afterpulse term of the counts' G at lags of L >= 1 steps, A e^(-a L), a = step / tau_a.

    A primary at a uniform place in its step sends its afterpulse L steps on with probability
    (1 - e^-a) (e^a - 1) / a e^(-a L); it is kept when the detector is live then, 1 / (1 + mu tau) for
    delays long against the dead time; the primaries are mean / (1 + p kappa) per step."""
    if not (det.afterpulses and mean_counts > 0 and mu > 0):
        return 0.0
    a = time_step / det.decay
    spread = -math.expm1(-a) * math.expm1(a) / a
    live = 1.0 / (1.0 + mu * det.dead)
    return det.p * spread * live / (mean_counts * (1.0 + det.p * kept(mu, det)))


def tag_curve(lo, hi, unit, mu, sig2, det, diffusion=None):
    """G of the time-tag correlator in its lag bins [lo, hi) ticks of `unit` s, from the model alone.

    g2 = E[F(lam) h_lam] / (E F)^2 averaged over each bin: the renewal function gives the bin's events
    exactly, the afterpulse densities are averaged on points inside it. diffusion(tau): the molecules'
    correlation of the detected counts (the compressed box curve), whose decay over the lag multiplies
    g2; its level is already in E[F h]."""
    lo = np.asarray(lo, float) * unit
    hi = np.asarray(hi, float) * unit
    width = hi - lo
    points = 33
    inner = lo[:, None] + (np.arange(points) + 0.5) / points * width[:, None]

    def pair_density(lam):
        r0 = lam / (1.0 + lam * det.dead)
        events = (renewal_function(hi, lam, det.dead) - renewal_function(lo, lam, det.dead)) / width
        if det.afterpulses:
            u, e, tail = afterpulse_excess(lam, det)
            r0 += tail
            # e vanishes inside the dead time; interpolating across its edge would leak into it
            events = events + np.mean(np.where(inner >= det.dead, np.interp(inner, u, e, right=tail), 0.0), axis=1)
        return r0 * events  # R h, averaged over the bin

    if mu <= 0:
        return np.full(lo.shape, math.nan)
    mean = float(_smoothed(lambda x: rate(x, det), mu, sig2))
    g2 = _smoothed(pair_density, mu, sig2) / (mean * mean)
    if diffusion is not None:
        # The molecules' correlation decays a little over the lag; no pair falls into a dead time whatever it is.
        decay = np.mean(diffusion(inner.ravel()).reshape(inner.shape), axis=1)
        g2 = g2 * (1.0 + decay) / (1.0 + diffusion(np.zeros(1))[0])
    return g2 - 1.0

"""Nanotime histograms and lifetime fits by reconvolution with the instrument response (IRF).

A photon excited by a pulse at time 0 arrives after a Gaussian jitter (the IRF: sigma, centred on
`shift`) plus an exponential delay of the lifetime tau; its nanotime is its time since the latest pulse
at or before it, so the arrival is taken modulo the repetition period P and counted in TCSPC bins of
width b (the last bin ends at P, which need not be a whole number of bins). The probability of bin j
is exact: the exponential-Gaussian distribution function at the bin's edges, summed over the
period's images (a few explicitly, the far ones in closed form as a geometric series). Background is
not tied to the pulses: uniform over the period. The fit maximises the Poisson likelihood of the
histogram (least squares on the deviance residuals), with errors from the Fisher information.
"""

import math
from dataclasses import dataclass, field

import numpy as np
from scipy.optimize import least_squares
from scipy.special import erfc, erfcx

from ..analysis_error import AnalysisError

FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))
NANOTIME_DTYPE = np.dtype("<u2")
_SQRT2 = math.sqrt(2.0)
_GAUSS_REACH = 10.0  # sigmas beyond which the Gaussian's share of a bin is below double precision


@dataclass(frozen=True)
class Tcspc:
    """The TCSPC grid: the repetition period and the bin width, in s."""

    period: float
    bin_width: float

    def __post_init__(self):
        if not (self.period > 0 and self.bin_width > 0 and math.isfinite(self.period / self.bin_width)):
            raise AnalysisError(f"period {self.period!r} s and TCSPC bin {self.bin_width!r} s must be positive")

    @property
    def bins(self):
        """Bins that a time in [0, P) can fall into: the last one may be cut short by the next pulse."""
        return max(1, math.ceil(self.period / self.bin_width * (1.0 - 1e-12)))

    def edges(self):
        return np.minimum(np.arange(self.bins + 1) * self.bin_width, self.period)

    def widths(self):
        return np.diff(self.edges())

    def centres(self):
        e = self.edges()
        return 0.5 * (e[:-1] + e[1:])


def _phi_difference(hi, lo, sigma):
    """Phi(hi/sigma) - Phi(lo/sigma), each from the side where erfc keeps its digits."""
    a, b = hi / (sigma * _SQRT2), lo / (sigma * _SQRT2)
    upper = 0.5 * (erfc(-a) - erfc(-b))
    lower = 0.5 * (erfc(b) - erfc(a))
    return np.where(lo > 0, lower, upper)


def _exponential_part(x, tau, sigma):
    """exp(sigma^2/2tau^2 - x/tau) Phi(x/sigma - sigma/tau), the share of the exponential-Gaussian
    distribution function still to come; through erfcx where the exponential alone would overflow."""
    z = x / sigma - sigma / tau
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        left = 0.5 * erfcx(-z / _SQRT2) * np.exp(-0.5 * (x / sigma) ** 2)
        right = 0.5 * np.exp(np.minimum(0.5 * (sigma / tau) ** 2 - x / tau, 0.0)) * erfc(-z / _SQRT2)
    return np.where(z < 0, left, right)


def decay_probabilities(tcspc, tau, sigma=0.0, shift=0.0):
    """The probability of each TCSPC bin for a photon of lifetime tau (s) after a Gaussian IRF of
    standard deviation sigma centred at shift (s); they sum to 1 (every photon lands in the period)."""
    if not tau > 0:
        raise AnalysisError(f"lifetime {tau!r} s must be positive")
    period, edges = tcspc.period, tcspc.edges()
    lo, hi = edges[:-1] - shift, edges[1:] - shift
    ratio = math.exp(-period / tau)
    if sigma <= 0:
        # The exponential alone: an arrival at x >= 0 after the pulse, folded onto [0, P).
        start = np.mod(lo, period)
        end = start + (hi - lo)
        probability = np.exp(-start / tau) - np.exp(-end / tau)
        # A bin that straddles the fold takes the tail of the period before it.
        over = end > period
        probability[over] = (
            np.exp(-start[over] / tau) - ratio + 1.0 - np.exp(-(end[over] - period) / tau)
        )
        return probability / -math.expm1(-period / tau)
    images = math.ceil(_GAUSS_REACH * sigma / period) + 1
    probability = np.zeros(lo.size)
    for k in range(-images, images + 1):
        x_lo, x_hi = lo + k * period, hi + k * period
        probability += _phi_difference(x_hi, x_lo, sigma) - (
            _exponential_part(x_hi, tau, sigma) - _exponential_part(x_lo, tau, sigma)
        )
    # The images beyond: the Gaussian wholly passed, only the exponential's tail, a geometric series.
    first = (images + 1) * period
    with np.errstate(under="ignore"):
        tail = np.exp(0.5 * (sigma / tau) ** 2 - (lo + first) / tau) * -np.expm1(-(hi - lo) / tau)
    probability += tail / -math.expm1(-period / tau)
    return np.clip(probability, 0.0, None)


def background_probabilities(tcspc):
    """Photons not tied to the pulses: uniform over the period, so each bin in proportion to its width."""
    return tcspc.widths() / tcspc.period


def irf_probabilities(tcspc, sigma, shift=0.0):
    """The IRF itself on the bins (for the figure and for a Gaussian fitted to a measured IRF)."""
    if sigma <= 0:
        p = np.zeros(tcspc.bins)
        p[int(np.mod(shift, tcspc.period) // tcspc.bin_width) % tcspc.bins] = 1.0
        return p
    edges = tcspc.edges()
    images = math.ceil(_GAUSS_REACH * sigma / tcspc.period) + 1
    p = np.zeros(tcspc.bins)
    for k in range(-images, images + 1):
        p += _phi_difference(edges[1:] - shift + k * tcspc.period, edges[:-1] - shift + k * tcspc.period, sigma)
    return p


def measured_irf_decay(irf, tcspc, tau, shift_bins=0.0):
    """A measured IRF (counts per bin) convolved with the exponential, circularly over the bins: the
    IRF's counts shifted by shift_bins (linear between whole bins), each bin's counts spread evenly over
    the bin, the exponential of each integrated over every bin exactly. Sums to 1."""
    irf = np.asarray(irf, float)
    total = irf.sum()
    n = tcspc.bins
    if irf.size != n or not total > 0:
        raise AnalysisError(f"the IRF has {irf.size} bins and {total:g} counts; it needs {n} bins and counts")
    whole = math.floor(shift_bins)
    part = shift_bins - whole
    shifted = (1.0 - part) * np.roll(irf, whole) + part * np.roll(irf, whole + 1)
    # From a start spread over one bin: the bins m >= 1 later get e^(-(m-1)x) (1 - e^-x)^2 / x,
    # the bin itself 1 - (1 - e^-x)/x, x = bin/tau; the later periods fold back as a geometric series.
    x = tcspc.bin_width / tau
    with np.errstate(under="ignore"):
        later = np.exp(-(np.arange(n) - 1.0) * x) * math.expm1(-x) ** 2 / x
        folded = np.exp(-np.arange(n) * x) * -math.expm1(-x) * math.expm1(x) / x if x < 700 else np.zeros(n)
    folded = folded * math.exp(-n * x) / -math.expm1(-n * x) if n * x < 700 else np.zeros(n)
    response = later + folded
    response[0] = 1.0 + math.expm1(-x) / x + folded[0]
    out = np.fft.irfft(np.fft.rfft(shifted / total) * np.fft.rfft(response), n=n)
    return np.clip(out, 0.0, None)


@dataclass
class Irf:
    """What the decays are convolved with: a Gaussian (sigma, shift in s; each fixed or fitted) or a
    measured histogram (counts per bin, with a fitted shift in bins)."""

    sigma: float = 0.0
    shift: float = 0.0
    fit_sigma: bool = False
    fit_shift: bool = False
    histogram: object = None

    @classmethod
    def of_settings(cls, fwhm):
        """The simulator's IRF: a Gaussian of that FWHM centred on the pulse, both known."""
        return cls(sigma=fwhm / FWHM_PER_SIGMA)

    @property
    def describe(self):
        if self.histogram is not None:
            return "measured IRF (a histogram), shift fitted"
        what = "fitted" if self.fit_sigma else "fixed"
        return f"Gaussian IRF, FWHM {what}" + (", shift fitted" if self.fit_shift else ", centred on the pulse")


@dataclass
class LifetimeFit:
    components: int
    names: list
    values: dict  # tau or tau1, tau2 (s), fractions, signal and background photons, IRF
    errors: dict
    chi2_reduced: float  # Pearson's chi-square at the fit over its degrees of freedom
    deviance_reduced: float  # twice the Poisson log-likelihood ratio over the degrees of freedom
    points: int
    photons: int
    curve: np.ndarray = field(repr=False)  # the model's counts per bin
    residuals: np.ndarray = field(repr=False)  # (counts - model) / sqrt(model)
    irf: str = ""

    def summary(self):
        """fit.json's entry."""
        return {
            "components": self.components,
            "parameters": self.names,
            "values": self.values,
            "errors": self.errors,
            "chi2_reduced": self.chi2_reduced,
            "deviance_reduced": self.deviance_reduced,
            "bins": self.points,
            "photons": self.photons,
            "irf": self.irf,
            "method": "Poisson maximum likelihood on the nanotime histogram; the model: each exponential convolved "
            "with the IRF and folded over the period, integrated over each TCSPC bin, plus a background uniform "
            "over the period; errors from the Fisher information; chi2_reduced is Pearson's at the fit",
        }


def histogram(nanotimes, tcspc, where="the nanotimes"):
    """Counts per TCSPC bin of an array of nanotime bins (or of several arrays)."""
    arrays = [nanotimes] if isinstance(nanotimes, np.ndarray) else list(nanotimes)
    counts = np.zeros(tcspc.bins, np.int64)
    for a in arrays:
        if a.size and int(a.max()) >= tcspc.bins:
            raise AnalysisError(f"{where}: nanotime bin {int(a.max())} lies beyond the period's {tcspc.bins} bins")
        counts += np.bincount(a, minlength=tcspc.bins)
    return counts


def sample_nanotimes(rng, n, tau, tcspc, sigma=0.0, shift=0.0):
    """n nanotime bins drawn from the exact process (for checks): Gaussian jitter plus exponential
    delay, folded over the period, floored to the bins."""
    t = rng.exponential(tau, n)
    if sigma > 0:
        t += rng.normal(shift, sigma, n)
    else:
        t += shift
    t = np.mod(t, tcspc.period)
    return np.minimum(t // tcspc.bin_width, tcspc.bins - 1).astype(np.uint16)


class _Model:
    """The counts per bin as a function of the fitted parameters (the fixed ones held)."""

    def __init__(self, tcspc, components, irf, background):
        self.tcspc, self.components, self.irf, self.background = tcspc, components, irf, background
        self.names = ["signal", "tau"] if components == 1 else ["signal", "tau1", "tau2", "photon_fraction1"]
        if background:
            self.names.append("background")
        if irf.histogram is not None:
            self.names.append("irf_shift_bins")
        else:
            if irf.fit_sigma:
                self.names.append("irf_sigma")
            if irf.fit_shift:
                self.names.append("irf_shift")
        self.flat = background_probabilities(tcspc)

    def decay(self, tau, p):
        irf = self.irf
        if irf.histogram is not None:
            return measured_irf_decay(irf.histogram, self.tcspc, tau, p.get("irf_shift_bins", 0.0))
        return decay_probabilities(self.tcspc, tau, p.get("irf_sigma", irf.sigma), p.get("irf_shift", irf.shift))

    def __call__(self, theta):
        p = dict(zip(self.names, theta))
        if self.components == 1:
            shape = self.decay(p["tau"], p)
        else:
            f = p["photon_fraction1"]
            shape = f * self.decay(p["tau1"], p) + (1.0 - f) * self.decay(p["tau2"], p)
        counts = p["signal"] * shape
        if self.background:
            counts = counts + p["background"] * self.flat
        return counts


def _start(counts, tcspc, components, irf, background):
    total = float(counts.sum())
    width = tcspc.widths()
    density = counts / width
    floor = float(np.mean(np.sort(density)[: max(1, density.size // 20)])) * tcspc.period if background else 0.0
    floor = min(floor, 0.5 * total)
    peak = int(np.argmax(counts))
    after = np.roll(counts - floor * width / tcspc.period, -peak).clip(0, None)
    t = np.arange(tcspc.bins) * tcspc.bin_width
    tau = float(np.sum(t * after) / max(np.sum(after), 1.0))
    tau = min(max(tau, 2.0 * tcspc.bin_width), tcspc.period)
    start = {"signal": total - floor, "tau": tau, "tau1": 0.4 * tau, "tau2": 2.0 * tau, "photon_fraction1": 0.5,
             "background": max(floor, 1e-3 * total)}
    if irf.histogram is not None:
        start["irf_shift_bins"] = 0.0
    # A Gaussian IRF to fit: its centre near the rising edge's half height, its width the rise's.
    level = floor / tcspc.period * width[peak]
    half = level + 0.5 * (counts[peak] - level)
    back = np.roll(counts, -peak - 1)[::-1][: max(1, tcspc.bins // 2)]  # the peak, then the bins before it
    below = np.nonzero(back < half)[0]
    rise = (below[0] if below.size else 1) * tcspc.bin_width
    if irf.fit_sigma:
        start["irf_sigma"] = irf.sigma if irf.sigma > 0 else max(2.0 * tcspc.bin_width, rise / 1.2)
    if irf.fit_shift:
        start["irf_shift"] = irf.shift if not irf.fit_sigma else (peak * tcspc.bin_width - 0.5 * rise)
    return start


def _bounds(names, tcspc):
    low = {"signal": 0.0, "tau": 0.05 * tcspc.bin_width, "tau1": 0.05 * tcspc.bin_width,
           "tau2": 0.05 * tcspc.bin_width, "photon_fraction1": 0.0, "background": 0.0,
           "irf_shift_bins": -tcspc.bins / 2.0, "irf_sigma": 0.05 * tcspc.bin_width, "irf_shift": -tcspc.period / 2.0}
    high = {"signal": np.inf, "tau": 20.0 * tcspc.period, "tau1": 20.0 * tcspc.period, "tau2": 20.0 * tcspc.period,
            "photon_fraction1": 1.0, "background": np.inf, "irf_shift_bins": tcspc.bins / 2.0,
            "irf_sigma": tcspc.period / 4.0, "irf_shift": tcspc.period}
    return [low[n] for n in names], [high[n] for n in names]


def _natural_scale(names, tcspc):
    return np.array([1.0 if n in ("irf_shift_bins", "photon_fraction1") else tcspc.bin_width for n in names])


def _deviance_residuals(counts, model):
    m = np.maximum(model, 1e-300)
    with np.errstate(divide="ignore", invalid="ignore"):
        term = np.where(counts > 0, counts * np.log(counts / m), 0.0)
    return np.sign(counts - m) * np.sqrt(np.maximum(2.0 * (m - counts + term), 0.0))


def _fisher_errors(model, theta, scale):
    """Errors from the inverse of the Poisson Fisher information sum_j dm_j/da dm_j/db / m_j."""
    m = np.maximum(model(theta), 1e-300)
    jac = np.empty((m.size, theta.size))
    for k in range(theta.size):
        h = 1e-6 * max(abs(theta[k]), scale[k])
        up, down = theta.copy(), theta.copy()
        up[k] += h
        down[k] -= h
        jac[:, k] = (model(up) - model(down)) / (2.0 * h)
    info = jac.T @ (jac / m[:, None])
    try:
        return np.sqrt(np.clip(np.diag(np.linalg.inv(info)), 0.0, None))
    except np.linalg.LinAlgError:
        return np.full(theta.size, math.nan)


def fit_decay(counts, tcspc, components=1, irf=None, background=True):
    """The lifetime fit of a nanotime histogram (counts per bin of tcspc): one or two exponentials
    convolved with irf (default: no jitter), plus a uniform background unless background is False.

    Two components give tau1 < tau2, photon_fraction1 (the share of the signal photons of tau1) and
    amplitude_fraction1 (its share of the decay's amplitude at time 0, photon fraction / tau)."""
    counts = np.asarray(counts, float)
    if counts.shape != (tcspc.bins,):
        raise AnalysisError(f"the histogram has {counts.size} bins, the period {tcspc.bins}")
    photons = int(round(counts.sum()))
    irf = irf or Irf()
    model = _Model(tcspc, components, irf, background)
    if photons < 10 * len(model.names):
        raise AnalysisError(f"{photons} photons are too few for a lifetime fit of {len(model.names)} parameters")
    start = _start(counts, tcspc, components, irf, background)
    theta0 = np.array([start[n] for n in model.names], float)
    low, high = np.array(_bounds(model.names, tcspc))
    theta0 = np.clip(theta0, low + 1e-9 * np.abs(theta0), high)
    # The fit moves u in theta = theta0 + scale u: steps of order one in every direction.
    scale = np.where(theta0 != 0, np.abs(theta0), _natural_scale(model.names, tcspc))
    try:
        solved = least_squares(
            lambda u: _deviance_residuals(counts, model(theta0 + scale * u)), np.zeros(theta0.size),
            bounds=((low - theta0) / scale, (high - theta0) / scale), method="trf", xtol=1e-12, ftol=1e-12,
            gtol=1e-12, max_nfev=2000,
        )
    except ValueError as e:
        raise AnalysisError(f"the lifetime fit did not converge: {e}") from None
    solved.x = theta0 + scale * solved.x
    theta = solved.x
    errors = _fisher_errors(model, theta, scale)
    curve = model(theta)
    dof = max(1, int(np.count_nonzero(curve > 0)) - theta.size)
    positive = curve > 0
    pearson = float(np.sum((counts[positive] - curve[positive]) ** 2 / curve[positive]))
    deviance = float(np.sum(_deviance_residuals(counts, curve) ** 2))
    values = dict(zip(model.names, map(float, theta)))
    errs = dict(zip(model.names, map(float, errors)))
    if components == 2 and values["tau1"] > values["tau2"]:
        values["tau1"], values["tau2"] = values["tau2"], values["tau1"]
        errs["tau1"], errs["tau2"] = errs["tau2"], errs["tau1"]
        values["photon_fraction1"] = 1.0 - values["photon_fraction1"]
    if components == 2:
        f, t1, t2 = values["photon_fraction1"], values["tau1"], values["tau2"]
        a1, a2 = f / t1, (1.0 - f) / t2
        values["amplitude_fraction1"] = a1 / (a1 + a2)
        # Through the photon fraction alone (the lifetimes' errors are in their own entries).
        errs["amplitude_fraction1"] = errs["photon_fraction1"] / (t1 * t2 * (a1 + a2) ** 2)
        values["mean_lifetime_intensity_weighted"] = f * t1 + (1.0 - f) * t2
    if "irf_sigma" in values:
        values["irf_fwhm"] = values["irf_sigma"] * FWHM_PER_SIGMA
        errs["irf_fwhm"] = errs["irf_sigma"] * FWHM_PER_SIGMA
    with np.errstate(divide="ignore", invalid="ignore"):
        residuals = np.where(positive, (counts - curve) / np.sqrt(curve), 0.0)
    return LifetimeFit(
        components=components, names=model.names, values=values, errors=errs, chi2_reduced=pearson / dof,
        deviance_reduced=deviance / dof, points=int(positive.sum()), photons=photons, curve=curve,
        residuals=residuals, irf=irf.describe,
    )

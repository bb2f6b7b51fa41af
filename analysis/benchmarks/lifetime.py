"""Speed of the lifetime fit: 10^7 nanotimes histogrammed and fitted.

    taskset -c N python3 analysis/benchmarks/lifetime.py [PHOTONS]

Draws PHOTONS nanotimes (default 10^7) of the exact process (4 ns, or 1 ns and 4 ns, behind a Gaussian
IRF of 100 ps FWHM, 5 % background, 40 MHz, 16 ps bins: 1563 bins) and times, as the median of 5
repeats, the histogram of the uint16 nanotimes alone and the histogram with each fit: one exponential
with the IRF of the settings, one with a Gaussian IRF fitted, two exponentials. Pin it to one core
(taskset) on a quiet machine.
"""

import sys

import numpy as np

from support import median_time
from velkadrimonta_analyze.fitting import lifetime

GRID = lifetime.Tcspc(25e-9, 16e-12)
FWHM = 100e-12


def nanotimes(rng, photons, parts):
    sigma = FWHM / lifetime.FWHM_PER_SIGMA
    out = [lifetime.sample_nanotimes(rng, int(photons * share), tau, GRID, sigma) for tau, share in parts]
    out.append((rng.uniform(0.0, GRID.period, photons // 20) // GRID.bin_width).astype(np.uint16))
    return np.concatenate(out)


def main():
    photons = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**7
    rng = np.random.default_rng(1)
    one = nanotimes(rng, photons, [(4e-9, 0.95)])
    two = nanotimes(rng, photons, [(1e-9, 0.3), (4e-9, 0.65)])
    cases = [
        ("histogram alone", one, None),
        ("1 exponential, IRF of the settings", one, (1, lifetime.Irf.of_settings(FWHM))),
        ("1 exponential, Gaussian IRF fitted", one, (1, lifetime.Irf(fit_sigma=True, fit_shift=True))),
        ("2 exponentials, IRF of the settings", two, (2, lifetime.Irf.of_settings(FWHM))),
    ]
    print(f"{photons} nanotimes, {GRID.bins} bins; median of 5, s (histogram included)")
    for name, data, fit in cases:
        if fit is None:
            seconds = median_time(lambda: lifetime.histogram(data, GRID), 5)
        else:
            seconds = median_time(lambda: lifetime.fit_decay(lifetime.histogram(data, GRID), GRID, *fit), 5)
        print(f"{name:40s} {seconds:8.3f}")


if __name__ == "__main__":
    main()

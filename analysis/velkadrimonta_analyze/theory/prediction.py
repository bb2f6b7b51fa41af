"""The theoretical values of one run, computed from its report."""

import math
from dataclasses import dataclass
from typing import List

import numpy as np

from . import formulas


@dataclass
class SpeciesPrediction:
    number: int
    box_molecules: int
    concentration: float  # molecules/um^3
    n: float  # mean number in the effective volume
    tau_d: float  # s
    diffusion_constant: float  # um^2/s
    brightness: float  # detected counts/s at the focus centre (after transmission)
    step_length: float  # um
    periodic_grid: tuple  # um, the period the walk really has
    rate_per_molecule: float  # mean detected counts/s of one molecule of the box
    box_n: float  # mean number in the effective volume as the walk spreads the molecules

    @property
    def periodic_volume(self):
        return self.periodic_grid[0] * self.periodic_grid[1] * self.periodic_grid[2]


@dataclass
class Prediction:
    species: List[SpeciesPrediction]
    s: float  # structure parameter wZ / wXY
    effective_volume: float  # um^3
    box_volume: float  # um^3
    grid: tuple
    wxy: float
    wz: float
    signal_rate: float  # F, counts/s
    background_rate: float  # B, counts/s
    background_factor: float  # (F / (F + B))^2
    step_mean: float  # counts per step
    step_excess_variance: float  # variance beyond Poisson, counts^2 per step
    time_step: float

    @property
    def background_only(self):
        """No molecule adds a photon on average (brightness or transmission 0, or a box so large
        that the molecules are never near the focus): the counts are the background alone."""
        return not (self.signal_rate > 0 and math.isfinite(self.signal_rate))

    def _none(self, tau):
        return np.full(np.shape(tau), math.nan)

    @property
    def numbers(self):
        return [p.n for p in self.species]

    @property
    def tau_ds(self):
        return [p.tau_d for p in self.species]

    @property
    def brightnesses(self):
        return [p.brightness for p in self.species]

    def open_g(self, tau):
        """Open-solution curve with background, as the correlator should see it."""
        if self.background_only:
            return self._none(tau)
        return self.background_factor * formulas.mixture_g(tau, self.numbers, self.tau_ds, self.brightnesses, self.s)

    def box_g(self, tau):
        """Periodic-box curve with background."""
        if self.background_only:
            return self._none(tau)
        return self.background_factor * formulas.box_mixture_g(
            tau,
            [p.box_molecules for p in self.species],
            [p.diffusion_constant for p in self.species],
            self.brightnesses,
            self.wxy,
            self.wz,
            [p.periodic_grid for p in self.species],
        )

    @property
    def total_n(self):
        return sum(self.numbers)

    @property
    def apparent_n(self):
        """N that a one-component fit should find: (sum eps N)^2 / sum eps^2 N / background factor."""
        if self.background_only:
            return math.nan
        eps = np.asarray(self.brightnesses)
        n = np.asarray(self.numbers)
        return float(np.sum(eps * n) ** 2 / np.sum(eps * eps * n) / self.background_factor)

    @property
    def apparent_box_n(self):
        """1 / G(0+) of the box model: the box lowers the amplitude by 1/n_box per species."""
        if self.background_only:
            return math.nan
        return float(1.0 / self.box_g(np.array([0.0]))[0])

    @property
    def apparent_tau_d(self):
        """Amplitude-weighted diffusion time (exact for one species)."""
        if self.background_only:
            return math.nan
        weights = np.asarray(self.brightnesses) ** 2 * np.asarray(self.numbers)
        return float(np.sum(weights * np.asarray(self.tau_ds)) / np.sum(weights))

    @property
    def moment_brightness(self):
        """Predicted var/mean - 1 of the step counts (counts per step per molecule)."""
        return self.step_excess_variance / self.step_mean if self.step_mean > 0 else math.nan

    @property
    def moment_number(self):
        return self.step_mean**2 / self.step_excess_variance if self.step_excess_variance > 0 else math.nan


def predict(report):
    wxy, wz = report.wxy, report.wz
    grid = (report.grid_x, report.grid_y, report.grid_z)
    volume = report.box_volume
    veff = formulas.effective_volume(wxy, wz)
    thinning = report.transmission / 100.0
    species = []
    for s in report.species:
        concentration = formulas.molecules_per_um3(s.partial_concentration)
        brightness = s.brightness * min(max(thinning, 0.0), 1.0)
        step = math.sqrt(6.0 * s.diffusion_constant * report.time_step)
        periodic = formulas.periodic_edges(grid, step)
        periodic_volume = periodic[0] * periodic[1] * periodic[2]
        species.append(
            SpeciesPrediction(
                number=s.number,
                box_molecules=s.molecules,
                concentration=concentration,
                n=concentration * veff,
                tau_d=formulas.diffusion_time(wxy, s.diffusion_constant),
                diffusion_constant=s.diffusion_constant,
                brightness=brightness,
                step_length=step,
                periodic_grid=periodic,
                rate_per_molecule=brightness * formulas.profile_integral(wxy, wz) / periodic_volume,
                box_n=s.molecules * veff / periodic_volume,
            )
        )
    signal = sum(p.rate_per_molecule * p.box_molecules for p in species)
    background = report.shot_noise * 1000.0
    if not (signal > 0 and math.isfinite(signal)):
        # Background alone: Poisson counts, no excess variance (and no box sums over a box of 1e308 um).
        mean, excess = background * report.time_step, 0.0
    else:
        mean, excess = formulas.step_moments(
            [p.box_molecules for p in species],
            [p.brightness for p in species],
            report.time_step,
            wxy,
            wz,
            [p.periodic_volume for p in species],
            background,
        )
    factor = formulas.background_factor(signal, background) if signal > 0 else math.nan
    return Prediction(
        species=species,
        s=wz / wxy,
        effective_volume=veff,
        box_volume=volume,
        grid=grid,
        wxy=wxy,
        wz=wz,
        signal_rate=signal,
        background_rate=background,
        background_factor=factor,
        step_mean=mean,
        step_excess_variance=excess,
        time_step=report.time_step,
    )

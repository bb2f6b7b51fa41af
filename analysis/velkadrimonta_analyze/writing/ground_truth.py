"""What an exported file carries of its run: the report's settings and species values under names that
carry their unit, the run's theory (N, tauD, the mean rate) and its photophysics, each where the run
has it."""

from ..reading import report
from ..theory import prediction
from ..analysis_error import AnalysisError

# Ground-truth names carry their unit, as the keys of fit.json do; each fits a PTU tag name with "VDM_".
SETTING_NAMES = {
    "cycles": ("cycles", ""),
    "measurement_time": ("measurement_time_s", "s"),
    "time_step": ("time_step_s", "s"),
    "total_steps": ("total_steps", ""),
    "grid_x": ("grid_x_um", "um"),
    "grid_y": ("grid_y_um", "um"),
    "grid_z": ("grid_z_um", "um"),
    "wxy": ("wxy_um", "um"),
    "wz": ("wz_um", "um"),
    "transmission": ("transmission_percent", "%"),
    "shot_noise": ("shot_noise_kcps", "kcps"),
    "dead_time": ("dead_time_s", "s"),
    "ap_fraction": ("ap_fraction_percent", "%"),
    "ap_decay": ("ap_decay_s", "s"),
    "species_count": ("species_count", ""),
    "molecule_count": ("molecule_count", ""),
    "molar_concentration": ("molar_concentration_M", "M"),
    "bleach_rate": ("bleach_rate_per_s", "1/s"),
}
SPECIES_NAMES = {
    "molecules": ("species_molecules", ""),
    "partial_concentration": ("species_concentration_M", "M"),
    "diffusion_constant": ("species_D_um2_per_s", "um^2/s"),
    "brightness_kcps": ("species_brightness_kcps", "kcps"),
    "saturation_kcps": ("species_saturation_kcps", "kcps"),
    "bleach_limit": ("species_bleach_limit", "photons"),
}


def of_run(run):
    """What the file carries of the run: [(name, value, unit, description)], species values as lists."""
    rep = run.report
    rows = []
    # The step and the cycle's length as the run computed them, where the report gives every digit.
    exact = {"time_step": rep.step, "measurement_time": float(rep.total_steps) * rep.step}
    for name, label, _, _ in report.SETTINGS_ROWS:
        key, unit = SETTING_NAMES[name]
        value = exact[name] if rep.exact_time_step is not None and name in exact else getattr(rep, name)
        rows.append((key, value, unit, label.strip().rstrip(":")))
    rows.append(("species_number", [s.number for s in rep.species], "", "number of each species with molecules"))
    for name, label, _, _ in report.SPECIES_ROWS:
        key, unit = SPECIES_NAMES[name]
        rows.append((key, [getattr(s, name) for s in rep.species], unit, label.strip().rstrip(":")))
    rows.append(("detector_model", run.detector_model, "", "per step: counts per time step; continuous: time tags"))
    if run.seed is not None:
        rows.append(("seed", int(run.seed), "", "the run's seed (left out when unknown)"))
    if run.time_tags:
        rows.append(("clock_s", run.clock, "s", "the simulator's time-tag clock"))
    try:
        pred = prediction.predict(rep)
    except (AnalysisError, ValueError, ZeroDivisionError, OverflowError):
        pred = None
    if pred is not None and rep.species:
        rows.append(
            ("theory_N", [p.n for p in pred.species], "", "mean molecules in the effective volume, per species")
        )
        rows.append(("theory_N_total", float(sum(p.n for p in pred.species)), "", "sum of theory_N"))
        rows.append(("theory_tauD_s", [p.tau_d for p in pred.species], "s", "wXY^2 / (4 D), per species"))
        rows.append(("theory_mean_rate_kHz", pred.step_mean / rep.time_step / 1000.0, "kHz", "mean count rate"))
    return rows + photophysics_truth(rep)


def photophysics_truth(rep):
    """The ground truth of several detectors, FRET, dark states, lifetimes and pulsed excitation, each only
    where the run has it: [(name, value, unit, description)], per detector, species or state as lists."""
    rows = []
    if rep.detectors:
        rows += [
            ("detector_names", rep.detector_names, "", "the detectors in channel order (channel = position from 0)"),
            ("detector_channels", [d.channel for d in rep.detectors], "", "the spectral channel of each detector"),
            ("detector_split", [d.split for d in rep.detectors], "", "the fraction of its channel's light it gets"),
            ("detector_dead_time_s", [d.dead_time_s for d in rep.detectors], "s", "each detector's dead time"),
            ("detector_background_kcps", [d.background_kcps for d in rep.detectors], "kcps", "each one's background"),
            ("detector_ap_percent", [d.afterpulse_fraction_percent for d in rep.detectors], "%",
             "each one's afterpulse probability"),
            ("detector_ap_decay_s", [d.afterpulse_decay_s for d in rep.detectors], "s", "each one's afterpulse decay"),
            ("spectral_channels", rep.channels, "", "the spectral channels, as emission_species_S lists them"),
        ]
        for number in sorted(rep.emission):
            rows.append((f"emission_species_{number}", [rep.emission[number].get(c, 0.0) for c in rep.channels], "",
                         f"the fraction of species {number}'s photons into each spectral channel"))
        for number in sorted(rep.routing):
            rows.append((f"routing_species_{number}", rep.routing[number], "",
                         f"the probability that a photon of species {number} reaches each detector"))
    if rep.fret:
        numbers = sorted(rep.fret)
        rows += [
            ("fret_species", numbers, "", "the species of a donor/acceptor pair"),
            ("fret_efficiency", [rep.fret[n].efficiency for n in numbers], "", "the set FRET efficiency E"),
            ("fret_donor", [rep.fret[n].donor for n in numbers], "", "the donor's spectral channel"),
            ("fret_acceptor", [rep.fret[n].acceptor for n in numbers], "", "the acceptor's spectral channel"),
            ("fret_gamma", [rep.fret[n].gamma for n in numbers], "", "acceptor photons per donor photon lost"),
            ("fret_leakage", [rep.fret[n].leakage for n in numbers], "", "donor light in the acceptor channel"),
            ("fret_direct_excitation", [rep.fret[n].direct_excitation for n in numbers], "",
             "direct excitation of the acceptor"),
        ]
    states = [(n, s) for n in sorted(rep.dark_states) for s in rep.dark_states[n]]
    if states:
        rows += [
            ("dark_state_species", [n for n, _ in states], "", "the species of each dark state"),
            ("dark_state_fraction", [s.fraction for _, s in states], "", "T, the equilibrium dark fraction"),
            ("dark_state_time_s", [s.time_s for _, s in states], "s", "tau, the relaxation time"),
            ("dark_state_driven", [int(s.excitation_driven) for _, s in states], "",
             "1: the rate into it follows the excitation (T and tau at the focus centre)"),
        ]
    if rep.lifetimes:
        numbers = sorted(rep.lifetimes)
        rows.append(("lifetime_species", numbers, "", "the species with a fluorescence lifetime"))
        rows.append(("lifetime_s", [rep.lifetimes[n] for n in numbers], "s", "each one's fluorescence lifetime"))
    if rep.pulsed:
        rows += [
            ("repetition_rate_hz", rep.excitation.repetition_rate_hz, "Hz", "the pulsed laser's repetition rate"),
            ("irf_fwhm_s", rep.excitation.irf_fwhm_s, "s", "FWHM of the Gaussian instrument response"),
            ("tcspc_bin_s", rep.excitation.tcspc_bin_s, "s", "the TCSPC bin of the nanotimes"),
        ]
    return rows

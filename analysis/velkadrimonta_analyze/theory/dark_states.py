"""The run's dark states as the correlation sees them: the triplet model's set values and the exact
factor they put on the box theory.

A dark state of fraction T and relaxation time tau is a two-state process of its own; the step's
emission is scaled by the fraction of the step the molecule spent bright, so the counts of a species
of n molecules in the box correlate as 1 + n G(j) = (1 + n G_bright(j)) A(j) at lag j >= 1 steps, with
A(j) = prod over its states of 1 + T/(1-T) (tau/dt)^2 (1 - e^(-dt/tau))^2 e^(-(j-1) dt/tau). The triplet
term of the fits, T'/(1-T') e^(-j dt/tau) on the step lattice, has the same shape: its T' is T with
T'/(1-T') = c T/(1-T), c = (sinh(x/2)/(x/2))^2, x = dt/tau, what averaging within the step does.
"""

import math

import numpy as np

from . import formulas


def states(rep):
    """{species number: [DarkState, ...]} of the species with molecules (empty without dark states)."""
    known = {s.number for s in rep.species}
    return {k: v for k, v in (getattr(rep, "dark_states", None) or {}).items() if v and k in known}


def step_factor(time_step, tau):
    """c: what the step's average does to the amplitude T/(1-T) of the term on the step lattice."""
    half = 0.5 * time_step / tau
    return (math.sinh(half) / half) ** 2 if half < 350 else math.inf


def as_fitted(fraction, time_s, time_step):
    """T' of the triplet term for a state of fraction T and time tau, sampled at the time step."""
    amplitude = step_factor(time_step, time_s) * fraction / (1.0 - fraction)
    return amplitude / (1.0 + amplitude) if math.isfinite(amplitude) else 1.0


def triplet_setting(rep):
    """What the triplet term's set values are: (set {T, tauT} as the model sees them, typed {T, tauT},
    note). No dark state: T = 0. One and the same state in every species: its T (as the step lattice
    shows it) and tau. Otherwise no set value, and the note says what the run sets."""
    found = states(rep)
    if not found:
        return {"T": 0.0}, {"T": 0.0}, "the run has no dark state: T = 0"
    described = "; ".join(
        f"species {k}: " + ", ".join(
            f"T = {d.fraction:g}, tau = {d.time_s:g} s"
            + (" (excitation-driven, at the focus centre)" if d.excitation_driven else "")
            for d in v
        )
        for k, v in sorted(found.items())
    )
    every = [s.number for s in rep.species]
    alike = {(d.fraction, d.time_s, d.excitation_driven) for v in found.values() for d in v}
    single = len(alike) == 1 and all(len(found.get(k, ())) == 1 for k in every)
    if single and not next(iter(alike))[2]:
        fraction, time_s, _ = next(iter(alike))
        fitted = as_fitted(fraction, time_s, rep.time_step)
        return (
            {"T": fitted, "tauT": time_s},
            {"T": fraction, "tauT": time_s},
            f"the run's dark state ({described}); set T = {fitted:.6g} is T as the step's average shows it on the "
            f"step lattice, T'/(1-T') = c T/(1-T) with c = {step_factor(rep.time_step, time_s):.6g}",
        )
    why = (
        "an excitation-driven state's T and tau vary over the focus, so no single term has set values"
        if any(d.excitation_driven for v in found.values() for d in v)
        else "one triplet term cannot stand for several dark states or for species that differ in theirs"
    )
    return {}, {}, f"the run's dark states ({described}): {why}"


def _telegraph(tau_lags, states_of, time_step, m):
    """A(j) - 1 on the multiple-tau lags (each channel averaged as the correlator bins)."""
    factor = np.ones_like(tau_lags)
    for d in states_of:
        amplitude = step_factor(time_step, d.time_s) * d.fraction / (1.0 - d.fraction)
        factor = factor * (1.0 + amplitude * formulas.exponential_on_lags(tau_lags, d.time_s, time_step, m))
    return factor - 1.0


def exact(rep):
    """Whether the theory can carry the run's dark states exactly (none of them excitation-driven)."""
    found = states(rep)
    return bool(found) and not any(d.excitation_driven for v in found.values() for d in v)


def box_curve(pred, rep, tau, m):
    """The periodic-box curve with the dark states (the background's dilution included, the detector's
    compression not): each species' 1 + n G = (1 + n G_bright) A, weighted by its mean detected rate,
    which the dark states lower by prod (1 - T)."""
    found = states(rep)
    tau = np.atleast_1d(np.asarray(tau, float))
    rates, curves = [], []
    for p in pred.species:
        bright = float(np.prod([1.0 - d.fraction for d in found.get(p.number, ())]))
        own = formulas.box_mixture_g(tau, [p.box_molecules], [p.diffusion_constant], [1.0], pred.wxy, pred.wz,
                                     [p.periodic_grid])
        a = 1.0 + _telegraph(tau, found.get(p.number, ()), pred.time_step, m)
        n = p.box_molecules
        curves.append(((1.0 + n * own) * a - 1.0) / n)
        rates.append(p.rate_per_molecule * n * bright)
    rates = np.array(rates)
    signal = rates.sum()
    mix = sum(r * r * c for r, c in zip(rates, curves)) / (signal * signal)
    return formulas.background_factor(signal, pred.background_rate) * mix


def limit_text(rep):
    """The model limit of a run with dark states: what they add to G and which fits carry them."""
    found = states(rep)
    listed = "; ".join(
        f"species {k}: " + ", ".join(f"T = {d.fraction:g}, tau = {d.time_s:g} s"
                                     + (" (excitation-driven)" if d.excitation_driven else "") for d in v)
        for k, v in sorted(found.items())
    )
    carried = (
        "the box theory of every fit carries them exactly, and the moments' theory does not (their mean rate "
        "is prod (1 - T) of it)"
        if exact(rep)
        else "an excitation-driven state's share varies over the focus: neither the box theory nor the moments' "
        "theory carries it"
    )
    return (f"{listed}: a blinking term at lags near their times in G, which the plain models "
            f"and the periodic-box check ignore and a model with +t (e.g. --model 1c+t) carries; {carried}")

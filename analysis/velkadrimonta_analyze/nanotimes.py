"""The nanotimes of a run with pulsed excitation: the histogram of every cycle, the lifetime fits against
the settings, and FLCS of its species; fit.json's "lifetime" and "flcs", their files and console lines.
A run without nanotimes gets none of them."""

import math
import os
import sys
from dataclasses import dataclass
from typing import Callable

import matplotlib.pyplot as plt
import numpy as np

from . import __version__, defaults
from .reading import facts, timetags
from .theory import dark_states
from .fitting import flcs, jackknife, lifetime
from .writing import outputs
from .analysis_error import AnalysisError

DISTINCT = 0.05  # lifetimes closer than this (relative) are one pattern to FLCS and one to the fit


def pulsed(rep):
    excitation = getattr(rep, "excitation", None)
    return excitation is not None and excitation.pulsed


def grid_of(rep):
    return lifetime.Tcspc(rep.excitation.period_s, rep.excitation.tcspc_bin_s)


def irf_of(rep):
    return lifetime.Irf.of_settings(rep.excitation.irf_fwhm_s)


_COUNT_NAME = facts.name_pattern("count")


@dataclass
class Cycle:
    """One cycle's photons: nanotimes() their TCSPC bins and steps() the step of each, in the tags' order."""

    name: str  # the nanotimes' file (or array) in messages
    nanotimes: Callable
    steps: Callable


def file_cycles(count_paths, total_steps):
    """The cycles of a run folder, from the count files' paths: the nanotime file beside each time-tag file,
    the steps from the count file."""
    out = []
    for path in count_paths:
        folder, name = os.path.split(path)
        k = int(_COUNT_NAME.match(name).group(1))
        tags = os.path.join(folder, timetags.TIMETAG_PATTERN.format(cycle=k))
        nanotime_path = os.path.join(folder, timetags.NANOTIME_PATTERN.format(cycle=k))
        out.append(Cycle(
            nanotime_path,
            lambda tags=tags, nanotime_path=nanotime_path: read_nanotimes(nanotime_path, _tag_count(tags)),
            lambda tags=tags, path=path: np.concatenate(
                [s for _, s in timetags._tags_with_steps(tags, path, total_steps)] or [np.zeros(0, np.int64)]
            ),
        ))
    return out


def held_cycles(counts, nanotimes, total_steps):
    """The cycles of a run held in memory: its counts per step and its nanotimes per cycle."""
    counts, nanotimes = list(counts), list(nanotimes)
    if len(nanotimes) != len(counts):
        raise AnalysisError(f"Run.nanotimes: {len(nanotimes)} arrays, but the run has {len(counts)} cycles")
    out = []
    for k, (held, values) in enumerate(zip(counts, nanotimes)):
        name = f"Run.nanotimes[{k}]"

        def taken(values=values, held=held, name=name):
            values = np.asarray(values)
            if values.ndim != 1 or values.dtype.kind not in "iu":
                raise AnalysisError(f"{name}: {values.dtype} array of shape {values.shape}, not one bin per photon")
            photons = int(np.asarray(held).sum(dtype=np.int64))
            if values.size != photons:
                raise AnalysisError(f"{name}: {values.size} nanotimes, but the cycle holds {photons} counts")
            return values.astype(np.int64, copy=False)

        out.append(Cycle(name, taken,
                         lambda held=held: np.repeat(np.arange(total_steps, dtype=np.int64), np.asarray(held))))
    return out


def read_nanotimes(path, photons=None):
    """A nanotime file (uint16 LE, one per tag); photons: the tags it must hold."""
    try:
        size = os.stat(path).st_size
    except FileNotFoundError:
        raise AnalysisError(f"{path}: the nanotime file of a run with pulsed excitation is missing") from None
    expected = None if photons is None else photons * lifetime.NANOTIME_DTYPE.itemsize
    if size % lifetime.NANOTIME_DTYPE.itemsize or (expected is not None and size != expected):
        raise AnalysisError(
            f"{path}: {size} bytes, but {'its tags' if photons is None else f'the {photons} tags'} need "
            f"{expected if expected is not None else 'an even number of'} bytes; the file is damaged"
        )
    return np.fromfile(path, dtype=lifetime.NANOTIME_DTYPE)


def run_histogram(cycles, grid):
    """The nanotime histogram of every cycle, and the photons per cycle."""
    counts = np.zeros(grid.bins, np.int64)
    photons = []
    for cycle in cycles:
        nanotimes = cycle.nanotimes()
        counts += lifetime.histogram(nanotimes, grid, where=cycle.name)
        photons.append(int(nanotimes.size))
    return counts, photons


def _tag_count(tag_path):
    try:
        return os.stat(tag_path).st_size // timetags.TIMETAG_DTYPE.itemsize
    except FileNotFoundError:
        raise AnalysisError(f"{tag_path}: the time-tag file of a run with pulsed excitation is missing") from None


def species_lifetimes(rep):
    """{species number: lifetime s} of the species with molecules that have one."""
    known = {s.number for s in rep.species}
    return {k: v for k, v in (getattr(rep, "lifetimes", None) or {}).items() if k in known}


def signal_shares(rep, pred):
    """Each species' share of the detected signal photons at a low rate: its molecules' rate in the box,
    dimmed by its dark states, times the share of its photons that reaches a detector."""
    dark = dark_states.states(rep)
    routing = getattr(rep, "routing", None) or {}
    rates = {}
    for p in pred.species:
        bright = float(np.prod([1.0 - d.fraction for d in dark.get(p.number, ())]))
        reach = sum(routing[p.number]) if p.number in routing else 1.0
        rates[p.number] = p.rate_per_molecule * p.box_molecules * bright * reach
    total = sum(rates.values())
    return {k: (r / total if total > 0 else math.nan) for k, r in rates.items()}


def _distinct(values):
    out = []
    for v in sorted(values):
        if not out or v > out[-1] * (1 + DISTINCT):
            out.append(v)
    return out


def lifetime_sets(rep, pred):
    """The set values of the one- and two-exponential fits, where the run has them."""
    lifetimes = species_lifetimes(rep)
    distinct = _distinct(lifetimes.values())
    shares = signal_shares(rep, pred)
    one = {"tau": distinct[0]} if len(distinct) == 1 and len(lifetimes) == len(pred.species) else {}
    two = {}
    if len(distinct) == 2 and len(lifetimes) == len(pred.species):
        short = sum(shares[k] for k, v in lifetimes.items() if v <= distinct[0] * (1 + DISTINCT))
        two = {"tau1": distinct[0], "tau2": distinct[1], "photon_fraction1": short}
        a1, a2 = short / distinct[0], (1 - short) / distinct[1]
        two["amplitude_fraction1"] = a1 / (a1 + a2)
    return one, two, len(distinct)


def _deviations(fit, set_values):
    out = {}
    for name, value in set_values.items():
        error = fit.errors.get(name)
        if error is not None and math.isfinite(error) and error > 0 and name in fit.values:
            out[name] = (fit.values[name] - value) / error
    return out


def fit_lifetimes(counts, grid, irf, one_set, two_set, distinct):
    """The histogram fitted with one exponential and, where `distinct` lifetimes are two or more, with two:
    (the fits, fit.json's entry of each, a failed fit's naming why)."""
    fits, entries = {}, {}
    for key, components, set_values in (("one_exponential", 1, one_set), ("two_exponentials", 2, two_set)):
        if components == 2 and distinct < 2:
            continue
        try:
            fit = lifetime.fit_decay(counts, grid, components, irf)
        except AnalysisError as e:
            entries[key] = {"failed": str(e)}
            continue
        fits[key] = fit
        entries[key] = dict(fit.summary(), set=set_values, deviation_to_set=_deviations(fit, set_values))
    return fits, entries


def analyse_lifetimes(cycles, rep, pred):
    """fit.json's "lifetime" and what its files need: the histogram of every cycle fitted with one
    exponential and, when the run's species have two lifetimes, with two; the IRF of the settings."""
    grid = grid_of(rep)
    counts, photons = run_histogram(cycles, grid)
    irf = irf_of(rep)
    one_set, two_set, distinct = lifetime_sets(rep, pred)
    fits, entries = fit_lifetimes(counts, grid, irf, one_set, two_set, distinct)
    entry = {
        "tcspc": {"period_s": grid.period, "bin_s": grid.bin_width, "bins": grid.bins,
                  "irf_fwhm_s": rep.excitation.irf_fwhm_s},
        "photons": int(counts.sum()),
        "photons_per_cycle": photons,
        "lifetimes_set_s": {str(k): v for k, v in sorted(species_lifetimes(rep).items())},
        "signal_shares_set": {str(k): v for k, v in sorted(signal_shares(rep, pred).items())},
        "fits": entries,
        "note": "nanotime histogram of every cycle; set values at a low rate (pile-up and the dead time skew the "
        "histogram to early nanotimes as the rate grows: velkadrimonta_analyze.pileup)",
    }
    return entry, {"counts": counts, "grid": grid, "fits": fits, "irf": irf}


def flcs_species(rep, pred):
    """The species FLCS can tell apart: every species has a lifetime and no two are alike; else None."""
    lifetimes = species_lifetimes(rep)
    if len(pred.species) < 2 or len(lifetimes) != len(pred.species):
        return None
    if len(_distinct(lifetimes.values())) != len(lifetimes):
        return None
    return [lifetimes[p.number] for p in pred.species]


def has_background(rep):
    detectors = getattr(rep, "detectors", None) or []
    return (
        rep.shot_noise > 0 or rep.ap_fraction > 0
        or any(d.background_kcps > 0 or d.afterpulse_fraction_percent > 0 for d in detectors)
    )


def _cycle_photons(cycles):
    for cycle in cycles:
        steps = cycle.steps()
        nanotimes = cycle.nanotimes()
        if nanotimes.size != steps.size:
            raise AnalysisError(f"{cycle.name}: {nanotimes.size} nanotimes for {steps.size} photons")
        yield steps, nanotimes


def analyse_flcs(cycles, rep, pred, histogram, m=defaults.M):
    """fit.json's "flcs" and the curves for its files: the filters from the species' decay patterns (the
    settings' lifetimes and IRF) and a flat one for background and afterpulses when the run has them."""
    lifetimes = flcs_species(rep, pred)
    grid, sigma = grid_of(rep), irf_of(rep).sigma
    patterns = [lifetime.decay_probabilities(grid, tau, sigma) for tau in lifetimes]
    background = has_background(rep)
    if background:
        patterns.append(lifetime.background_probabilities(grid))
    weights = flcs.filters(patterns, histogram)
    count = len(cycles)
    segments = 0
    if count < jackknife.MIN_PIECES:
        segments = jackknife.segments_per_cycle(1, rep.total_steps, rep.time_step, max(pred.tau_ds), 4096)
        if segments * count < jackknife.MIN_PIECES:
            raise AnalysisError(
                f"{count} cycle(s) of {rep.total_steps} steps are too few for FLCS errors (3 cycles, or cycles of "
                f"{jackknife.MIN_PIECES} x {jackknife.SEGMENT_TAUD} diffusion times)"
            )
    curves = flcs.correlate(_cycle_photons(cycles), weights, len(lifetimes),
                            rep.total_steps, rep.time_step, m, segments)
    entries, results = {}, {}
    for k, (p, tau) in enumerate(zip(pred.species, lifetimes)):
        entry, result = flcs.fit_species(curves, k, p, pred.s, pred.wxy, pred.wz)
        entry["lifetime_s"] = tau
        entries[str(p.number)] = entry
        results[(k, k)] = result
    longest = max(pred.tau_ds)
    cross = {f"{pred.species[k].number}-{pred.species[l].number}": flcs.cross_summary(curves, k, l, longest)
             for (k, l) in curves.g if k != l}
    check = np.abs(weights @ np.array(patterns).T - np.eye(len(patterns)))
    entry = {
        "patterns": [f"species {p.number}: {tau:g} s" for p, tau in zip(pred.species, lifetimes)]
        + (["background (flat)"] if background else []),
        "filter_identity_error": float(check.max()),
        "errors": f"jackknife over {len(curves.pieces[(0, 0)].curves) if curves.pieces[(0, 0)] else 0} "
        f"{curves.source}",
        "species": entries,
        "cross": cross,
        "m": m,
        "method": "filters F = (M^T D^-1 M)^-1 M^T D^-1 from the decay patterns M (the settings' lifetimes and IRF) "
        "and the measured histogram D; each photon weighs F[k][its nanotime bin] in species k's trace per step; "
        "multiple-tau correlation of the filtered traces (G_kl = <w_k w_l'> / <w_k><w_l> - 1); each species' curve "
        "fitted with one component, S fixed; set: N = C pi^1.5 wXY^2 wZ and tauD of the species alone, no "
        "background dilution (the filter removes it); theory: the same fit of the species' own periodic-box curve",
    }
    return entry, {"curves": curves, "fits": results, "lifetimes": lifetimes, "steps": rep.total_steps}


def run_extra(folders, result, rep, m=defaults.M, quiet=False):
    """For a run folder (or pooled runs) with pulsed excitation: "lifetime" (and "flcs" for species of
    distinct lifetimes) into result, and a writer of their files; None for a run without nanotimes."""
    if not pulsed(rep):
        return None
    paths = [p if os.path.isabs(p) else os.path.join(folders[0], p) for p in rep.data_files]
    return extra_of(file_cycles(paths, rep.total_steps), result, rep, os.path.basename(os.path.normpath(folders[0])),
                    m, quiet)


def extra_of(cycles, result, rep, name, m=defaults.M, quiet=False):
    """The "lifetime" and "flcs" of the cycles into result, and a writer of their files (name: the run's, in
    the figures' titles)."""
    from .theory import prediction

    pred = prediction.predict(rep)
    if not quiet:
        print("fitting the nanotime histogram", file=sys.stderr, flush=True)
    entry, life = analyse_lifetimes(cycles, rep, pred)
    result["lifetime"] = entry
    flcs_arrays = None
    if flcs_species(rep, pred):
        if not quiet:
            print("FLCS: correlating the filtered time tags", file=sys.stderr, flush=True)
        try:
            result["flcs"], flcs_arrays = analyse_flcs(cycles, rep, pred, life["counts"], m)
        except AnalysisError as e:
            result["flcs"] = {"failed": str(e)}

    def write(folder):
        write_lifetime_files(folder, life, entry, name)
        if flcs_arrays is not None:
            write_flcs_files(folder, flcs_arrays, result["flcs"], pred, name)

    return write


def _ns(value, digits=4):
    return f"{value * 1e9:.{digits}g}"


def lifetime_legend(key, fit):
    v, e = fit.values, fit.errors
    if fit.components == 1:
        text = f"τ = {_ns(v['tau'])} ± {_ns(e['tau'], 2)} ns"
    else:
        text = (f"τ1 = {_ns(v['tau1'])} ± {_ns(e['tau1'], 2)} ns, τ2 = {_ns(v['tau2'])} ± {_ns(e['tau2'], 2)} ns, "
                f"photons of τ1 {v['photon_fraction1']:.3f} ± {e['photon_fraction1']:.2g}")
    return f"{key.replace('_', ' ')}: {text}, χ²/dof {fit.chi2_reduced:.3g}"


def _irf_shown(life):
    """The IRF on the bins as the fits used it, and its legend text."""
    irf, grid = life["irf"], life["grid"]
    if irf.histogram is not None:
        return np.asarray(irf.histogram, float), "measured IRF"
    # The IRF of the best fit (a poor one bends its IRF to make up for the decay it misses).
    fitted = min(life["fits"].values(), key=lambda f: f.chi2_reduced, default=None)
    values = fitted.values if fitted is not None else {}
    sigma, shift = values.get("irf_sigma", irf.sigma), values.get("irf_shift", irf.shift)
    what = "Gaussian IRF fitted" if irf.fit_sigma else "IRF of the settings"
    fwhm = sigma * lifetime.FWHM_PER_SIGMA * 1e12
    return lifetime.irf_probabilities(grid, sigma, shift), f"{what} (FWHM {fwhm:.3g} ps)"


def lifetime_figure(life, title):
    """The histogram on a log scale with each fit and the IRF, the residuals of each fit below."""
    grid, counts, fits = life["grid"], life["counts"], life["fits"]
    t = grid.edges()[:-1] * 1e9
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8.0, 6.4), sharex=True, constrained_layout=True,
                                      gridspec_kw={"height_ratios": [3, 1.4]})
    top.step(t, np.where(counts > 0, counts, np.nan), where="post", color="0.35", lw=0.8,
             label=f"nanotimes ({int(counts.sum())} photons, bins of {grid.bin_width * 1e12:g} ps)")
    shape, what = _irf_shown(life)
    if counts.max() > 0:
        scaled = shape * counts.max() / max(shape.max(), 1e-300)
        top.plot(t, np.where(scaled > 0.5, scaled, np.nan), color="tab:blue", lw=0.8, ls=":", label=f"{what}, scaled")
    for k, (key, fit) in enumerate(fits.items()):
        colour = outputs.COLOURS[k % len(outputs.COLOURS)]
        top.plot(t, fit.curve, color=colour, lw=1.2, label=lifetime_legend(key, fit))
        bottom.plot(t, fit.residuals, ".", ms=1.5, color=colour, alpha=0.7)
    top.set_yscale("log")
    floor = max(0.5, 0.3 * float(np.min(counts[counts > 0]))) if np.any(counts > 0) else 0.5
    top.set_ylim(bottom=floor)
    top.set_ylabel("photons per bin")
    top.set_title(title, fontsize=10)
    top.legend(fontsize=7.5, loc="upper right")
    top.grid(True, which="major", alpha=0.3)
    outputs.residual_axis(bottom, "(data - fit) / √fit", "nanotime [ns]", levels=(-3, 3), log=False)
    return fig


def write_lifetime_files(folder, life, entry, name):
    grid, counts, fits = life["grid"], life["counts"], life["fits"]
    with open(os.path.join(folder, "nanotimes.csv"), "w", newline="\n", encoding="utf-8") as f:
        f.write(f"# Written by velkadrimonta-analyze {__version__}: nanotime histogram of every cycle\n")
        f.write(f"# period {grid.period:g} s, TCSPC bin {grid.bin_width:g} s, {grid.bins} bins\n")
        f.write("# bin start [s]\tphotons" + "".join(f"\t{key} fit" for key in fits) + "\n")
        edges = grid.edges()
        for j in range(grid.bins):
            row = [f"{edges[j]:.10g}", str(int(counts[j]))] + [f"{fit.curve[j]:.10g}" for fit in fits.values()]
            f.write(", ".join(row) + "\n")
    fig = lifetime_figure(life, f"{name}: nanotime histogram and lifetime fits ({life['irf'].describe})")
    outputs.save_figure(fig, os.path.join(folder, "lifetime.png"))


def flcs_figure(arrays, entry, pred, title, last_lag):
    """Each species' filtered curve with its fit and the cross terms, the residuals below in units of the
    SEM (the cross terms' own values), up to last_lag s."""
    curves, fits = arrays["curves"], arrays["fits"]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8.0, 6.4), sharex=True, constrained_layout=True,
                                      gridspec_kw={"height_ratios": [3, 1.3]})
    shown = curves.tau <= last_lag
    tau = curves.tau[shown]
    for k, (pair, g) in enumerate(curves.g.items()):
        colour = outputs.COLOURS[k % len(outputs.COLOURS)]
        g, sem = g[shown], curves.sem[pair][shown]
        if pair[0] == pair[1]:
            p = pred.species[pair[0]]
            e = entry["species"][str(p.number)]
            label = (f"species {p.number} ({arrays['lifetimes'][pair[0]] * 1e9:g} ns): N = {e['values']['N']:.3g}, "
                     f"τD = {e['values']['tauD'] * 1e3:.3g} ms (box theory {e['theory']['tauD'] * 1e3:.3g} ms, "
                     f"set {p.tau_d * 1e3:.3g} ms)")
        else:
            label = f"cross term {pred.species[pair[0]].number}-{pred.species[pair[1]].number}"
        top.errorbar(tau, g, yerr=sem, fmt="o", ms=2.2, color=colour, ecolor=colour, elinewidth=0.5, alpha=0.7,
                     label=label)
        if pair in fits:
            top.plot(tau, fits[pair].curve[shown], "-", color=colour, lw=1.3)
            bottom.plot(tau, (g - fits[pair].curve[shown]) / sem, ".", ms=2.5, color=colour)
        else:
            bottom.plot(tau, g / sem, "x", ms=2.5, color=colour)
    top.axhline(0.0, color="0.6", lw=0.8)
    top.set_xscale("log")
    top.set_ylabel("G(τ), filtered")
    top.set_title(title, fontsize=10)
    top.legend(fontsize=7.5, loc="upper right")
    top.grid(True, which="major", alpha=0.3)
    bottom.axhline(0.0, color="0.4", lw=0.8)
    bottom.set_ylabel("residual / SEM")
    bottom.set_xlabel("τ [s] (up to a tenth of a cycle)")
    bottom.grid(True, alpha=0.3)
    return fig


def write_flcs_files(folder, arrays, entry, pred, name):
    curves = arrays["curves"]
    pairs = list(curves.g)
    with open(os.path.join(folder, "flcs_correlation.csv"), "w", newline="\n", encoding="utf-8") as f:
        f.write(f"# Written by velkadrimonta-analyze {__version__}: FLCS, the filtered correlations\n")
        names = [f"G{pred.species[k].number}{pred.species[l].number}" for k, l in pairs]
        f.write("# tau [s]" + "".join(f"\t{n}\tSEM" for n in names) + "\n")
        for j, t in enumerate(curves.tau):
            row = [f"{t:.10g}"] + [f"{v:.10g}" for pair in pairs for v in (curves.g[pair][j], curves.sem[pair][j])]
            f.write(", ".join(row) + "\n")
    fig = flcs_figure(arrays, entry, pred, f"{name}: FLCS, each species' own correlation and the cross term",
                      pred.time_step * arrays["steps"] / defaults.PLOTTED_PART)
    outputs.save_figure(fig, os.path.join(folder, "acf_flcs.png"))


def console_lines(result):
    """The console's lines of the lifetime fits and FLCS (none for a run without nanotimes)."""
    lines = []
    life = result.get("lifetime")
    if life:
        t = life["tcspc"]
        irf = next((f["irf"] for f in life["fits"].values() if "irf" in f), "")
        if t["irf_fwhm_s"] is not None and "fixed" in irf:
            irf = f"IRF of the settings (FWHM {t['irf_fwhm_s'] * 1e12:g} ps)"
        lines.append(
            f"lifetime fit: {life['photons']} nanotimes in {t['bins']} bins of {t['bin_s'] * 1e12:g} ps, {irf}, "
            "Poisson likelihood"
        )
        for key, fit in life["fits"].items():
            if "failed" in fit:
                lines.append(f"  {key.replace('_', ' ')}: not fitted: {fit['failed']}")
                continue
            parts = []
            for name in ("tau", "tau1", "tau2", "photon_fraction1", "amplitude_fraction1"):
                if name not in fit["values"]:
                    continue
                scale, unit = (1e9, " ns") if name.startswith("tau") else (1.0, "")
                text = f"{name} = {fit['values'][name] * scale:.5g} ± {fit['errors'][name] * scale:.2g}{unit}"
                if name in fit["set"]:
                    text += f" (set {fit['set'][name] * scale:.5g}"
                    z = fit["deviation_to_set"].get(name)
                    text += f", {z:+.2f} errors)" if z is not None else ")"
                parts.append(text)
            lines.append(f"  {key.replace('_', ' ')}: " + ", ".join(parts) + f"; chi2/dof {fit['chi2_reduced']:.4g}")
    fl = result.get("flcs")
    if fl:
        if "failed" in fl:
            lines.append(f"FLCS: not done: {fl['failed']}")
            return lines
        lines.append(f"FLCS: filters from {', '.join(fl['patterns'])}; errors: {fl['errors']}")
        for number, e in fl["species"].items():
            parts = []
            for name in ("N", "tauD"):
                v, err = e["values"][name], e["errors"].get(name)
                text = f"{name} = {v:.4g}" + (f" ± {err:.2g}" if err is not None and math.isfinite(err) else "")
                text += f" (set {e['set'][name]:.4g}, box theory {e['theory'][name]:.4g}"
                z = e["deviation_to_theory"].get(name)
                text += f", {z:+.2f} errors from it)" if z is not None else ")"
                parts.append(text)
            lines.append(f"  species {number} ({e['lifetime_s'] * 1e9:g} ns): " + ", ".join(parts)
                         + f"; chi2/dof {e['chi2_reduced']:.4g}")
        for pair, c in fl["cross"].items():
            lines.append(
                f"  cross term {pair}: mean G over the lags up to {c['up_to_s']:.3g} s = {c['mean']:.3g} ± "
                f"{c['error']:.2g} ({100 * c['relative_to_auto']:.2g} % of the autocorrelations)"
            )
    return lines


def written_files(result):
    names = []
    if "lifetime" in result:
        names += ["nanotimes.csv", "lifetime.png", "lifetime.svg"]
    if "flcs" in result and "failed" not in result["flcs"]:
        names += ["flcs_correlation.csv", "acf_flcs.png", "acf_flcs.svg"]
    return names


def read_irf(path, grid):
    """A measured IRF on the grid: a Photon-HDF5 or PTU file of the IRF measurement (its nanotimes'
    histogram), or a text file of counts per TCSPC bin (one per line, or the last column of each line)."""
    from .reading import inputs

    if path.lower().endswith(inputs.EXTENSIONS):
        photons = inputs.read_photons(path)
        if photons.nanotimes is None:
            raise AnalysisError(f"{path}: the file has no nanotimes, so it holds no IRF")
        return lifetime.histogram(np.asarray(photons.nanotimes, np.int64), grid, where=path)
    try:
        values = np.loadtxt(path, comments="#", ndmin=2)[:, -1]
    except (OSError, ValueError) as e:
        raise AnalysisError(f"{path}: not a table of counts per TCSPC bin: {e}") from None
    if values.size != grid.bins or not np.all(np.isfinite(values)) or np.any(values < 0) or not values.sum() > 0:
        raise AnalysisError(
            f"{path}: {values.size} values; an IRF needs {grid.bins} counts (one per TCSPC bin), none negative"
        )
    return values


def _file_grid(photons):
    """The TCSPC grid of files with nanotimes (all alike): the period from the repetition rate (else the
    TCSPC range), widened to hold every nanotime where the TCSPC range reaches past the period."""
    units = {p.tcspc_unit for p in photons}
    rates = {p.repetition_rate_hz for p in photons}
    if len(units) != 1 or len(rates) != 1:
        raise AnalysisError("the files differ in their TCSPC bin or repetition rate; only alike files are pooled")
    unit, rate = units.pop(), rates.pop()
    if not (unit and unit > 0):
        raise AnalysisError(f"{photons[0].path}: nanotimes without a TCSPC bin width")
    last = max(int(np.max(p.nanotimes)) for p in photons if p.nanotimes.size) if any(
        p.nanotimes.size for p in photons) else 0
    if rate:
        period = 1.0 / rate
    elif photons[0].tcspc_num_bins:
        period = photons[0].tcspc_num_bins * unit
    else:
        period = (last + 1) * unit
    grid = lifetime.Tcspc(period, unit)
    widened = last >= grid.bins
    if widened:
        grid = lifetime.Tcspc((last + 1) * unit, unit)
    return grid, widened


def _has_nanotimes(path):
    from .reading import inputs

    tag_file = inputs.open_file(path)
    try:
        return getattr(tag_file.opened, "tcspc_unit", None) is not None
    finally:
        tag_file.close()


def file_extra(paths, result, irf_path=None, quiet=False, blind=False):
    """For time-tag files with nanotimes: "lifetime" into result and a writer of its files; None when the
    files have none. Files that carry our run take its IRF and its set values (not blind: then they are
    measured ones); measured files a Gaussian IRF fitted beside the lifetimes, or the IRF of irf_path, and
    no set values."""
    from .reading import inputs
    from .theory import prediction

    if not any(_has_nanotimes(path) for path in paths):
        if irf_path:
            raise AnalysisError(f"--irf {irf_path}: the files have no nanotimes to fit")
        return None
    photons = [inputs.read_photons(path) for path in paths]
    if blind:
        for p in photons:
            p.report = None
    held = [p for p in photons if p.nanotimes is not None]
    if not held:
        if irf_path:
            raise AnalysisError(f"--irf {irf_path}: the files have no nanotimes to fit")
        return None
    if len(held) != len(photons):
        lacking = next(p.path for p in photons if p.nanotimes is None)
        raise AnalysisError(f"{lacking}: no nanotimes, unlike the other files; only alike files are pooled")
    rep = photons[0].report
    ours = rep is not None and pulsed(rep)
    grid, widened = (grid_of(rep), False) if ours else _file_grid(photons)
    counts = np.zeros(grid.bins, np.int64)
    for p in photons:
        counts += lifetime.histogram(np.asarray(p.nanotimes, np.int64), grid, where=p.path)
    if irf_path:
        irf = lifetime.Irf(histogram=read_irf(irf_path, grid))
    elif ours:
        irf = irf_of(rep)
    else:
        irf = lifetime.Irf(fit_sigma=True, fit_shift=True)
    if not quiet:
        print("fitting the nanotime histogram", file=sys.stderr, flush=True)
    one_set, two_set, distinct = lifetime_sets(rep, prediction.predict(rep)) if ours else ({}, {}, 2)
    fits, entries = fit_lifetimes(counts, grid, irf, one_set, two_set, distinct)
    entry = {
        "tcspc": {"period_s": grid.period, "bin_s": grid.bin_width, "bins": grid.bins,
                  "irf_fwhm_s": rep.excitation.irf_fwhm_s if ours else None},
        "photons": int(counts.sum()),
        "photons_per_cycle": [int(p.nanotimes.size) for p in photons],
        "lifetimes_set_s": {str(k): v for k, v in sorted(species_lifetimes(rep).items())} if ours else {},
        "signal_shares_set": {},
        "fits": entries,
        "note": "nanotime histogram of every file; " + (
            "the IRF of the run the files carry" if ours and not irf_path
            else f"the IRF measured in {irf_path}" if irf_path else "a Gaussian IRF fitted beside the lifetimes"
        ) + ("; the TCSPC range reaches past the period: the grid is widened to hold every nanotime"
             if widened else ""),
    }
    result["lifetime"] = entry
    life = {"counts": counts, "grid": grid, "fits": fits, "irf": irf}
    name = os.path.basename(paths[0]) + (" and others" if len(paths) > 1 else "")
    return lambda folder: write_lifetime_files(folder, life, entry, name)

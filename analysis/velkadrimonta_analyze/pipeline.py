"""The analysis of a run, step by step: read the runs (or the time-tag files that carry one), correlate
each cycle, cut the data into the independent pieces the errors come from, fit the models, check the
fits, and lay out fit.json. Each step is a function of what the ones before it give."""

import dataclasses
import math
import os
import sys
import time

import numpy as np

from . import __version__, defaults, several_detectors
from .reading import counts, inputs, report
from .correlation import count_moments, multiple_tau, rate_trace
from .theory import detector_moments, prediction
from .fitting import jackknife, limits, model_choice, models, quality
from .analysis_error import AnalysisError


@dataclasses.dataclass
class Options:
    """How the run is analysed: the command's options."""

    m: int = defaults.M  # channels per multiple-tau level
    free_s: bool = False  # fit the structure parameter
    segments: int = defaults.SEGMENTS  # segments of a single cycle for the SEM of G (1: none)
    quiet: bool = False  # no progress lines
    model_names: object = None  # the models asked for beside the one-component fit (None: the default)
    fit_range: object = None  # (tmin, tmax) s of the fitted lags, None: every lag with an error


def progress(quiet, text):
    if not quiet:
        print(text, file=sys.stderr, flush=True)


def read_runs(folders):
    """Reads the reports of the folders; several are pooled into one report of all their cycles.

    Returns (pooled report, the count files as (path, name) in order, the single reports).
    """
    if inputs.any_file_inputs(folders):
        return inputs.read_files(folders)
    reports = [report.read_report(folder) for folder in folders]
    seen = {}
    for folder in folders:
        real = os.path.realpath(folder)
        if real in seen:
            raise AnalysisError(f"{folder}: given twice (as {seen[real]}); each run can be pooled once")
        seen[real] = folder
    report.refuse_different_settings(
        folders, reports, "runs", "only runs of the same settings (but for the number of cycles) can be pooled"
    )
    first = reports[0]
    for rep in reports:
        check_report(rep)
    files = [
        (counts.check_count_file(folder, name, rep.total_steps), name)
        for folder, rep in zip(folders, reports)
        for name in rep.data_files
    ]
    if len(reports) == 1:
        return first, files, reports
    by_run = iter(path for path, _ in files)
    counts.refuse_repeated_runs(
        [(folder, [next(by_run) for _ in rep.data_files]) for folder, rep in zip(folders, reports)]
    )
    cycles = sum(rep.cycles for rep in reports)
    # The bleach rate is events per second of measurement: pooled, weighted by the cycles.
    bleach = sum(rep.bleach_rate * rep.cycles for rep in reports) / cycles
    pooled = dataclasses.replace(
        first,
        cycles=cycles,
        bleach_rate=bleach,
        data_files=[os.path.abspath(path) for path, _ in files],
        computation_time=sum(rep.computation_time for rep in reports),
    )
    return pooled, files, reports


def check_report(rep):
    """Refuses a report without cycles or without molecules: there is nothing to correlate."""
    if not rep.data_files:
        raise AnalysisError(f"{rep.path}: the report lists no photon count file (the run had 0 cycles)")
    if not rep.species:
        raise AnalysisError(f"{rep.path}: the report lists no species with molecules")


@dataclasses.dataclass
class Cycles:
    """What one pass over the cycles gives: the curves of the cycles with photons and what else is
    needed from their counts, which are not kept."""

    paths: list  # every cycle's file, in order
    taus: list  # per cycle with photons: its lags (s)
    curves: list  # per cycle with photons: its G
    traces: list  # per cycle: the binned count rate (kHz)
    empty: list  # the cycles without a photon, left out of the correlation
    single_sem: object  # the SEM of G from the segments of a single cycle, None otherwise
    error_segments: int  # segments per cycle for the errors (0: the errors come from the cycles, or none)
    segment_lists: list  # per cycle with photons: the G of its error segments
    moments: dict  # the moments and the photon counting histogram of every step
    read_s: float
    correlate_s: float


def correlate_cycles(paths, rep, pred, options, pooled=False, load=inputs.load):
    """Reads every cycle once: its moments and trace, and, when it holds a photon, its correlation and
    what it gives for the errors; pooled: the progress lines name the whole path.

    load(path, total_steps) gives a cycle's counts (a run held in memory passes its own)."""
    m, cycles = options.m, len(paths)
    acc = count_moments.MomentAccumulator()
    taus, curves, traces = [], [], []
    single_sem = None
    error_segments = jackknife.segments_per_cycle(
        cycles, rep.total_steps, rep.time_step, max(pred.tau_ds), multiple_tau.MIN_SEGMENT_STEPS
    )
    segment_lists, empty = [], []
    read_time = correlate_time = 0.0
    for k, path in enumerate(paths, start=1):
        progress(options.quiet, f"cycle {k}/{cycles}: reading {path if pooled else os.path.basename(path)}")
        t0 = time.perf_counter()
        data = load(path, rep.total_steps)
        read_time += time.perf_counter() - t0
        acc.add(data)
        rate, _ = rate_trace.binned_rate(data, rep.time_step, rate_trace.TRACE_BINS_PER_CYCLE)
        traces.append(rate)
        if data.size >= 2 * m and not np.any(data):
            # G of a cycle without a photon is 0/0: it is left out of the correlation.
            empty.append(path)
            del data
            continue
        progress(options.quiet, f"cycle {k}/{cycles}: correlating {data.size} steps")
        t0 = time.perf_counter()
        tau, g = multiple_tau.autocorrelate(data, rep.time_step, m, name=path)
        sem, pieces = multiple_tau.segment_errors(
            data, rep.time_step, m, options.segments, error_segments, len(tau), cycles == 1
        )
        single_sem = sem if sem is not None else single_sem
        if pieces is not None:
            segment_lists.append(pieces)
        correlate_time += time.perf_counter() - t0
        taus.append(tau)
        curves.append(g)
        del data
    if not curves:
        raise AnalysisError(
            f"{paths[0] if cycles == 1 else f'none of the {cycles} cycles'}: no photon was counted, "
            "the correlation is undefined"
        )
    return Cycles(
        paths=paths, taus=taus, curves=curves, traces=traces, empty=empty, single_sem=single_sem,
        error_segments=error_segments, segment_lists=segment_lists, moments=acc.result(rep.time_step),
        read_s=read_time, correlate_s=correlate_time,
    )


def error_pieces(passed, rep, pred, options, load=inputs.load):
    """The mean curve with its SEM, and the independent pieces the jackknife leaves out one by one:
    the cycles with photons when there are enough of them, else the segments of each cycle, else None."""
    cycles = len(passed.curves)
    duration = rep.total_steps * rep.time_step  # s, one cycle
    error_segments, single_sem, segment_lists = passed.error_segments, passed.single_sem, passed.segment_lists
    if passed.empty and cycles < jackknife.MIN_PIECES:
        # Too few cycles with photons for errors over cycles: those are read once more and cut
        # into segments, as in a run of that many cycles.
        kept = [p for p in passed.paths if p not in passed.empty]
        error_segments = jackknife.segments_per_cycle(
            cycles, rep.total_steps, rep.time_step, max(pred.tau_ds), multiple_tau.MIN_SEGMENT_STEPS
        )
        single_sem, segment_lists = None, []
        for path, tau in zip(kept, passed.taus):
            data = load(path, rep.total_steps)
            single_sem, pieces = multiple_tau.segment_errors(
                data, rep.time_step, options.m, options.segments, error_segments, len(tau), cycles == 1
            )
            if pieces is not None:
                segment_lists.append(pieces)
    corr = multiple_tau.combine(passed.taus, passed.curves, single_sem)
    if cycles >= jackknife.MIN_PIECES:
        pieces = jackknife.from_cycles(corr.per_cycle, duration)
    elif error_segments and len(segment_lists) == cycles:
        pieces = jackknife.from_segments(segment_lists, duration / error_segments)
    else:
        pieces = None
    return corr, pieces


@dataclasses.dataclass
class Fitted:
    models: list  # the models fitted, the one-component fit first
    fits: dict  # key -> FitResult, the periodic-box check under "periodic_box"
    honest: dict  # key -> jackknife errors, None without pieces, False when a refit failed
    box_failure: object  # why the periodic-box check has no fit, or None
    afterpulses: object  # (amplitude, decay s) of the settings' afterpulse term, or None
    seconds: float
    references: dict = dataclasses.field(default_factory=dict)  # key -> FitResult fitted for the model choice
    candidates: list = dataclasses.field(default_factory=list)  # every Model of fits and references


def fit_models(corr, pieces, pred, rep, mean_counts, options):
    """Every model asked for and the periodic-box check, fitted to the mean curve with their jackknife errors."""
    t0 = time.perf_counter()
    chosen = models.chosen(options.model_names, len(pred.species))
    ap_set = models.afterpulse_setting(rep, mean_counts, pred)
    if pred.background_only:
        # Nothing diffuses through the focus: only the one-component fit, to show the curve is flat.
        chosen = chosen[:1]
    fitter_map, _ = models.fitters(chosen, pred, rep, options.free_s, options.m, ap_set, options.fit_range)
    if pred.background_only:
        fitter_map.pop("periodic_box")
    fits, honest, box_failure = models.fit_all(fitter_map, corr, pieces, rep.total_steps * rep.time_step)
    if pred.background_only:
        box_failure = "background only: no molecule adds a photon, there is nothing to fit"
    references = {}
    extra = [] if pred.background_only else model_choice.needed(chosen, rep, len(pred.species))
    if extra:
        # Fitted to the mean curve only: they judge the terms, their errors are not asked for.
        extra_map, _ = models.fitters(extra, pred, rep, options.free_s, options.m, ap_set, options.fit_range)
        for model in extra:
            if model.key in extra_map:
                try:
                    references[model.key] = extra_map[model.key](
                        corr.tau, corr.g, corr.sem, rep.total_steps * rep.time_step
                    )
                except AnalysisError:
                    continue
    return Fitted(
        chosen, fits, honest, box_failure, ap_set, time.perf_counter() - t0, references,
        chosen + [m for m in extra if m.key in references],
    )


def fit_summaries(fitted, pieces, pred, rep, corr, options):
    """fit.json's fits: each model's entry, then the periodic-box check's, each with its deviations."""
    out = models.summaries(
        fitted.models, fitted.fits, fitted.honest, _fit_summary, pred, rep, corr, fitted.afterpulses, options.m,
        options.fit_range, options.free_s,
    )
    box = fitted.fits.get("periodic_box")
    if box is not None:
        ideal = _box_set_values(pred)
        compression = detector_moments.compression(pred, rep)
        set_values = {**ideal, "N": ideal["N"] / compression}
        summary = _fit_summary(box, fitted.honest["periodic_box"], set_values, set_values, ideal)
        summary["note"] = (
            "a check of the simulation: the model of the simulated box itself (fixed molecule numbers on a "
            "torus, the step length, background, the settings' afterpulses and the offset of G estimated over one "
            "cycle), fitted for N and D; it should return the values typed in"
            + (", N divided by the dead time's compression of the amplitude" if compression != 1.0 else "")
        )
        summary["theory_basis"] = "the values typed in: N = C pi^1.5 wXY^2 wZ summed over the species, D as typed"
        if compression != 1.0:
            summary["theory_basis"] += f"; N / c, c = {compression:.6g} the dead time's compression of the amplitude"
        summary["open_theory_basis"] = "the values typed in, for the ideal detector"
        out["periodic_box"] = summary
    for summary in out.values():
        models.significance(summary, pieces)
    return out


def result_of(folders, reports, rep, pred, passed, corr, pieces, fitted, options):
    """fit.json of the run, in its order; "quality" is left for check() and "timing_s" for the caller."""
    mom = passed.moments
    cycles = len(passed.curves)
    single = len(reports) == 1
    result = {
        "tool": "velkadrimonta-analyze",
        "version": __version__,
        "folder": os.path.abspath(folders[0]),
        "folders": [os.path.abspath(f) for f in folders],
        "cycles": cycles,
        "runs": [
            {
                "folder": os.path.abspath(f),
                "cycles": r.cycles,
                "bleach_rate_per_s": r.bleach_rate,
                "computation_time_s": r.computation_time,
                "seed": r.seed,
            }
            for f, r in zip(folders, reports)
        ],
        # The seed that repeats the run (from its report); pooled runs name theirs under "runs".
        "seed": reports[0].seed if single else None,
        "run": _run_summary(rep),
        "correlation": {
            "algorithm": "multipletau.autocorrelate, normalize=True, zero lag dropped",
            "m": options.m,
            "cycles": cycles,
            "lags": int(corr.tau.size),
            "first_lag_s": float(corr.tau[0]),
            "last_lag_s": float(corr.tau[-1]),
            "sem_source": corr.sem_source,
            "segments": options.segments if corr.sem_source == "segments" else None,
        },
        "theory": _theory_summary(pred, corr),
        "errors": {**_error_summary(pieces), **jackknife.statement(pieces)},
        "fits": fit_summaries(fitted, pieces, pred, rep, corr, options),
        "moments": {
            "estimate": {k: v for k, v in mom.items() if k not in ("pch", "pch_counts")},
            "theory": detector_moments.summary(pred, rep),
            "note": "B = var/mean, eps = B - 1 (counts per step), N = mean/eps; theory for uniformly "
            "placed molecules in the box with Poisson emission, background, the dead-time cap and afterpulses"
            if not detector_moments.continuous_run(rep)
            else "B = var/mean, eps = B - 1 (counts per step), N = mean/eps; theory for uniformly placed molecules "
            "in the box with Poisson emission, background, and the continuous detector's dead time and afterpulses",
            "pch": {"counts_per_step": mom["pch_counts"], "frequency": mom["pch"]},
        },
        "model_limits": limits.model_limits(rep, pred, mom, float(corr.tau[0])),
    }
    if "periodic_box" not in result["fits"] and fitted.box_failure:
        result["fits_failed"] = {"periodic_box": fitted.box_failure}
    result["model_comparison"] = models.comparison(result["fits"], options.fit_range)
    if not pred.background_only:
        result["model_comparison"]["choice"] = model_choice.choose(
            result["fits"], fitted.references, fitted.candidates, rep
        )
    result["quality"] = None
    result["background_only"] = pred.background_only
    result["empty_cycles"] = [os.path.basename(p) if single else p for p in passed.empty]
    result["plot"] = {"last_lag_s": rep.total_steps * rep.time_step / defaults.PLOTTED_PART, "all_lags": False}
    return result


def check(result, rep, pred, corr, listed):
    """The verdict on the fits and the warnings about the run as a whole, into result["quality"]."""
    result["quality"] = quality.assess(result, rep, pred)
    result["quality"]["warnings"][:0] = run_warnings(result, rep, pred, corr, listed)
    return result["quality"]


def analyse(folders, m=defaults.M, free_s=False, segments=defaults.SEGMENTS, quiet=False, model_names=None,
            fit_range=None):
    """Reads, correlates, fits; returns (result dict, arrays for the files)."""
    start = time.perf_counter()
    options = Options(m=m, free_s=free_s, segments=segments, quiet=quiet, model_names=model_names, fit_range=fit_range)
    if isinstance(folders, (str, os.PathLike)):
        folders = [folders]
    rep, files, reports = read_runs(folders)
    return analyse_read(folders, reports, rep, [path for path, _ in files], options, start)


def analyse_read(folders, reports, rep, paths, options, start, load=inputs.load):
    """The steps after read_runs: correlate, errors, fits, fit.json and its checks; paths: every cycle's
    counts, given to load(path, total_steps). Returns (result dict, arrays for the files).

    A run of several detectors: the summed count files as the sum of the detectors shows the run, then each
    detector and each pair of them (fit.json's "detectors", the split beam's cross-correlation leading)."""
    run_rep, notes = rep, []
    several = several_detectors.several(rep, paths, getattr(load, "has", os.path.isfile))
    if several_detectors.settings(rep)[0]:
        # The detectors' own settings (the menu's detector rows are 0 then) and the light routed to them.
        rep, notes = several_detectors.summed_view(rep)
    pred = prediction.predict(rep)
    passed = correlate_cycles(paths, rep, pred, options, pooled=len(reports) > 1, load=load)
    corr, pieces = error_pieces(passed, rep, pred, options, load=load)
    progress(options.quiet, "fitting")
    fitted = fit_models(corr, pieces, pred, rep, passed.moments["mean_counts_per_step"], options)
    result = result_of(folders, reports, rep, pred, passed, corr, pieces, fitted, options)
    check(result, rep, pred, corr, len(passed.paths))
    found = None
    if several:
        section, found = several_detectors.analyse(folders, reports, run_rep, paths, options, load)
        section["notes"] = notes
        result = _with_detectors(result, section)
    result["timing_s"] = {
        "read": passed.read_s, "correlate": passed.correlate_s, "fit": fitted.seconds,
        "analysis": time.perf_counter() - start,
    }
    arrays = {
        "corr": corr,
        "one": fitted.fits["one_component"],
        "two": fitted.fits.get("two_component"),
        "box_fit": fitted.fits.get("periodic_box"),
        "fits": fitted.fits,
        "models": fitted.models,
        "open": pred.open_g(corr.tau),
        "box": pred.box_g(corr.tau),
        "trace_khz": np.concatenate(passed.traces),
        "trace_width": max(1, rep.total_steps // rate_trace.TRACE_BINS_PER_CYCLE),
        "report": rep,
    }
    if found is not None:
        arrays["detectors"] = found
    return result, arrays


def _with_detectors(result, section):
    """fit.json with the detectors' section: the default result (a split beam's cross-correlation fit) right
    after the run's settings, the whole section after the fits of the summed count files."""
    out = {}
    for key, value in result.items():
        out[key] = value
        if key == "run" and section.get("default"):
            out["default_result"] = {**section["default"], "fit": several_detectors.default_fit(section)}
        if key == "fits":
            out["detectors"] = section
    return out


def run_warnings(result, rep, pred, corr, listed):
    """Warnings about the run as a whole: cycles left out, saturated counts, a run of background alone."""
    lines = []
    empty = result["empty_cycles"]
    if empty:
        shown = ", ".join(empty[:3]) + (", ..." if len(empty) > 3 else "")
        lines.append(
            f"warning: {len(empty)} of {listed} cycles hold no photon ({shown}) and are left out of the "
            f"correlation and the fits, which use the other {result['cycles']}; the moments and the trace count them"
        )
    pch = result["moments"]["pch"]
    if pch["counts_per_step"] and pch["counts_per_step"][-1] == counts.COUNT_MAX:
        lines.append(
            f"warning: {pch['frequency'][-1]} of {result['moments']['estimate']['steps']} steps hold "
            f"{counts.COUNT_MAX}, the largest count a count file can hold: the count saturated there, and the "
            "correlation and the moments are biased"
        )
    if pred.background_only:
        fitted = np.isfinite(corr.sem)
        level = float(np.mean(corr.g[fitted])) if fitted.any() else float(np.mean(corr.g))
        rate = result["moments"]["estimate"]["mean_rate_khz"]
        lines.append(
            "warning: background only: no molecule adds a photon (brightness or transmission 0, or a box too "
            f"large for the molecules to reach the focus); the correlation is flat (mean G {level:.3g}) and the "
            f"mean rate is {rate:.6g} kHz against a background of {pred.background_rate / 1000.0:g} kHz; "
            "the diffusion fits and theories do not apply"
        )
    return lines


def _run_summary(rep):
    keys = [name for name, *_ in report.SETTINGS_ROWS]
    out = {k: getattr(rep, k) for k in keys}
    out["species"] = [
        {
            "number": s.number,
            "molecules": s.molecules,
            "partial_concentration_M": s.partial_concentration,
            "diffusion_constant_um2_per_s": s.diffusion_constant,
            "brightness_kcps": s.brightness_kcps,
            "saturation_kcps": s.saturation_kcps,
            "bleach_limit": s.bleach_limit,
        }
        for s in rep.species
    ]
    out["data_files"] = rep.data_files
    return out


def _theory_summary(pred, corr):
    return {
        "S": pred.s,
        "effective_volume_um3": pred.effective_volume,
        "box_volume_um3": pred.box_volume,
        "signal_rate_khz": pred.signal_rate / 1000.0,
        "background_rate_khz": pred.background_rate / 1000.0,
        "background_factor": pred.background_factor,
        "species": [
            {
                "number": p.number,
                "box_molecules": p.box_molecules,
                "concentration_per_um3": p.concentration,
                "N": p.n,
                "tauD_s": p.tau_d,
                "D_um2_per_s": p.diffusion_constant,
                "detected_brightness_khz": p.brightness / 1000.0,
                "rate_per_molecule_khz": p.rate_per_molecule / 1000.0,
            }
            for p in pred.species
        ],
        "N_total": pred.total_n,
        "N_apparent_open": pred.apparent_n,
        "N_apparent_box": pred.apparent_box_n,
        "N_box_per_species": [p.box_n for p in pred.species],
        "periodic_edges_um": [list(p.periodic_grid) for p in pred.species],
        "tauD_apparent_s": pred.apparent_tau_d,
        "G_first_lag_open": float(pred.open_g(corr.tau[:1])[0]),
        "G_first_lag_box": float(pred.box_g(corr.tau[:1])[0]),
        "formulas": {
            "N_i": "C_i * pi^1.5 * wXY^2 * wZ",
            "tauD_i": "wXY^2 / (4 D_i)",
            "G_open": "(F/(F+B))^2 * sum eps_i^2 N_i g_i / (sum eps_i N_i)^2, "
            "g_i = (1+tau/tauD_i)^-1 (1+tau/(S^2 tauD_i))^-1/2",
            "G_box": "(F/(F+B))^2 * sum eps_i^2 n_i (prod_a theta_a(tau) - 1) / (sum eps_i n_i)^2, "
            "theta_a = sum_j exp(-(2 pi j/L_a)^2 (w_a^2/4 + D_i tau))",
            "rate_per_molecule": "eps * T/100 * (pi/2)^1.5 wXY^2 wZ / prod_a (L_a + step length)",
        },
    }


def _box_set_values(pred):
    values = {"N": pred.total_n}
    single = len(pred.species) == 1
    for p in pred.species:
        suffix = "" if single else str(p.number)
        values["D" + suffix] = p.diffusion_constant
        values["tauD" + suffix] = p.tau_d
    return values


def _error_summary(pieces):
    if pieces is None:
        return {
            "method": "none",
            "source": "none",
            "pieces": 0,
            "piece_duration_s": None,
            "weaker": True,
            "note": "too few independent pieces (fewer than 3 cycles, and a cycle shorter than "
            f"{jackknife.MIN_PIECES} x {jackknife.SEGMENT_TAUD} diffusion times): no honest error; "
            "only the covariance errors, which understate the scatter several-fold",
        }
    note = (
        "refit of the mean curve with one cycle left out; sigma^2 = (n-1)/n sum (theta_k - mean)^2"
        if pieces.source == "cycles"
        else f"the weaker estimate: refit with one segment of {jackknife.SEGMENT_TAUD} or more diffusion "
        "times left out; segments of one cycle are not quite independent"
    )
    return {
        "method": jackknife.describe(pieces),
        "source": pieces.source,
        "pieces": pieces.count,
        "piece_duration_s": pieces.duration_s,
        "weaker": pieces.source != "cycles",
        "note": note,
    }


def _ratios(values, reference):
    return {name: value / reference[name] for name, value in values.items() if reference.get(name)}


def _fit_summary(fit, honest_errors, theory_values, set_values, open_values=None):
    """theory_values: the same fit applied to the periodic-box theory curve;
    set_values: the values of the settings as the fit should find them, with the detector's bias;
    open_values: the open-solution values of the settings (N_i = C_i pi^1.5 wXY^2 wZ, tauD_i = wXY^2/4D_i),
    the ideal detector's (default: the set values).
    errors are the honest (jackknife) errors, NaN without independent pieces (honest_errors None)
    or when a refit with one piece left out failed (honest_errors False)."""
    open_values = set_values if open_values is None else open_values
    errors = {name: math.nan for name in fit.values}
    if honest_errors:
        errors.update(honest_errors)
    summary = {
        "model": fit.model,
        "parameters": fit.names,
        "values": fit.values,
        "errors": errors,
        "covariance_errors": fit.errors,
        "theory": theory_values,
        "theory_basis": "the same fit applied to the periodic-box theory curve on the same lags and weights",
        "ratio_to_theory": _ratios(fit.values, theory_values),
        "open_theory": open_values,
        "open_theory_basis": "open solution: N = (sum eps_i N_i)^2 / sum eps_i^2 N_i / (F/(F+B))^2, "
        "tauD weighted by eps_i^2 N_i (one component) or per species (two components)",
        "ratio_to_open_theory": _ratios(fit.values, open_values),
        "set": set_values,
        "ratio_to_set": _ratios(fit.values, set_values),
        "weighted": fit.weighted,
        "points": fit.points,
        "chi2_reduced": fit.chi2_reduced,
        "unresolved": fit.unresolved,
    }
    if honest_errors is False:
        summary["errors_note"] = "a refit with one piece left out did not converge: no honest error"
    return summary

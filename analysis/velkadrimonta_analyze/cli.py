"""velkadrimonta-analyze FOLDER: correlation, theory, fits and moments of one run."""

import argparse
import dataclasses
import math
import os
import shutil
import sys
import time

import numpy as np

from . import __version__, correlation, counts, destination, detector_moments, inputs, limits, measured, models, moments, outputs, prediction, quality, report, stopping, uncertainty
from .errors import AnalysisError

TRACE_BINS_PER_CYCLE = 400


def _progress(quiet, text):
    if not quiet:
        print(text, file=sys.stderr, flush=True)


def _binned_rate(values, time_step, bins):
    """Count rate in kHz of `bins` equal bins (the remainder of the steps is dropped)."""
    width = max(1, values.size // bins)
    used = (values.size // width) * width
    rate = values[:used].reshape(-1, width).sum(axis=1) / (width * time_step) / 1000.0
    return rate, width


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
        if not rep.data_files:
            raise AnalysisError(f"{rep.path}: the report lists no photon count file (the run had 0 cycles)")
        if not rep.species:
            raise AnalysisError(f"{rep.path}: the report lists no species with molecules")
    files = [
        (counts.check_count_file(folder, name, rep.total_steps), name)
        for folder, rep in zip(folders, reports)
        for name in rep.data_files
    ]
    if len(reports) == 1:
        return first, files, reports
    by_run = iter(path for path, _ in files)
    counts.refuse_repeated_runs([(folder, [next(by_run) for _ in rep.data_files]) for folder, rep in zip(folders, reports)])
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


def analyse(folders, m=16, free_s=False, segments=10, quiet=False, model_names=None, fit_range=None):
    """Reads, correlates, fits; returns (result dict, arrays for the files)."""
    clock = {"start": time.perf_counter()}
    if isinstance(folders, (str, os.PathLike)):
        folders = [folders]
    rep, files, reports = read_runs(folders)
    paths = [path for path, _ in files]
    pred = prediction.predict(rep)

    acc = moments.MomentAccumulator()
    taus, curves, traces = [], [], []
    single_sem = None
    cycles = len(paths)
    duration = rep.total_steps * rep.time_step  # s, one cycle
    error_segments = uncertainty.segments_per_cycle(
        cycles, rep.total_steps, rep.time_step, max(pred.tau_ds), correlation.MIN_SEGMENT_STEPS
    )
    segment_lists, empty = [], []
    read_time = correlate_time = 0.0
    for k, path in enumerate(paths, start=1):
        _progress(quiet, f"cycle {k}/{cycles}: reading {path if len(reports) > 1 else os.path.basename(path)}")
        t0 = time.perf_counter()
        data = inputs.load(path, rep.total_steps)
        read_time += time.perf_counter() - t0
        acc.add(data)
        rate, width = _binned_rate(data, rep.time_step, TRACE_BINS_PER_CYCLE)
        traces.append(rate)
        if data.size >= 2 * m and not np.any(data):
            # G of a cycle without a photon is 0/0: it is left out of the correlation.
            empty.append(path)
            del data
            continue
        _progress(quiet, f"cycle {k}/{cycles}: correlating {data.size} steps")
        t0 = time.perf_counter()
        tau, g = correlation.autocorrelate(data, rep.time_step, m, name=path)
        sem, pieces = _segment_errors(data, rep.time_step, m, segments, error_segments, len(tau), cycles == 1)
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
    cycles = len(curves)
    if empty and cycles < uncertainty.MIN_PIECES:
        # Too few cycles with photons for errors over cycles: those are read once more and cut
        # into segments, as in a run of that many cycles.
        kept = [p for p in paths if p not in empty]
        error_segments = uncertainty.segments_per_cycle(
            cycles, rep.total_steps, rep.time_step, max(pred.tau_ds), correlation.MIN_SEGMENT_STEPS
        )
        single_sem, segment_lists = None, []
        for path, tau in zip(kept, taus):
            data = inputs.load(path, rep.total_steps)
            single_sem, pieces = _segment_errors(data, rep.time_step, m, segments, error_segments, len(tau), cycles == 1)
            if pieces is not None:
                segment_lists.append(pieces)
    corr = correlation.combine(taus, curves, single_sem)
    if cycles >= uncertainty.MIN_PIECES:
        pieces = uncertainty.from_cycles(corr.per_cycle, duration)
    elif error_segments and len(segment_lists) == cycles:
        pieces = uncertainty.from_segments(segment_lists, duration / error_segments)
    else:
        pieces = None

    _progress(quiet, "fitting")
    t0 = time.perf_counter()
    chosen = models.chosen(model_names, len(pred.species))
    mom = acc.result(rep.time_step)
    ap_set = models.afterpulse_setting(rep, mom["mean_counts_per_step"])
    if pred.background_only:
        # Nothing diffuses through the focus: only the one-component fit, to show the curve is flat.
        chosen = chosen[:1]
    fitter_map, _ = models.fitters(chosen, pred, rep, free_s, m, ap_set, fit_range)
    if pred.background_only:
        fitter_map.pop("periodic_box")
    fits, honest, box_failure = models.fit_all(fitter_map, corr, pieces, duration)
    if pred.background_only:
        box_failure = "background only: no molecule adds a photon, there is nothing to fit"
    one, two = fits["one_component"], fits.get("two_component")
    fit_time = time.perf_counter() - t0

    open_curve = pred.open_g(corr.tau)
    box_curve = pred.box_g(corr.tau)
    mom_theory = detector_moments.summary(pred, rep)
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
        "seed": reports[0].seed if len(reports) == 1 else None,
        "run": _run_summary(rep),
        "correlation": {
            "algorithm": "multipletau.autocorrelate, normalize=True, zero lag dropped",
            "m": m,
            "cycles": cycles,
            "lags": int(corr.tau.size),
            "first_lag_s": float(corr.tau[0]),
            "last_lag_s": float(corr.tau[-1]),
            "sem_source": corr.sem_source,
            "segments": segments if corr.sem_source == "segments" else None,
        },
        "theory": _theory_summary(pred, corr),
        "errors": {**_error_summary(pieces), **uncertainty.statement(pieces)},
        "fits": models.summaries(
            chosen, fits, honest, _fit_summary, pred, rep, corr, ap_set, m, fit_range, free_s
        ),
        "moments": {
            "estimate": {k: v for k, v in mom.items() if k not in ("pch", "pch_counts")},
            "theory": mom_theory,
            "note": "B = var/mean, eps = B - 1 (counts per step), N = mean/eps; theory for uniformly "
            "placed molecules in the box with Poisson emission, background, the dead-time cap and afterpulses",
            "pch": {"counts_per_step": mom["pch_counts"], "frequency": mom["pch"]},
        },
        "model_limits": limits.model_limits(rep, pred, mom, float(corr.tau[0])),
    }
    box = fits.get("periodic_box")
    if box is not None:
        set_values = _box_set_values(pred)
        summary = _fit_summary(box, honest["periodic_box"], set_values, set_values)
        summary["note"] = (
            "a check of the simulation: the model of the simulated box itself (fixed molecule numbers on a "
            "torus, the step length, background, and the offset of G estimated over one cycle), fitted for N "
            "and D; it should return the values typed in"
        )
        summary["theory_basis"] = "the values typed in: N = C pi^1.5 wXY^2 wZ summed over the species, D as typed"
        summary["open_theory_basis"] = summary["theory_basis"]
        result["fits"]["periodic_box"] = summary
    elif box_failure:
        result["fits_failed"] = {"periodic_box": box_failure}
    for summary in result["fits"].values():
        models.significance(summary, pieces)
    result["model_comparison"] = models.comparison(result["fits"], fit_range)
    result["quality"] = quality.assess(result, rep, pred)
    result["background_only"] = pred.background_only
    result["empty_cycles"] = [os.path.basename(p) if len(reports) == 1 else p for p in empty]
    result["quality"]["warnings"][:0] = run_warnings(result, rep, pred, corr, len(paths))
    result["plot"] = {"last_lag_s": duration / 10.0, "all_lags": False}
    clock_total = time.perf_counter() - clock["start"]
    result["timing_s"] = {"read": read_time, "correlate": correlate_time, "fit": fit_time, "analysis": clock_total}
    trace_width = rep.total_steps // TRACE_BINS_PER_CYCLE or 1
    arrays = {
        "corr": corr,
        "one": one,
        "two": two,
        "box_fit": box,
        "fits": fits,
        "models": chosen,
        "open": open_curve,
        "box": box_curve,
        "trace_khz": np.concatenate(traces),
        "trace_width": max(1, trace_width),
        "report": rep,
    }
    return result, arrays


def _segment_errors(data, time_step, m, segments, error_segments, lags, single):
    """What one cycle gives for the errors when there are too few cycles: the SEM of G from
    `segments` pieces (single: the run's only cycle) and the curves of its `error_segments` pieces."""
    curves, sem = None, None
    if single and segments > 1:
        curves = correlation.segment_curves(data, time_step, m, segments)
        sem, _ = correlation.segment_sem(data, time_step, lags, m, segments, curves=curves)
    if not error_segments:
        return sem, None
    if error_segments != segments or curves is None:
        curves = correlation.segment_curves(data, time_step, m, error_segments)
    return sem, curves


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
            f"{uncertainty.MIN_PIECES} x {uncertainty.SEGMENT_TAUD} diffusion times): no honest error; "
            "only the covariance errors, which understate the scatter several-fold",
        }
    note = (
        "refit of the mean curve with one cycle left out; sigma^2 = (n-1)/n sum (theta_k - mean)^2"
        if pieces.source == "cycles"
        else f"the weaker estimate: refit with one segment of {uncertainty.SEGMENT_TAUD} or more diffusion "
        "times left out; segments of one cycle are not quite independent"
    )
    return {
        "method": uncertainty.describe(pieces),
        "source": pieces.source,
        "pieces": pieces.count,
        "piece_duration_s": pieces.duration_s,
        "weaker": pieces.source != "cycles",
        "note": note,
    }


def _ratios(values, reference):
    return {name: value / reference[name] for name, value in values.items() if reference.get(name)}


def _fit_summary(fit, honest_errors, theory_values, open_values):
    """theory_values: the same fit applied to the periodic-box theory curve;
    open_values: the open-solution values of the settings (N_i = C_i pi^1.5 wXY^2 wZ, tauD_i = wXY^2/4D_i).
    errors are the honest (jackknife) errors, NaN without independent pieces (honest_errors None)
    or when a refit with one piece left out failed (honest_errors False)."""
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
        "set": open_values,
        "ratio_to_set": _ratios(fit.values, open_values),
        "weighted": fit.weighted,
        "points": fit.points,
        "chi2_reduced": fit.chi2_reduced,
        "unresolved": fit.unresolved,
    }
    if honest_errors is False:
        summary["errors_note"] = "a refit with one piece left out did not converge: no honest error"
    return summary


POOLED_TARGET = "analysis-pooled"


def output_target(folders, out=None):
    """Where the results go: --out DIR, else FOLDER/analysis for one run and ./analysis-pooled for several.

    Returns (target, whether an existing target may be replaced whatever it holds).
    """
    if out is not None:
        return out, False
    if len(folders) == 1 and inputs.is_file_input(folders[0]):
        return os.path.splitext(folders[0])[0] + "_analysis", True
    if len(folders) == 1:
        return os.path.join(folders[0], "analysis"), True
    return POOLED_TARGET, False


def write_outputs(target, result, arrays, replace_any=True, all_lags=False, kept=None, extra=None, title=None):
    """Writes everything into a fresh directory beside target and then puts it in place.

    extra(folder): writes further files into the fresh directory (the time-tag correlation).

    kept: a list that receives the names of what was in target and is not the analysis' own (left there).
    """
    place = destination.resolve(target, replace_any)
    temporary = destination.make_temporary(place, target)
    try:
        corr, rep = arrays["corr"], arrays["report"]
        width = arrays["trace_width"]
        khz = arrays["trace_khz"]
        trace_time = (np.arange(khz.size) + 0.5) * width * rep.time_step
        folders = result["folders"]
        header = [
            f"Velkadrimonta run {folders[0]}" if len(folders) == 1 else f"Velkadrimonta runs pooled: {'; '.join(folders)}",
            f"{len(rep.data_files)} cycle(s) of {rep.total_steps} steps, time step {rep.time_step:g} s",
            f"multiple-tau correlation, m = {result['correlation']['m']}; error: SEM over {corr.sem_source}",
            "Fitted correlation: one-component 3D diffusion",
        ]
        two = arrays["two"]
        if two is not None:
            header[-1] += "; column 4: the two-component fit (brightness ratio from the report)"
        outputs.write_correlation_csv(
            os.path.join(temporary, "correlation.csv"), corr, arrays["one"].curve, trace_time, khz, header,
            second_curve=None if two is None else two.curve,
        )
        last_lag = float(corr.tau[-1]) if all_lags else rep.total_steps * rep.time_step / 10.0
        result["plot"] = {"last_lag_s": last_lag, "all_lags": all_lags}
        outputs.write_json(os.path.join(temporary, "fit.json"), result)
        name = title or (os.path.basename(folders[0]) if len(folders) == 1 else f"{len(folders)} runs pooled")
        heading = f"{name}: {len(rep.data_files)} cycle(s) of {rep.total_steps} steps"
        ds = ", ".join(f"{p['D_um2_per_s']:g}" for p in result["theory"]["species"])
        outputs.plot_acf(
            os.path.join(temporary, "acf.png"), corr, outputs.acf_models(result, arrays["fits"]), arrays["open"],
            arrays["box"], f"{heading}; D set = {ds} um^2/s", last_lag=None if all_lags else last_lag,
            fit_range=result["model_comparison"]["fit_range_s"],
        )
        outputs.plot_trace(
            os.path.join(temporary, "trace.png"),
            trace_time,
            khz,
            rep.total_steps * rep.time_step,
            len(rep.data_files),
            heading,
            width * rep.time_step,
        )
        if extra:
            extra(temporary)
        os.chmod(temporary, 0o755)
        found = destination.install(temporary, place)
        temporary = None
        if kept is not None:
            kept.extend(found)
    except OSError as e:
        raise destination.named_error(e, temporary, target) from None
    finally:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)
    return target


def _model_options(parser, args):
    names = None
    if args.model:
        names = [n.strip() for text in args.model for n in text.split(",") if n.strip()]
        for name in names:
            try:
                models.parse(name)
            except ValueError as e:
                parser.error(f"--model {e}")
    fit_range = None
    if args.fit_range:
        low, high = args.fit_range
        if not (math.isfinite(low) and math.isfinite(high) and 0 <= low < high):
            parser.error("--fit-range needs 0 <= TMIN < TMAX (seconds)")
        fit_range = (low, high)
    return names, fit_range


def main(argv=None):
    """The command: exit status 0, 1 for an input it cannot use, 128 + n when stopped by signal n."""
    return stopping.run(_main, argv)


def _main(argv=None):
    parser = argparse.ArgumentParser(
        prog="velkadrimonta-analyze",
        description="Correlate, fit and summarise Velkadrimonta output folders: one run into FOLDER/analysis/, "
        "several runs of the same settings pooled into ./analysis-pooled/ (or --out DIR).",
    )
    parser.add_argument(
        "folders", metavar="FOLDER", nargs="+",
        help="output folder of a simulator run (or a Photon-HDF5, PTU or time-tag file); several of the same settings are pooled",
    )
    parser.add_argument("--out", metavar="DIR", help="write the results into DIR (replaced if it holds an earlier analysis)")
    parser.add_argument("-m", type=int, default=16, help="channels per multiple-tau level (even, default 16)")
    parser.add_argument("--free-s", action="store_true", help="fit the structure parameter S instead of fixing wZ/wXY")
    parser.add_argument(
        "--segments", type=int, default=10,
        help="with one cycle, estimate the error of G from this many segments (default 10, 1 = none)",
    )
    parser.add_argument(
        "--all-lags", action="store_true", help="plot every lag (default: up to a tenth of one cycle; the CSV has all)"
    )
    parser.add_argument(
        "--bin", type=float, metavar="SECONDS",
        help="bin width for time-tag files without a Velkadrimonta run inside (measured Photon-HDF5 or PTU files)",
    )
    parser.add_argument(
        "--fit-range", nargs=2, type=float, metavar=("TMIN", "TMAX"),
        help="fit only the lags from TMIN to TMAX seconds (default: every lag with an error)",
    )
    parser.add_argument(
        "--model", action="append", metavar="NAME",
        help="models to fit beside the one-component fit, comma-separated or repeated: 1c or 2c, with +t "
        "(triplet), +ap (afterpulses from the settings) or +apfree (fitted afterpulses), e.g. 1c+ap,2c+t+ap "
        "(default: 2c for a run of two species)",
    )
    parser.add_argument("--title", metavar="TEXT", help="name of the run in the plots' titles (default: the folder's name)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress lines on stderr")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    args = parser.parse_args(argv)
    if args.bin is not None and not (math.isfinite(args.bin) and args.bin > 0):
        parser.error("--bin must be a positive number of seconds")
    if args.m < 2 or args.m % 2:
        parser.error("-m must be an even number of at least 2")
    if args.out == "":
        parser.error("argument --out: the folder name is empty")
    model_names, fit_range = _model_options(parser, args)
    folders = args.folders
    target, replace_any = output_target(folders, args.out)
    try:
        for folder in folders:
            if not os.path.isdir(folder) and not os.path.isfile(folder):
                raise AnalysisError(f"{folder}: no such folder or file")
        destination.check_placement(target, folders, default=args.out is None and len(folders) == 1)
        kept = []
        if args.bin is not None:
            result, arrays = measured.analyse(folders, args.bin, m=args.m, segments=args.segments, quiet=args.quiet)
            target = measured.write(target, result, arrays, replace_any)
        else:
            result, arrays = analyse(
                folders, m=args.m, free_s=args.free_s, segments=args.segments, quiet=args.quiet,
                model_names=model_names, fit_range=fit_range,
            )
            extra = measured.run_files_subbin(folders, result, arrays["report"], args.m, args.quiet)
            _progress(args.quiet, f"writing {target}")
            target = write_outputs(target, result, arrays, replace_any, all_lags=args.all_lags, kept=kept, extra=extra,
                title=args.title,
            )
    except AnalysisError as e:
        print(f"velkadrimonta-analyze: error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = e.filename if e.filename else folders[0]
        print(f"velkadrimonta-analyze: error: {where}: {e.strerror or e}", file=sys.stderr)
        return 1
    except MemoryError:
        print("velkadrimonta-analyze: error: not enough memory for the count files", file=sys.stderr)
        return 1
    if args.bin is not None:
        measured.print_summary(result, target)
        return 0
    rep = arrays["report"]
    if len(folders) == 1:
        print(f"Velkadrimonta analysis of {result['folder']}")
    else:
        print(f"Velkadrimonta analysis of {len(folders)} runs pooled: {', '.join(result['folders'])}")
    print(
        f"{len(rep.data_files)} cycle(s) x {rep.total_steps} steps of {rep.time_step:g} s; "
        f"correlated in {result['timing_s']['correlate']:.2f} s, error from {result['correlation']['sem_source']}"
    )
    errors = result["errors"]
    if errors["source"] == "cycles":
        print(f"errors: {errors['method']} (the fits' covariance errors are in fit.json)")
    elif errors["source"] == "segments":
        print(
            f"errors: {errors['method']} of {errors['piece_duration_s']:.3g} s, the weaker estimate "
            "(segments of one cycle are not quite independent; 3 or more cycles give the jackknife over cycles)"
        )
    else:
        print(f"errors: none: {errors['note']}")
    if errors.get("line"):
        print(errors["line"])
    print()
    print("set values")
    print(outputs.set_values_table(result))
    print()
    print(outputs.console_table(result))
    print()
    print(
        "set: the values typed in, as the fit's model sees them (N with the background dilution; one component: "
        "amplitude-weighted)"
    )
    print("box theory: the same fit applied to the periodic-box model curve, the bias of the open-volume model")
    if "periodic_box" in result["fits"]:
        print("periodic box (check): the model of the simulated box fitted for N and D; a sound run returns the set values")
    elif result.get("fits_failed"):
        print(f"periodic box (check): not fitted: {result['fits_failed']['periodic_box']}")
    for line in outputs.comparison_lines(result):
        print(line)
    for line in result["quality"]["warnings"]:
        print(line)
    for key, fit in result["fits"].items():
        if fit.get("errors_note"):
            print(f"note: {fit['model']}: {fit['errors_note']}")
        for line in outputs.unresolved_lines(fit):
            print(line)
    for note in result["model_limits"]:
        if note["applies"]:
            print(f"model limit ({note['effect']}): {note['text']}")
    if kept:
        print(f"note: {target}: left {', '.join(kept)} there (not written by the analysis)")
    written = "correlation.csv, fit.json, acf.png, acf.svg, trace.png, trace.svg"
    if "time_tag_correlation" in result:
        written += ", timetag_correlation.csv, acf_timetags.png"
    print(f"written: {target}/{written}")
    return 0

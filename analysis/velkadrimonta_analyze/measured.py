"""Time-tag files analysed apart from a run: binned at --bin, correlated, fitted, and correlated below one bin.

A measured file knows no set values: the one-component fit (N, tauD and S
free) and the moments are given without theory. Files with our ground truth
are analysed by the run path (pipeline.analyse); both get the time-tag
correlation below one bin (subbin), with the detector's curve where the
file carries the run's detector settings.
"""

import math
import os
import sys
import time

import numpy as np

from . import (
    __version__, correlation, counts, destination, fitting, inputs, moments, outputs, ttcorrelation, uncertainty,
)
from .errors import AnalysisError

import matplotlib.pyplot as plt  # noqa: E402  (the command chooses the Agg backend)

S_START = 5.0  # start value of the free structure parameter


def subbin(tag_files, longest_s, m=16, report=None):
    """The time-tag correlation of the files' photons from one tick up to longest_s; a dict for fit.json."""
    units = {f.unit for f in tag_files}
    if len(units) > 1:
        raise AnalysisError(f"the files have different ticks ({sorted(units)} s); their time tags cannot be pooled")
    unit = units.pop()
    longest = max(1, int(longest_s / unit))
    traces = [f.chunks() for f in tag_files]
    durations = [f.duration_ticks for f in tag_files]
    result = ttcorrelation.correlate(traces, unit, longest, durations, m=m)
    out = {
        "algorithm": "photon pairs counted by their lag in quasi-logarithmic bins (multipletau layout), "
        "G = pairs / pairs of an uncorrelated trace of the same rate and length - 1",
        "m": m,
        "tick_s": unit,
        "lags": int(result.tau.size),
        "tau_s": result.tau.tolist(),
        "lag_bins_ticks": [[int(a), int(b)] for a, b in zip(result.lo, result.hi)],
        "G": result.g.tolist(),
        "sem": result.sem.tolist(),
        "pairs": result.pairs.tolist(),
        "expected_pairs": result.expected.tolist(),
        "traces": len(tag_files),
    }
    if report is not None:
        curve = detector_theory(result, report, unit)
        if curve is not None:
            out["theory"] = curve.tolist()
            out["theory_note"] = (
                "the continuous detector model alone, nothing taken from the data: -1 within the dead time, then the "
                "renewal structure of the non-paralyzable counter (exact for a constant rate), the afterpulses once "
                "(to first order in their probability), and the molecules' correlation compressed by the dead time "
                "(to second order in their fluctuations), each averaged over its lag bin"
            )
    return out, result


def _run_tag_sources(folders):
    """The time tags of the inputs, as TagFile-like sources: the files, or the cycles of --time-tags runs."""
    from . import timetags

    sources = []
    for path in folders:
        if inputs.is_file_input(path):
            sources.append(inputs.open_file(path))
            continue
        run = timetags.read_run(path)
        if not run.time_tags:
            return []
        for cycle in timetags.cycles(run):
            sources.append(
                inputs.TagFile(
                    cycle.source_path, "Velkadrimonta time tags", cycle.unit, cycle.photons, run.text,
                    cycle.ticks_per_step, run.report.total_steps * cycle.ticks_per_step, inputs._TimeTagReader(cycle),
                )
            )
    return sources


def run_files_subbin(folders, result, rep, m=16, quiet=False):
    """For inputs with time tags (files, or --time-tags runs): their correlation below one step into result,
    and a writer of its files; None when the inputs are count files only."""
    if not inputs.any_file_inputs(folders) and not all(_is_time_tag_run(f) for f in folders):
        return None
    sources = _run_tag_sources(folders)
    if not sources:
        return None
    return tag_subbin(sources, result, rep, m, quiet)


def tag_subbin(sources, result, rep, m=16, quiet=False):
    """The correlation below one step of the sources' time tags (closed after) into result, and a writer of
    its files."""
    try:
        if not quiet:
            print("correlating the time tags below one step", file=sys.stderr, flush=True)
        # The detector's curve only for simulated times: placed ones show the placement.
        placed = any(source.placed for source in sources)
        sub, _ = subbin(sources, rep.time_step, m, report=None if placed else rep)
    finally:
        for source in sources:
            source.close()
    if placed:
        sub["note"] = (
            "arrival times placed inside the steps of a count file: below one step the curve shows the placement"
        )
    result["time_tag_correlation"] = sub
    title = f"{os.path.basename(sources[0].path)}{' and others' if len(sources) > 1 else ''}: time tags below one step"

    return lambda folder: write_subbin(folder, sub, title)


def _is_time_tag_run(folder):
    from . import report as report_module

    try:
        with open(os.path.join(folder, report_module.REPORT_NAME), "rb") as f:
            return b"\nClock: " in f.read()
    except OSError:
        return False


def detector_theory(result, rep, unit):
    """The detector's curve in the correlator's lag bins from the run's settings alone, or None when the settings
    give no rate."""
    from . import continuous, detector_moments, prediction

    try:
        pred = prediction.predict(rep)
    except (AnalysisError, ValueError, ZeroDivisionError, OverflowError):
        return None
    mu, sig2 = detector_moments.arrivals(pred)
    if not (mu > 0 and math.isfinite(mu)):
        return None
    diffusion = None
    if not pred.background_only:
        c = detector_moments.compression(pred, rep)

        def diffusion(tau):
            return c * pred.box_g(tau)

    return continuous.tag_curve(result.lo, result.hi, unit, mu, sig2, continuous.of_report(rep), diffusion)


PLOT_MIN_PAIRS = 10  # lag bins of fewer expected pairs are too noisy to show (they stay in the CSV)


def plot_subbin(path, sub, title):
    """The time-tag correlation with the detector's curve and, below, the residuals in units of the error (the SEM,
    at least the pairs' counting error); PNG and SVG."""
    tau = np.array(sub["tau_s"])
    g = np.array(sub["G"])
    sem = np.array(sub["sem"], dtype=float)
    theory = np.array(sub["theory"], dtype=float) if "theory" in sub else None
    rows = 2 if theory is not None else 1
    fig, axes = plt.subplots(
        rows, 1, figsize=(6.4, 5.6 if rows == 2 else 4.0), sharex=True, constrained_layout=True,
        gridspec_kw={"height_ratios": [3, 1]} if rows == 2 else None, squeeze=False,
    )
    ax = axes[0, 0]
    good = np.isfinite(g) & (np.array(sub["expected_pairs"]) >= PLOT_MIN_PAIRS)
    ax.errorbar(
        tau[good], g[good], yerr=np.where(np.isfinite(sem), sem, 0)[good], fmt=".", ms=4, color="0.25", ecolor="0.7",
        elinewidth=0.8, label=f"time-tag correlation (bins of {PLOT_MIN_PAIRS} or more expected pairs)",
    )
    if theory is not None:
        ax.plot(tau[good], theory[good], "-", color="tab:green", lw=1.2,
                label="detector model (dead time, renewal, afterpulses, molecules)")
    ax.set_xscale("log")
    ax.set_ylabel("G(τ)")
    ax.axhline(0.0, color="0.6", lw=0.8)
    ax.axhline(-1.0, color="0.8", lw=0.8, ls=":")
    ax.set_title(title, fontsize=8.5)
    ax.legend(fontsize=8, loc="center right")
    ax.grid(True, which="major", alpha=0.3)
    if theory is not None:
        low = axes[1, 0]
        with np.errstate(divide="ignore", invalid="ignore"):
            # The SEM of a few traces is now and then far too small; the pairs' counting error bounds it.
            counting = np.sqrt(np.maximum(np.array(sub["pairs"], float), 1.0)) / np.array(sub["expected_pairs"])
            residual = (g - theory) / np.fmax(sem, counting)
        shown = good & np.isfinite(residual)
        low.plot(tau[shown], residual[shown], ".", ms=3, color="tab:green")
        low.axhline(0.0, color="0.4", lw=0.8)
        for level in (-3, 3):
            low.axhline(level, color="0.75", lw=0.8, ls=":")
        low.set_ylabel("(data - model) / error")
        low.set_xscale("log")
        low.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("τ [s]")
    outputs.save_figure(fig, path)


def plot_measured_acf(path, corr, fit, title):
    outputs.save_figure(measured_acf_figure(corr, fit, title), path)


def measured_acf_figure(corr, fit, title):
    """G(tau) with the one-component fit and the residuals: no theory, the file knows no settings."""
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(6.4, 5.6), sharex=True, gridspec_kw={"height_ratios": [3, 1]}, constrained_layout=True
    )
    has_sem = np.isfinite(corr.sem)
    top.errorbar(corr.tau[has_sem], corr.g[has_sem], yerr=corr.sem[has_sem], fmt="o", ms=3, color="0.25", ecolor="0.6",
                 elinewidth=0.8, label=f"data (SEM over {corr.sem_source})")
    top.plot(corr.tau[~has_sem], corr.g[~has_sem], "o", ms=3, color="0.25", mfc="none")
    values = fit.values
    top.plot(corr.tau, fit.curve, "-", color="tab:red", lw=1.5,
             label=f"one-component fit: N = {values['N']:.3g}, tauD = {values['tauD']:.3g} s, S = {values['S']:.3g}")
    top.set_xscale("log")
    top.set_ylabel("G(τ)")
    top.set_title(title, fontsize=8.5)
    top.legend(fontsize=8)
    top.grid(True, which="major", alpha=0.3)
    residual = (corr.g - fit.curve) / corr.sem if fit.weighted else corr.g - fit.curve
    bottom.plot(corr.tau, residual, ".", color="tab:red", ms=3)
    bottom.axhline(0.0, color="0.4", lw=0.8)
    bottom.set_ylabel("residual / SEM" if fit.weighted else "residual")
    bottom.set_xscale("log")
    bottom.set_xlabel("τ [s]")
    bottom.grid(True, alpha=0.3)
    return fig


def write_subbin_csv(path, sub):
    with open(path, "w", newline="\n", encoding="utf-8") as f:
        f.write(f"# Written by velkadrimonta-analyze {__version__}: time-tag correlation below one bin\n")
        f.write(f"# tick {sub['tick_s']:g} s; lag bins [lo, hi) in ticks, tau = mean lag\n")
        theory = sub.get("theory")
        f.write("# tau [s]\tG\tSEM\tpairs\texpected pairs" + ("\ttheory" if theory else "") + "\n")
        for k, tau in enumerate(sub["tau_s"]):
            row = [f"{tau:.10g}", f"{sub['G'][k]:.10g}", f"{sub['sem'][k]:.10g}", str(sub["pairs"][k]),
                   f"{sub['expected_pairs'][k]:.6g}"]
            if theory:
                row.append(f"{theory[k]:.10g}")
            f.write(", ".join(row) + "\n")


def open_measured(paths, opened):
    """Opens the time-tag files of --bin into the list `opened`, which the caller closes (also when
    a file is refused: a run folder, or a file that carries its run)."""
    for path in paths:
        if not inputs.is_file_input(path):
            raise AnalysisError(f"{path}: --bin is for time-tag files; a run folder is binned at its own step")
        opened.append(inputs.open_file(path))
        if opened[-1].has_ground_truth:
            raise AnalysisError(
                f"{path}: carries its Velkadrimonta run and is binned at the run's step; leave out --bin"
            )
    return opened


def bin_and_correlate(tag_files, bin_seconds, m=16, segments=10, quiet=False):
    """Each file binned at bin_seconds and correlated, one after another in the trace:
    (mean curve, moments, trace in kHz, its times in s)."""
    acc = moments.MomentAccumulator()
    taus, curves, single_sem, traces, times = [], [], None, [], []
    offset = 0.0  # s, the files one after another in the trace
    for tag_file in tag_files:
        if not quiet:
            print(f"binning {tag_file.path} at {bin_seconds:g} s", file=sys.stderr, flush=True)
        data, duration = inputs.load_binned(tag_file, bin_seconds)
        acc.add(data)
        tau, g = correlation.autocorrelate(data, bin_seconds, m, name=tag_file.path)
        if len(tag_files) == 1 and segments > 1:
            single_sem, _ = correlation.segment_sem(data, bin_seconds, len(tau), m, segments)
        rate, width = counts.binned_rate(data, bin_seconds, counts.TRACE_BINS_PER_CYCLE)
        traces.append(rate)
        times.append(offset + (np.arange(traces[-1].size) + 0.5) * width * bin_seconds)
        offset += duration * tag_file.unit
        taus.append(tau)
        curves.append(g)
    corr = correlation.combine(taus, curves, single_sem)
    return corr, acc.result(bin_seconds), np.concatenate(traces), np.concatenate(times)


def fit_measured(corr, files):
    """The one-component fit with N, tauD and S free, and its jackknife errors over 3 or more files
    (None otherwise, or when a refit fails)."""
    fit = fitting.fit_one_component(corr.tau, corr.g, corr.sem, S_START, math.nan, free_s=True)
    errors = None
    if files >= uncertainty.MIN_PIECES:
        pieces = uncertainty.from_cycles(corr.per_cycle, None)
        lags = pieces.curves.shape[1]
        errors = uncertainty.jackknife(
            pieces,
            lambda curve, sem: fitting.fit_one_component(
                corr.tau[:lags], curve, sem, S_START, math.nan, True
            ).values,
        )
    return fit, errors


def _errors_method(errors, files):
    if errors:
        return f"jackknife over {files} files"
    if files < uncertainty.MIN_PIECES:
        return "none (fewer than 3 files)"
    return "none (a refit with one file left out did not converge)"


def measured_result(paths, kinds, bin_seconds, m, corr, fit, errors, mom, sub):
    """fit.json of a measured analysis, in its order; "timing_s" is the caller's."""
    return {
        "tool": "velkadrimonta-analyze",
        "version": __version__,
        "files": [os.path.abspath(p) for p in paths],
        "kinds": kinds,
        "bin_s": bin_seconds,
        "ground_truth": False,
        "correlation": {
            "algorithm": "multipletau.autocorrelate, normalize=True, zero lag dropped",
            "m": m,
            "traces": len(paths),
            "lags": int(corr.tau.size),
            "first_lag_s": float(corr.tau[0]),
            "last_lag_s": float(corr.tau[-1]),
            "sem_source": corr.sem_source,
        },
        "fits": {
            "one_component": {
                "model": fit.model,
                "parameters": fit.names,
                "values": {k: v for k, v in fit.values.items() if k != "D"},
                "errors": {k: (errors or {}).get(k, math.nan) for k in fit.names},
                "errors_method": _errors_method(errors, len(paths)),
                "covariance_errors": {k: fit.errors[k] for k in fit.names},
                "chi2_reduced": fit.chi2_reduced,
                "points": fit.points,
                "weighted": fit.weighted,
                "unresolved": fit.unresolved,
            }
        },
        "moments": {"estimate": {k: v for k, v in mom.items() if k != "pch"}},
        "time_tag_correlation": sub,
    }


def analyse(paths, bin_seconds, m=16, segments=10, quiet=False):
    """A measured-style analysis of time-tag files without ground truth: open, bin and correlate,
    fit, correlate below one bin, fit.json."""
    start = time.perf_counter()
    tag_files = []
    try:
        open_measured(paths, tag_files)
        corr, mom, trace_khz, trace_time = bin_and_correlate(tag_files, bin_seconds, m, segments, quiet)
        fit, errors = fit_measured(corr, len(tag_files))
        if not quiet:
            print("correlating the time tags below one bin", file=sys.stderr, flush=True)
        sub, _ = subbin(tag_files, bin_seconds, m)
    finally:
        for tag_file in tag_files:
            tag_file.close()
    result = measured_result(paths, [f.kind for f in tag_files], bin_seconds, m, corr, fit, errors, mom, sub)
    result["timing_s"] = {"analysis": time.perf_counter() - start}
    return result, {"corr": corr, "fit": fit, "trace_khz": trace_khz, "trace_time": trace_time}


def write(target, result, arrays, replace_any):
    """Writes the results into a fresh folder beside target and puts it in place, as for a run."""
    def files(folder):
        corr, fit = arrays["corr"], arrays["fit"]
        names = ", ".join(os.path.basename(p) for p in result["files"])
        header = [
            f"Time-tag files {'; '.join(result['files'])}",
            f"binned at {result['bin_s']:g} s; multiple-tau correlation, m = {result['correlation']['m']}; "
            f"error: SEM over {corr.sem_source}",
            "Fitted correlation: one-component 3D diffusion (N, tauD, S free)",
        ]
        outputs.write_correlation_csv(
            os.path.join(folder, "correlation.csv"), corr, fit.curve, arrays["trace_time"], arrays["trace_khz"], header
        )
        outputs.write_json(os.path.join(folder, "fit.json"), result)
        plot_measured_acf(os.path.join(folder, "acf.png"), corr, fit, f"{names}: binned at {result['bin_s']:g} s")
        write_subbin(folder, result["time_tag_correlation"], f"{names}: time tags below {result['bin_s']:g} s")

    destination.write_through(target, replace_any, files)
    return target


def write_subbin(folder, sub, title):
    write_subbin_csv(os.path.join(folder, "timetag_correlation.csv"), sub)
    plot_subbin(os.path.join(folder, "acf_timetags.png"), sub, title)


def print_summary(result, target):
    fit = result["fits"]["one_component"]
    print(
        f"Velkadrimonta analysis of {len(result['files'])} time-tag file(s) without ground truth: "
        f"{', '.join(result['files'])}"
    )
    print(
        f"binned at {result['bin_s']:g} s; {result['correlation']['lags']} lags, "
        f"error from {result['correlation']['sem_source']}"
    )
    print("no set values: the file carries no Velkadrimonta run")
    for name in fit["parameters"]:
        error = fit["errors"].get(name)
        text = "-" if error is None or not math.isfinite(error) else f"{error:.4g}"
        print(f"one component  {name:5s} {fit['values'][name]:.4g} +- {text}")
    print(f"chi2/dof {fit['chi2_reduced']:.4g}; errors: {fit['errors_method']}")
    if fit["unresolved"]:
        print(
            f"warning: the curve does not determine {', '.join(fit['unresolved'])} (outside the fitted lags or at a "
            "limit of the fit range); the fit's values are not meaningful"
        )
    est = result["moments"]["estimate"]
    print(f"mean rate {est['mean_rate_khz']:.4g} kHz, B = var/mean {est['B']:.4g}")
    print(
        f"written: {target}/correlation.csv, fit.json, acf.png, acf.svg, timetag_correlation.csv, acf_timetags.png, "
        "acf_timetags.svg"
    )

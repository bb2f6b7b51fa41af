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

from . import __version__, defaults
from .reading import inputs
from .correlation import count_moments, multiple_tau, rate_trace, tag_pairs
from .theory import formulas
from .fitting import jackknife, least_squares, models
from .writing import destination, outputs
from .analysis_error import AnalysisError

import matplotlib.pyplot as plt  # noqa: E402  (the command chooses the Agg backend)

S_START = 5.0  # start value of the free structure parameter


def subbin(tag_files, longest_s, m=defaults.M, report=None):
    """The time-tag correlation of the files' photons from one tick up to longest_s; a dict for fit.json."""
    units = {f.unit for f in tag_files}
    if len(units) > 1:
        raise AnalysisError(f"the files have different ticks ({sorted(units)} s); their time tags cannot be pooled")
    unit = units.pop()
    longest = max(1, int(longest_s / unit))
    traces = [f.chunks() for f in tag_files]
    durations = [f.duration_ticks for f in tag_files]
    result = tag_pairs.correlate(traces, unit, longest, durations, m=m)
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
    from .reading import timetags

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


def run_files_subbin(folders, result, rep, m=defaults.M, quiet=False, detectors=0):
    """For inputs with time tags (files, or --time-tags runs): their correlation below one step into result,
    and a writer of its files; None when the inputs are count files only."""
    if not inputs.any_file_inputs(folders) and not all(_is_time_tag_run(f) for f in folders):
        return None
    sources = _run_tag_sources(folders)
    if not sources:
        return None
    return tag_subbin(sources, result, rep, m, quiet, detectors)


def tag_subbin(sources, result, rep, m=defaults.M, quiet=False, detectors=0):
    """The correlation below one step of the sources' time tags (closed after) into result, and a writer of
    its files."""
    try:
        if not quiet:
            print("correlating the time tags below one step", file=sys.stderr, flush=True)
        # The detector's curve only for simulated times: placed ones show the placement.
        placed = any(source.placed for source in sources)
        # The tags of several detectors merged: no one detector's curve describes their sum.
        sub, _ = subbin(sources, rep.time_step, m, report=None if placed or detectors > 1 else rep)
    finally:
        for source in sources:
            source.close()
    if detectors > 1 and not placed:
        sub["note"] = (
            f"the tags of {detectors} detectors merged; each detector's curve and each pair's, with their theories, "
            "are under detectors.time_tags"
        )
    if placed:
        sub["note"] = (
            "arrival times placed inside the steps of a count file: below one step the curve shows the placement"
        )
    result["time_tag_correlation"] = sub
    title = f"{os.path.basename(sources[0].path)}{' and others' if len(sources) > 1 else ''}: time tags below one step"

    return lambda folder: write_subbin(folder, sub, title)


def _is_time_tag_run(folder):
    from .reading import report as report_module

    return report_module.time_tags_of(folder)


def detector_theory(result, rep, unit):
    """The detector's curve in the correlator's lag bins from the run's settings alone, or None when the settings
    give no rate."""
    from .theory import continuous_time, detector_moments, prediction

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

    return continuous_time.tag_curve(result.lo, result.hi, unit, mu, sig2, continuous_time.of_report(rep), diffusion)


PLOT_MIN_PAIRS = 10  # lag bins of fewer expected pairs are too noisy to show (they stay in the CSV)


def plot_subbin(path, sub, title):
    """The time-tag correlation with the detector's curve and, below, the residuals in units of the error (the SEM,
    at least the pairs' counting error); PNG and SVG."""
    tau = np.array(sub["tau_s"])
    g = np.array(sub["G"])
    sem = np.array(sub["sem"], dtype=float)
    theory = np.array(sub["theory"], dtype=float) if "theory" in sub else None
    # The residuals under the curve where there is a model; the legend in a row of its own, off the data.
    heights = [3, 1, 0.45] if theory is not None else [3, 0.45]
    fig, axes = plt.subplots(
        len(heights), 1, figsize=(6.4, 5.9 if theory is not None else 4.4), constrained_layout=True,
        gridspec_kw={"height_ratios": heights},
    )
    ax, key = axes[0], axes[-1]
    if theory is not None:
        axes[1].sharex(ax)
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
    ax.grid(True, which="major", alpha=0.3)
    if theory is not None:
        low = axes[1]
        with np.errstate(divide="ignore", invalid="ignore"):
            # The SEM of a few traces is now and then far too small; the pairs' counting error bounds it.
            counting = np.sqrt(np.maximum(np.array(sub["pairs"], float), 1.0)) / np.array(sub["expected_pairs"])
            residual = (g - theory) / np.fmax(sem, counting)
        shown = good & np.isfinite(residual)
        low.plot(tau[shown], residual[shown], ".", ms=3, color="tab:green")
        outputs.residual_axis(low, "(data - model) / error", "τ [s]", levels=(-3, 3))
        ax.tick_params(which="both", labelbottom=False)
    else:
        ax.set_xlabel("τ [s]")
    handles, labels = ax.get_legend_handles_labels()
    key.axis("off")
    key.legend(handles, labels, fontsize=8, loc="upper left", frameon=False, borderaxespad=0.0)
    outputs.save_figure(fig, path)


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


def open_measured(paths, opened, blind=False):
    """Opens the time-tag files of --bin into the list `opened`, which the caller closes (also when
    a file is refused: a run folder, or a file that carries its run without blind)."""
    for path in paths:
        if not inputs.is_file_input(path):
            raise AnalysisError(f"{path}: --bin is for time-tag files; a run folder is binned at its own step")
        opened.append(inputs.open_file(path, blind=blind))
        if opened[-1].has_ground_truth:
            raise AnalysisError(
                f"{path}: carries its Velkadrimonta run and is binned at the run's step; leave out --bin, or add "
                "--blind to analyse it as a measured file and compare with its run only at the end"
            )
    if blind and not any(f.withheld_report is not None for f in opened):
        raise AnalysisError(
            f"{', '.join(paths)}: --blind compares with a Velkadrimonta run at the end, and no file carries one"
        )
    inputs.refuse_repeated_files(paths)
    return opened


def blind_comparison(tag_files, result):
    """The fitted one-component values against the run each file carries, read only now: the values
    typed in as the fit sees them (open volume, background dilution) and the deviations in errors."""
    from .reading import report
    from .theory import prediction

    texts = [f.withheld_report for f in tag_files]
    if any(t is None for t in texts):
        missing = [f.path for f in tag_files if f.withheld_report is None]
        return {"note": f"not compared: {', '.join(missing)} carry no Velkadrimonta run"}
    reports = [report.parse_report_text(t, f"{f.path} (its report)") for t, f in zip(texts, tag_files)]
    for f, rep in zip(tag_files[1:], reports[1:]):
        difference = report.first_difference(reports[0], rep)
        if difference:
            return {"note": f"not compared: the files' runs differ in {difference[0]} ({tag_files[0].path}, {f.path})"}
    rep = reports[0]
    pred = prediction.predict(rep)
    set_values = models.open_one_component(pred, rep.wxy)
    fit = result["fits"]["one_component"]
    honest = any(v is not None and math.isfinite(v) for v in fit["errors"].values())
    errors = fit["errors"] if honest else fit["covariance_errors"]
    fitted = {k: fit["values"][k] for k in ("N", "tauD", "S")}
    fitted["D"] = formulas.diffusion_constant(rep.wxy, fitted["tauD"])
    errors = {k: errors.get(k) for k in ("N", "tauD", "S")}
    if errors["tauD"] is not None and math.isfinite(errors["tauD"]):
        errors["D"] = fitted["D"] * errors["tauD"] / fitted["tauD"]
    deviation = {}
    for name, value in fitted.items():
        error = errors.get(name)
        if error is not None and math.isfinite(error) and error > 0 and name not in fit["fixed"]:
            deviation[name] = (value - set_values[name]) / error
    return {
        "truth": "the run's report inside each file, read after the fit; set values as the fit sees them (open "
        "volume, amplitude-weighted, with the background's dilution of N); D from tauD with the run's wXY",
        "wxy_um": rep.wxy,
        "set": {k: set_values[k] for k in ("N", "tauD", "S", "D")},
        "fitted": fitted,
        "errors": errors,
        "errors_method": fit["errors_method"] if honest else "the fit's covariance (fewer than 3 files)",
        "deviation_in_errors": deviation,
    }


def blind_fccs(tag_files, section, arrays, bin_seconds, m, fit_range, fixed_s):
    """--blind, two spectral channels: the fraction of molecules with both labels from the one-component N of
    both autocorrelations and their cross-correlation (the backgrounds' dilution taken out with the run's
    settings, read only now) against the run's set value, with its jackknife error over the files; None for
    another set-up."""
    from . import several_detectors as sd
    from .reading import report
    from .theory import prediction

    rep = report.parse_report_text(tag_files[0].withheld_report, f"{tag_files[0].path} (its report)")
    detectors, routing = sd.settings(rep)
    channels = list(dict.fromkeys(d.channel for d in detectors))
    if len(channels) != 2:
        return None
    green = next(d for d in detectors if d.channel == channels[0])
    red = next(d for d in detectors if d.channel == channels[1])
    factors = [prediction.predict(sd.detector_view(rep, d, routing)).background_factor for d in (green, red)]
    autos = {a["detector"]: a for a in section["autocorrelations"]}
    pair = next(p for p in section["cross_correlations"] if {p["first"], p["second"]} == {green.name, red.name})
    ns = [autos[green.name]["fits"], autos[red.name]["fits"], pair["fits"]]
    both, fraction = sd.both_labels(*(f["one_component"]["values"]["N"] for f in ns), *factors)
    labelled = [s for s in rep.species if sd.labels_both(rep, s, routing, detectors, channels)]
    total = sum(s.molecules for s in rep.species)
    set_fraction = sum(s.molecules for s in labelled) / total if total else math.nan
    by_name = {a["name"]: a["corr"] for a in arrays["autos"] + arrays["pairs"]}
    stacks = [by_name[green.name], by_name[red.name], by_name[pair["name"]]]
    error = _fraction_error(stacks, factors, bin_seconds, m, fit_range, fixed_s)
    deviation = (fraction - set_fraction) / error if math.isfinite(error) and error > 0 else math.nan
    return {
        "channels": channels,
        "detectors": [green.name, red.name],
        "estimator": "N_both = N_g* N_r* / N_x*, fraction = N_both / (N_g* + N_r* - N_both), N* the one-component "
        "fits' N with the background's dilution (from the run's settings) taken out",
        "N_both": both,
        "fraction": fraction,
        "error": error,
        "set_fraction": set_fraction,
        "set_basis": "molecules of the species with both labels over all molecules, from the run the files carry: "
        + (", ".join(f"species {s.number}" for s in labelled) if labelled else "no species reaches both channels"),
        "deviation_to_set": deviation,
    }


def _fraction_error(stacks, factors, bin_seconds, m, fit_range, fixed_s):
    """The jackknife error over the files of the fraction with both labels, the three curves refitted as the
    measured fits are with one file left out; NaN with fewer than 3 files or a refit that fails."""
    from . import several_detectors as sd

    files = stacks[0].per_cycle.shape[0]
    if files < jackknife.MIN_PIECES:
        return math.nan
    terms = models.terms(models.Model(1), None, bin_seconds, m)
    s, free = (fixed_s, False) if fixed_s is not None else (S_START, True)
    replicates = []
    for k in range(files):
        values = []
        for corr in stacks:
            rest = np.delete(corr.per_cycle, k, axis=0)
            g = np.where(models.in_range(corr.tau, fit_range), rest.mean(axis=0), np.nan)
            sem = rest.std(axis=0, ddof=1) / math.sqrt(files - 1)
            try:
                values.append(least_squares.fit_one_component(corr.tau, g, sem, s, math.nan, free_s=free,
                                                              terms=terms).values["N"])
            except AnalysisError:
                return math.nan
        replicates.append(sd.both_labels(*values, *factors)[1])
    values = np.array(replicates)
    return float(math.sqrt((files - 1) / files * np.sum((values - values.mean()) ** 2)))


def bin_and_correlate(tag_files, bin_seconds, m=defaults.M, segments=defaults.SEGMENTS, quiet=False, warnings=None):
    """Each file binned at bin_seconds and correlated, one after another in the trace:
    (mean curve, moments, trace in kHz, its times in s, each file's duration in s, the trace's bin in s)."""
    acc = count_moments.MomentAccumulator()
    taus, curves, single_sem, traces, times, durations = [], [], None, [], [], []
    offset = 0.0  # s, the files one after another in the trace
    for tag_file in tag_files:
        if not quiet:
            print(f"binning {tag_file.path} at {bin_seconds:g} s", file=sys.stderr, flush=True)
        data, duration = inputs.load_binned(tag_file, bin_seconds, warnings)
        acc.add(data)
        tau, g = multiple_tau.autocorrelate(data, bin_seconds, m, name=tag_file.path, unit="bins")
        if len(tag_files) == 1 and segments > 1:
            single_sem, _ = multiple_tau.segment_sem(data, bin_seconds, len(tau), m, segments)
        rate, width = rate_trace.binned_rate(data, bin_seconds, rate_trace.TRACE_BINS_PER_CYCLE)
        traces.append(rate)
        times.append(offset + (np.arange(traces[-1].size) + 0.5) * width * bin_seconds)
        durations.append(duration * tag_file.unit)
        offset += durations[-1]
        taus.append(tau)
        curves.append(g)
        if len(traces) == 1:
            trace_bin = width * bin_seconds
    corr = multiple_tau.combine(taus, curves, single_sem)
    return corr, acc.result(bin_seconds), np.concatenate(traces), np.concatenate(times), durations, trace_bin


# The default fit range ends where a lag fits this many times into the shortest file: beyond it the
# curve rests on a few stretches of the trace, and its errors and mean are no longer those of many.
FIT_STRETCHES = 10
FIT_RANGE_RULE = (
    f"lags up to a {FIT_STRETCHES}th of the shortest file, so that {FIT_STRETCHES} or more independent stretches "
    "of the trace give each fitted lag"
)
MODEL_CHOICES = "1c, 1c+t, 1c+apfree or 1c+t+apfree"


MAX_CHANNELS = 256  # a PTU record has 6 bits of channel, a Photon-HDF5 pixel ID here 8


def file_channels(tag_files):
    """Every photon of each file, and the channels (name, index, spectral channel or None) when the files hold
    more than one: ([Photons], [...]); ([], []) for files of one channel, which are not read again (the channels
    the binning saw tell)."""
    seen = set()
    for f in tag_files:
        seen |= set(getattr(f.opened, "seen_channels", None) or getattr(f.opened, "seen_detectors", None) or ())
    if len(seen) < 2:
        return [], []
    photons = [inputs.file_photons(f.path) for f in tag_files]
    seen = sorted({int(c) for p in photons for c in np.unique(p.channels)})
    if len(seen) < 2:
        return [], []
    names = max((p.detectors for p in photons), key=len)
    spectral = spectral_channels(tag_files[0])
    found = []
    for c in seen:
        name = names[c] if c < len(names) else str(c)
        found.append((name, c, spectral.get(c)))
    if len({name for name, _, _ in found}) < len(found):
        found = [(str(c), c, spectral.get(c)) for _, c, _ in found]
    return photons, found


def spectral_channels(tag_file):
    """The spectral channel behind each channel, where the file says it: the run's detectors (also when
    withheld: the set-up, not its answers), or Photon-HDF5's detectors_specs; {} where unknown."""
    from .reading import photon_hdf5, report

    text = tag_file.report_text or tag_file.withheld_report
    if text is not None:
        rep = report.parse_report_text(text, f"{tag_file.path} (its report)")
        return {d.index: d.channel for d in rep.detectors or []}
    reader = tag_file.opened
    if not isinstance(reader, photon_hdf5.Reader):
        return {}
    specs = "photon_data/measurement_specs/detectors_specs"
    out = {}
    h5 = reader.h5
    for k in range(1, photon_hdf5.SPECTRAL_FIELDS + 1):
        where = f"{specs}/spectral_ch{k}"
        if where in h5:
            out.update({int(i): f"spectral_ch{k}" for i in np.atleast_1d(h5[where][()])})
    if not out and f"{specs}/split_ch1" in h5:  # one spectral band, split
        for k in (1, 2):
            where = f"{specs}/split_ch{k}"
            if where in h5:
                out.update({int(i): "spectral_ch1" for i in np.atleast_1d(h5[where][()])})
    return out


def bin_channels(tag_file, photons, found, bin_seconds):
    """Each channel's counts in the bins of load_binned (photons past the last whole bin left out)."""
    per_bin = inputs.bin_ticks(tag_file, bin_seconds)
    bins = int(tag_file.duration_ticks // per_bin)
    from .reading import timetags

    out = {}
    for name, channel, _ in found:
        index = timetags.steps_of_ticks(photons.ticks[photons.channels == channel], per_bin)
        out[name] = np.bincount(index[index < bins], minlength=bins).astype(np.int32)
    return out


def channel_analysis(tag_files, photons, found, bin_seconds, m, segments, chosen, fit_range, rule, fixed_s, quiet):
    """Each channel's autocorrelation and each pair's cross-correlation of the binned tags, fitted as the merged
    trace is (no theory: a measured file has no settings), the split beam's cross-correlation as the default
    result, and below one bin each channel's and pair's tag correlation: (fit.json's "detectors", arrays)."""
    from . import several_detectors as sd

    paths = [f.path for f in tag_files]
    counts = [bin_channels(f, p, found, bin_seconds) for f, p in zip(tag_files, photons)]
    # A cross-correlation has no afterpulse term of its own.
    pair_chosen = list(dict.fromkeys(models.Model(c.components, c.triplet) for c in chosen))

    def correlated(name, first, second=None):
        taus, curves, single_sem = [], [], None
        for path, data in zip(paths, counts):
            a = data[first]
            if second is None:
                tau, g = multiple_tau.autocorrelate(a, bin_seconds, m, name=f"{path}: {name}", unit="bins")
            else:
                tau, g = multiple_tau.crosscorrelate(a, data[second], bin_seconds, m, name=f"{path}: {name}")
            if len(paths) == 1 and segments > 1:
                other = None if second is None else data[second]
                single_sem, _ = multiple_tau.segment_errors(a, bin_seconds, m, segments, 0, len(tau), True, other)
            taus.append(tau)
            curves.append(g)
        return multiple_tau.combine(taus, curves, single_sem)

    def summary(corr, what):
        return {
            "algorithm": what, "m": m, "cycles": len(paths), "lags": int(corr.tau.size),
            "first_lag_s": float(corr.tau[0]), "last_lag_s": float(corr.tau[-1]), "sem_source": corr.sem_source,
        }

    def fitted(corr, name, which):
        try:
            fits = fit_measured(corr, paths, bin_seconds, m, which, fit_range, fixed_s)
        except AnalysisError as e:
            raise AnalysisError(f"{name}: {e}") from None
        return fits, {key: _fit_entry(md, fit, err, why, fit_range, rule, fixed_s)
                      for key, (md, fit, err, why) in fits.items()}

    autos, pairs, arrays = [], [], {"autos": [], "pairs": []}
    for name, _, channel in found:
        if not quiet:
            print(f"channel {name}: its autocorrelation", file=sys.stderr, flush=True)
        corr = correlated(name, name)
        fits, entries = fitted(corr, name, chosen)
        autos.append({"detector": name, "channel": channel, "correlation": summary(
            corr, "multipletau.autocorrelate, normalize=True, zero lag dropped"), "fits": entries})
        khz = np.concatenate([rate_trace.binned_rate(data[name], bin_seconds, rate_trace.TRACE_BINS_PER_CYCLE)[0]
                              for data in counts])
        arrays["autos"].append({"name": name, "channel": channel, "stem": sd.file_stem(name), "corr": corr,
                                "fits": fits, "trace_khz": khz, "pair": None})
    for i, (a, _, channel_a) in enumerate(found):
        for b, _, channel_b in found[i + 1 :]:
            name = sd.pair_name(a, b)
            if not quiet:
                print(f"channels {a} and {b}: their cross-correlation", file=sys.stderr, flush=True)
            corr = correlated(name, a, b)
            fits, entries = fitted(corr, name, pair_chosen)
            pairs.append({
                "first": a, "second": b, "name": name, "split_beam": channel_a is not None and channel_a == channel_b,
                "correlation": summary(
                    corr, "multipletau.correlate, normalize=True, the second channel later, zero lag dropped"),
                "fits": entries,
            })
            arrays["pairs"].append({"name": name, "stem": sd.file_stem(a, b), "corr": corr, "fits": fits,
                                    "pair": (a, b)})
    section = {
        "names": [name for name, _, _ in found],
        "channels": [channel for _, _, channel in found],
        "autocorrelations": autos,
        "cross_correlations": pairs,
        "default": None,
    }
    split = [p for p in pairs if p["split_beam"]]
    if split:
        section["default"] = {
            "kind": "cross_correlation", "pair": [split[0]["first"], split[0]["second"]], "name": split[0]["name"],
            "why": "a split beam: the cross-correlation of two detectors behind one channel holds neither "
            "afterpulses nor the dead time's gap, which spoil each detector's autocorrelation at short lags",
            "fit": split[0]["fits"]["one_component"],
        }
    if not quiet:
        print("correlating each channel's time tags and each pair's below one bin", file=sys.stderr, flush=True)
    traces = [(p, f.duration_ticks) for p, f in zip(photons, tag_files)]
    unit, lo, hi, curves = sd.channel_tag_pairs(traces, [(name, c) for name, c, _ in found], bin_seconds, m)
    section["time_tags"] = {
        "tick_s": unit, "m": m, "traces": len(paths),
        "curves": sd.tag_curve_entries(curves, section["names"], lo, hi, unit,
                                       lambda a, b, lags: (None, "a measured file: no settings, no theory")),
    }
    if any(f.placed for f in tag_files):
        for curve in section["time_tags"]["curves"]:
            curve["theory_note"] += (
                "; arrival times placed inside the steps of a count file: the curve shows the placement"
            )
    return section, arrays


def measured_models(names):
    """The models a file without a run can be fitted with: one component, with a triplet and fitted
    afterpulses; two components (their brightness ratio) and +ap (the settings) need a run's report."""
    chosen = [models.Model(1)]
    for name in names or []:
        model = models.parse(name)
        if model.components == 2:
            raise AnalysisError(
                f"--model {name}: two components take their brightness ratio from a run's report, which a measured "
                f"file does not have; with --bin: {MODEL_CHOICES}"
            )
        if model.afterpulse == "set":
            raise AnalysisError(
                f"--model {name}: +ap takes the afterpulses from a run's settings, which a measured file does not "
                f"have (+apfree fits them); with --bin: {MODEL_CHOICES}"
            )
        if model not in chosen:
            chosen.append(model)
    return chosen


def fit_measured(corr, paths, bin_seconds, m, chosen, fit_range, fixed_s=None):
    """Each model fitted with N, tauD and S free (S fixed at fixed_s if given) on the lags of fit_range:
    {key: (FitResult, jackknife errors over 3 or more files or None, why there are none)}."""
    names = ", ".join(paths)
    out = {}
    for model in chosen:
        terms = models.terms(model, None, bin_seconds, m)
        s, free = (fixed_s, False) if fixed_s is not None else (S_START, True)

        def fitter(tau, g, sem, terms=terms, s=s, free=free):
            g = np.where(models.in_range(tau, fit_range), g, np.nan)
            return least_squares.fit_one_component(tau, g, sem, s, math.nan, free_s=free, terms=terms)

        try:
            fit = fitter(corr.tau, corr.g, corr.sem)
        except AnalysisError as e:
            raise AnalysisError(f"{names}: {model.label}: {e}") from None
        errors, why = None, "none (fewer than 3 files)"
        if len(paths) >= jackknife.MIN_PIECES:
            pieces = jackknife.from_cycles(corr.per_cycle, None)
            lags = pieces.curves.shape[1]
            errors = jackknife.jackknife(
                pieces, lambda curve, sem, fitter=fitter: fitter(corr.tau[:lags], curve, sem).values
            )
            why = f"jackknife over {len(paths)} files" if errors else (
                "none (a refit with one file left out did not converge)"
            )
        out[model.key] = (model, fit, errors, why)
    return out


def _fit_entry(model, fit, errors, why, fit_range, rule, fixed_s):
    return {
        "model": fit.model,
        "name": model.name,
        "label": model.label,
        "parameters": fit.names,
        "values": {k: v for k, v in fit.values.items() if k != "D"},
        "errors": {k: (errors or {}).get(k, math.nan) for k in fit.names},
        "errors_method": why,
        "covariance_errors": {k: fit.errors[k] for k in fit.names},
        "chi2_reduced": fit.chi2_reduced,
        "points": fit.points,
        "weighted": fit.weighted,
        "unresolved": fit.unresolved,
        "fit_range_s": list(fit_range),
        "fit_range_rule": rule,
        "fixed": {} if fixed_s is None else {"S": fixed_s},
    }


def measured_result(paths, kinds, bin_seconds, m, corr, fits, mom, sub, fit_range, rule, fixed_s, warnings):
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
            key: _fit_entry(model, fit, errors, why, fit_range, rule, fixed_s)
            for key, (model, fit, errors, why) in fits.items()
        },
        "moments": {"estimate": {k: v for k, v in mom.items() if k != "pch"}},
        "time_tag_correlation": sub,
        "warnings": list(warnings),
    }


def analyse(paths, bin_seconds, m=defaults.M, segments=defaults.SEGMENTS, quiet=False, model_names=None,
            fit_range=None, fixed_s=None, blind=False):
    """A measured-style analysis of time-tag files without ground truth: open, bin and correlate,
    fit, correlate below one bin, fit.json; blind: files of ours analysed so, compared with their run at the end."""
    start = time.perf_counter()
    tag_files, warnings = [], []
    chosen = measured_models(model_names)
    try:
        open_measured(paths, tag_files, blind)
        for tag_file in tag_files:
            tag_file.detectors = MAX_CHANNELS  # the merged trace of several channels is their sum
        corr, mom, trace_khz, trace_time, durations, trace_bin = bin_and_correlate(
            tag_files, bin_seconds, m, segments, quiet, warnings
        )
        photons, found = file_channels(tag_files)
        rule = None
        if fit_range is None:
            fit_range, rule = (float(corr.tau[0]), min(durations) / FIT_STRETCHES), FIT_RANGE_RULE
        fits = fit_measured(corr, paths, bin_seconds, m, chosen, fit_range, fixed_s)
        if not quiet:
            print("correlating the time tags below one bin", file=sys.stderr, flush=True)
        sub, _ = subbin(tag_files, bin_seconds, m)
        section = None
        if found:
            section = channel_analysis(tag_files, photons, found, bin_seconds, m, segments, chosen, fit_range, rule,
                                       fixed_s, quiet)
            sub["note"] = (
                f"the tags of {len(found)} channels merged; each channel's curve and each pair's are under "
                "detectors.time_tags"
            )
    finally:
        for tag_file in tag_files:
            tag_file.close()
    result = measured_result(
        paths, [f.kind for f in tag_files], bin_seconds, m, corr, fits, mom, sub, fit_range, rule, fixed_s, warnings
    )
    if section is not None:
        result["detectors"], arrays_of_channels = section
    if blind:
        result["blind"] = blind_comparison(tag_files, result)
        if section is not None and "note" not in result["blind"]:
            fccs = blind_fccs(tag_files, result["detectors"], arrays_of_channels, bin_seconds, m, fit_range, fixed_s)
            if fccs is not None:
                result["detectors"]["fccs"] = fccs
    result["timing_s"] = {"analysis": time.perf_counter() - start}
    arrays = {
        "corr": corr, "fits": {key: fit for key, (_, fit, _, _) in fits.items()}, "fit": fits["one_component"][1],
        "trace_khz": trace_khz,
        "trace_time": trace_time, "durations": durations, "trace_bin_s": trace_bin,
    }
    if section is not None:
        arrays["detectors"] = arrays_of_channels
    return result, arrays


def _legend_entry(entry):
    """The fit as acf_legend shows it: values with the jackknife errors, else the covariance ones (said so)."""
    honest = any(math.isfinite(v) for v in entry["errors"].values() if v is not None)
    shown = dict(entry, errors=entry["errors"] if honest else entry["covariance_errors"])
    if not honest:
        shown["label"] = f"{entry['label']} (± covariance errors)"
    return shown


def plot_measured_acf(path, corr, result, fits, title, all_lags=False):
    outputs.save_figure(measured_acf_figure(corr, result, fits, title, all_lags), path)


def measured_acf_figure(corr, result, fits, title, all_lags=False):
    """G(tau) with every fit (values ± errors in the legend) and the residuals; no theory: the file knows no
    settings. The lags outside the fit range are shaded; the axis ends with the default range unless all_lags."""
    entries = result["fits"]
    shown = [(outputs.acf_legend(_legend_entry(entries[key])), fits[key], "fit") for key in entries]
    nothing = np.full(corr.tau.size, np.nan)
    fit_range = entries["one_component"]["fit_range_s"]
    last = None if all_lags else min(float(corr.tau[-1]), max(fit_range[1], FIT_STRETCHES * float(corr.tau[0])))
    note = None if all_lags else "τ [s] (up to the end of the fit range; --all-lags shows all)"
    return outputs.acf_figure(corr, shown, nothing, nothing, title, last_lag=last, fit_range=fit_range, axis_note=note)


def write(target, result, arrays, replace_any, all_lags=False, title=None, extra=None):
    """Writes the results into a fresh folder beside target and puts it in place, as for a run; extra(folder)
    writes further files (the lifetime fit's)."""
    def files(folder):
        corr, fit = arrays["corr"], arrays["fits"]["one_component"]
        name = title or ", ".join(os.path.basename(p) for p in result["files"])
        header = [
            f"Time-tag files {'; '.join(result['files'])}",
            f"binned at {result['bin_s']:g} s; multiple-tau correlation, m = {result['correlation']['m']}; "
            f"error: SEM over {corr.sem_source}",
            f"Fitted correlation: one-component 3D diffusion ({_free_text(result['fits']['one_component'])})",
        ]
        outputs.write_correlation_csv(
            os.path.join(folder, "correlation.csv"), corr, fit.curve, arrays["trace_time"], arrays["trace_khz"], header
        )
        outputs.write_json(os.path.join(folder, defaults.FIT_FILE), result)
        heading = f"{name}: binned at {result['bin_s']:g} s"
        plot_measured_acf(os.path.join(folder, "acf.png"), corr, result, arrays["fits"], heading, all_lags)
        durations = arrays["durations"]
        outputs.plot_trace(
            os.path.join(folder, "trace.png"), arrays["trace_time"], arrays["trace_khz"], durations[0], len(durations),
            heading, arrays["trace_bin_s"], starts=np.cumsum(durations)[:-1], unit="file",
        )
        write_subbin(folder, result["time_tag_correlation"], f"{name}: time tags below {result['bin_s']:g} s")
        if "detectors" in arrays:
            write_channel_files(folder, result, arrays, header[:2], heading)
        if extra:
            extra(folder)

    destination.write_through(target, replace_any, files)
    return target


def write_channel_files(folder, result, arrays, header, heading):
    """Files of several channels: correlation_NAME.csv of each, correlation_A_x_B.csv of each pair (column 3
    the one-component fit, 4 its residuals), acf_detectors.png with them all and acf_detectors_timetags.png."""
    found = arrays["detectors"]
    traces = {a["name"]: a["trace_khz"] for a in found["autos"]}
    for entry in found["autos"] + found["pairs"]:
        pair = entry["pair"]
        what = (f"cross-correlation of {pair[0]} and {pair[1]} (the second later)" if pair
                else f"channel {entry['name']}")
        outputs.write_correlation_csv(
            os.path.join(folder, entry["stem"] + ".csv"), entry["corr"], entry["fits"]["one_component"][1].curve,
            arrays["trace_time"], traces[pair[0] if pair else entry["name"]],
            header + [f"{what}; fitted correlation: one-component 3D diffusion"],
            kind="Cross-correlation" if pair else "Autocorrelation", second_trace=traces[pair[1]] if pair else None,
        )
    colours, pair_colours = outputs.curve_colours([a["channel"] or "" for a in found["autos"]], len(found["pairs"]))
    curves = [
        dict(entry, colour=colour, one=entry["fits"]["one_component"][1],
             expected=entry["fits"]["one_component"][1].curve)
        for entry, colour in zip(found["autos"] + found["pairs"], colours + pair_colours)
    ]
    last = min(float(arrays["corr"].tau[-1]), result["fits"]["one_component"]["fit_range_s"][1])
    outputs.save_figure(
        outputs.detectors_figure(curves, f"{heading}: every channel and pair", last,
                                 lines="lines: one-component fits (analysed as measured files: no theory)",
                                 residual="(G - fit) / SEM", tau_label="τ [s] (up to the end of the fit range)"),
        os.path.join(folder, "acf_detectors.png"),
    )
    outputs.save_figure(
        outputs.detector_tags_figure(result["detectors"]["time_tags"]["curves"], colours + pair_colours,
                                     f"{heading}: time tags below one bin"),
        os.path.join(folder, "acf_detectors_timetags.png"),
    )


def channel_lines(section):
    """The console's block of several channels: each curve's one-component fit and the default result."""
    lines = [f"channels: {', '.join(section['names'])}; every autocorrelation and cross-correlation, one component"]
    curves = [(a["detector"], a["fits"]) for a in section["autocorrelations"]]
    curves += [(p["name"], p["fits"]) for p in section["cross_correlations"]]
    for name, fits in curves:
        fit = fits["one_component"]
        cells = []
        for key in ("N", "tauD", "S"):
            error = fit["errors"].get(key)
            text = f" +- {error:.3g}" if error is not None and math.isfinite(error) else ""
            cells.append(f"{key} {fit['values'][key]:.4g}{text}")
        lines.append(f"{name:<24s} {', '.join(cells)}; chi2/dof {fit['chi2_reduced']:.4g}")
    fccs = section.get("fccs")
    if fccs:
        error = "-" if not math.isfinite(fccs["error"]) else f"{fccs['error']:.3g}"
        lines.append(
            f"FCCS ({' and '.join(fccs['detectors'])}): fraction of molecules with both labels {fccs['fraction']:.4g}"
            f" +- {error}, set {fccs['set_fraction']:.4g} (read only now; {fccs['deviation_to_set']:+.2f} errors)"
        )
    default = section.get("default")
    if default:
        lines.append(f"default result: the cross-correlation {default['name']}, free of afterpulses and the dead "
                     "time's gap")
    return lines


def write_subbin(folder, sub, title):
    write_subbin_csv(os.path.join(folder, "timetag_correlation.csv"), sub)
    plot_subbin(os.path.join(folder, "acf_timetags.png"), sub, title)


def _free_text(fit):
    fixed = fit.get("fixed") or {}
    return "N, tauD free, S fixed at " + f"{fixed['S']:g}" if "S" in fixed else "N, tauD and S free"


def print_summary(result, target):
    print(
        f"Velkadrimonta analysis of {len(result['files'])} time-tag file(s) without ground truth: "
        f"{', '.join(result['files'])}"
    )
    print(
        f"binned at {result['bin_s']:g} s; {result['correlation']['lags']} lags, "
        f"error from {result['correlation']['sem_source']}"
    )
    if "blind" in result:
        print("no set values until the end: --blind analyses the files as measured ones")
    else:
        print("no set values: the file carries no Velkadrimonta run")
    first = result["fits"]["one_component"]
    low, high = first["fit_range_s"]
    rule = f" ({first['fit_range_rule']})" if first["fit_range_rule"] else " (--fit-range)"
    print(f"fitted lags {low:.3g} to {high:.3g} s{rule}")
    for fit in result["fits"].values():
        label = f"{fit['name']:<12s}"
        for name in fit["parameters"]:
            error = fit["errors"].get(name)
            text = "-" if error is None or not math.isfinite(error) else f"{error:.4g}"
            print(f"{label} {name:5s} {fit['values'][name]:.4g} +- {text}")
            label = " " * 12
        for name, value in fit["fixed"].items():
            print(f"{label} {name:5s} {value:.4g} (fixed)")
        print(f"{' ' * 12} chi2/dof {fit['chi2_reduced']:.4g} on {fit['points']} lags; errors: {fit['errors_method']}")
        if fit["unresolved"]:
            print(
                f"warning: {fit['name']}: the curve does not determine {', '.join(fit['unresolved'])} (outside the "
                "fitted lags or at a limit of the fit range); the fit's values are not meaningful"
            )
    for line in result["warnings"]:
        print(line)
    if "blind" in result:
        _print_blind(result["blind"])
    est = result["moments"]["estimate"]
    print(f"mean rate {est['mean_rate_khz']:.4g} kHz, B = var/mean {est['B']:.4g}")
    from . import nanotimes

    for line in nanotimes.console_lines(result):
        print(line)
    section = result.get("detectors")
    if section:
        print()
        for line in channel_lines(section):
            print(line)
    from . import several_detectors as sd

    channel_files = "" if not section else "".join(
        f", {sd.file_stem(a['detector'])}.csv" for a in section["autocorrelations"]
    ) + "".join(f", {sd.file_stem(p['first'], p['second'])}.csv" for p in section["cross_correlations"]) + (
        ", acf_detectors.png, acf_detectors.svg, acf_detectors_timetags.png, acf_detectors_timetags.svg"
    )
    print(
        f"written: {target}/correlation.csv, fit.json, acf.png, acf.svg, trace.png, trace.svg, "
        "timetag_correlation.csv, acf_timetags.png, acf_timetags.svg"
        + "".join(f", {name}" for name in nanotimes.written_files(result)) + channel_files
    )


def _print_blind(blind):
    print()
    if "note" in blind:
        print(f"blind test: {blind['note']}")
        return
    print(f"blind test against the files' run, read only now (errors: {blind['errors_method']})")
    print(f"{'':6s} {'fitted':>24s} {'set':>11s} {'deviation':>10s}")
    for name in ("N", "tauD", "S", "D"):
        value, error, truth = blind["fitted"][name], blind["errors"].get(name), blind["set"][name]
        text = f"{value:.4g} +- {error:.3g}" if error is not None and math.isfinite(error) else f"{value:.4g}"
        z = blind["deviation_in_errors"].get(name)
        shown = f"{z:+.2f}" if z is not None else "-"
        unit = {"tauD": " s", "D": " um^2/s"}.get(name, "")
        print(f"{name:6s} {text + unit:>24s} {f'{truth:.4g}':>11s} {shown:>10s}")
    print(f"set: {blind['truth']}")

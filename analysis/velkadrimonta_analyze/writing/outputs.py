"""Files of FOLDER/analysis/ and the console table."""

import json
import math
import textwrap

# The backend is the program's: the command draws into files (cli chooses Agg), a notebook keeps its own.
import matplotlib.pyplot as plt
import numpy as np

from .. import __version__


def write_correlation_csv(path, corr, fit_curve, trace_time, trace_khz, header_lines, second_curve=None,
                          kind="Autocorrelation", fourth_name="Fitted correlation (two components)", second_trace=None):
    """PyCorrFit's CSV: '#' comments, a '# Type AC/CC' line, tau [s] rows, '# BEGIN TRACE', time [s] and kHz.

    PyCorrFit takes a fifth column as fit weights; it is written only when
    every lag has a standard error, since its rows must all be alike. The
    column names are tab-separated: PyCorrFit splits lines at commas and takes
    the weights' name from the first field of the line before the data.
    With a second (two-component) fit, its curve takes the fourth column in
    place of the residuals, so that the weights stay fifth (or any curve named fourth_name; kind:
    "Cross-correlation" for two detectors).
    """
    with_weights = bool(np.all(np.isfinite(corr.sem)))
    fourth = corr.g - fit_curve if second_curve is None else second_curve
    with open(path, "w", newline="\n", encoding="utf-8") as f:
        f.write(f"# Written by velkadrimonta-analyze {__version__}\n")
        f.write(f"# Type AC/CC: {kind}\n")
        for line in header_lines:
            f.write(f"# {line}\n")
        columns = ["Channel (tau [s])", "Experimental correlation", "Fitted correlation"]
        columns.append("Residuals" if second_curve is None else fourth_name)
        if with_weights:
            columns.append("Weights [SEM]")
        f.write("# " + "\t".join(columns) + "\n")
        for k in range(len(corr.tau)):
            row = [corr.tau[k], corr.g[k], fit_curve[k], fourth[k]]
            if with_weights:
                row.append(corr.sem[k])
            f.write(",".join(f"{v:.10e}" for v in row) + "\n")
        f.write("# BEGIN TRACE\n")
        f.write("# Time [s]\tCount rate [kHz]\n")
        for t, r in zip(trace_time, trace_khz):
            f.write(f"{t:.10e},{r:.10e}\n")
        if second_trace is not None:
            f.write("# BEGIN SECOND TRACE\n")
            f.write("# Time [s]\tCount rate [kHz]\n")
            for t, r in zip(trace_time, second_trace):
                f.write(f"{t:.10e},{r:.10e}\n")


def _clean(value):
    """JSON has no NaN or infinity: they become null."""
    if isinstance(value, dict):
        return {k: _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    if isinstance(value, np.ndarray):
        return _clean(value.tolist())
    if isinstance(value, (np.floating, float)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    return value


def write_json(path, data):
    with open(path, "w") as f:
        json.dump(_clean(data), f, indent=2, allow_nan=False)
        f.write("\n")


PNG_DPI = 150
COLOURS = ["tab:red", "tab:purple", "tab:orange", "tab:brown", "tab:pink", "tab:olive", "tab:cyan", "tab:blue"]


def save_figure(fig, path):
    """The figure as PNG at PNG_DPI (path) and as SVG beside it, for print."""
    fig.savefig(path, dpi=PNG_DPI)
    fig.savefig(str(path)[: -len(".png")] + ".svg" if str(path).endswith(".png") else str(path) + ".svg")
    plt.close(fig)


def residual_axis(axis, ylabel, xlabel, levels=(), log=True):
    """The residuals' axis below a figure's curves: the zero line, dotted lines at levels (as ±3 errors), the
    labels, the grid; the lag axis logarithmic where log."""
    axis.axhline(0.0, color="0.4", lw=0.8)
    for level in levels:
        axis.axhline(level, color="0.75", lw=0.8, ls=":")
    axis.set_ylabel(ylabel)
    if log:
        axis.set_xscale("log")
    axis.set_xlabel(xlabel)
    axis.grid(True, alpha=0.3)


def plot_acf(path, *args, **kwargs):
    """acf.png (and acf.svg) of acf_figure(*args, **kwargs)."""
    save_figure(acf_figure(*args, **kwargs), path)


def acf_figure(corr, models, open_theory, box_theory, title, last_lag=None, fit_range=None, axis_note=None):
    """G(tau) with every fitted model and both theories, residuals of each model below in units of
    the lag's error. models: (legend text, FitResult, line style) in drawing order.

    last_lag (s): the axis ends there (None: every lag). fit_range: (tmin, tmax) s, the lags
    outside it are shaded. axis_note: the τ axis' label where last_lag is not a tenth of a cycle.
    """
    theories = int(np.any(np.isfinite(open_theory))) + int(np.any(np.isfinite(box_theory)))
    entries = 2 * len(models) + 1 + theories + (fit_range is not None)
    key_height = 0.19 * entries + 0.15  # inches: the legend gets a row of its own below the plots
    fig, (top, bottom, key) = plt.subplots(
        3, 1, figsize=(8.0, 6.4 + key_height), gridspec_kw={"height_ratios": [3, 1.3, key_height / 1.5]},
        constrained_layout=True,
    )
    bottom.sharex(top)
    top.tick_params(labelbottom=False)
    shown = np.ones(corr.tau.size, bool) if last_lag is None else corr.tau <= last_lag
    tau = corr.tau[shown]
    g, sem = corr.g[shown], corr.sem[shown]
    has_sem = np.isfinite(sem)
    top.errorbar(
        tau[has_sem], g[has_sem], yerr=sem[has_sem], fmt="o", ms=2.5, color="0.3",
        ecolor="0.65", elinewidth=0.7, label=f"data (SEM over {corr.sem_source})" if has_sem.any() else "data",
        zorder=1,
    )
    if (~has_sem).any():
        top.plot(tau[~has_sem], g[~has_sem], "o", ms=2.5, color="0.3", mfc="none", zorder=1)
    # measured data has no theory: its curves are NaN and left out
    if np.any(np.isfinite(open_theory)):
        top.plot(tau, open_theory[shown], "--", color="tab:blue", lw=1.0, label="theory, open solution", zorder=2)
    if np.any(np.isfinite(box_theory)):
        top.plot(tau, box_theory[shown], ":", color="tab:green", lw=1.6, label="theory, periodic box", zorder=2)
    weighted = any(fit.weighted for _, fit, _ in models)
    for k, (text, fit, style) in enumerate(models):
        colour = "black" if style == "check" else COLOURS[k % len(COLOURS)]
        line = (0, (6, 2)) if style == "check" else "-"
        top.plot(tau, fit.curve[shown], color=colour, ls=line, lw=1.4, label=text, zorder=3)
        residual = g - fit.curve[shown]
        if fit.weighted:
            residual = residual / sem
        bottom.plot(tau, residual, ".", color=colour, ms=2.5, alpha=0.8)
    if fit_range is not None:
        for axis in (top, bottom):
            if fit_range[0] > tau[0]:
                axis.axvspan(tau[0] * 0.9, fit_range[0], color="0.9", zorder=0)
            if fit_range[1] < tau[-1]:
                axis.axvspan(fit_range[1], tau[-1] * 1.1, color="0.9", zorder=0)
        top.plot([], [], "s", color="0.9", ms=8, label=f"not fitted (fit range {fit_range[0]:g} to {fit_range[1]:g} s)")
    top.set_xscale("log")
    top.set_ylabel("G(τ)")
    top.set_title("\n".join(textwrap.wrap(title, 100)), fontsize=10)  # a long point name stays inside
    handles, labels = top.get_legend_handles_labels()
    key.axis("off")
    key.legend(handles, labels, fontsize=8, loc="upper left", frameon=False, borderaxespad=0.0).set_in_layout(False)
    top.grid(True, which="major", alpha=0.3)
    residual_axis(
        bottom, "residual / SEM" if weighted else "residual",
        axis_note or ("τ [s]" if last_lag is None else "τ [s] (up to a tenth of a cycle; --all-lags shows all)"),
    )
    return fig


def _short(value):
    return "-" if value is None or not math.isfinite(value) else f"{value:.3g}"


def _value_error(fit, name, scale):
    value, error = fit["values"][name], fit["errors"].get(name)
    text = _short(value * scale)
    return text if error is None or not math.isfinite(error) else f"{text} ± {_short(error * scale)}"


def _names(fit, base):
    return sorted((n for n in fit["values"] if _split(n)[0] == base), key=lambda n: _split(n)[1])


def acf_legend(fit):
    """One legend line of a fit: its name, the diffusion times (or D for the check) with errors, chi-square."""
    parts = []
    if fit["model"] == "periodic-box fit":
        head = "periodic box (check)"
        parts.append("D = " + ", ".join(_value_error(fit, n, 1.0) for n in _names(fit, "D")) + " µm²/s")
    else:
        head = f"{fit.get('name', '')} {fit.get('label', '')}".strip() or fit["model"]
        parts.append("N = " + _value_error(fit, "N", 1.0))
        parts.append("τD = " + ", ".join(_value_error(fit, n, 1e3) for n in _names(fit, "tauD")) + " ms")
        if "S" in fit["parameters"]:
            parts.append("S = " + _value_error(fit, "S", 1.0))
        if "T" in fit["parameters"]:
            parts.append(f"T = {_value_error(fit, 'T', 1.0)}, τT = {_value_error(fit, 'tauT', 1e6)} µs")
        if "Aap" in fit["parameters"]:
            parts.append(f"Aap = {_value_error(fit, 'Aap', 1.0)}, τAP = {_value_error(fit, 'tauAP', 1e6)} µs")
    return f"{head}, χ²/dof {_short(fit['chi2_reduced'])}:\n" + ", ".join(parts)


def acf_models(result, fits):
    """(legend text, FitResult, style) of every fit in result, the periodic-box check last."""
    out = [(acf_legend(result["fits"][key]), fits[key], "fit") for key in result["fits"] if key != "periodic_box"]
    if "periodic_box" in result["fits"]:
        out.append((acf_legend(result["fits"]["periodic_box"]), fits["periodic_box"], "check"))
    return out


def plot_trace(path, time, khz, cycle_length, cycles, title, bin_width_s, starts=None, unit="cycle"):
    """The count rate over the cycles one after another; starts: where each after the first begins (s),
    by default every cycle_length; unit: what the pieces are ("cycle", "file")."""
    fig, ax = plt.subplots(figsize=(8.0, 3.2), constrained_layout=True)
    ax.plot(time, khz, "-", lw=0.8, color="tab:blue")
    for start in (starts if starts is not None else [k * cycle_length for k in range(1, cycles)]):
        ax.axvline(start, color="0.6", lw=0.8, ls="--")
    ax.set_xlabel(f"time [s] ({unit}s one after another)" if cycles > 1 else "time [s]")
    ax.set_ylabel(f"count rate [kHz]\nin bins of {_duration(bin_width_s)}")
    ax.set_title(title, fontsize=10)
    ax.grid(True, alpha=0.3)
    save_figure(fig, path)


def _duration(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds:.3g} s"


def _g(value):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "-"
    return f"{value:.4g}"


UNITS = {
    "N": "", "tauD": " [s]", "D": " [um^2/s]", "S": "", "F1": "", "T": "", "tauT": " [s]", "Aap": "", "tauAP": " [s]"
}
FIT_LABELS = {
    "one_component": "one component", "two_component": "two components", "periodic_box": "periodic box (check)"
}


def _split(name):
    """'tauD12' -> ('tauD', 12); 'N' -> ('N', 0)."""
    base = name.rstrip("0123456789")
    return base, int(name[len(base) :] or 0)


def _quantities(fit):
    """The rows of one fit: numbers first, then diffusion times, then diffusion constants, then S,
    the triplet and the afterpulse term; per species in order. F1 (a fraction of N) is left to
    fit.json, as are S and the afterpulse term when they are fixed."""
    rank = {"N": 0, "tauD": 1, "D": 2, "S": 3, "T": 4, "tauT": 5, "Aap": 6, "tauAP": 7}
    names = [n for n in fit["values"] if _split(n)[0] in rank]
    names = [n for n in names if n not in ("S", "Aap", "tauAP") or n in fit["parameters"]]
    return sorted(names, key=lambda n: (rank[_split(n)[0]], _split(n)[1]))


def _sigma(value):
    """A deviation in units of the error, signed."""
    if value is None or not math.isfinite(value):
        return "-"
    return f"{value:+.2f}"


def _p(value):
    if value is None or not math.isfinite(value):
        return "-"
    return f"{value:.2g}" if value >= 0.001 else "<0.001"


def _error_cell(fit, name):
    error = fit["errors"].get(name)
    text = _g(error)
    own = fit.get("error_relative_uncertainty")
    if text != "-" and error and own is not None and math.isfinite(own):
        text += f" (±{100 * own:.0f}%)"
    return text


def _table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(widths[i]) for i, cell in enumerate(r)).rstrip() for r in rows]
    lines.insert(1, "-" * max(len(line) for line in lines))
    return lines


def set_values_table(result):
    rows = [("species", "D [um^2/s]", "tauD = wXY^2/(4D) [s]", "N = C pi^1.5 wXY^2 wZ")]
    for p in result["theory"]["species"]:
        rows.append((str(p["number"]), _g(p["D_um2_per_s"]), _g(p["tauD_s"]), _g(p["N"])))
    return "\n".join(_table(rows))


def comparison_lines(result):
    """The models ranked by reduced chi-square, and a note for each term the curve does not carry."""
    comparison = result.get("model_comparison")
    lines = []
    if comparison and len(comparison["ranking"]) > 1:
        where = comparison["fit_range_s"]
        lags = f"lags {where[0]:g} to {where[1]:g} s" if where else "every lag with an error"
        ranked = ", ".join(f"{r['name']} {_g(r['chi2_reduced'])}" for r in comparison["ranking"])
        lines.append(f"models by reduced chi-square ({lags}; lowest first): {ranked}")
    elif comparison and comparison["fit_range_s"]:
        where = comparison["fit_range_s"]
        lines.append(f"fit range: lags {where[0]:g} to {where[1]:g} s")
    if comparison and comparison.get("choice"):
        from ..fitting.model_choice import lines as choice_lines

        lines += choice_lines(comparison["choice"])
    return lines


TERMS = {"T": "triplet", "tauT": "triplet", "Aap": "afterpulse", "tauAP": "afterpulse"}


def unresolved_lines(fit):
    """A warning for diffusion parameters the curve does not determine; a note for a term at zero."""
    lines = []
    core = [n for n in fit["unresolved"] if n not in TERMS]
    if core:
        lines.append(
            f"warning: {fit['model']}: the curve does not determine {', '.join(core)} "
            "(outside the fitted lags or at a limit of the fit range); the fit's values are not meaningful"
        )
    for share, term in (("T", "triplet"), ("Aap", "afterpulse")):
        if share in fit["unresolved"]:
            lines.append(f"note: {fit['model']}: the curve holds no {term} term ({share} at 0)")
    others = [n for n in fit["unresolved"] if n in TERMS and TERMS[n] not in
              [TERMS[s] for s in ("T", "Aap") if s in fit["unresolved"]]]
    if others:
        lines.append(
            f"note: {fit['model']}: the curve does not determine {', '.join(others)} (at a limit of its range)"
        )
    return lines


def console_table(result):
    lines = fits_table(result["fits"])
    m = result["moments"]
    moment_rows = [("moment", "measured", "theory", "ratio")]
    for key, label in (("mean_rate_khz", "mean rate [kHz]"), ("B", "B = var/mean"), ("epsilon", "eps = B-1"),
                       ("N", "N = mean/eps")):
        th = m["theory"][key]
        est = m["estimate"][key]
        ratio = est / th if th else math.nan
        moment_rows.append((label, _g(est), _g(th), _g(ratio)))
    moment_lines = _table(moment_rows)
    if "bias" in m["theory"]:
        from ..theory.detector_moments import bias_line

        moment_lines.append(bias_line(m["theory"]))
    return "\n".join(lines + [""] + moment_lines)


def fits_table(fits):
    """The console's table of fits (fit.json's "fits" entries): values, errors, set and box-theory values."""
    rows = [("fit", "quantity", "value", "+- error (its own ±)", "set", "(fit-set)/err", "p", "box theory",
             "(fit-box)/err", "p")]
    for key, fit in fits.items():
        label = [fit.get("label") or FIT_LABELS.get(key, key), f"chi2/dof {_g(fit['chi2_reduced'])}"]
        for k, name in enumerate(_quantities(fit)):
            base = _split(name)[0]
            is_box = key == "periodic_box"
            rows.append(
                (
                    label[k] if k < len(label) else "",
                    name + UNITS.get(base, ""),
                    _g(fit["values"][name]),
                    _error_cell(fit, name),
                    _g(fit["set"].get(name)),
                    _sigma(fit.get("deviation_to_set", {}).get(name)),
                    _p(fit.get("p_to_set", {}).get(name)),
                    "" if is_box else _g(fit["theory"].get(name)),
                    "" if is_box else _sigma(fit.get("deviation_to_theory", {}).get(name)),
                    "" if is_box else _p(fit.get("p_to_theory", {}).get(name)),
                )
            )
        for k in range(len(_quantities(fit)), len(label)):
            rows.append((label[k],) + ("",) * (len(rows[0]) - 1))
    return _table(rows)


def curve_colours(channels, pairs):
    """A colour for each detector (its channel's where that names one, e.g. green or red; a darker one for the
    second of a channel) and for each pair, none twice. channels: per detector its channel; pairs: how many."""
    from matplotlib.colors import is_color_like

    out, used = [], set()
    for channel in channels:
        names = [f"tab:{channel}", f"dark{channel}", channel] + COLOURS + [f"C{k}" for k in range(10)]
        pick = next(c for c in names if is_color_like(c) and c not in used)
        used.add(pick)
        out.append(pick)
    spare = [c for c in ["tab:orange", "tab:purple", "tab:brown", "tab:pink", "tab:olive", "tab:cyan", "tab:gray"]
             if c not in used]
    return out, [spare[k % len(spare)] for k in range(pairs)]


def _finish_curves(top, key, bottom, title, tau_label, residual="(G - theory) / SEM"):
    """The axes, the legend beside them and the residuals' axis of a figure of several detectors' curves."""
    top.set_xscale("log")
    top.set_ylabel("G(τ)")
    top.set_title("\n".join(textwrap.wrap(title, 100)), fontsize=10)
    top.grid(True, which="major", alpha=0.3)
    handles, labels = top.get_legend_handles_labels()
    key.axis("off")
    key.legend(handles, labels, fontsize=8, loc="upper left", frameon=False, borderaxespad=0.0).set_in_layout(False)
    residual_axis(bottom, residual, tau_label)


EXACT_LINES = "lines: exact theory (periodic box, background, afterpulses)"


def detectors_figure(curves, title, last_lag=None, lines=EXACT_LINES, residual="(G - theory) / SEM", tau_label=None):
    """Every detector's autocorrelation and every pair's cross-correlation, each with its exact theory in its
    colour, and below each curve's deviation from it in units of the lag's error. curves: dicts with "name" (the
    legend: a detector, or "a × b"), "corr", "expected" (the exact theory at the lags) and "one" (the fit)."""
    fig, (top, bottom, key) = plt.subplots(
        3, 1, figsize=(8.0, 7.0 + 0.19 * len(curves)),
        gridspec_kw={"height_ratios": [3, 1.3, 0.3 + 0.19 * len(curves)]}, constrained_layout=True,
    )
    bottom.sharex(top)
    top.tick_params(labelbottom=False)
    for k, entry in enumerate(curves):
        corr, expected = entry["corr"], entry["expected"]
        colour = entry.get("colour") or COLOURS[k % len(COLOURS)]
        shown = np.ones(corr.tau.size, bool) if last_lag is None else corr.tau <= last_lag
        tau, g, sem = corr.tau[shown], corr.g[shown], corr.sem[shown]
        has = np.isfinite(sem)
        fit = entry["one"]
        text = (
            f"{entry['name']}: N = {_short(fit.values['N'])}, τD = {_short(fit.values['tauD'] * 1e3)} ms "
            f"(one component{', ' + entry['note'] if entry.get('note') else ''})"
        )
        top.errorbar(tau[has], g[has], yerr=sem[has], fmt="o", ms=2.2, color=colour, ecolor=colour,
                     elinewidth=0.5, alpha=0.75, label=text, zorder=1)
        top.plot(tau, expected[shown], "-", color=colour, lw=1.2, zorder=2)
        with np.errstate(divide="ignore", invalid="ignore"):
            bottom.plot(tau[has], (g[has] - expected[shown][has]) / sem[has], ".", color=colour, ms=2.5, alpha=0.8)
    top.plot([], [], "-", color="0.3", lw=1.2, label=lines)
    if tau_label is None:
        tau_label = "τ [s]" if last_lag is None else "τ [s] (up to a tenth of a cycle; --all-lags shows all)"
    _finish_curves(top, key, bottom, title, tau_label, residual)
    return fig


def default_lines(result):
    """The console's first block for a split beam: the cross-correlation fit that is the run's default result."""
    default = result["default_result"]
    lines = [f"default result: the cross-correlation {default['name']}, free of afterpulses and the dead time's gap"]
    if default.get("fit"):
        lines += fits_table({"cross_correlation": dict(default["fit"], label=f"{default['name']}, one component")})
    return lines


def _theory_check_text(check):
    if check["max_abs_deviation_separated"] is None:
        return "no errors to compare with"
    return (
        f"against the exact theory chi2/lag {_g(check['chi2_reduced'])} over {check['lags']} lags, largest "
        f"|G - theory|/SEM {_g(check['max_abs_deviation_separated'])} at {check['separated_lags']} separated lags"
    )


def detector_lines(section):
    """The console's block of several detectors: each curve's fit and its agreement with the exact theory, the
    FCCS fraction, the notes."""
    fits = {}
    lines = [f"detectors: {', '.join(section['names'])}; every autocorrelation and cross-correlation, one component"]
    for auto in section["autocorrelations"]:
        fits[auto["detector"]] = dict(auto["fits"]["one_component"], label=auto["detector"])
    for pair in section["cross_correlations"]:
        fits[pair["name"]] = dict(pair["fits"]["one_component"], label=pair["name"])
    lines += fits_table(fits)
    for auto in section["autocorrelations"]:
        term = " (with its afterpulse term)" if auto["afterpulses"] else ""
        lines.append(f"{auto['detector']}: {_theory_check_text(auto['theory_check'])}{term}")
    for pair in section["cross_correlations"]:
        lines.append(f"{pair['name']}: {_theory_check_text(pair['theory_check'])} (no afterpulse term, no shot noise)")
    fccs = section.get("fccs")
    if fccs:
        lines.append(
            f"FCCS ({' and '.join(fccs['detectors'])}): fraction of molecules with both labels "
            f"{_g(fccs['fraction'])} ± {_g(fccs['error'])}, set {_g(fccs['set_fraction'])} "
            f"({_sigma(fccs['deviation_to_set'])} errors), as the amplitudes carry it {_g(fccs['theory_fraction'])} "
            f"({_sigma(fccs['deviation_to_theory'])})"
        )
    for note in section.get("notes", []):
        lines.append(f"note: {note}")
    return lines


TAG_MIN_PAIRS = 10  # lag bins of fewer expected pairs are too noisy to show (they stay in fit.json)


def detector_tags_figure(curves, colours, title):
    """Below one step: each detector's and each pair's time-tag correlation (fit.json's detectors.time_tags
    curves) with its theory in its colour, and below the deviation from it in units of the error (curves
    without theory, of a measured file: the curves alone)."""
    tau_label = f"τ [s] (bins of {TAG_MIN_PAIRS} or more expected pairs)"
    if all(entry.get("theory") is None for entry in curves):
        fig, (top, key) = plt.subplots(
            2, 1, figsize=(8.0, 5.0 + 0.19 * len(curves)),
            gridspec_kw={"height_ratios": [3, 0.3 + 0.19 * len(curves)]}, constrained_layout=True,
        )
        for entry, colour in zip(curves, colours):
            tau, g = np.array(entry["tau_s"]), np.array(entry["G"], dtype=float)
            sem = np.array(entry["sem"], dtype=float)
            good = np.isfinite(g) & (np.array(entry["expected_pairs"]) >= TAG_MIN_PAIRS) & np.isfinite(sem)
            top.errorbar(tau[good], g[good], yerr=sem[good], fmt="o", ms=2.2, color=colour, ecolor=colour,
                         elinewidth=0.5, alpha=0.75, label=entry["name"])
        top.set_xlabel(tau_label)
        top.set_xscale("log")
        top.set_ylabel("G(τ)")
        top.set_title("\n".join(textwrap.wrap(title, 100)), fontsize=10)
        top.grid(True, which="major", alpha=0.3)
        top.axhline(0.0, color="0.6", lw=0.8)
        handles, labels = top.get_legend_handles_labels()
        key.axis("off")
        key.legend(handles, labels, fontsize=8, loc="upper left", frameon=False, borderaxespad=0.0)
        return fig
    fig, (top, bottom, key) = plt.subplots(
        3, 1, figsize=(8.0, 6.4 + 0.19 * len(curves)),
        gridspec_kw={"height_ratios": [3, 1.3, 0.3 + 0.19 * len(curves)]}, constrained_layout=True,
    )
    bottom.sharex(top)
    top.tick_params(labelbottom=False)
    for entry, colour in zip(curves, colours):
        tau, g = np.array(entry["tau_s"]), np.array(entry["G"], dtype=float)
        sem = np.array(entry["sem"], dtype=float)
        good = np.isfinite(g) & (np.array(entry["expected_pairs"]) >= TAG_MIN_PAIRS) & np.isfinite(sem)
        top.errorbar(tau[good], g[good], yerr=sem[good], fmt="o", ms=2.2, color=colour, ecolor=colour,
                     elinewidth=0.5, alpha=0.75, label=entry["name"], zorder=1)
        if entry.get("theory") is not None:
            theory = np.array(entry["theory"], dtype=float)
            top.plot(tau[good], theory[good], "-", color=colour, lw=1.2, zorder=2)
            erred = good & (sem > 0)  # within the dead time G is -1 exactly, without error
            bottom.plot(tau[erred], (g[erred] - theory[erred]) / sem[erred], ".", color=colour, ms=2.5, alpha=0.8)
    top.plot([], [], "-", color="0.3", lw=1.2, label="lines: theory (each detector's model; a pair's molecules alone)")
    _finish_curves(top, key, bottom, title, tau_label)
    return fig

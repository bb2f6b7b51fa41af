"""Files of FOLDER/analysis/ and the console table."""

import json
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import __version__  # noqa: E402


def write_correlation_csv(path, corr, fit_curve, trace_time, trace_khz, header_lines, second_curve=None):
    """PyCorrFit's CSV: '#' comments, a '# Type AC/CC' line, tau [s] rows, '# BEGIN TRACE', time [s] and kHz.

    PyCorrFit takes a fifth column as fit weights; it is written only when
    every lag has a standard error, since its rows must all be alike. The
    column names are tab-separated: PyCorrFit splits lines at commas and takes
    the weights' name from the first field of the line before the data.
    With a second (two-component) fit, its curve takes the fourth column in
    place of the residuals, so that the weights stay fifth.
    """
    with_weights = bool(np.all(np.isfinite(corr.sem)))
    fourth = corr.g - fit_curve if second_curve is None else second_curve
    with open(path, "w", newline="\n", encoding="utf-8") as f:
        f.write(f"# Written by velkadrimonta-analyze {__version__}\n")
        f.write("# Type AC/CC: Autocorrelation\n")
        for line in header_lines:
            f.write(f"# {line}\n")
        columns = ["Channel (tau [s])", "Experimental correlation", "Fitted correlation"]
        columns.append("Residuals" if second_curve is None else "Fitted correlation (two components)")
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


def plot_acf(path, corr, fit, open_theory, box_theory, title, second=None, last_lag=None):
    """G(tau) with the fits and both theories, residuals below in units of the lag's error.

    last_lag (s): the axis ends there (None: every lag).
    """
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(6.4, 5.6), sharex=True, gridspec_kw={"height_ratios": [3, 1]}, constrained_layout=True
    )
    shown = np.ones(corr.tau.size, bool) if last_lag is None else corr.tau <= last_lag
    tau = corr.tau[shown]
    g, sem = corr.g[shown], corr.sem[shown]
    has_sem = np.isfinite(sem)
    top.errorbar(
        tau[has_sem], g[has_sem], yerr=sem[has_sem], fmt="o", ms=3, color="0.25",
        ecolor="0.6", elinewidth=0.8, label=f"data (SEM over {corr.sem_source})" if has_sem.any() else "data",
    )
    if (~has_sem).any():
        top.plot(tau[~has_sem], g[~has_sem], "o", ms=3, color="0.25", mfc="none")
    top.plot(tau, fit.curve[shown], "-", color="tab:red", lw=1.5, label="one-component fit")
    if second is not None:
        top.plot(tau, second.curve[shown], "-", color="tab:purple", lw=1.5, label="two-component fit")
    top.plot(tau, open_theory[shown], "--", color="tab:blue", lw=1.2, label="theory, open solution")
    top.plot(tau, box_theory[shown], ":", color="tab:green", lw=1.5, label="theory, periodic box")
    top.set_xscale("log")
    top.set_ylabel("G(τ)")
    top.set_title(title, fontsize=8.5)
    top.legend(fontsize=8)
    top.grid(True, which="major", alpha=0.3)
    for model, color in ((fit, "tab:red"), (second, "tab:purple")):
        if model is None:
            continue
        if model.weighted:
            residual = (g - model.curve[shown]) / sem
        else:
            residual = g - model.curve[shown]
        bottom.plot(tau, residual, ".", color=color, ms=3)
    bottom.set_ylabel("residual / SEM" if fit.weighted else "residual")
    bottom.axhline(0.0, color="0.4", lw=0.8)
    bottom.set_xscale("log")
    bottom.set_xlabel("τ [s]" if last_lag is None else "τ [s] (up to a tenth of a cycle; --all-lags shows all)")
    bottom.grid(True, alpha=0.3)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_trace(path, time, khz, cycle_length, cycles, title):
    fig, ax = plt.subplots(figsize=(6.4, 2.8), constrained_layout=True)
    ax.plot(time, khz, "-", lw=0.8, color="tab:blue")
    for k in range(1, cycles):
        ax.axvline(k * cycle_length, color="0.6", lw=0.8, ls="--")
    ax.set_xlabel("time [s] (cycles one after another)" if cycles > 1 else "time [s]")
    ax.set_ylabel("count rate [kHz]")
    ax.set_title(title, fontsize=9)
    ax.grid(True, alpha=0.3)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def _g(value):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "-"
    return f"{value:.4g}"


UNITS = {"N": "", "tauD": " [s]", "D": " [um^2/s]", "S": "", "F1": ""}
FIT_LABELS = {"one_component": "one component", "two_component": "two components", "periodic_box": "periodic box (check)"}


def _split(name):
    """'tauD12' -> ('tauD', 12); 'N' -> ('N', 0)."""
    base = name.rstrip("0123456789")
    return base, int(name[len(base) :] or 0)


def _quantities(fit):
    """The rows of one fit: numbers first, then diffusion times, then diffusion constants, then S;
    per species in order. F1 (a fraction of N) is left to fit.json."""
    rank = {"N": 0, "tauD": 1, "D": 2, "S": 3}
    names = [n for n in fit["values"] if _split(n)[0] in rank]
    if "S" not in fit["parameters"]:
        names = [n for n in names if n != "S"]
    return sorted(names, key=lambda n: (rank[_split(n)[0]], _split(n)[1]))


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


def console_table(result):
    rows = [("fit", "quantity", "value", "+- error", "set", "fit/set", "box theory", "fit/box theory")]
    for key, fit in result["fits"].items():
        label = [FIT_LABELS.get(key, key), f"chi2/dof {_g(fit['chi2_reduced'])}"]
        for k, name in enumerate(_quantities(fit)):
            base = _split(name)[0]
            is_box = key == "periodic_box"
            rows.append(
                (
                    label[k] if k < len(label) else "",
                    name + UNITS.get(base, ""),
                    _g(fit["values"][name]),
                    _g(fit["errors"].get(name)),
                    _g(fit["set"].get(name)),
                    _g(fit["ratio_to_set"].get(name)),
                    "" if is_box else _g(fit["theory"].get(name)),
                    "" if is_box else _g(fit["ratio_to_theory"].get(name)),
                )
            )
    lines = _table(rows)
    m = result["moments"]
    moment_rows = [("moment", "measured", "theory", "ratio")]
    for key, label in (("mean_rate_khz", "mean rate [kHz]"), ("B", "B = var/mean"), ("epsilon", "eps = B-1"),
                       ("N", "N = mean/eps")):
        th = m["theory"][key]
        est = m["estimate"][key]
        ratio = est / th if th else math.nan
        moment_rows.append((label, _g(est), _g(th), _g(ratio)))
    return "\n".join(lines + [""] + _table(moment_rows))

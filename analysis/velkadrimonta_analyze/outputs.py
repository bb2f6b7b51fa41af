"""Files of FOLDER/analysis/ and the console table."""

import json
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import __version__  # noqa: E402


def write_correlation_csv(path, corr, fit_curve, trace_time, trace_khz, header_lines):
    """PyCorrFit's CSV: '#' comments, a '# Type AC/CC' line, tau [s] rows, '# BEGIN TRACE', time [s] and kHz.

    PyCorrFit takes a fifth column as fit weights; it is written only when
    every lag has a standard error, since its rows must all be alike. The
    column names are tab-separated: PyCorrFit splits lines at commas and takes
    the weights' name from the first field of the line before the data.
    """
    with_weights = bool(np.all(np.isfinite(corr.sem)))
    residual = corr.g - fit_curve
    with open(path, "w", newline="\n", encoding="utf-8") as f:
        f.write(f"# Written by velkadrimonta-analyze {__version__}\n")
        f.write("# Type AC/CC: Autocorrelation\n")
        for line in header_lines:
            f.write(f"# {line}\n")
        columns = ["Channel (tau [s])", "Experimental correlation", "Fitted correlation", "Residuals"]
        if with_weights:
            columns.append("Weights [SEM]")
        f.write("# " + "\t".join(columns) + "\n")
        for k in range(len(corr.tau)):
            row = [corr.tau[k], corr.g[k], fit_curve[k], residual[k]]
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


def plot_acf(path, corr, fit, open_theory, box_theory, title):
    fig, (top, bottom) = plt.subplots(
        2, 1, figsize=(6.4, 5.2), sharex=True, gridspec_kw={"height_ratios": [3, 1]}, constrained_layout=True
    )
    has_sem = np.isfinite(corr.sem)
    top.errorbar(
        corr.tau[has_sem], corr.g[has_sem], yerr=corr.sem[has_sem], fmt="o", ms=3, color="0.25",
        ecolor="0.6", elinewidth=0.8, label=f"data (SEM over {corr.sem_source})" if has_sem.any() else "data",
    )
    if (~has_sem).any():
        top.plot(corr.tau[~has_sem], corr.g[~has_sem], "o", ms=3, color="0.25", mfc="none")
    top.plot(corr.tau, fit.curve, "-", color="tab:red", lw=1.5, label="one-component fit")
    top.plot(corr.tau, open_theory, "--", color="tab:blue", lw=1.2, label="theory, open solution")
    top.plot(corr.tau, box_theory, ":", color="tab:green", lw=1.5, label="theory, periodic box")
    top.set_xscale("log")
    top.set_ylabel("G(τ)")
    top.set_title(title, fontsize=9)
    top.legend(fontsize=8)
    top.grid(True, which="major", alpha=0.3)
    if fit.weighted:
        residual = (corr.g - fit.curve) / corr.sem
        bottom.set_ylabel("residual / SEM")
    else:
        residual = corr.g - fit.curve
        bottom.set_ylabel("residual")
    bottom.plot(corr.tau, residual, ".", color="tab:red", ms=3)
    bottom.axhline(0.0, color="0.4", lw=0.8)
    bottom.set_xscale("log")
    bottom.set_xlabel("τ [s]")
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


def console_table(result):
    rows = [("quantity", "measured", "+-", "theory", "ratio")]
    one = result["fits"]["one_component"]
    for name, unit in (("N", ""), ("tauD", " [s]"), ("D", " [um^2/s]"), ("S", "")):
        rows.append(
            (name + unit, _g(one["values"][name]), _g(one["errors"][name]), _g(one["theory"].get(name)),
             _g(one["ratio_to_theory"].get(name)))
        )
    two = result["fits"].get("two_component")
    if two:
        for name, unit in (("N1", ""), ("N2", ""), ("tauD1", " [s]"), ("tauD2", " [s]")):
            rows.append(
                ("2c " + name + unit, _g(two["values"][name]), _g(two["errors"][name]),
                 _g(two["theory"].get(name)), _g(two["ratio_to_theory"].get(name)))
            )
    m = result["moments"]
    for key, label in (("mean_rate_khz", "mean rate [kHz]"), ("B", "B = var/mean"), ("epsilon", "eps = B-1"),
                       ("N", "N = mean/eps")):
        th = m["theory"][key]
        est = m["estimate"][key]
        ratio = est / th if th else math.nan
        rows.append((label, _g(est), "", _g(th), _g(ratio)))
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    lines = ["  ".join(cell.ljust(widths[i]) for i, cell in enumerate(r)).rstrip() for r in rows]
    lines.insert(1, "-" * len(lines[0]))
    return "\n".join(lines)

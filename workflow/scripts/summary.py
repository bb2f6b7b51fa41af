"""results/summary.csv and results/summary.png: one row and one plotted point per point of the sweep.

The fitted values come from each point's pooled fit.json (one-component fit) with their
errors from independent pieces (the jackknife over the cycles of all repeats; `error_method`
names it), the compute seconds from the run.json of its runs.
"""

import csv
import json
import math
import os
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# (column stem, fit.json parameter, unit suffix of the columns)
FITTED = (("N", "N", ""), ("tauD", "tauD", "_s"), ("D", "D", "_um2_per_s"))


def _get(data, *keys):
    for key in keys:
        if not isinstance(data, dict) or key not in data:
            return None
        data = data[key]
    return data


def summary_row(point, analysis_dir, run_dirs):
    """The summary row of one point: {"point": name, **varied, fitted values, theory, ratios, ...}."""
    with open(Path(analysis_dir) / "fit.json", encoding="utf-8") as f:
        fit = json.load(f)
    one = fit["fits"]["one_component"]
    row = {"point": point["name"]}
    row.update(point["varied"])
    row["repeats"] = len(run_dirs)
    # Its own name: `cycles` may be a varied setting of the point.
    cycles = fit.get("cycles")
    row["cycles_pooled"] = cycles if isinstance(cycles, int) else _get(fit, "correlation", "cycles")
    for stem, name, unit in FITTED:
        row[f"{stem}{unit}"] = _get(one, "values", name)
        row[f"{stem}_err{unit}"] = _get(one, "errors", name)
        row[f"{stem}_theory{unit}"] = _get(one, "theory", name)
        row[f"{stem}_ratio"] = _get(one, "ratio_to_theory", name)
        row[f"{stem}_open{unit}"] = _get(one, "open_theory", name)
        row[f"{stem}_ratio_open"] = _get(one, "ratio_to_open_theory", name)
    row["error_method"] = _get(fit, "errors", "method")
    row["chi2_reduced"] = one.get("chi2_reduced")
    row["unresolved"] = " ".join(one.get("unresolved") or [])
    rate = _get(fit, "moments", "estimate", "mean_rate_khz")
    rate_theory = _get(fit, "moments", "theory", "mean_rate_khz")
    row["mean_rate_khz"] = rate
    row["mean_rate_theory_khz"] = rate_theory
    row["mean_rate_ratio"] = rate / rate_theory if rate is not None and rate_theory else None
    seconds = 0.0
    for run in run_dirs:
        with open(Path(run) / "run.json", encoding="utf-8") as f:
            seconds += json.load(f)["wall_seconds"]
    row["compute_seconds"] = seconds
    row["analysis_seconds"] = _get(fit, "timing_s", "analysis")
    return row


def _cell(value):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def write_csv(rows, path):
    path = Path(path)
    temporary = path.with_name(f".{path.name}.tmp")
    columns = list(rows[0])
    with open(temporary, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        for row in rows:
            writer.writerow([_cell(row.get(c)) for c in columns])
    os.replace(temporary, path)


def _numeric(values):
    return all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)


def plot(rows, varied_keys, path):
    """One panel per varied setting: fitted / theory of N, tauD and the mean rate against the set value."""
    path = Path(path)
    panels = max(1, len(varied_keys))
    fig, axes = plt.subplots(1, panels, figsize=(4.6 * panels, 3.8), squeeze=False, constrained_layout=True)
    series = (
        ("N", "N_err", "N_theory", "N", "o", "tab:blue"),
        ("tauD_s", "tauD_err_s", "tauD_theory_s", "tauD", "s", "tab:red"),
        ("mean_rate_khz", None, "mean_rate_theory_khz", "mean rate", "^", "tab:green"),
    )
    for ax, key in zip(axes[0], varied_keys or [None]):
        xs_all = [row[key] for row in rows] if key else list(range(1, len(rows) + 1))
        numeric = _numeric(xs_all)
        labels = sorted({str(x) for x in xs_all}) if not numeric else None
        positive = numeric and all(x > 0 for x in xs_all)
        logarithmic = positive and max(xs_all) / min(xs_all) >= 10
        span = (max(xs_all) - min(xs_all)) if numeric else len(labels)
        for offset, (value, error, theory, label, marker, colour) in enumerate(series):
            # The series side by side, so that their error bars do not hide each other.
            shift = (offset - 1) * 0.015
            xs, ys, es = [], [], []
            for row, x in zip(rows, xs_all):
                if row.get(value) is None or not row.get(theory):
                    continue
                if not numeric:
                    x = labels.index(str(x))
                xs.append(x * 10 ** (shift * 2) if logarithmic else x + shift * (span or 1))
                ys.append(row[value] / row[theory])
                es.append(row[error] / row[theory] if error and row.get(error) is not None else 0.0)
            if xs:
                ax.errorbar(xs, ys, yerr=es, fmt=marker, ms=5, color=colour, capsize=3, label=label)
        ax.axhline(1.0, color="0.3", lw=1.0, ls="--", label="fit = theory")
        if logarithmic:
            ax.set_xscale("log")
        if labels is not None:
            ax.set_xticks(range(len(labels)), labels)
        ax.set_xlabel(key or "point")
        ax.set_ylabel("fitted / theory")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle("One-component fit of each point (repeats pooled) against the theory of its settings", fontsize=9)
    temporary = path.with_name(f".{path.name}.tmp.png")
    fig.savefig(temporary, dpi=90)
    plt.close(fig)
    os.replace(temporary, path)


def main(smk):
    points = smk.params.points
    analyses = list(smk.input.analyses)
    runs = list(smk.input.runs)
    per_point = len(runs) // len(points)
    rows = [
        summary_row(point, analysis, runs[k * per_point:(k + 1) * per_point])
        for k, (point, analysis) in enumerate(zip(points, analyses))
    ]
    write_csv(rows, smk.output.csv)
    plot(rows, list(smk.params.varied_keys), smk.output.png)
    with open(smk.log[0], "w", encoding="utf-8") as log:
        log.write(f"{len(rows)} points summarised\n")


if "snakemake" in globals():
    try:
        main(snakemake)  # noqa: F821
    except (OSError, KeyError, ValueError) as e:
        print(f"error: summary: {e}", file=sys.stderr)
        sys.exit(1)

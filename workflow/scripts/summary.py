"""results/summary.csv and results/summary.png (and .svg): one row and one plotted point per point of the sweep.

The fitted values come from each point's pooled fit.json (one-component fit; the file checked
against analysis/fit.schema.json) with their errors from independent pieces (the jackknife over
the cycles of all repeats; `error_method` names it), the compute seconds from the run.json of
its runs.
"""

import csv
import json
import math
import os
import sys
import textwrap
from pathlib import Path

import matplotlib

import checkout  # noqa: F401 (the analysis package, for the schema of fit.json)
from velkadrimonta_analyze import defaults
from velkadrimonta_analyze.writing import schema

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

# (column stem, fit.json parameter, unit suffix of the columns)
FITTED = (("N", "N", ""), ("tauD", "tauD", "_s"), ("D", "D", "_um2_per_s"))


def _get(data, *keys):
    for key in keys:
        if not isinstance(data, dict) or key not in data:
            return None
        data = data[key]
    return data


def summary_row(point, analysis_dir, run_dirs):
    """The summary row of one point: {"point": name, **varied, fitted values, theory, ratios, ...}.

    The point's fit.json is checked against analysis/fit.schema.json first: a file of another
    analysis version fails here, naming its key, instead of giving a row of wrong columns."""
    fit = schema.load_fit(Path(analysis_dir) / defaults.FIT_FILE)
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
    row["best_model"] = _get(fit, "model_comparison", "best")
    row["best_model_chi2_reduced"] = _get(fit, "fits", row["best_model"] or "", "chi2_reduced")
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


# (panel title, value column, error column, theory column or None for a value shown as it is)
PANELS = (
    ("N: fitted / theory", "N", "N_err", "N_theory"),
    ("tauD: fitted / theory", "tauD_s", "tauD_err_s", "tauD_theory_s"),
    ("mean rate: measured / theory", "mean_rate_khz", None, "mean_rate_theory_khz"),
    ("reduced chi-square of the fit", "chi2_reduced", None, None),
)
MARKERS = "osD^vP*Xh<>"
SPREAD = 5.0  # points further than this many robust deviations from the median are outliers


def _label(value):
    return _cell(value) if not isinstance(value, float) else f"{value:g}"


def _series(rows, varied_keys):
    """{label: [row, ...]}: one series per combination of the varied settings after the first."""
    others = list(varied_keys[1:])
    groups = {}
    for row in rows:
        label = ", ".join(f"{k} = {_label(row.get(k))}" for k in others) if others else "every point"
        groups.setdefault(label, []).append(row)
    return groups


def _robust_range(points):
    """A y-range set by the bulk of the points (value, error) and holding 1; the outliers lie outside.

    The bulk: within SPREAD robust deviations of the median, the deviation at least 5 % of the
    median and at least the typical error, so that a trend is kept and only a stray point is left out.
    """
    points = [(y, e or 0.0) for y, e in points if y is not None and math.isfinite(y)]
    if not points:
        return 0.5, 1.5
    ys = np.array([y for y, _ in points])
    es = np.array([e if math.isfinite(e) else 0.0 for _, e in points])
    median = float(np.median(ys))
    deviation = max(1.4826 * float(np.median(np.abs(ys - median))), 0.05 * abs(median), float(np.median(es)), 1e-12)
    inside = np.abs(ys - median) <= SPREAD * deviation
    low = min(float(np.min(ys[inside] - es[inside])), 1.0)
    high = max(float(np.max(ys[inside] + es[inside])), 1.0)
    pad = 0.06 * (high - low) or 0.05
    return low - pad, high + pad


def _x_positions(rows, key):
    xs = [row.get(key) for row in rows] if key else list(range(1, len(rows) + 1))
    if _numeric(xs):
        positive = all(x > 0 for x in xs)
        return xs, None, positive and max(xs) / min(xs) >= 10
    labels = sorted({_label(x) for x in xs})
    return [labels.index(_label(x)) for x in xs], labels, False


def plot(rows, varied_keys, path):
    """One panel per quantity against the first varied setting, one series per value of the others.

    Returns the legend's labels, one per series."""
    path = Path(path)
    key = varied_keys[0] if varied_keys else None
    groups = _series(rows, list(varied_keys))
    fig = plt.figure(figsize=(11.5, 7.6), constrained_layout=True)
    grid = fig.add_gridspec(2, 3, width_ratios=[1.0, 1.0, 0.45])
    axes = np.array([[fig.add_subplot(grid[i, j]) for j in range(2)] for i in range(2)])
    key_axis = fig.add_subplot(grid[:, 2])
    key_axis.axis("off")
    xs_all, labels, logarithmic = _x_positions(rows, key)
    position = {id(row): x for row, x in zip(rows, xs_all)}
    span = (max(xs_all) - min(xs_all)) if xs_all else 1
    handles = []
    for ax, (title, value, error, theory) in zip(axes.flat, PANELS):
        points = []
        for k, (label, members) in enumerate(groups.items()):
            # The series side by side, so that their error bars do not hide each other.
            shift = (k - (len(groups) - 1) / 2) * 0.012
            xs, ys, es = [], [], []
            for row in members:
                y = row.get(value)
                if y is None or (theory and not row.get(theory)):
                    continue
                x = position[id(row)]
                xs.append(x * 10 ** (2 * shift) if logarithmic else x + shift * (span or 1))
                ys.append(y / row[theory] if theory else y)
                e = row.get(error) if error else None
                es.append(e / row[theory] if e is not None and theory else 0.0)
            order = np.argsort(xs)
            xs, ys, es = (list(np.asarray(a)[order]) for a in (xs, ys, es))
            points += [(x, y, e, k) for x, y, e in zip(xs, ys, es)]
            drawn = ax.errorbar(
                xs, ys, yerr=es, fmt=MARKERS[k % len(MARKERS)] + "-", ms=5, lw=1.0, capsize=3,
                color=f"C{k % 10}", label=label,
            )
            if len(handles) < len(groups):
                handles.append(drawn)
        ax.axhline(1.0, color="0.3", lw=1.0, ls="--")
        low, high = _robust_range([(y, e) for _, y, e, _ in points])
        ax.set_ylim(low, high)
        for x, y, _, k in points:
            # An outlier is marked at the edge of the range with its value.
            if y > high or y < low:
                edge = high if y > high else low
                ax.plot([x], [edge], "^" if y > high else "v", ms=9, color=f"C{k % 10}", clip_on=False, zorder=5)
                ax.annotate(f"{y:.3g}", (x, edge), textcoords="offset points", xytext=(6, -10 if y > high else 4),
                            fontsize=7, color=f"C{k % 10}")
        if logarithmic:
            ax.set_xscale("log")
        if labels is not None:
            ax.set_xticks(range(len(labels)), labels)
        ax.set_xlabel(key or "point")
        ax.set_title(title, fontsize=10)
        ax.grid(True, alpha=0.3)
    names = [h.get_label() for h in handles]
    key_axis.legend(handles, names, loc="center left", fontsize=8, frameon=False, borderaxespad=0.0)
    fig.suptitle(
        "\n".join(
            textwrap.wrap(
                "One-component fit of each point (repeats pooled) against the theory of its settings; "
                "dashed: equality (chi-square: 1); a triangle at the edge marks a point outside the range, "
                "with its value",
                110,
            )
        ),
        fontsize=9,
    )
    for target, kind in ((path, "png"), (path.with_suffix(".svg"), "svg")):
        temporary = target.with_name(f".{target.name}.tmp.{kind}")
        fig.savefig(temporary, dpi=150)
        os.replace(temporary, target)
    plt.close(fig)
    return names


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

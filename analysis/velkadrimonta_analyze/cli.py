"""velkadrimonta-analyze FOLDER: the command. Its options, where the results go, the files it writes
and the console; the analysis itself is in pipeline."""

import argparse
import math
import os
import sys

import matplotlib
import numpy as np

from . import __version__, defaults, measured_files, nanotimes, pipeline, several_detectors, stopping
from .reading import inputs
from .fitting import models
from .writing import destination, outputs
from .pipeline import analyse
from .analysis_error import AnalysisError

POOLED_TARGET = defaults.POOLED_FOLDER


def output_target(folders, out=None):
    """Where the results go: --out DIR, else FOLDER/analysis for one run and ./analysis-pooled for several.

    Returns (target, whether an existing target may be replaced whatever it holds).
    """
    if out is not None:
        return out, False
    if len(folders) == 1 and inputs.is_file_input(folders[0]):
        return os.path.splitext(folders[0])[0] + "_analysis", True
    if len(folders) == 1:
        return os.path.join(folders[0], defaults.RESULTS_FOLDER), True
    return POOLED_TARGET, False


def pooled_inputs(folders):
    """What several inputs are called: runs, or files (the cycles of one run's export are not runs)."""
    return "files" if inputs.any_file_inputs(folders) else "runs"


def write_outputs(target, result, arrays, replace_any=True, all_lags=False, kept=None, extra=None, title=None):
    """Writes everything into a fresh directory beside target and then puts it in place.

    extra(folder): writes further files into the fresh directory (the time-tag correlation).

    kept: a list that receives the names of what was in target and is not the analysis' own (left there).
    """
    def files(folder):
        corr, rep = arrays["corr"], arrays["report"]
        width = arrays["trace_width"]
        khz = arrays["trace_khz"]
        trace_time = (np.arange(khz.size) + 0.5) * width * rep.time_step
        folders = result["folders"]
        header = [
            f"Velkadrimonta run {folders[0]}"
            if len(folders) == 1
            else f"Velkadrimonta {pooled_inputs(folders)} pooled: {'; '.join(folders)}",
            f"{len(rep.data_files)} cycle(s) of {rep.total_steps} steps, time step {rep.time_step:g} s",
            f"multiple-tau correlation, m = {result['correlation']['m']}; error: SEM over {corr.sem_source}",
            "Fitted correlation: one-component 3D diffusion",
        ]
        two = arrays["two"]
        if two is not None:
            header[-1] += "; column 4: the two-component fit (brightness ratio from the report)"
        outputs.write_correlation_csv(
            os.path.join(folder, "correlation.csv"), corr, arrays["one"].curve, trace_time, khz, header,
            second_curve=None if two is None else two.curve,
        )
        last_lag = float(corr.tau[-1]) if all_lags else rep.total_steps * rep.time_step / defaults.PLOTTED_PART
        result["plot"] = {"last_lag_s": last_lag, "all_lags": all_lags}
        outputs.write_json(os.path.join(folder, defaults.FIT_FILE), result)
        args, kwargs = acf_arguments(result, arrays, all_lags, title)
        outputs.plot_acf(os.path.join(folder, "acf.png"), *args, **kwargs)
        outputs.plot_trace(
            os.path.join(folder, "trace.png"),
            trace_time,
            khz,
            rep.total_steps * rep.time_step,
            len(rep.data_files),
            plot_heading(result, rep, title),
            width * rep.time_step,
        )
        if "detectors" in arrays:
            write_detector_files(folder, result, arrays, header[:3], trace_time, None if all_lags else last_lag, title)
        if extra:
            extra(folder)

    found = destination.write_through(target, replace_any, files)
    if kept is not None:
        kept.extend(found)
    return target


def write_detector_files(folder, result, arrays, header, trace_time, last_lag, title=None):
    """A run of several detectors: correlation_NAME.csv of each detector, correlation_A_x_B.csv of each pair
    (its fourth column the exact theory) and acf_detectors.png with them all."""
    found = arrays["detectors"]
    traces = {a["name"]: a["trace_khz"] for a in found["autos"]}
    for entry in found["autos"] + found["pairs"]:
        pair = entry["pair"]
        what = f"cross-correlation of {pair[0]} and {pair[1]} (the second later)" if pair else "detector "
        what += "" if pair else entry["name"]
        outputs.write_correlation_csv(
            os.path.join(folder, entry["stem"] + ".csv"), entry["corr"], entry["one"].curve, trace_time,
            traces[pair[0] if pair else entry["name"]],
            header + [f"{what}; fitted correlation: one-component 3D diffusion; column 4: the exact theory"],
            second_curve=entry["expected"], kind="Cross-correlation" if pair else "Autocorrelation",
            fourth_name="Exact theory", second_trace=traces[pair[1]] if pair else None,
        )
    rep = arrays["report"]
    channels = [a["channel"] for a in found["autos"]]
    colours, pair_colours = outputs.curve_colours(channels, len(found["pairs"]))
    curves = [
        dict(a, colour=c, note="with its afterpulses" if a["report"].ap_fraction > 0 else None)
        for a, c in zip(found["autos"], colours)
    ] + [dict(p, colour=c) for p, c in zip(found["pairs"], pair_colours)]
    outputs.save_figure(
        outputs.detectors_figure(
            curves, f"{plot_heading(result, rep, title)}: every detector and pair", last_lag
        ),
        os.path.join(folder, "acf_detectors.png"),
    )
    tags = result["detectors"].get("time_tags")
    if tags:
        outputs.save_figure(
            outputs.detector_tags_figure(
                tags["curves"], colours + pair_colours, f"{plot_heading(result, rep, title)}: time tags below one step"
            ),
            os.path.join(folder, "acf_detectors_timetags.png"),
        )


def plot_heading(result, rep, title=None):
    """The plots' heading: the run's name (title, else its folder's) and its cycles."""
    folders = result["folders"]
    name = title or (
        os.path.basename(folders[0]) if len(folders) == 1 else f"{len(folders)} {pooled_inputs(folders)} pooled"
    )
    return f"{name}: {len(rep.data_files)} cycle(s) of {rep.total_steps} steps"


def acf_arguments(result, arrays, all_lags=False, title=None):
    """What outputs.acf_figure draws of a run's analysis, as (args, kwargs)."""
    corr, rep = arrays["corr"], arrays["report"]
    ds = ", ".join(f"{p['D_um2_per_s']:g}" for p in result["theory"]["species"])
    args = (
        corr, outputs.acf_models(result, arrays["fits"]), arrays["open"], arrays["box"],
        f"{plot_heading(result, rep, title)}; D set = {ds} um^2/s",
    )
    last_lag = None if all_lags else rep.total_steps * rep.time_step / defaults.PLOTTED_PART
    return args, {"last_lag": last_lag, "fit_range": result["model_comparison"]["fit_range_s"]}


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
    matplotlib.use("Agg")  # the plots go into files, whatever display there is
    parser = argparse.ArgumentParser(
        prog="velkadrimonta-analyze",
        description="Correlate, fit and summarise Velkadrimonta output folders: one run into FOLDER/analysis/, "
        "several runs of the same settings pooled into ./analysis-pooled/ (or --out DIR).",
    )
    parser.add_argument(
        "folders", metavar="FOLDER", nargs="+",
        help="output folder of a simulator run (or a Photon-HDF5, PTU or time-tag file); several of the same "
        "settings are pooled",
    )
    parser.add_argument(
        "--out", metavar="DIR", help="write the results into DIR (replaced if it holds an earlier analysis)"
    )
    parser.add_argument(
        "-m", type=int, default=defaults.M,
        help=f"channels per multiple-tau level (even, default {defaults.M})",
    )
    parser.add_argument("--free-s", action="store_true", help="fit the structure parameter S instead of fixing wZ/wXY")
    parser.add_argument(
        "--fix-s", type=float, metavar="S",
        help="with --bin: fix the structure parameter S = wZ/wXY of the fits at S (default: fitted)",
    )
    parser.add_argument(
        "--segments", type=int, default=defaults.SEGMENTS,
        help=f"with one cycle, estimate the error of G from this many segments (default {defaults.SEGMENTS}, 1 = none)",
    )
    parser.add_argument(
        "--all-lags", action="store_true", help="plot every lag (default: up to a tenth of one cycle; the CSV has all)"
    )
    parser.add_argument(
        "--bin", type=float, metavar="SECONDS",
        help="bin width for time-tag files without a Velkadrimonta run inside (measured Photon-HDF5 or PTU files)",
    )
    parser.add_argument(
        "--blind", action="store_true",
        help="with --bin: analyse files of ours as measured ones, their run neither read nor shown until the end, "
        "where the fit is compared with it",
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
    parser.add_argument(
        "--irf", metavar="FILE",
        help="for time-tag files with nanotimes: the measured IRF (a Photon-HDF5 or PTU file of the IRF, or a text "
        "file of counts per TCSPC bin) to fit the lifetimes with (default: a run's own IRF; a Gaussian fitted)",
    )
    parser.add_argument(
        "--title", metavar="TEXT", help="name of the run in the plots' titles (default: the folder's name)"
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress lines on stderr")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    args = parser.parse_args(argv)
    if args.bin is not None and not (math.isfinite(args.bin) and args.bin > 0):
        parser.error("--bin must be a positive number of seconds")
    if args.m < 2 or args.m % 2:
        parser.error("-m must be an even number of at least 2")
    if args.out == "":
        parser.error("argument --out: the folder name is empty")
    if args.blind and args.bin is None:
        parser.error("--blind analyses a file as a measured one, which needs its bin width: add --bin SECONDS")
    if args.fix_s is not None:
        if args.bin is None:
            parser.error("--fix-s is for files analysed with --bin; a run's S is its wZ/wXY (--free-s fits it)")
        if args.free_s:
            parser.error("--fix-s and --free-s contradict each other")
        if not (math.isfinite(args.fix_s) and args.fix_s > 0):
            parser.error("--fix-s needs a positive structure parameter")
    model_names, fit_range = _model_options(parser, args)
    folders = args.folders
    if args.irf is not None and not inputs.any_file_inputs(folders):
        parser.error("--irf is for Photon-HDF5 or PTU files with nanotimes; a run's IRF is its settings'")
    target, replace_any = output_target(folders, args.out)
    try:
        result, arrays, kept = analyse_inputs(
            folders, target, replace_any, args.out is None and len(folders) == 1, bin_s=args.bin, m=args.m,
            free_s=args.free_s, segments=args.segments, quiet=args.quiet, model_names=model_names,
            fit_range=fit_range, all_lags=args.all_lags, title=args.title, fixed_s=args.fix_s, blind=args.blind,
            irf=args.irf,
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
        measured_files.print_summary(result, target)
    else:
        print_console(result, arrays["report"], target, kept)
    return 0


def analyse_inputs(folders, target, replace_any, default_target, bin_s=None, m=defaults.M, free_s=False,
                   segments=defaults.SEGMENTS, quiet=False, model_names=None, fit_range=None, all_lags=False,
                   title=None, fixed_s=None, blind=False, irf=None):
    """Analyses run folders or time-tag files (measured ones binned at bin_s, S held at fixed_s if given, files
    of ours as measured ones with blind; irf: the measured IRF of files with nanotimes) and, unless target is
    None, writes the results there; default_target: target is the single input's own default place.

    Returns (result dict, arrays, the names left in target that the analysis did not write)."""
    for folder in folders:
        if not os.path.isdir(folder) and not os.path.isfile(folder):
            raise AnalysisError(f"{folder}: no such folder or file")
    if target is not None:
        destination.check_placement(target, folders, default=default_target)
    kept = []
    if bin_s is not None:
        result, arrays = measured_files.analyse(
            folders, bin_s, m=m, segments=segments, quiet=quiet, model_names=model_names, fit_range=fit_range,
            fixed_s=fixed_s, blind=blind,
        )
        photo = nanotimes.file_extra(folders, result, irf, quiet, blind)
        if target is not None:
            measured_files.write(target, result, arrays, replace_any, all_lags=all_lags, title=title, extra=photo)
        return result, arrays, kept
    result, arrays = analyse(
        folders, m=m, free_s=free_s, segments=segments, quiet=quiet, model_names=model_names, fit_range=fit_range
    )
    found = len(arrays["detectors"]["autos"]) if "detectors" in arrays else 0
    extra = measured_files.run_files_subbin(folders, result, arrays["report"], m, quiet, found)
    if "detectors" in arrays:
        run_rep = arrays["detectors"]["run_report"]
        tags = several_detectors.tag_curves(folders, run_rep, m, quiet, held=several_detectors.file_tags(folders))
        if tags is not None:
            result["detectors"]["time_tags"] = tags
    if inputs.any_file_inputs(folders):
        extra = _both(extra, nanotimes.file_extra(folders, result, irf, quiet))
    else:
        extra = _both(extra, nanotimes.run_extra(folders, result, arrays["report"], m, quiet))
    if target is not None:
        pipeline.progress(quiet, f"writing {target}")
        write_outputs(target, result, arrays, replace_any, all_lags=all_lags, kept=kept, extra=extra, title=title)
    return result, arrays, kept


def _both(first, second):
    """One writer of two writers' files (either may be None)."""
    if first is None or second is None:
        return first or second

    def write(folder):
        first(folder)
        second(folder)

    return write


def _compression_note(result):
    c = result["moments"]["theory"].get("compression")
    if c is None or abs(c - 1.0) < 1e-9:
        return ""
    return (
        f"; N over the dead time's compression of the amplitude, c = {c:.4g} (open_theory in fit.json: the "
        "ideal detector's)"
    )


def print_console(result, rep, target, kept):
    """The console of a run's analysis: how the errors were found, the set values, the fits, the
    moments, the models ranked, the warnings and model limits, and what was written."""
    folders = result["folders"]
    if len(folders) == 1:
        print(f"Velkadrimonta analysis of {result['folder']}")
    else:
        print(
            f"Velkadrimonta analysis of {len(folders)} {pooled_inputs(folders)} pooled: {', '.join(result['folders'])}"
        )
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
    section = result.get("detectors")
    if section and section.get("default"):
        print()
        for line in outputs.default_lines(result):
            print(line)
    print()
    if section:
        print("the summed count files (every detector's counts added step by step):")
    print("set values")
    print(outputs.set_values_table(result))
    print()
    print(outputs.console_table(result))
    print()
    print(
        "set: the values typed in, as the fit's model sees them (N with the background dilution; one component: "
        "amplitude-weighted)"
        + _compression_note(result)
    )
    print("box theory: the same fit applied to the periodic-box model curve, the bias of the open-volume model")
    if "periodic_box" in result["fits"]:
        print(
            "periodic box (check): the model of the simulated box fitted for N and D; "
            "a sound run returns the set values"
        )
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
    for line in nanotimes.console_lines(result):
        print(line)
    if section:
        print()
        for line in outputs.detector_lines(section):
            print(line)
    if kept:
        print(f"note: {target}: left {', '.join(kept)} there (not written by the analysis)")
    written = "correlation.csv, fit.json, acf.png, acf.svg, trace.png, trace.svg"
    if section:
        written += ", " + ", ".join(
            f"{stem}.csv" for stem in [f"correlation_{n}" for n in section["names"]]
            + [f"correlation_{p['first']}_x_{p['second']}" for p in section["cross_correlations"]]
        ) + ", acf_detectors.png, acf_detectors.svg"
        if section.get("time_tags"):
            written += ", acf_detectors_timetags.png, acf_detectors_timetags.svg"
    if "time_tag_correlation" in result:
        written += ", timetag_correlation.csv, acf_timetags.png, acf_timetags.svg"
    written += "".join(f", {name}" for name in nanotimes.written_files(result))
    print(f"written: {target}/{written}")

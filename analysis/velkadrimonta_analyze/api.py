"""The analysis from Python: analyze() takes a simulated run held in memory (the `Run` of the
velkadrimonta module), a run folder or a time-tag file, and gives the curves and the fits as NumPy
arrays and dicts. It runs the command's steps (pipeline, measured) and writes files only with out=."""

import dataclasses
import math
import os
import pathlib
import time

import numpy as np

from . import cli, defaults, measured_files, nanotimes, pipeline, several_detectors
from .reading import counts, inputs, report, timetags
from .fitting import models
from .writing import destination, outputs
from .analysis_error import AnalysisError

MEMORY = "<in memory>"  # fit.json's folder of a run that was never written


@dataclasses.dataclass(repr=False)
class Analysis:
    """The curves and fits of one analysis, as ``velkadrimonta-analyze`` computes them.

    Attributes
    ----------
    lags : numpy.ndarray
        The lags tau of the correlation curve in seconds (the multiple-tau grid, zero lag left out).
    g : numpy.ndarray
        G(tau): the normalised autocorrelation, the mean over the cycles (or files).
    errors : numpy.ndarray
        The standard error of `g` at each lag, over the cycles or over segments of a single cycle;
        NaN where there is none.
    per_cycle : numpy.ndarray
        G of each cycle with photons (of each file), shape (cycles, lags).
    fits : dict
        fit.json's ``"fits"``: per fit (``"one_component"``, ``"two_component"``, ``"periodic_box"``,
        a model asked for) a dict with ``"values"`` (N, tauD in s, D in um^2/s, ...), ``"errors"``
        (the jackknife errors over independent pieces, NaN without them), ``"covariance_errors"``,
        ``"set"`` and ``"ratio_to_set"`` (the values typed in), ``"chi2_reduced"`` and more.
    curves : dict
        Per fit, its model G at `lags`.
    theory : dict
        ``"open"`` and ``"box"``: G of the run's settings at `lags` (open-volume theory, and the
        simulated periodic box); empty for a measured file, which knows no settings.
    time_tags : dict or None
        The correlation of the arrival times below one step (a run with time tags, in memory or
        in its folder; a time-tag file): ``"lags"``, ``"g"``, ``"errors"``, ``"pairs"``,
        ``"expected_pairs"`` as arrays; None for count files only.
    result : dict
        Everything fit.json holds, in its order (NaN stays NaN here; fit.json writes it as null); with
        nanotimes (pulsed excitation, in memory as ``Run.nanotimes`` or in the folder, or a file's)
        ``"lifetime"``, the lifetime fits, and for species of distinct lifetimes ``"flcs"``.
    folder : pathlib.Path or None
        The analysis folder written with ``out=``, else None.
    """

    lags: np.ndarray
    g: np.ndarray
    errors: np.ndarray
    per_cycle: np.ndarray
    fits: dict
    curves: dict
    theory: dict
    time_tags: object
    result: dict
    folder: object
    _arrays: dict = dataclasses.field(default=None, compare=False)

    def plot(self, all_lags=False, title=None):
        """The figure of acf.png: G(tau) with its errors, every fit and the theories of the run's
        settings, the residuals below (a measured file: its one-component fit, no theory).

        Parameters
        ----------
        all_lags : bool
            Show every lag (default: up to a tenth of a cycle, as acf.png).
        title : str, optional
            The run's name in the title (default: its folder's or file's).

        Returns
        -------
        matplotlib.figure.Figure
            Drawn with pyplot's backend: a notebook shows it below the cell, ``fig.savefig`` writes it.
        """
        if "report" in self._arrays:
            args, kwargs = cli.acf_arguments(self.result, self._arrays, all_lags, title)
            return outputs.acf_figure(*args, **kwargs)
        names = title or ", ".join(os.path.basename(p) for p in self.result["files"])
        return measured_files.measured_acf_figure(
            self._arrays["corr"], self.result, self._arrays["fits"], f"{names}: binned at {self.result['bin_s']:g} s",
            all_lags,
        )

    def __repr__(self):
        fit = self.fits["one_component"]
        shown = []
        # The fitted parameters, and D where the fit gives it from tauD.
        for name in fit["parameters"] + [n for n in ("D",) if n in fit["values"] and n not in fit["parameters"]]:
            value, error = fit["values"][name], fit["errors"].get(name, math.nan)
            shown.append(f"{name} = {value:.4g}" + (f" ± {error:.2g}" if math.isfinite(error) else ""))
        cycles = self.result.get("cycles", self.result["correlation"].get("traces"))
        return f"<Analysis: {cycles} cycle(s), {self.lags.size} lags; one component: {', '.join(shown)}>"


def analyze(source, *, models=None, fit_range=None, m=defaults.M, free_s=False, segments=defaults.SEGMENTS,
            bin_s=None, out=None, all_lags=False, title=None, progress=False, irf=None):
    """Correlates, fits and checks a simulated run, a run folder or a time-tag file, as the command
    ``velkadrimonta-analyze`` does, and returns the curves and fits.

    Parameters
    ----------
    source : Run, path or list of paths
        What to analyse:

        - a `Run` of ``velkadrimonta.simulate`` (any object with its attributes: ``report``, the
          text of the parameter report; ``counts``, one integer array of counts per step per cycle;
          ``time_tags``, one array of ticks per cycle or None; ``nanotimes``, with pulsed
          excitation one array of TCSPC bins per cycle; ``folder``, the run's folder or None). It is
          analysed from memory: the report text is read as the report file is, the counts, time tags
          and nanotimes are taken from the arrays as they are, nothing is written.
        - a run folder (the simulator's output folder), or several of the same settings to pool;
        - a Photon-HDF5 or PTU file, exported from a run (it carries the run) or measured (then give
          `bin_s`), or several to pool.
    models : str or list of str, optional
        Models fitted beside the one-component fit, as ``--model`` takes them: ``"1c"`` or ``"2c"``
        with ``+t`` (triplet), ``+ap`` (afterpulses from the settings) or ``+apfree``, e.g.
        ``"2c+ap,1c+t"`` or ``["2c+ap", "1c+t"]``. Default: ``"2c"`` for a run of two species.
    fit_range : (float, float), optional
        Fit only the lags from tmin to tmax seconds (default: every lag with an error).
    m : int
        Channels per multiple-tau level (even, default 16).
    free_s : bool
        Fit the structure parameter S instead of fixing it at wZ/wXY.
    segments : int
        With a single cycle, the error of G from this many segments (default 10, 1: none).
    bin_s : float, optional
        Bin width in seconds for a measured time-tag file (one without a run inside); its fit is the
        one-component fit with N, tauD and S free, without set values.
    irf : path, optional
        For Photon-HDF5 or PTU files with nanotimes: the measured IRF of their lifetime fit, as
        ``--irf`` takes it (a file of the IRF measurement, or a text file of counts per TCSPC bin);
        default: the IRF of the run the files carry, else a Gaussian fitted beside the lifetimes.
    out : path, optional
        Also write the analysis folder there, as ``velkadrimonta-analyze --out DIR`` does
        (correlation.csv, fit.json, the plots); DIR is replaced only when it is empty or an earlier
        analysis. Default: nothing is written.
    all_lags : bool
        With `out`: acf.png shows every lag (default: up to a tenth of a cycle).
    title : str, optional
        With `out`: the run's name in the plots' titles.
    progress : bool
        Print the progress lines on standard error.

    Returns
    -------
    Analysis
        ``lags``, ``g``, ``errors`` (NumPy arrays), ``fits`` (dicts with the fitted values and their
        errors), ``curves``, ``theory``, ``result`` (all of fit.json) and ``folder``.

    Raises
    ------
    AnalysisError
        An input it cannot use (a missing or damaged report, a count file or array of the wrong
        length, a run without photons, ...), with the message the command prints.
    ValueError, TypeError
        An argument out of range or of the wrong kind.

    Examples
    --------
    >>> import velkadrimonta, velkadrimonta_analyze
    >>> run = velkadrimonta.simulate({"total_steps": 1000000, "cycles": 4, "seed": 1, "species": [...]})
    >>> a = velkadrimonta_analyze.analyze(run)
    >>> a.fits["one_component"]["values"]["D"], a.fits["one_component"]["errors"]["D"]
    >>> fig = a.plot()
    """
    names, fit_range = _check_options(models, fit_range, m, segments, bin_s, out, free_s)
    options = dict(m=m, free_s=free_s, segments=segments, quiet=not progress, model_names=names, fit_range=fit_range)
    if hasattr(source, "counts") and hasattr(source, "report"):
        if bin_s is not None:
            raise ValueError("bin_s is for measured time-tag files; a run is binned at its own step")
        if irf is not None:
            raise ValueError("irf is for time-tag files with nanotimes; a run's IRF is its settings'")
        result, arrays, target = _analyse_run(source, options, out, all_lags, title)
    else:
        paths = _paths(source)
        target = None if out is None else os.fspath(out)
        if irf is not None and not inputs.any_file_inputs(paths):
            raise ValueError("irf is for time-tag files with nanotimes; a run's IRF is its settings'")
        result, arrays, _ = cli.analyse_inputs(
            paths, target, False, False, bin_s=bin_s, all_lags=all_lags, title=title, irf=irf, **options
        )
    return _analysis(result, arrays, None if target is None else pathlib.Path(target))


def _check_options(names, fit_range, m, segments, bin_s, out, free_s):
    """The arguments as the command checks its options; returns (model names, fit range)."""
    if isinstance(m, bool) or not isinstance(m, (int, np.integer)) or m < 2 or m % 2:
        raise ValueError(f"m must be an even number of at least 2, not {m!r}")
    if isinstance(segments, bool) or not isinstance(segments, (int, np.integer)) or segments < 1:
        raise ValueError(f"segments must be a whole number of at least 1, not {segments!r}")
    if names is not None:
        if isinstance(names, str):
            names = [names]
        names = [n.strip() for text in names for n in str(text).split(",") if n.strip()]
        for name in names:
            models.parse(name)
    if fit_range is not None:
        try:
            low, high = (float(v) for v in fit_range)
        except (TypeError, ValueError):
            raise TypeError(f"fit_range must be two numbers (tmin, tmax) in seconds, not {fit_range!r}") from None
        if not (math.isfinite(low) and math.isfinite(high) and 0 <= low < high):
            raise ValueError(f"fit_range needs 0 <= tmin < tmax (seconds), not {fit_range!r}")
        fit_range = (low, high)
    if bin_s is not None:
        if not (isinstance(bin_s, (int, float, np.number)) and math.isfinite(bin_s) and bin_s > 0):
            raise ValueError(f"bin_s must be a positive number of seconds, not {bin_s!r}")
        if names is not None or fit_range is not None or free_s:
            raise ValueError(
                "models, fit_range and free_s are for runs: a measured file (bin_s) gets the one-component fit "
                "with N, tauD and S free"
            )
    if out is not None and os.fspath(out) == "":
        raise ValueError("out: the folder name is empty")
    return names, fit_range


def _paths(source):
    if isinstance(source, (str, os.PathLike)):
        return [os.fspath(source)]
    if isinstance(source, (list, tuple)) and source and all(isinstance(p, (str, os.PathLike)) for p in source):
        return [os.fspath(p) for p in source]
    raise TypeError(
        f"source must be a velkadrimonta Run, a run folder, a Photon-HDF5 or PTU file, or a list of them; "
        f"not {type(source).__name__}"
    )


def _analyse_run(run, options, out, all_lags, title):
    """A Run held in memory: its report text read by the report reader, its counts from the arrays."""
    start = time.perf_counter()
    text = run.report
    if not isinstance(text, str):
        raise TypeError(f"Run.report must be the report's text (str), not {type(text).__name__}")
    folder = getattr(run, "folder", None)
    folder = None if folder is None else os.path.abspath(os.fspath(folder))
    rep = report.parse_report_text(text, os.path.join(folder, report.REPORT_NAME) if folder else "Run.report")
    pipeline.check_report(rep)
    cycles = list(run.counts)
    if len(cycles) != len(rep.data_files):
        raise AnalysisError(
            f"Run.counts: {len(cycles)} arrays of counts, but Run.report lists {len(rep.data_files)} cycles"
        )
    # Each cycle goes by its count file's name (in the folder, if written), as the command names it.
    paths = [name if folder is None else os.path.join(folder, name) for name in rep.data_files]
    held = dict(zip(paths, enumerate(cycles)))
    # Several detectors: each one's counts by the name of its count file, as the folder holds them.
    for k, (path, named) in enumerate(zip(paths, getattr(run, "detector_counts", None) or [])):
        for name, values in (named or {}).items():
            held[several_detectors.count_file(path, name)] = (k, values)

    def load(path, total_steps):
        k, values = held[path]
        return _checked_counts(values, f"Run.counts[{k}]", total_steps)

    load.has = held.__contains__

    target = None if out is None else os.fspath(out)
    if target is not None:
        destination.check_placement(target, [folder] if folder else [], default=False)
    place = folder or MEMORY
    result, arrays = pipeline.analyse_read([place], [rep], rep, paths, pipeline.Options(**options), start, load)
    if folder is None:
        result["folder"] = result["folders"][0] = result["runs"][0]["folder"] = MEMORY
    sources = _tag_sources(run, rep, lambda k: load(paths[k], rep.total_steps), folder)
    several = len(rep.detectors)
    extra = (
        measured_files.tag_subbin(sources, result, rep, options["m"], options["quiet"], several) if sources else None
    )
    held_tags = _held_photons(run, rep) if sources and "detectors" in arrays else None
    if held_tags:
        result["detectors"]["time_tags"] = several_detectors.tag_curves(
            [place], arrays["detectors"]["run_report"], options["m"], options["quiet"], held=held_tags
        )
    held = getattr(run, "nanotimes", None)
    if held is not None and nanotimes.pulsed(rep):
        cycles_held = nanotimes.held_cycles(cycles, held, rep.total_steps)
        name = os.path.basename(folder) if folder else MEMORY
        extra = cli._both(extra, nanotimes.extra_of(cycles_held, result, rep, name, options["m"], options["quiet"]))
    if target is not None:
        pipeline.progress(options["quiet"], f"writing {target}")
        cli.write_outputs(target, result, arrays, False, all_lags=all_lags, extra=extra, title=title)
    return result, arrays, target


def _held_photons(run, rep):
    """Each cycle's tags with their detectors (Run.channels) as Photons, for the detectors' curves below one
    step; None when the Run holds no channels."""
    channels = getattr(run, "channels", None)
    if channels is None:
        return None
    channels = list(channels)
    if len(channels) != len(rep.data_files):
        raise AnalysisError(
            f"Run.channels: {len(channels)} arrays of channels, but Run.report lists {len(rep.data_files)} cycles"
        )
    out = []
    for k, (ticks, found) in enumerate(zip(run.time_tags, channels)):
        ticks, found = np.asarray(ticks).astype(np.int64, copy=False), np.asarray(found)
        if found.shape != ticks.shape:
            raise AnalysisError(f"Run.channels[{k}]: {found.size} channels for {ticks.size} time tags")
        out.append(inputs.Photons(path=f"Run.time_tags[{k}]", ticks=ticks, channels=found, nanotimes=None,
                                  unit=rep.clock, duration_s=rep.total_steps * rep.step))
    return out


class _HeldTags:
    """One cycle's time tags in memory, read as a time-tag file is: the next n, or in chunks."""

    def __init__(self, values):
        self.values, self.taken = values, 0

    def take(self, n):
        self.taken += n
        return self.values[self.taken - n : self.taken]

    def chunks(self):
        for start in range(0, self.values.size, timetags.CHUNK_TAGS):
            yield self.values[start : start + timetags.CHUNK_TAGS]


def _tag_sources(run, rep, cycle, folder):
    """The Run's time tags as the sources of the correlation below one step, checked as the files are:
    in order, one per count, each in its step at the report's exact step and clock; [] without them.
    cycle(k): the counts of cycle k (from 0)."""
    tags = getattr(run, "time_tags", None)
    if tags is None:
        return []
    if rep.clock is None:
        raise AnalysisError("Run.time_tags: Run.report has no Clock line (not a run with time tags)")
    tags = list(tags)
    if len(tags) != len(rep.data_files):
        raise AnalysisError(
            f"Run.time_tags: {len(tags)} arrays of ticks, but Run.report lists {len(rep.data_files)} cycles"
        )
    per_step = rep.step / rep.clock
    sources = []
    for k, values in enumerate(tags):
        name = os.path.join(folder, timetags.TIMETAG_PATTERN.format(cycle=k + 1)) if folder else f"Run.time_tags[{k}]"
        count_name = os.path.join(folder, rep.data_files[k]) if folder else f"Run.counts[{k}]"
        values = np.asarray(values)
        if values.ndim != 1 or values.dtype.kind not in "iu":
            raise AnalysisError(f"{name}: {values.dtype} array of shape {values.shape}, not one tick per photon")
        values = values.astype(timetags.TIMETAG_DTYPE, copy=False)
        ticks, held, count_file = _HeldTags(values), cycle(k), os.path.basename(count_name)
        blocks = ((s, held[s : s + timetags.CHUNK_STEPS]) for s in range(0, rep.total_steps, timetags.CHUNK_STEPS))
        pairs = timetags.tags_with_steps(ticks.take, blocks, name, count_file, "not a run's time tags")
        timetags.check_binning(name, count_name, rep, rep.clock, per_step, pairs)
        if ticks.taken != values.size:
            raise AnalysisError(f"{name}: {values.size} tags, but {count_file} holds {ticks.taken} counts")
        sources.append(inputs.TagFile(name, "Velkadrimonta time tags", rep.clock, values.size, None, per_step,
                                      rep.total_steps * per_step, ticks))
    return sources


def _checked_counts(values, name, total_steps):
    """A cycle's counts as the count file would give them: total_steps int32 counts, none negative."""
    values = np.asarray(values)
    if values.ndim != 1 or values.dtype.kind not in "iu":
        raise AnalysisError(f"{name}: {values.dtype} array of shape {values.shape}, not one count per step")
    if values.size != total_steps:
        raise AnalysisError(f"{name}: {values.size} counts, but the report's run has {total_steps} steps")
    if values.dtype != counts.COUNT_DTYPE:
        if values.size and values.max() > counts.COUNT_MAX:
            raise AnalysisError(f"{name}: a count of {values.max()} is more than a count file can hold")
        values = values.astype(counts.COUNT_DTYPE)
    return counts.refuse_negative(values, name, "not a detector's counts")


def _analysis(result, arrays, folder):
    corr = arrays["corr"]
    if "report" in arrays:
        fits = {key: fit.curve for key, fit in arrays["fits"].items()}
        theory = {"open": arrays["open"], "box": arrays["box"]}
    else:
        fits, theory = {"one_component": arrays["fit"].curve}, {}
    sub = result.get("time_tag_correlation")
    tags = None
    if sub is not None:
        tags = {
            "lags": np.array(sub["tau_s"]), "g": np.array(sub["G"]), "errors": np.array(sub["sem"], dtype=float),
            "pairs": np.array(sub["pairs"]), "expected_pairs": np.array(sub["expected_pairs"]),
        }
    return Analysis(
        lags=corr.tau, g=corr.g, errors=corr.sem, per_cycle=corr.per_cycle, fits=result["fits"], curves=fits,
        theory=theory, time_tags=tags, result=result, folder=folder, _arrays=arrays,
    )

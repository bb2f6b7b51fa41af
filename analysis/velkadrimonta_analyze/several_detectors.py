"""Runs of several detectors: each detector's autocorrelation, the cross-correlation of every pair, their
fits against exact theory, and for two colours the fraction of molecules that carry both labels (FCCS).

A photon that passed the transmission test reaches detector d with probability P[s][d] (the report's
routing table), drawn per molecule and step: given the molecules' places the detectors' photons are
independent Poisson draws, and each detector adds its own background and afterpulses from sources of its
own. So a detector alone is a run of one detector whose species shine at brightness x P[s][d]
(`detector_view`): its autocorrelation is analysed exactly as a run's. Two detectors share only the
molecules' intensity: their cross-correlation is sum_s n_s a_s b_s Cov W / (E c_a E c_b), a_s, b_s the
species' weights on each, with neither a shot-noise term nor an afterpulse term of its own, smoothed by
both afterpulse kernels (formulas.box_cross_g, formulas.afterpulse_smoothing).
"""

import dataclasses
import functools
import math
import os
from dataclasses import dataclass

import numpy as np

from . import defaults
from .reading import inputs, timetags
from .correlation import multiple_tau
from .theory import dark_states, detector_moments, formulas, prediction
from .fitting import jackknife, least_squares, models
from .analysis_error import AnalysisError

PAIR_SIGN = "×"


def settings(rep):
    """(detectors, routing: species number -> P per detector) of a run; ([], {}) for a run of one detector."""
    return list(getattr(rep, "detectors", None) or []), dict(getattr(rep, "routing", None) or {})


def labels_both(rep, species, routing, detectors, channels):
    """Whether a species carries both labels: a FRET pair with its acceptor there (a transfer or direct
    excitation; without either it is the donor alone, whose leakage is no label), any other species when its
    light reaches both channels."""
    fret = (getattr(rep, "fret", None) or {}).get(species.number)
    if fret is not None:
        return fret.efficiency > 0 or fret.direct_excitation > 0
    return all(sum(routing[species.number][d.index] for d in detectors if d.channel == c) > 0 for c in channels)


def several(rep, paths=(), has=os.path.isfile):
    """A run of several detectors whose counts are at hand for each (has(path): a run folder's count files, or a
    run held in memory; an exported file holds every detector's tags)."""
    found = settings(rep)[0]
    return len(found) >= 2 and all(
        inputs.is_file_input(p) or has(detector_counts(p, d)) for p in paths for d in found
    )


def count_file(path, name):
    """The count file of one detector beside the summed one of its cycle."""
    stem, ext = os.path.splitext(path)
    return f"{stem}_{name}{ext}"


FILE_DETECTOR = "#detector="


def detector_counts(path, detector):
    """Where one detector's counts of a cycle are: its count file, or for an exported file (Photon-HDF5, PTU)
    the file's tags of its channel, named PATH#detector=INDEX for `loader`."""
    if inputs.is_file_input(path) and not path.endswith(".dat"):
        return f"{path}{FILE_DETECTOR}{detector.index}"
    return count_file(path, detector.name)


def loader(load):
    """load, and for PATH#detector=INDEX the counts per step of that detector's tags in an exported file (the
    file read once for all its detectors)."""
    held = {}

    def detector_load(path, total_steps):
        if FILE_DETECTOR not in path:
            return load(path, total_steps)
        source, index = path.rsplit(FILE_DETECTOR, 1)
        if held.get("source") != source:
            photons = inputs.file_photons(source)
            tag_file = inputs.open_file(source)
            per_step = tag_file.ticks_per_step
            tag_file.close()
            steps = timetags.steps_of_ticks(photons.ticks, per_step)
            held.clear()
            held.update(source=source, steps=steps, channels=photons.channels)
        steps = held["steps"][held["channels"] == int(index)]
        if steps.size and steps.max() >= total_steps:
            raise AnalysisError(f"{source}: photons of detector {index} lie after the last step; the file is damaged")
        return np.bincount(steps, minlength=total_steps).astype(np.int32)

    detector_load.has = getattr(load, "has", os.path.isfile)
    return detector_load


def _alone(view):
    """The view as a run of one detector (the analysis of it must not look for detectors again)."""
    return dataclasses.replace(view, detectors=[], routing={})


def _weighted(rep, weights):
    """rep's species shining at brightness (and saturation) x the weight of each species' number."""
    return [
        dataclasses.replace(
            s, brightness_kcps=s.brightness_kcps * weights[s.number],
            saturation_kcps=s.saturation_kcps * weights[s.number],
        )
        for s in rep.species
    ]


def detector_view(rep, detector, routing):
    """The run as its detector alone sees it: one detector with its settings, the species' light routed to it."""
    weights = {s.number: routing[s.number][detector.index] for s in rep.species}
    view = dataclasses.replace(
        rep, species=_weighted(rep, weights), shot_noise=detector.background_kcps, dead_time=detector.dead_time_s,
        ap_fraction=detector.afterpulse_fraction_percent, ap_decay=detector.afterpulse_decay_s,
        data_files=[count_file(name, detector.name) for name in rep.data_files],
    )
    return _alone(view)


def summed_view(rep):
    """The run as its summed count file shows it, and what that leaves out (a list of notes).

    Background adds over the detectors and each species' light over its routes; afterpulses and dead time are
    per detector, which one detector of the sum can stand for only when all detectors share them (else the
    first detector's are taken, an approximation that the notes name)."""
    detectors, routing = settings(rep)
    weights = {s.number: sum(routing[s.number]) for s in rep.species}
    first = detectors[0]
    notes = []
    shared = {(d.dead_time_s, d.afterpulse_fraction_percent, d.afterpulse_decay_s) for d in detectors}
    if len(shared) > 1:
        notes.append(
            "the detectors differ in dead time or afterpulses: the summed count files' theory takes those of "
            f"{first.name} for the sum (the per-detector analysis has each one's own)"
        )
    elif len(detectors) > 1 and first.dead_time_s > 0:
        notes.append(
            "each detector's dead time acts on its own counts, not on their sum: the summed count files' theory "
            "takes one detector's dead time for the sum, an approximation (the per-detector analysis is exact)"
        )
    view = dataclasses.replace(
        rep, species=_weighted(rep, weights), shot_noise=sum(d.background_kcps for d in detectors),
        dead_time=first.dead_time_s, ap_fraction=first.afterpulse_fraction_percent,
        ap_decay=first.afterpulse_decay_s,
    )
    return _alone(view), notes


def split_pairs(detectors):
    """The pairs of detectors behind one channel (a beam splitter), in order."""
    return [(a, b) for k, a in enumerate(detectors) for b in detectors[k + 1 :] if a.channel == b.channel]


def kernel_of(view, pred):
    kernel = models.afterpulse_kernel(view, pred)
    return np.zeros(1) if kernel is None else kernel


@dataclass
class PairTheory:
    """What the settings predict for the cross-correlation of detectors a and b (the later one)."""

    pred_a: object
    pred_b: object
    view_a: object
    view_b: object
    m: int

    @property
    def time_step(self):
        return self.pred_a.time_step

    @property
    def dilution(self):
        """The share of the signal in each detector's mean: F_a F_b / ((F_a + B_a)(F_b + B_b))."""
        fa, fb = self.pred_a.signal_rate, self.pred_b.signal_rate
        return fa * fb / ((fa + self.pred_a.background_rate) * (fb + self.pred_b.background_rate))

    @functools.cached_property
    def compression(self):
        """The dead time's compression of the amplitude (continuous model): sqrt(c_a c_b)."""
        ca = detector_moments.compression(self.pred_a, self.view_a)
        return math.sqrt(ca * detector_moments.compression(self.pred_b, self.view_b))

    @property
    def empty(self):
        return not (self.pred_a.signal_rate > 0 and self.pred_b.signal_rate > 0) or self.dilution == 0

    def box_g(self, tau):
        """The periodic-box cross-correlation as the detectors dilute and compress it."""
        if self.empty:
            return np.zeros(np.shape(np.atleast_1d(tau)))
        if dark_states.exact(self.view_a):
            return self.compression * self._blinking(tau)
        a, b = self.pred_a, self.pred_b
        return self.compression * self.dilution * formulas.box_cross_g(
            tau, [p.box_molecules for p in a.species], [p.diffusion_constant for p in a.species],
            [p.brightness for p in a.species], [p.brightness for p in b.species], a.wxy, a.wz,
            [p.periodic_grid for p in a.species],
        )

    def _blinking(self, tau):
        """The box cross-correlation of species with dark states: a molecule blinks in both detectors at once, so
        each species' 1 + n G = (1 + n G_bright) A(j), A the telegraph factor of the autocorrelation at lags of a
        step or more; at lag 0 A = prod 1 + T/(1-T) 2 (tau/dt)^2 (dt/tau - 1 + e^(-dt/tau)), the variance of the
        step's bright fraction. Weighted by each detector's mean rates, lowered by prod (1 - T)."""
        tau = np.atleast_1d(np.asarray(tau, float))
        found = dark_states.states(self.view_a)
        dt = self.time_step
        zero = np.rint(tau / dt) == 0
        numerator, means = np.zeros_like(tau), [0.0, 0.0]
        for pa, pb in zip(self.pred_a.species, self.pred_b.species):
            states = found.get(pa.number, ())
            bright = float(np.prod([1.0 - d.fraction for d in states]))
            n = pa.box_molecules
            own = formulas.box_mixture_g(tau, [n], [pa.diffusion_constant], [1.0], self.pred_a.wxy, self.pred_a.wz,
                                         [pa.periodic_grid])
            factor = 1.0 + dark_states._telegraph(tau, states, dt, self.m)
            at_zero = 1.0
            for d in states:
                x = dt / d.time_s
                at_zero *= 1.0 + d.fraction / (1.0 - d.fraction) * 2.0 / (x * x) * (x - 1.0 + math.exp(-x))
            factor = np.where(zero, at_zero, factor)
            rate_a, rate_b = pa.rate_per_molecule * n * bright, pb.rate_per_molecule * n * bright
            numerator += rate_a * rate_b * ((1.0 + n * own) * factor - 1.0) / n
            means[0] += rate_a
            means[1] += rate_b
        if not (means[0] > 0 and means[1] > 0):
            return np.zeros_like(tau)
        totals = [means[0] + self.pred_a.background_rate, means[1] + self.pred_b.background_rate]
        return numerator / (totals[0] * totals[1])

    def curve(self, tau, duration=None):
        """What the correlator finds at its lags: the box curve smoothed by both detectors' afterpulse kernels
        (no afterpulse term of their own), and with duration (s) lowered by the offset of G estimated over
        traces of that length."""
        tau = np.asarray(tau, float)
        out = self.box_g(tau)
        ka, kb = kernel_of(self.view_a, self.pred_a), kernel_of(self.view_b, self.pred_b)
        if ka.any() or kb.any():
            out = out + formulas.afterpulse_smoothing(self.box_g, tau, self.time_step, self.m, ka, kb)
        if duration is not None:
            out = out - formulas.trace_mean_offset(self.box_g, duration, self.time_step)
        return out

    def open_terms(self):
        """Per species (F_sa F_sb / N_s, tauD_s) of the open solution, and F_a F_b with the backgrounds."""
        terms = []
        for pa, pb in zip(self.pred_a.species, self.pred_b.species):
            # A species' mean rate on a detector in the open solution: N eps / 2^1.5.
            fa, fb = pa.n * pa.brightness / 2**1.5, pb.n * pb.brightness / 2**1.5
            terms.append((fa * fb / pa.n if pa.n > 0 else 0.0, pa.tau_d))
        means = [
            sum(p.n * p.brightness / 2**1.5 for p in pred.species) + pred.background_rate
            for pred in (self.pred_a, self.pred_b)
        ]
        return terms, means[0] * means[1]

    def set_one_component(self, wxy, s):
        """What a one-component fit of the open-solution cross-correlation finds: N = F_a F_b / sum F_sa F_sb / N_s
        (over the dead time's compression), tauD weighted by F_sa F_sb / N_s."""
        terms, product = self.open_terms()
        weight = sum(w for w, _ in terms)
        if not weight > 0:
            return {"N": math.nan, "tauD": math.nan, "S": s, "D": math.nan}
        tau_d = sum(w * t for w, t in terms) / weight
        n = product / weight / self.compression
        return {"N": n, "tauD": tau_d, "S": s, "D": formulas.diffusion_constant(wxy, tau_d)}


def pair_name(a, b):
    return f"{a} {PAIR_SIGN} {b}"


def file_stem(a, b=None):
    return f"correlation_{a}" if b is None else f"correlation_{a}_x_{b}"


def separated(tau, time_step):
    """Lags at 1, 2, 4, 8, ... steps (and the multiple-tau lags nearest them): each about twice the one before,
    whose errors are nearly independent."""
    steps = np.rint(np.asarray(tau) / time_step)
    want = 2.0 ** np.arange(0, 64)
    keep = np.zeros(steps.size, bool)
    for w in want:
        if w > steps[-1]:
            break
        keep[int(np.argmin(np.abs(steps - w)))] = True
    return keep


def theory_check(corr, expected, time_step):
    """The data against the exact theory: (G - theory)/SEM at every lag with an error, and at the separated lags."""
    with np.errstate(divide="ignore", invalid="ignore"):
        z = (corr.g - expected) / corr.sem
    has = np.isfinite(z)
    apart = has & separated(corr.tau, time_step)
    return {
        "rule": "(G - exact theory) / SEM; separated: the lags nearest 1, 2, 4, 8, ... steps",
        "lags": int(has.sum()),
        "chi2_reduced": float(np.mean(z[has] ** 2)) if has.any() else None,
        "max_abs_deviation": float(np.max(np.abs(z[has]))) if has.any() else None,
        "separated_lags": int(apart.sum()),
        "max_abs_deviation_separated": float(np.max(np.abs(z[apart]))) if apart.any() else None,
    }, z


@dataclass
class PairCurves:
    corr: object  # multiple_tau.Correlation of the pair
    pieces: object  # jackknife.Pieces for the jackknife, or None
    empty: list  # cycles where a detector counted nothing, left out
    zero: list  # per cycle: G at lag 0, which for two detectors holds no shot noise


def correlate_pair(paths_a, paths_b, rep, longest_tau_d, options, load=inputs.load):
    """The cross-correlation of two detectors over the cycles, with its SEM and its independent pieces as the
    autocorrelation has them: the cycles when there are enough, else segments of each cycle."""

    cycles = len(paths_a)
    error_segments = jackknife.segments_per_cycle(
        cycles, rep.total_steps, rep.time_step, longest_tau_d, multiple_tau.MIN_SEGMENT_STEPS
    )
    taus, curves, segment_lists, empty, single_sem, zero = [], [], [], [], None, []
    for path_a, path_b in zip(paths_a, paths_b):
        a, b = load(path_a, rep.total_steps), load(path_b, rep.total_steps)
        if not (np.any(a) and np.any(b)):
            empty.append(path_a)
            continue
        tau, g = multiple_tau.crosscorrelate(a, b, rep.time_step, options.m, name=f"{path_a} and {path_b}")
        sem, pieces = multiple_tau.segment_errors(a, rep.time_step, options.m, options.segments, error_segments,
                                                  len(tau), cycles == 1, other=b)
        single_sem = sem if sem is not None else single_sem
        if pieces is not None:
            segment_lists.append(pieces)
        taus.append(tau)
        curves.append(g)
        fa, fb = a.astype(np.float64), b.astype(np.float64)
        zero.append(float(np.mean((fa - fa.mean()) * (fb - fb.mean())) / (fa.mean() * fb.mean())))
    if not curves:
        raise AnalysisError(f"{paths_a[0]}: no cycle where both detectors counted a photon")
    corr = multiple_tau.combine(taus, curves, single_sem)
    duration = rep.total_steps * rep.time_step
    if len(curves) >= jackknife.MIN_PIECES:
        pieces = jackknife.from_cycles(corr.per_cycle, duration)
    elif error_segments and len(segment_lists) == len(curves):
        pieces = jackknife.from_segments(segment_lists, duration / error_segments)
    else:
        pieces = None
    return PairCurves(corr, pieces, empty, zero)


def pair_models(pair, options):
    """The models that apply to a cross-correlation: those of the run without their afterpulse terms (it has
    none); two components only where both detectors see the species in the same proportions (a split beam),
    where the brightness ratio of one detector is the pair's."""
    asked = models.chosen(options.model_names, len(pair.pred_a.species))
    chosen = list(dict.fromkeys(models.Model(m.components, m.triplet) for m in asked))
    a = np.array([p.brightness for p in pair.pred_a.species])
    b = np.array([p.brightness for p in pair.pred_b.species])
    proportional = a.sum() > 0 and b.sum() > 0 and np.allclose(a / a.sum(), b / b.sum(), rtol=1e-9, atol=0)
    return [m for m in chosen if m.components == 1 or proportional]


def _pair_set(model, pair, wxy, s):
    """The values typed in as the model sees the cross-correlation (the open solution, each detector's
    background diluting it, over the dead time's compression)."""
    if model.components == 1:
        values = pair.set_one_component(wxy, s)
    else:
        values = models.open_two_components(pair.pred_a, wxy)
        scale = pair.pred_a.background_factor / (pair.dilution * pair.compression)
        values.update({k: values[k] * scale for k in ("N", "N1", "N2")})
    if model.triplet:
        values["T"] = 0.0
    return values


def fit_pair(curves, pair, rep, options):
    """The fits of a cross-correlation (no afterpulse or dead-time term: it has none), the one-component fit
    first, with their jackknife errors, the same fits of the exact theory and the open solution's values, as
    fit.json's entries. Returns (the one-component FitResult, the entries by key, the exact theory curve)."""
    from .pipeline import _fit_summary

    corr, pieces = curves.corr, curves.pieces
    s = pair.pred_a.s
    duration = rep.total_steps * rep.time_step
    chosen = pair_models(pair, options)
    fitter_map, _ = models.fitters(chosen, pair.pred_a, pair.view_a, options.free_s, options.m, None, options.fit_range)
    fitter_map.pop("periodic_box")  # the box check is the autocorrelation's
    fits, honest, _ = models.fit_all(fitter_map, corr, pieces, duration)
    expected = pair.curve(corr.tau, duration)
    out = {}
    for model in chosen:
        fit = fits.get(model.key)
        if fit is None:
            continue
        if pair.empty:
            theory_values = dict.fromkeys(fit.values, math.nan)
        else:
            theory_values = dict(fitter_map[model.key](corr.tau, expected, corr.sem, duration).values)
        ideal = _pair_set(model, pair, rep.wxy, s)
        open_values = {k: v * pair.compression if k in ("N", "N1", "N2") else v for k, v in ideal.items()}
        summary = _fit_summary(fit, honest[model.key], theory_values, ideal, open_values)
        summary["name"] = model.name
        summary["label"] = model.label
        summary["fit_range_s"] = list(options.fit_range) if options.fit_range else None
        if model.components == 2:
            summary["note"] = models.TWO_COMPONENT_NOTE
        models.significance(summary, pieces)
        out[model.key] = summary
    return fits["one_component"], out, expected


def lag_zero(values, expected):
    """G at lag 0 over the cycles against its theory: for two detectors the molecules' alone, no shot noise."""
    n = len(values)
    mean = float(np.mean(values))
    sem = float(np.std(values, ddof=1) / math.sqrt(n)) if n >= 2 else math.nan
    return {"G": mean, "sem": sem, "theory": expected,
            "deviation": (mean - expected) / sem if sem > 0 else math.nan}


def correlation_summary(corr, options, what):
    return {
        "algorithm": what,
        "m": options.m,
        "cycles": int(corr.per_cycle.shape[0]),
        "lags": int(corr.tau.size),
        "first_lag_s": float(corr.tau[0]),
        "last_lag_s": float(corr.tau[-1]),
        "sem_source": corr.sem_source,
    }


def _auto_theory(view, pred, res, tau, m):
    """The exact curve of one detector's autocorrelation at its lags: the box curve with its afterpulse term and
    smoothing, as the dead time compresses it, lowered by the offset of G estimated over one cycle."""
    if pred.background_only:
        return np.full(np.shape(tau), math.nan)
    mean = res["moments"]["estimate"]["mean_counts_per_step"]
    ap_set = models.afterpulse_setting(view, mean, pred)
    compression = detector_moments.compression(pred, view)
    curve = models.theory_curve(pred, tau, ap_set, m, compression, models.afterpulse_kernel(view, pred), view)
    box = pred.box_g
    if dark_states.exact(view):
        def box(lags):
            return dark_states.box_curve(pred, view, lags, m)
    duration = view.total_steps * view.time_step
    return curve - formulas.trace_mean_offset(lambda t: compression * box(t), duration, pred.time_step)


AUTO_KEYS = ("correlation", "theory", "errors", "fits", "fits_failed", "model_comparison", "moments")


def analyse(folders, reports, rep, paths, options, load=inputs.load):
    """Every detector's autocorrelation and every pair's cross-correlation, fitted; returns (fit.json's
    "detectors", the arrays for the files)."""
    from . import pipeline

    detectors, routing = settings(rep)
    views = [detector_view(rep, d, routing) for d in detectors]
    preds = [prediction.predict(v) for v in views]
    files = {d.name: [detector_counts(p, d) for p in paths] for d in detectors}
    load = loader(load)
    longest = max(p.tau_d for p in preds[0].species)
    autos, pairs, arrays = [], [], {"autos": [], "pairs": []}
    for det, view, pred in zip(detectors, views, preds):
        pipeline.progress(options.quiet, f"detector {det.name}: its autocorrelation")
        res, arr = pipeline.analyse_read(folders, reports, view, files[det.name], options, 0.0, load)
        has_afterpulses = models.afterpulse_kernel(view) is not None
        entry = {"detector": det.name, "channel": det.channel, "afterpulses": has_afterpulses}
        entry.update({k: res[k] for k in AUTO_KEYS if k in res})
        expected = _auto_theory(view, pred, res, arr["corr"].tau, options.m)
        entry["theory_check"], z = theory_check(arr["corr"], expected, rep.time_step)
        autos.append(entry)
        arrays["autos"].append({
            "name": det.name, "channel": det.channel, "stem": file_stem(det.name), "corr": arr["corr"],
            "one": arr["one"], "expected": expected, "z": z, "report": view, "trace_khz": arr["trace_khz"],
            "pair": None,
        })
    for i, (a, view_a, pred_a) in enumerate(zip(detectors, views, preds)):
        for b, view_b, pred_b in zip(detectors[i + 1 :], views[i + 1 :], preds[i + 1 :]):
            pipeline.progress(options.quiet, f"detectors {a.name} and {b.name}: their cross-correlation")
            pair = PairTheory(pred_a, pred_b, view_a, view_b, options.m)
            curves = correlate_pair(files[a.name], files[b.name], rep, longest, options, load)
            fit, summaries, expected = fit_pair(curves, pair, rep, options)
            check, z = theory_check(curves.corr, expected, rep.time_step)
            duration = rep.total_steps * rep.time_step
            check["lag_zero"] = lag_zero(curves.zero, float(pair.curve([0.0], duration)[0]))
            check["lag_zero"]["offset"] = float(pair.curve([0.0])[0] - check["lag_zero"]["theory"])
            pairs.append({
                "first": a.name,
                "second": b.name,
                "name": pair_name(a.name, b.name),
                "split_beam": a.channel == b.channel,
                "correlation": correlation_summary(
                    curves.corr, options,
                    "multipletau.correlate, normalize=True, the second detector later, zero lag dropped",
                ),
                "errors": {"method": jackknife.describe(curves.pieces), **jackknife.statement(curves.pieces)},
                "theory": {
                    "G_first_lag_box": float(pair.box_g(curves.corr.tau[:1])[0]),
                    "dilution": pair.dilution,
                    "compression": pair.compression,
                    "formula": "sqrt(c_a c_b) F_a F_b / ((F_a + B_a)(F_b + B_b)) sum n_i a_i b_i <W>_i^2 "
                    "(prod theta - 1) / (sum n a <W>)(sum n b <W>), smoothed by both afterpulse kernels",
                },
                "theory_check": check,
                "fits": summaries,
                "empty_cycles": [os.path.basename(p) for p in curves.empty],
            })
            arrays["pairs"].append({"name": pair_name(a.name, b.name), "stem": file_stem(a.name, b.name),
                                    "corr": curves.corr, "one": fit, "expected": expected, "z": z,
                                    "pair": (a.name, b.name)})
    arrays["run_report"] = rep
    section = {
        "names": [d.name for d in detectors],
        "channels": list(dict.fromkeys(d.channel for d in detectors)),
        "routing": {str(s.number): list(routing[s.number]) for s in rep.species},
        "autocorrelations": autos,
        "cross_correlations": pairs,
        "default": None,
    }
    split = split_pairs(detectors)
    if split:
        a, b = split[0]
        section["default"] = {
            "kind": "cross_correlation",
            "pair": [a.name, b.name],
            "name": pair_name(a.name, b.name),
            "why": "a split beam: the cross-correlation of two detectors behind one channel holds neither "
            "afterpulses nor the dead time's gap, which spoil each detector's autocorrelation at short lags",
        }
    fccs = two_colours(rep, detectors, routing, autos, pairs, arrays, options.fit_range)
    if fccs is not None:
        section["fccs"] = fccs
    return section, arrays


def default_fit(section):
    """The fit of the default result (the split beam's cross-correlation), or None."""
    if not section or not section.get("default"):
        return None
    for pair in section["cross_correlations"]:
        if pair["name"] == section["default"]["name"]:
            return pair["fits"]["one_component"]
    return None


def both_labels(n_green, n_red, n_cross, factor_green, factor_red):
    """(N of the molecules with both labels, their fraction of all) from the one-component N of the green and
    red autocorrelations and of their cross-correlation: with the background factors f = (F/(F+B))^2 the
    molecules' amplitudes are f/N and sqrt(f_g f_r)/N_x, and N_gr = N_g* N_r* / N_x*."""
    values = (n_green, n_red, n_cross)
    if not all(v is not None and math.isfinite(v) and v > 0 for v in values):
        return math.nan, math.nan
    green, red = n_green * factor_green, n_red * factor_red
    both = green * red / (n_cross * math.sqrt(factor_green * factor_red))
    total = green + red - both
    return both, both / total if total > 0 else math.nan


def two_colours(rep, detectors, routing, autos, pairs, arrays, fit_range=None):
    """FCCS of a run of two channels: the fraction of molecules carrying both labels from the amplitudes, against
    the set value (the molecules of the species that reach both channels over all), with its jackknife error."""
    channels = list(dict.fromkeys(d.channel for d in detectors))
    if len(channels) != 2:
        return None
    green = next(d for d in detectors if d.channel == channels[0])
    red = next(d for d in detectors if d.channel == channels[1])
    auto = {e["detector"]: e for e in autos}
    pair = next(p for p in pairs if {p["first"], p["second"]} == {green.name, red.name})

    def n_of(fits, where="values"):
        return fits["one_component"][where].get("N")

    factors = [auto[d.name]["theory"]["background_factor"] for d in (green, red)]
    both, fraction = both_labels(
        n_of(auto[green.name]["fits"]), n_of(auto[red.name]["fits"]), n_of(pair["fits"]), *factors
    )
    seen_both, seen_fraction = both_labels(
        n_of(auto[green.name]["fits"], "theory"), n_of(auto[red.name]["fits"], "theory"),
        n_of(pair["fits"], "theory"), *factors,
    )
    labelled = [s for s in rep.species if labels_both(rep, s, routing, detectors, channels)]
    total = sum(s.molecules for s in rep.species)
    set_fraction = sum(s.molecules for s in labelled) / total if total else math.nan
    error = _fraction_error(arrays, green.name, red.name, factors, rep, fit_range)
    out = {
        "channels": channels,
        "detectors": [green.name, red.name],
        "estimator": "N_both = N_g* N_r* / N_x*, fraction = N_both / (N_g* + N_r* - N_both), N* the one-component "
        "fits' N with the background's dilution taken out (N_g* = N_g f_g, N_x* = N_x sqrt(f_g f_r))",
        "N_both": both,
        "fraction": fraction,
        "error": error,
        "set_fraction": set_fraction,
        "set_basis": "molecules of the species with both labels (light in both channels; a FRET pair with a "
        "transfer or direct excitation, not a donor alone) over all molecules: "
        + ", ".join(f"species {s.number}" for s in labelled) if labelled else "no species reaches both channels",
        "theory_fraction": seen_fraction,
        "theory_basis": "the same estimator on the same fits of the exact theory curves: the set value as the "
        "amplitudes carry it (unequal brightnesses, leakage and the box's fixed numbers included)",
    }
    for key, ref in (("set", set_fraction), ("theory", seen_fraction)):
        z = (fraction - ref) / error if error and math.isfinite(error) and error > 0 else math.nan
        out[f"deviation_to_{key}"] = z
    return out


def _fraction_error(arrays, green, red, factors, rep, fit_range=None):
    """The jackknife error of the fraction over the cycles (3 or more of them; more than 60 in 60 contiguous
    groups, as the fits' errors), the three curves refitted with one left out; NaN with fewer."""
    by_name = {a["name"]: a for a in arrays["autos"]}
    cross = next(p for p in arrays["pairs"] if p["name"] in (pair_name(green, red), pair_name(red, green)))
    stacks = [by_name[green]["corr"], by_name[red]["corr"], cross["corr"]]
    cycles = min(c.per_cycle.shape[0] for c in stacks)
    if cycles < jackknife.MIN_PIECES or any(c.sem_source != "cycles" for c in stacks):
        return math.nan
    s = rep.wz / rep.wxy
    groups = [jackknife._groups(c.per_cycle[:cycles]) for c in stacks]
    n = len(groups[0])

    def fitter(t, g, sem, length):
        return least_squares.fit_one_component(t, g, sem, s, rep.wxy)

    fitter = models.restricted(fitter, fit_range)
    replicates = []
    for k in range(n):
        ns = []
        for c, curves in zip(stacks, groups):
            rest = np.delete(curves, k, axis=0)
            try:
                fit = fitter(c.tau[: rest.shape[1]], rest.mean(axis=0), rest.std(axis=0, ddof=1) / math.sqrt(n - 1), 0)
            except AnalysisError:
                return math.nan
            ns.append(fit.values["N"])
        replicates.append(both_labels(*ns, *factors)[1])
    values = np.array(replicates)
    return float(math.sqrt((n - 1) / n * np.sum((values - values.mean()) ** 2)))


def cross_pairs(first, second, edges):
    """Pairs of a photon of the first detector and a later one of the second, by their lag in ticks into the
    bins [edges[j], edges[j + 1]): for each first photon the second's within each bin, by bisection."""
    out = np.zeros(edges.size - 1, dtype=np.int64)
    for start in range(0, first.size, 1 << 15):  # a block at a time: edges x block bounds in memory
        block = first[start : start + (1 << 15)]
        bounds = np.stack([np.searchsorted(second, block + e, side="left") for e in edges]).astype(np.int64)
        out += np.diff(bounds, axis=0).sum(axis=1)
    return out


def tag_curves(folders, rep, m=defaults.M, quiet=False, held=None):
    """Below one step, from the time tags and the channel file of a --time-tags run (or held: each cycle's
    Photons of a run in memory): each detector's autocorrelation (the dead time's dip, its afterpulses) and each
    pair's cross-correlation (neither: the molecules' correlation alone), with their theories; None for a run
    without time tags.

    Each curve is G = pairs / pairs of uncorrelated traces of the same rates and length - 1, per cycle, with its
    mean and SEM over the cycles (one cycle: the pairs' counting error)."""
    from . import measured_files, pipeline
    from .reading import timetags

    if held is None and not all(measured_files._is_time_tag_run(f) for f in folders):
        return None
    found, routing = settings(rep)
    views = [detector_view(rep, d, routing) for d in found]
    preds = [prediction.predict(v) for v in views]
    if held is None:
        cycles = [(folder, k) for folder in folders for k in range(1, timetags.read_run(folder).report.cycles + 1)]
    else:
        cycles = held
    pipeline.progress(quiet, "correlating each detector's time tags and each pair's below one step")

    def traces():
        for cycle in cycles:
            photons = cycle if held is not None else inputs.read_photons(*cycle)
            yield photons, round(photons.duration_s / photons.unit)

    unit, lo, hi, curves = channel_tag_pairs(traces(), [(d.name, d.index) for d in found], rep.step, m)
    tau = (lo + hi - 1) / 2.0 * unit
    duration_s = rep.total_steps * rep.step
    names = [d.name for d in found]

    def theory(a, b, lags):
        ia, ib = names.index(a), names.index(b)
        if a == b:
            curve = measured_files.detector_theory(lags, views[ia], unit)
            note = "the continuous detector model: the dead time's dip, its renewal structure and the afterpulses"
            return curve, note
        pair = PairTheory(preds[ia], preds[ib], views[ia], views[ib], m)
        curve = pair.box_g(tau) - formulas.trace_mean_offset(pair.box_g, duration_s, rep.time_step)
        return curve, "the molecules' correlation alone: two detectors share neither dead time nor afterpulses"

    return {"tick_s": unit, "m": m, "traces": len(cycles), "curves": tag_curve_entries(curves, names, lo, hi, unit,
                                                                                       theory)}


def file_tags(paths):
    """The photons of exported files of a --time-tags run, for tag_curves, each trace as long as the run's
    cycle; None unless every input is such a file (a folder's tags are read by tag_curves, times placed inside
    the steps of count files show the placement, not the detectors)."""
    if not paths or not all(inputs.is_file_input(p) and not p.endswith(".dat") for p in paths):
        return None
    out = []
    for path in paths:
        photons = inputs.file_photons(path)
        rep = photons.report
        if photons.placed or rep is None or rep.clock is None:
            return None
        out.append(dataclasses.replace(photons, duration_s=rep.total_steps * rep.step))
    return out


def channel_tag_pairs(traces, found, longest_s, m=defaults.M):
    """The tag pairs of each channel with itself and of each pair of channels, by their lag from one tick up to
    longest_s, per trace: (tick, lag bins lo, hi, {(first, second): pairs, expected pairs and each trace's G}).
    traces: (Photons, the trace's length in ticks); found: (name, channel) in order."""
    from .correlation import tag_pairs

    curves = {}
    unit = edges = None
    for photons, duration in traces:
        if unit is None:
            unit = photons.unit
            edges = tag_pairs.lag_bins(m, max(1, int(longest_s / unit)))
        elif photons.unit != unit:
            raise AnalysisError(f"{photons.path}: its tick differs from the other traces'; their tags cannot be pooled")
        ticks = {name: photons.ticks[photons.channels == channel] for name, channel in found}
        lo, hi = edges[:-1], edges[1:]
        for i, (a, _) in enumerate(found):
            for b, _ in found[i:]:
                if a == b:
                    pairs = tag_pairs.pair_counts(ticks[a], edges, m)
                else:
                    pairs = cross_pairs(ticks[a], ticks[b], edges)
                rate = math.sqrt(ticks[a].size * ticks[b].size)
                expected = tag_pairs.expected_pairs(rate, duration, lo, hi)
                entry = curves.setdefault((a, b), {"curves": [], "pairs": 0, "expected": 0.0})
                with np.errstate(divide="ignore", invalid="ignore"):
                    entry["curves"].append(pairs / expected - 1.0)
                entry["pairs"] = entry["pairs"] + pairs
                entry["expected"] = entry["expected"] + expected
    return unit, edges[:-1], edges[1:], curves


def tag_curve_entries(curves, names, lo, hi, unit, theory):
    """fit.json's curves of channel_tag_pairs: mean and SEM over the traces (one trace: the pairs' counting
    error), each with theory(first, second, lags) = (curve or None, what it is), detectors first."""
    from .correlation import tag_pairs

    tau = (lo + hi - 1) / 2.0 * unit
    out = []
    for (a, b), entry in curves.items():
        stack = np.array(entry["curves"])
        if len(stack) > 1:
            sem = stack.std(axis=0, ddof=1) / math.sqrt(len(stack))
        else:
            with np.errstate(divide="ignore", invalid="ignore"):
                sem = np.sqrt(np.maximum(entry["pairs"], 1)) / entry["expected"]
        lags = tag_pairs.TagCorrelation(lo=lo, hi=hi, tau=tau, g=None, sem=None, per_trace=None,
                                        pairs=entry["pairs"], expected=entry["expected"])
        theory_curve, note = theory(a, b, lags)
        out.append({
            "first": a,
            "second": b,
            "name": a if a == b else pair_name(a, b),
            "tau_s": tau.tolist(),
            "lag_bins_ticks": [[int(x), int(y)] for x, y in zip(lo, hi)],
            "G": stack.mean(axis=0).tolist(),
            "sem": sem.tolist(),
            "pairs": [int(v) for v in entry["pairs"]],
            "expected_pairs": [float(v) for v in entry["expected"]],
            "theory": None if theory_curve is None else [float(v) for v in theory_curve],
            "theory_note": note,
        })
    out.sort(key=lambda c: (c["first"] != c["second"], names.index(c["first"]), names.index(c["second"])))
    return out

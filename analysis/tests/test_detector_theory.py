"""The analysis' theory of both detector models against exact results and the real binary."""

import csv
import glob
import heapq
import math
import os

import subprocess

import numpy as np
import pytest

from velkadrimonta_analyze.fitting import model_choice, least_squares, models
from velkadrimonta_analyze.theory import continuous_time, prediction, formulas
from velkadrimonta_analyze.reading import report

from conftest import LAUNCHER, dialogue, load_fit_json, run_launcher


def counter(lam, dead, p, decay, arrivals, seed):
    """The continuous detector drawn event by event: Poisson arrivals, non-paralyzable dead time, afterpulses."""
    rng = np.random.default_rng(seed)
    times = np.cumsum(rng.exponential(1.0 / lam, size=arrivals))
    pulses, delays = rng.random(arrivals) < p, rng.exponential(decay if decay > 0 else 1.0, size=arrivals)
    live_from, due, out, i = -1.0, [], [], 0
    while i < arrivals:
        if due and due[0] < times[i]:
            t = heapq.heappop(due)
        else:
            t, i = times[i], i + 1
            if t >= live_from and pulses[i - 1]:
                heapq.heappush(due, t + delays[i - 1])
        if t >= live_from:
            out.append(t)
            live_from = t + dead
    return np.array(out)


@pytest.mark.parametrize(
    "lam, dead, p, decay, window",
    [
        (2e6, 50e-9, 0.0, 0.0, 1e-6),  # renewal theory alone: exact
        (3.5e5, 50e-9, 0.05, 5e-7, 2.67e-6),  # afterpulses to first order in p
        (2e6, 50e-9, 0.05, 2e-7, 1e-6),
        (3.5e5, 0.0, 0.05, 5e-7, 2.67e-6),  # afterpulses without dead time: exact
    ],
)
def test_counts_in_a_window_against_the_counter_drawn_event_by_event(lam, dead, p, decay, window):
    # 2 10^6 arrivals: about 10^6 windows, the variance to 0.15 % (its error from 20 blocks)
    events = counter(lam, dead, p, decay, 2_000_000, seed=3)
    counts = np.bincount((events // window).astype(np.int64))[:-1]
    mean, variance = continuous_time.count_moments(lam, continuous_time.Detector(dead, p, decay), window)
    blocks = np.array_split(counts, 20)
    se_mean = np.std([b.mean() for b in blocks], ddof=1) / math.sqrt(20)
    se_var = np.std([b.var() for b in blocks], ddof=1) / math.sqrt(20)
    assert abs(counts.mean() - mean) < 3 * se_mean + 1e-4 * mean
    assert abs(counts.var() - variance) < 3 * se_var
    if dead > 0 and p == 0:
        assert mean == pytest.approx(lam * window / (1 + lam * dead), rel=1e-12)


def test_the_renewal_pieces_have_their_limits():
    lam, dead = 2e6, 50e-9
    # long after an event the density settles at the rate; the function lags R u by the first dead time
    assert continuous_time.renewal_density(np.array([5e-6]), lam, dead)[0] == pytest.approx(lam / (1 + lam * dead))
    assert continuous_time.renewal_density(np.array([dead * 0.999]), lam, dead)[0] == 0.0
    assert continuous_time.renewal_density(np.array([dead * 1.0001]), lam, dead)[0] == pytest.approx(lam, rel=1e-3)
    # without dead time, Poisson: B = 1; an afterpulse of a primary is kept always
    mean, variance = continuous_time.count_moments(lam, continuous_time.Detector(0.0, 0.0, 0.0), 1e-6)
    assert variance == pytest.approx(mean)
    assert continuous_time.kept(lam, continuous_time.Detector(0.0, 0.1, 1e-6)) == 1.0
    # the step model's afterpulse term: p (1-q) q^j / (mean (1+p)) at j steps, the exact discrete kernel
    rep = type("Rep", (), {"ap_fraction": 5.0, "ap_decay": 2e-5, "time_step": 2.5e-6, "detector_model": "step"})()
    amplitude, decay = models.afterpulse_setting(rep, 0.1)
    q = math.exp(-2.5e-6 / 2e-5)
    assert amplitude == pytest.approx(0.05 * (1 - q) / (0.1 * 1.05)) and decay == 2e-5


def seeded_runs(binary, cwd, extra, species, cycles, steps=500000, time_tags=True, seed=5):
    answers = dialogue(steps, species, cycles, extra=extra)

    done = subprocess.run(
        [binary, "--seed", str(seed)] + (["--time-tags"] if time_tags else []),
        input="".join(a + "\n" for a in answers), cwd=cwd, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split('"')[1]


def cycle_moments(folder):
    cycles = [np.fromfile(f, "<i4") for f in sorted(glob.glob(os.path.join(folder, "vdm_photon_data_cycle_*.dat")))]
    means = np.array([c.mean() for c in cycles])
    bs = np.array([c.var() / c.mean() for c in cycles])
    return means, bs


@pytest.mark.parametrize(
    "extra, exact",
    [
        (("7", "2000", "8", "5e-8"), True),  # the renewal counter alone: exact
        (("7", "2000", "8", "5e-8", "9", "5", "10", "2e-7"), False),  # with 5 % afterpulses of 0.2 us
    ],
)
def test_background_behind_a_dead_time_moments_and_time_tag_curve(tmp_path, extra, exact, binary):
    # 2 MHz of background behind 50 ns (lam tau = 0.1), 4 cycles of 5 10^5 steps of 2.67 us: B to 0.1 %.
    folder = seeded_runs(binary, tmp_path, extra, ((10, 100, 0),), 4)
    result = load_fit_json_of(folder, tmp_path / "out")
    theory_values = result["moments"]["theory"]
    assert theory_values["exact"] is exact and theory_values["detector_model"] == "continuous"
    if exact:
        assert theory_values["mean_counts_per_step"] == pytest.approx(2e6 / 1.1 * 0.04**2 / 600, rel=1e-5)
    means, bs = cycle_moments(folder)
    for key, per_cycle in (("mean_counts_per_step", means), ("B", bs)):
        # afterpulses enter to first order in p: 0.2 % more (the mean comes out 0.08 % above it)
        se, slack = np.std(per_cycle, ddof=1) / math.sqrt(len(per_cycle)), 0 if exact else 0.002
        assert abs(per_cycle.mean() - theory_values[key]) < 4 * se + slack * theory_values[key], key
        assert se < 0.005 * theory_values[key] / 3  # resolves 0.5 %
    assert bs.mean() < 0.9  # far from Poisson: the renewal variance is seen
    # the curve below one step from the model alone: -1 inside the dead time, the renewal peak and the
    # afterpulses after it
    sub = result["time_tag_correlation"]
    lo, hi = np.array(sub["lag_bins_ticks"]).T
    g, curve = np.array(sub["G"]), np.array(sub["theory"])
    pairs, expected = np.array(sub["pairs"]), np.array(sub["expected_pairs"])
    dead = 50000  # ticks of 1 ps
    assert np.all(curve[hi <= dead] == -1.0) and np.all(g[hi <= dead] == -1.0)
    shown = (hi <= 10 * dead) & (lo >= dead)
    error = np.sqrt(pairs) / expected  # counting error of each bin's pairs
    assert np.all(np.abs(g - curve)[shown] < 3 * error[shown])
    peak = int(np.argmax(np.where(shown, curve, -np.inf)))
    assert curve[peak] > 0.07 and g[peak] > 0.07  # the renewal peak, about lam tau (1 - lam tau / 2)
    if exact:
        assert np.max(np.abs(curve[lo > 20 * dead])) < 1e-3
    else:
        # the afterpulses' tail beyond 10 dead times (2.5 decay times), 0.005 there
        tail = (lo > 10 * dead) & (hi < 40 * dead)
        assert np.all(np.abs(g - curve)[tail] < 3 * error[tail]) and curve[tail].max() > 0.004


def load_fit_json_of(folder, out, *options):
    done = run_launcher(folder, "-q", "--out", str(out), *options)
    assert done.returncode == 0, done.stderr
    result = load_fit_json(os.path.join(out, "fit.json"))
    result["stdout"] = done.stdout
    return result


@pytest.mark.parametrize("dead", ["5e-8", "0"])
def test_a_time_tags_run_comes_out_at_the_set_values_with_the_detectors_bias(tmp_path, dead, binary):
    # 400 molecules (about 10.2 in the focus), 100 kHz each: 345 kHz detected; 1 kcps background,
    # 1 % afterpulses of 0.5 us; 6 cycles of 5 10^5 steps.
    extra = ("7", "1", "8", dead, "9", "1", "10", "5e-7")
    folder = seeded_runs(binary, tmp_path, extra, ((400, 100, 100000),), 6)
    result = load_fit_json_of(folder, tmp_path / "out")
    th, est = result["moments"]["theory"], result["moments"]["estimate"]
    means, bs = cycle_moments(folder)
    assert est["mean_counts_per_step"] / th["mean_counts_per_step"] == pytest.approx(1, abs=0.01)
    se = np.std(bs, ddof=1) / math.sqrt(len(bs))
    assert abs(est["B"] - th["B"]) < 3 * se
    # the time-tag curve with molecules, afterpulses and (or no) dead time, from the model alone
    sub = result["time_tag_correlation"]
    lo = np.array(sub["lag_bins_ticks"])[:, 0]
    g, curve = np.array(sub["G"]), np.array(sub["theory"])
    error = np.sqrt(np.array(sub["pairs"])) / np.array(sub["expected_pairs"])
    shown = lo >= 50000
    assert np.all(np.abs(g - curve)[shown] < 3 * error[shown])
    box = result["fits"]["periodic_box"]
    c = th.get("compression", 1.0)
    assert box["set"]["N"] == pytest.approx(box["open_theory"]["N"] / c)
    assert abs(box["deviation_to_set"]["N"]) < 2
    # its cycles exported to PTU files and analysed from them: the same detector model and theory
    export = os.path.join(os.path.dirname(LAUNCHER), "velkadrimonta-export")
    done = subprocess.run([export, folder, "--format", "ptu", "--out", str(tmp_path / "ptu"), "-q"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    files = sorted(glob.glob(str(tmp_path / "ptu" / "cycle_*.ptu")))
    done = run_launcher(*files, "-q", "--out", str(tmp_path / "from-files"))
    assert done.returncode == 0, done.stderr
    from_files = load_fit_json(tmp_path / "from-files" / "fit.json")
    assert from_files["moments"]["theory"] == th
    assert from_files["time_tag_correlation"]["theory"] == result["time_tag_correlation"]["theory"]
    if dead != "0":
        assert 0.96 < c < 0.975  # about (1 + r tau)^-2
        assert "loses 1 - 1/(1 + r tau) = 1.7" in result["stdout"]
        assert "capped" not in result["stdout"]


def afterpulse_run(binary, cwd, fraction, decay, seed=3, cycles=4, steps=500000, time_tags=False, extra=()):
    return seeded_runs(
        binary, cwd, ("9", fraction, "10", decay, *extra), ((100, 100, 50000),), cycles, steps, time_tags=time_tags,
        seed=seed,
    )


@pytest.mark.parametrize(
    "fraction, decay, time_tags, extra",
    [
        ("5", "2e-5", False, ()),  # 20 us
        ("30", "1.33333e-5", False, ()),  # 5 steps of 2.67 us
        ("30", "1.33333e-5", True, ("8", "5e-8")),  # the continuous model, behind 50 ns of dead time
    ],
)
def test_each_detector_models_afterpulse_term_is_exact(tmp_path, fraction, decay, time_tags, extra, binary):
    # 16 cycles of 2.5 10^5 steps: each lag's SEM from 16 pieces is sure to about 18 %
    folder = afterpulse_run(binary, tmp_path, fraction, decay, cycles=16, steps=250000, time_tags=time_tags,
                            extra=extra)
    result = load_fit_json_of(folder, tmp_path / "out", "--model", "1c+ap")
    plain, term = result["fits"]["one_component"], result["fits"]["one_component_afterpulse"]
    assert term["chi2_reduced"] < plain["chi2_reduced"]
    # The periodic-box check carries the simulation's own diffusion curve and the settings' afterpulse term
    # (with its smoothing of the curve): at the first ten lags it is within 2 errors of the data, in units of
    # the errors the fit weights the lags by. (The open-volume 1c+ap lies about one error above the data
    # there: the box's own offset, which the box theory column shows.)
    with open(os.path.join(tmp_path, "out", "correlation.csv")) as f:
        rows = [r for r in csv.reader(f) if r and not r[0].startswith("#")]
    rows = [r for r in rows if len(r) == 5]  # the correlation, not the trace
    tau, g, sem = (np.array([float(r[k]) for r in rows]) for k in (0, 1, 4))
    rep = report.read_report(folder)
    pred = prediction.predict(rep)
    ap_set = models.afterpulse_setting(rep, result["moments"]["estimate"]["mean_counts_per_step"], pred)
    box = least_squares.fit_box(tau, g, sem, pred, rep.total_steps * rep.time_step, ap_set, 16,
                                models.afterpulse_kernel(rep, pred))
    assert box.chi2_reduced == pytest.approx(result["fits"]["periodic_box"]["chi2_reduced"], rel=1e-6)
    z = (g - box.curve)[:10] / least_squares._sigma(sem)[:10]
    assert np.all(np.abs(z) < 2), z
    assert result["model_comparison"]["choice"]["supported"] == "one_component_afterpulse"


def test_a_run_with_afterpulses_and_no_dark_state_is_not_called_a_triplet(tmp_path, binary):
    folder = afterpulse_run(binary, tmp_path, "5", "2e-5", seed=5)
    result = load_fit_json_of(folder, tmp_path / "out", "--model", "1c+t")
    chosen = result["model_comparison"]["choice"]
    assert "triplet" not in (chosen["supported_name"] or "") and chosen["supported"] == "one_component_afterpulse"
    row = next(r for r in chosen["models"] if r["model"] == "one_component_triplet")
    (test,) = row["terms"]
    assert test["in"] == "one_component_triplet_afterpulse" and test["supported"] is False
    # the fit without the afterpulses finds a triplet several errors from 0: flagged
    assert [f["parameter"] for f in chosen["flags"]] == ["T"]
    assert "the term takes up the run's afterpulses" in result["stdout"]
    assert "the data support 1c+ap; not supported: triplet in 1c+t" in result["stdout"]


def test_a_curve_with_a_dark_state_is_called_a_triplet_and_one_without_is_not():
    # The model's own curve (N 2, tauD 0.5 ms, S 3) with and without T 0.2 of 5 us, plus noise of SEM 0.002
    tau = np.geomspace(1e-6, 0.1, 120)
    sem = np.full(tau.size, 0.002)
    rep = type("Rep", (), {"ap_fraction": 0.0, "ap_decay": 0.0})()
    base = formulas.g3d(tau, 5e-4, 3.0) / 2.0
    dark = base * (1 + 0.2 / 0.8 * np.exp(-tau / 5e-6))
    plain, triplet = models.parse("1c"), models.parse("1c+t")
    for curve, called in ((dark, True), (base, False)):
        g = curve + np.random.default_rng(1).normal(size=tau.size) * sem
        fits = {
            m.key: least_squares.fit_one_component(tau, g, sem, 3.0, 0.5, terms=models.terms(m, None, 1e-6, 16))
            for m in (plain, triplet)
        }
        picked = model_choice.choose({}, fits, [plain, triplet], rep)
        assert (picked["supported"] == triplet.key) is called
        (test,) = next(r for r in picked["models"] if r["model"] == triplet.key)["terms"]
        assert (test["p"] < model_choice.ALPHA) is called

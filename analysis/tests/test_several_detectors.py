"""Several detectors: the cross-correlation's exact theory, and the real binary's split beam, two colours and
leakage against it."""

import csv
import json
import math
import os
import pathlib
import subprocess
import tomllib

import numpy as np
import pytest

from velkadrimonta_analyze.correlation import multiple_tau
from velkadrimonta_analyze import several_detectors
from velkadrimonta_analyze.theory import prediction, formulas
from velkadrimonta_analyze.reading import report
from velkadrimonta_analyze.reading.announcement import announced_folder

from conftest import LAUNCHER, load_fit_json, read_pycorrfit_csv, run_launcher

# The runs: 20 cycles give errors from the cycles uncertain by 16 %; a separated lag 4 errors off then has
# p = 7e-4 (Student-t, 19 degrees of freedom), below 2 % over the 18 to 20 separated lags of a curve.
RUN_HEAD = """total_steps = 200000
cycles = 20
seed = {seed}
grid_scaling = 3.0
min_step_size_um = 0.04
"""
SPECIES = """
[[species]]
molecules = {n}
diffusion_um2_per_s = {d}
brightness_photons_per_s = {b}
saturation_photons_per_s = 0
bleach_limit_photons = 0
"""
SPLIT_BEAM = RUN_HEAD.format(seed=3) + "".join(
    f"""
[[detectors]]
name = "green{k}"
channel = "green"
split = 0.5
background_kcps = 20
afterpulse_fraction_percent = 5
afterpulse_decay_s = 1e-5
"""
    for k in (1, 2)
) + SPECIES.format(n=20, d=100, b=2e5)
COLOURS = RUN_HEAD + "".join(
    f'\n[[detectors]]\nname = "{c}"\nchannel = "{c}"\nbackground_kcps = {{background}}\n' for c in ("green", "red")
)
# A green, B red, AB both: its two labels shine as brightly as A's and B's one each, and it diffuses slower.
TWO_COLOURS = COLOURS.format(seed=8, background=10) + "".join(
    SPECIES.format(n=10, d=d, b=b) + f"emission = {emission}\n"
    for d, b, emission in (
        (100, 1e5, "{ green = 1.0 }"), (100, 1e5, "{ red = 1.0 }"), (50, 2e5, "{ green = 0.5, red = 0.5 }"),
    )
)
# A green dye alone (a FRET donor without acceptor) of which a tenth leaks into the red channel.
LEAKAGE = COLOURS.format(seed=9, background=5) + SPECIES.format(n=20, d=100, b=2e5) + (
    'fret = { efficiency = 0.0, donor = "green", acceptor = "red", leakage = 0.1 }\n'
)
SEPARATED = 4.0  # errors: the largest deviation from the exact theory at the separated lags
FITTED = 3.0  # errors: a fitted value against the same fit of the exact theory, and the FCCS fraction


def simulate(binary, tmp_path, text):
    (tmp_path / "run.toml").write_text(text, encoding="ascii")
    done = subprocess.run([binary, "--run", "run.toml"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    folder = announced_folder(done.stdout.split("\n", 1)[0])
    assert folder is not None and os.path.isdir(folder)
    return folder


def analysed(folder):
    done = run_launcher(folder, "-q")
    assert done.returncode == 0, done.stderr
    return done.stdout, load_fit_json(os.path.join(folder, "analysis", "fit.json"))


def curve_file(folder, stem):
    """tau, G, the exact theory and the SEM of one of correlation_*.csv's curves."""
    rows = []
    with open(os.path.join(folder, "analysis", stem + ".csv"), encoding="utf-8") as f:
        for fields in csv.reader(f):
            if fields and fields[0].startswith("# BEGIN TRACE"):
                break
            if fields and not fields[0].startswith("#"):
                rows.append([float(v) for v in fields])
    tau, g, _, exact, sem = np.array(rows).T
    return tau, g, exact, sem


def deviations(folder, stem, time_step):
    tau, g, exact, sem = curve_file(folder, stem)
    apart = several_detectors.separated(tau, time_step)
    return tau, g, exact, sem, (g - exact) / sem, apart


def lag_zero_cross(rep, weights_a, weights_b, backgrounds, ap=(0.0, 0.0)):
    """G_ab(0) from the step moments alone: the molecules' excess variance of one step, routed by the weights
    (a_s b_s of each species' share), over each detector's mean (F_d + B_d)(1 + p_d); a molecule's photons
    routed apart carry no shot noise into it. Afterpulses smooth it over their delays of a few steps, far below
    the diffusion time: they leave it as it is but for (1 + p_a)(1 + p_b) in the covariance too."""
    pred = prediction.predict(rep)
    excess, means = 0.0, [0.0, 0.0]
    for p, a, b in zip(pred.species, weights_a, weights_b):
        _, var = formulas.step_moments(
            [p.box_molecules], [p.brightness], rep.time_step, rep.wxy, rep.wz, [p.periodic_volume], 0.0
        )
        excess += a * b * var
        means[0] += a * p.rate_per_molecule * p.box_molecules * rep.time_step
        means[1] += b * p.rate_per_molecule * p.box_molecules * rep.time_step
    mean_a, mean_b = (m + bg * 1000.0 * rep.time_step for m, bg in zip(means, backgrounds))
    return excess * (1 + ap[0]) * (1 + ap[1]) / (mean_a * (1 + ap[0]) * mean_b * (1 + ap[1]))


def test_crosscorrelation_is_later_minus_earlier_and_of_one_trace_the_autocorrelation():
    rng = np.random.default_rng(4)
    a = rng.poisson(3.0, 1 << 14).astype(np.int32)
    later = np.roll(a, 3)  # the same photons 3 steps on
    _, g = multiple_tau.crosscorrelate(a, later, 1.0, 16)
    assert np.argmax(g) == 2 and g[2] == pytest.approx(1.0 / 3.0, rel=0.05)
    _, reverse = multiple_tau.crosscorrelate(later, a, 1.0, 16)
    assert np.all(np.abs(reverse[:8]) < 0.03)
    tau, auto = multiple_tau.autocorrelate(a, 1.0, 16)
    same_tau, same = multiple_tau.crosscorrelate(a, a, 1.0, 16)
    np.testing.assert_array_equal(tau, same_tau)
    np.testing.assert_allclose(same, auto, rtol=0, atol=1e-15)


def test_cross_theory_of_one_detector_with_itself_is_its_autocorrelation():
    tau = np.geomspace(1e-6, 1.0, 40)
    grid = formulas.periodic_edges((3.0, 3.0, 3.0), 0.04)
    box = formulas.box_mixture_g(tau, [20], [100.0], [2e5], 0.5, 0.5, [grid])
    np.testing.assert_allclose(
        formulas.box_cross_g(tau, [20], [100.0], [2e5], [2e5], 0.5, 0.5, [grid]), box, rtol=1e-12
    )
    # routing scales each detector's signal: the molecules' correlation does not change with a split
    np.testing.assert_allclose(
        formulas.box_cross_g(tau, [20], [100.0], [1e5], [5e4], 0.5, 0.5, [grid]), box, rtol=1e-12
    )
    step = 2e-6
    kernel = 0.3 * -math.expm1(-0.4) * np.exp(-0.4 * np.arange(60))
    lags = np.array([1, 2, 3, 8, 16, 18, 40, 80, 160]) * step
    plain = formulas.afterpulse_smoothing(lambda t: box_at(t, grid), lags, step, 16, kernel)
    twice = formulas.afterpulse_smoothing(lambda t: box_at(t, grid), lags, step, 16, kernel, kernel)
    np.testing.assert_allclose(twice, plain, rtol=1e-10, atol=1e-15)


def box_at(tau, grid):
    return formulas.box_mixture_g(tau, [20], [10.0], [2e5], 0.5, 0.5, [grid])


def test_cross_smoothing_takes_the_earlier_detectors_afterpulses_forward_in_lag():
    """Detector a with afterpulses, b without: c_a(0) holds a's counts of i steps before, so
    Cov(c_a(0), c_b(L)) = sum_i u_i C(L + i); the other way round C(L - i) (|.| below 0)."""
    step, m = 1e-6, 64
    grid = formulas.periodic_edges((3.0, 3.0, 3.0), 0.04)
    kernel = 0.2 * -math.expm1(-0.25) * np.exp(-0.25 * np.arange(120))
    u = kernel.copy()
    u[0] += 1.0
    steps = np.arange(1, 40)
    g = box_at(np.arange(0, 200) * step, grid)
    forward = np.array([np.sum(u * g[L + np.arange(u.size)]) for L in steps]) / u.sum() - g[steps]
    backward = np.array([np.sum(u * g[np.abs(L - np.arange(u.size))]) for L in steps]) / u.sum() - g[steps]
    none = np.zeros(1)
    got_forward = formulas.afterpulse_smoothing(lambda t: box_at(t, grid), steps * step, step, m, kernel, none)
    got_backward = formulas.afterpulse_smoothing(lambda t: box_at(t, grid), steps * step, step, m, none, kernel)
    np.testing.assert_allclose(got_forward, forward, rtol=1e-9, atol=1e-12 * g[0])
    np.testing.assert_allclose(got_backward, backward, rtol=1e-9, atol=1e-12 * g[0])
    assert np.all(np.abs(got_forward - got_backward) > 0.1 * np.abs(got_forward))  # the order matters


def test_fraction_with_both_labels_from_the_open_solutions_amplitudes_is_exact():
    """Equal brightness per label: G_g = 1/(N_A + N_AB), G_r = 1/(N_B + N_AB), G_gr = N_AB / ((N_A + N_AB)(N_B +
    N_AB)), each diluted by its background."""
    na, nb, nab, fg, fr = 3.0, 5.0, 2.0, 0.8, 0.6
    green, red = (na + nab) / fg, (nb + nab) / fr
    cross = (na + nab) * (nb + nab) / nab / math.sqrt(fg * fr)
    both, fraction = several_detectors.both_labels(green, red, cross, fg, fr)
    assert both == pytest.approx(nab, rel=1e-12) and fraction == pytest.approx(nab / (na + nb + nab), rel=1e-12)


def test_split_beam_cross_correlation_is_its_exact_theory_and_free_of_afterpulses(binary, tmp_path):
    folder = simulate(binary, tmp_path, SPLIT_BEAM)
    console, fit = analysed(folder)
    rep = report.read_report(folder)
    section = fit["detectors"]
    pair = section["cross_correlations"][0]
    assert pair["name"] == "green1 × green2" and pair["split_beam"]
    assert fit["default_result"]["name"] == pair["name"]
    assert fit["default_result"]["fit"] == pair["fits"]["one_component"]
    assert console.splitlines()[5].startswith("default result: the cross-correlation green1 × green2")
    tau, g, exact, sem, z, apart = deviations(folder, "correlation_green1_x_green2", rep.time_step)
    assert np.max(np.abs(z[apart])) < SEPARATED
    # PyCorrFit reads it as a cross-correlation with its weights (and its two traces after "# BEGIN SECOND TRACE")
    kind, rows, traces, weights, _ = read_pycorrfit_csv(
        os.path.join(folder, "analysis", "correlation_green1_x_green2.csv")
    )
    assert kind == "Cross-correlation" and len(weights) == len(rows) == tau.size and len(traces) > 0
    # Lag 0: no shot noise, no afterpulse spike: a quarter of the molecules' intensity correlation over each
    # detector's mean (F/2 + B)(1 + p).
    zero = pair["theory_check"]["lag_zero"]
    expected = lag_zero_cross(rep, [0.5], [0.5], [20.0, 20.0], (0.05, 0.05))
    assert zero["theory"] + zero["offset"] == pytest.approx(expected, rel=2e-3)
    assert abs(zero["G"] - zero["theory"]) < SEPARATED * zero["sem"]
    fitted = pair["fits"]["one_component"]
    for name in ("N", "tauD"):
        assert abs(fitted["values"][name] - fitted["theory"][name]) < FITTED * fitted["errors"][name], name
    # Each autocorrelation carries its afterpulse term on top of the same curve, and its theory with it.
    q = math.exp(-rep.time_step / 1e-5)
    for name in ("green1", "green2"):
        _, auto, auto_exact, auto_sem, auto_z, _ = deviations(folder, f"correlation_{name}", rep.time_step)
        assert np.max(np.abs(auto_z[apart])) < SEPARATED
        mean = [a for a in section["autocorrelations"] if a["detector"] == name][0]["moments"]["estimate"]
        term = 0.05 * (1 - q) * q / (mean["mean_counts_per_step"] * 1.05)  # at the first lag, one step
        assert auto_exact[0] - exact[0] == pytest.approx(term, rel=0.02)
        assert abs((auto[0] - g[0]) - term) < SEPARATED * math.hypot(auto_sem[0], sem[0])
        assert auto[0] - g[0] > SEPARATED * math.hypot(auto_sem[0], sem[0])  # a spike the cross-correlation has not


def test_two_colours_give_the_fraction_with_both_labels(binary, tmp_path):
    folder = simulate(binary, tmp_path, TWO_COLOURS)
    console, fit = analysed(folder)
    rep = report.read_report(folder)
    section = fit["detectors"]
    assert section["default"] is None and "default_result" not in fit
    pair = section["cross_correlations"][0]
    _, _, _, _, z, apart = deviations(folder, "correlation_green_x_red", rep.time_step)
    assert np.max(np.abs(z[apart])) < SEPARATED
    # Only AB correlates the two colours: the amplitude and the decay of the box theory, AB's slower diffusion.
    fitted = pair["fits"]["one_component"]
    for name in ("N", "tauD"):
        assert abs(fitted["values"][name] - fitted["theory"][name]) < FITTED * fitted["errors"][name], name
    zero = pair["theory_check"]["lag_zero"]
    expected = lag_zero_cross(rep, [1, 0, 0.5], [0, 1, 0.5], [10.0, 10.0])
    assert zero["theory"] + zero["offset"] == pytest.approx(expected, rel=2e-3)
    assert abs(zero["G"] - zero["theory"]) < SEPARATED * zero["sem"]
    assert fitted["theory"]["tauD"] > 1.2 * section["autocorrelations"][0]["fits"]["one_component"]["theory"]["tauD"]
    fccs = section["fccs"]
    assert fccs["set_fraction"] == pytest.approx(1.0 / 3.0) and fccs["set_basis"].endswith("species 3")
    assert abs(fccs["fraction"] - fccs["set_fraction"]) < FITTED * fccs["error"]
    assert abs(fccs["theory_fraction"] - fccs["set_fraction"]) < 0.03
    assert "FCCS (green and red): fraction of molecules with both labels" in console


def test_leakage_makes_a_green_dye_cross_correlate_as_it_predicts(binary, tmp_path):
    folder = simulate(binary, tmp_path, LEAKAGE)
    _, fit = analysed(folder)
    rep = report.read_report(folder)
    pair = fit["detectors"]["cross_correlations"][0]
    _, g, _, sem, z, apart = deviations(folder, "correlation_green_x_red", rep.time_step)
    assert np.max(np.abs(z[apart])) < SEPARATED
    # One species seen in both channels correlates them fully: its own amplitude, diluted by each background.
    zero = pair["theory_check"]["lag_zero"]
    assert zero["theory"] + zero["offset"] == pytest.approx(lag_zero_cross(rep, [0.9], [0.1], [5.0, 5.0]), rel=2e-3)
    assert abs(zero["G"] - zero["theory"]) < SEPARATED * zero["sem"]
    assert g[0] > 20 * sem[0]
    fitted = pair["fits"]["one_component"]
    assert abs(fitted["values"]["N"] - fitted["theory"]["N"]) < FITTED * fitted["errors"]["N"]
    # No molecule carries two labels, but every one looks as if it did.
    fccs = fit["detectors"]["fccs"]
    assert fccs["set_fraction"] == 0.0 and fccs["theory_fraction"] > 0.95
    assert abs(fccs["fraction"] - fccs["theory_fraction"]) < FITTED * fccs["error"]


# 6 cycles of 10^5 steps, a tick of 1 ns: 50 ticks of dead time.
TIME_TAGS = RUN_HEAD.replace("cycles = 20", "cycles = 6").replace("200000", "100000").format(seed=12) + (
    "time_tags = true\nclock_s = 1e-9\n"
) + "".join(
    f"""
[[detectors]]
name = "green{k}"
channel = "green"
split = 0.5
dead_time_s = 5e-8
background_kcps = 20
afterpulse_fraction_percent = 5
afterpulse_decay_s = 1e-7
"""
    for k in (1, 2)
) + SPECIES.format(n=20, d=100, b=1e6)


def test_below_one_step_each_detector_is_dead_and_the_pair_sees_the_molecules_alone(binary, tmp_path):
    folder = simulate(binary, tmp_path, TIME_TAGS)
    console, fit = analysed(folder)
    tags = fit["detectors"]["time_tags"]
    assert tags["tick_s"] == 1e-9 and tags["traces"] == 6
    curves = {c["name"]: c for c in tags["curves"]}
    assert list(curves) == ["green1", "green2", "green1 × green2"]
    dead = [k for k, (lo, hi) in enumerate(curves["green1"]["lag_bins_ticks"]) if hi <= 50]
    assert len(dead) > 20
    for name in ("green1", "green2"):
        assert all(curves[name]["pairs"][k] == 0 for k in dead)  # -1: no count of its own within its dead time
    # The pair inside the dead time: the molecules' correlation, flat over a step, diluted by the backgrounds.
    cross = curves["green1 × green2"]
    w = np.array(cross["expected_pairs"])[dead]
    g, sem, th = (np.array(cross[key], dtype=float)[dead] for key in ("G", "sem", "theory"))
    pooled, error, expected = (np.sum(w * v) / np.sum(w) for v in (g, sem, th))
    error = math.sqrt(np.sum((w * sem) ** 2)) / np.sum(w)
    assert abs(pooled - expected) < SEPARATED * error and expected > 20 * error
    zero = fit["detectors"]["cross_correlations"][0]["theory_check"]["lag_zero"]
    assert expected == pytest.approx(zero["theory"], rel=0.01)
    assert "acf_detectors_timetags.png" in console
    assert fit["time_tag_correlation"]["note"].startswith("the tags of 2 detectors merged")


def test_a_run_of_the_module_held_in_memory_gives_the_commands_detectors(tmp_path, binary):
    """velkadrimonta.simulate's Run of several detectors (run-tests puts the module built beside the binary on
    the path): each detector's counts come from Run.detector_counts, and the analysis is the folder's."""
    velkadrimonta = pytest.importorskip("velkadrimonta")
    from test_api import command_result

    from velkadrimonta_analyze import analyze
    from velkadrimonta_analyze.writing import outputs

    settings = tomllib.loads(SPLIT_BEAM.replace("cycles = 20", "cycles = 3").replace("200000", "100000"))
    (tmp_path / "runs").mkdir()
    expected, _ = command_result(velkadrimonta.simulate(settings, out=tmp_path / "runs").folder, tmp_path)
    held = json.loads(json.dumps(outputs._clean(analyze(velkadrimonta.simulate(settings)).result)))
    assert held["detectors"] == expected["detectors"] and held["default_result"] == expected["default_result"]


def test_a_time_tag_run_held_in_memory_or_exported_gives_the_folders_curves_below_one_step(tmp_path, binary):
    """Run.channels says each tag's detector, and so do the exported files: the curves below one step of a run in
    memory and of its Photon-HDF5 and PTU files are the folder's."""
    velkadrimonta = pytest.importorskip("velkadrimonta")
    from test_api import command_result

    from velkadrimonta_analyze import analyze
    from velkadrimonta_analyze.writing import outputs

    settings = tomllib.loads(TIME_TAGS.replace("cycles = 6", "cycles = 2").replace("100000", "20000"))
    (tmp_path / "runs").mkdir()
    folder = velkadrimonta.simulate(settings, out=tmp_path / "runs").folder
    expected, _ = command_result(folder, tmp_path)
    held = json.loads(json.dumps(outputs._clean(analyze(velkadrimonta.simulate(settings)).result)))
    assert held["detectors"]["time_tags"] == expected["detectors"]["time_tags"]
    assert [c["name"] for c in held["detectors"]["time_tags"]["curves"]] == ["green1", "green2", "green1 × green2"]
    rep = report.read_report(str(folder))
    for kind in ("photon-hdf5", "ptu"):
        paths, _ = exported(str(folder), kind)
        found = several_detectors.tag_curves(paths, rep, held=several_detectors.file_tags(paths), quiet=True)
        assert json.loads(json.dumps(outputs._clean(found))) == expected["detectors"]["time_tags"], kind


def test_exported_files_of_several_detectors_give_the_folders_detectors(binary, tmp_path):
    """Photon-HDF5 and PTU keep each tag's detector: binned by it, the files give each detector's counts, so
    their analysis of the detectors and pairs is the folder's."""
    from velkadrimonta_analyze import analyze
    from velkadrimonta_analyze.writing import outputs

    def written(source):  # as fit.json holds it: NaN as null
        return json.loads(json.dumps(outputs._clean(analyze(source).result)))

    folder = simulate(binary, tmp_path, SPLIT_BEAM.replace("cycles = 20", "cycles = 3").replace("200000", "50000"))
    expected = written(folder)
    export = os.path.join(os.path.dirname(LAUNCHER), "velkadrimonta-export")
    for kind, ext in (("photon-hdf5", "h5"), ("ptu", "ptu")):
        done = subprocess.run([export, "-q", folder, "--format", kind], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        found = written([os.path.join(folder, "export", kind, f"cycle_{k}.{ext}") for k in (1, 2, 3)])
        assert found["detectors"] == expected["detectors"], kind
        assert found["default_result"] == expected["default_result"], kind


# A split beam of a blinking dye: 30 % of the time dark, in states of 20 us.
BLINKING = RUN_HEAD.replace("cycles = 20", "cycles = 12").replace("200000", "100000").format(seed=32) + "".join(
    f'\n[[detectors]]\nname = "green{k}"\nchannel = "green"\nsplit = 0.5\nbackground_kcps = 5\n' for k in (1, 2)
) + SPECIES.format(n=20, d=100, b=3e5) + "\n[[species.dark_states]]\nfraction = 0.3\ntime_s = 2e-5\n"


def test_a_blinking_dye_blinks_in_both_detectors_at_once(binary, tmp_path):
    """The dark states lift G by 1 + T/(1-T) e^(-tau/tau_T) below their time (43 % here) in every curve, the
    cross-correlation's lag 0 by the variance of the step's bright fraction."""
    folder = simulate(binary, tmp_path, BLINKING)
    _, fit = analysed(folder)
    rep = report.read_report(folder)
    for stem in ("correlation_green1", "correlation_green2", "correlation_green1_x_green2"):
        *_, z, apart = deviations(folder, stem, rep.time_step)
        assert np.max(np.abs(z[apart])) < SEPARATED, stem
    zero = fit["detectors"]["cross_correlations"][0]["theory_check"]["lag_zero"]
    assert abs(zero["G"] - zero["theory"]) < SEPARATED * zero["sem"]


def exported(folder, kind):
    """The run's files exported as kind, one per cycle, and the bin that is the run's step in their ticks."""
    from velkadrimonta_analyze.reading import inputs

    export = os.path.join(os.path.dirname(LAUNCHER), "velkadrimonta-export")
    done = subprocess.run([export, "-q", folder, "--format", kind], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    ext = {"photon-hdf5": "h5", "ptu": "ptu"}[kind]
    paths = sorted(str(p) for p in pathlib.Path(folder, "export", kind).glob(f"cycle_*.{ext}"))
    first = inputs.open_file(paths[0])
    step = first.ticks_per_step * first.unit
    first.close()
    return paths, step


def curve_columns(path):
    """tau, G and the SEM of a correlation CSV."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for fields in csv.reader(f):
            if fields and fields[0].startswith("# BEGIN TRACE"):
                break
            if fields and not fields[0].startswith("#"):
                rows.append([float(v) for v in fields])
    rows = np.array(rows)
    return rows[:, 0], rows[:, 1], rows[:, -1]


def test_exported_split_beam_files_binned_at_the_step_give_the_folders_curves(binary, tmp_path):
    """An exported split-beam run analysed as measured files (--bin at the step, --blind): each channel's and the
    pair's curve is the run folder's count-file curve, lag for lag, with the cross-correlation the default; below
    one bin each channel's and the pair's tag correlation. 75000 steps make whole milliseconds, the PTU's
    resolution of its duration, so both traces end where the run does."""
    folder = simulate(binary, tmp_path, SPLIT_BEAM.replace("cycles = 20", "cycles = 2").replace("200000", "75000"))
    analysed(folder)
    for kind in ("photon-hdf5", "ptu"):
        paths, step = exported(folder, kind)
        out = str(tmp_path / kind)
        done = run_launcher(*paths, "--bin", repr(step), "--blind", "-q", "--out", out)
        assert done.returncode == 0, done.stderr
        fit = load_fit_json(os.path.join(out, "fit.json"))
        section = fit["detectors"]
        assert section["names"] == ["green1", "green2"] and section["channels"] == ["green", "green"]
        assert section["default"]["name"] == "green1 × green2" and section["cross_correlations"][0]["split_beam"]
        for stem in ("correlation_green1", "correlation_green2", "correlation_green1_x_green2"):
            (tau, g, sem), (tau_file, g_file, sem_file) = (
                curve_columns(os.path.join(where, stem + ".csv")) for where in (os.path.join(folder, "analysis"), out)
            )
            # The lags: the run's step as its report rounds it (6 digits), the file's in whole ticks.
            np.testing.assert_allclose(tau_file, tau, rtol=2e-6, err_msg=f"{kind} {stem}")
            for a, b in ((g, g_file), (sem, sem_file)):
                np.testing.assert_allclose(b, a, rtol=1e-9, atol=1e-12, err_msg=f"{kind} {stem}")
        tags = {c["name"]: c for c in section["time_tags"]["curves"]}
        assert list(tags) == ["green1", "green2", "green1 × green2"] and section["time_tags"]["traces"] == 2
        assert all(c["theory"] is None for c in tags.values())  # measured files: no settings, no theory
        assert sum(tags["green1 × green2"]["pairs"]) > 0
        assert "acf_detectors.png" in done.stdout and "default result: the cross-correlation green1" in done.stdout


def test_an_exported_two_colour_file_gives_the_fraction_with_both_labels(binary, tmp_path):
    """Two colours exported to Photon-HDF5 and analysed as measured files (--blind): the FCCS fraction, with the
    backgrounds' dilution from the run read only at the end, recovers the set third within FITTED jackknife
    errors over the six files (as the folder's analysis of the same run does)."""
    folder = simulate(binary, tmp_path, TWO_COLOURS.replace("cycles = 20", "cycles = 6"))
    paths, step = exported(folder, "photon-hdf5")
    out = str(tmp_path / "out")
    done = run_launcher(*paths, "--bin", repr(step), "--blind", "-q", "--out", out)
    assert done.returncode == 0, done.stderr
    fccs = load_fit_json(os.path.join(out, "fit.json"))["detectors"]["fccs"]
    assert fccs["set_fraction"] == pytest.approx(1.0 / 3.0) and fccs["set_basis"].endswith("species 3")
    assert math.isfinite(fccs["error"]) and 0 < fccs["error"] < 0.1
    assert abs(fccs["fraction"] - fccs["set_fraction"]) < FITTED * fccs["error"]
    assert "FCCS (green and red): fraction of molecules with both labels" in done.stdout

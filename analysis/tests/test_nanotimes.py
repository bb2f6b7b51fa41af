"""The analysis of runs and files with nanotimes, through the command: a run folder laid out as the simulator
writes one with pulsed excitation (photons drawn from the exact process), its export as a measured PTU T3
file, and the triplet model's set values from the report's dark-state lines."""

import json
import os

import numpy as np
import pytest

from conftest import report_text, run_launcher, trailing_lines
from velkadrimonta_analyze import cli
from velkadrimonta_analyze.theory import dark_states, prediction
from velkadrimonta_analyze.writing import export
from velkadrimonta_analyze.fitting import lifetime
from velkadrimonta_analyze.reading import report

STEPS = 100000
STEP_S = 1e-06
PER_STEP = 1000000  # ticks of 1 ps
PERIOD = 25000  # ticks of 40 MHz
BIN = 16  # ticks: 1563 bins, the last one short
GRID = lifetime.Tcspc(25e-9, 16e-12)
SIGMA = 100e-12 / lifetime.FWHM_PER_SIGMA
SPECIES = ((20, 100.0, 200.0), (20, 20.0, 100.0))


def write_pulsed_run(path, lifetimes, cycles=2, seed=3, dark=None):
    """A run of pulsed excitation as the simulator lays it out: the report with its lifetime and excitation
    lines, per cycle the count file, the time tags (each on the grid of its pulse and bin) and the
    nanotimes; each photon's species drawn by the species' predicted share of the signal, its delay from
    the exact process (exponential after the Gaussian IRF, folded over the period)."""
    rng = np.random.default_rng(seed)
    os.makedirs(path)
    species = SPECIES[: len(lifetimes)]
    text = report_text(cycles=cycles, steps=STEPS, time_step=STEP_S, species=species)
    text += "Detector model: continuous (time tags)\nClock: 1e-12 s\nTime step: 1e-06 s\n"
    text += trailing_lines(lifetimes=dict(enumerate(lifetimes, start=1)), dark=dark,
                           excitation=(4e7, 1e-10, BIN * 1e-12))
    with open(os.path.join(path, report.REPORT_NAME), "w") as f:
        f.write(text)
    rep = report.read_report(path)
    from velkadrimonta_analyze import nanotimes

    shares = nanotimes.signal_shares(rep, prediction.predict(rep))
    for cycle in range(1, cycles + 1):
        photons = int(rng.poisson(2 * STEPS))
        which = rng.choice(len(lifetimes), size=photons, p=[shares[k + 1] for k in range(len(lifetimes))])
        delay = rng.exponential(np.array(lifetimes)[which]) + rng.normal(0.0, SIGMA, photons)
        arrival = rng.integers(0, STEPS * PER_STEP // PERIOD, size=photons) * PERIOD + delay * 1e12  # ticks
        # The tag: the latest pulse at or before the arrival, plus the nanotime's whole bins after it.
        pulse = np.floor(arrival / PERIOD).astype(np.int64)
        ticks = pulse * PERIOD + np.floor((arrival - pulse * PERIOD) / BIN).astype(np.int64) * BIN
        ticks = np.sort(np.clip(ticks, 0, STEPS * PER_STEP - 1))
        np.bincount(ticks // PER_STEP, minlength=STEPS).astype("<i4").tofile(
            os.path.join(path, f"vdm_photon_data_cycle_{cycle}.dat"))
        ticks.astype("<i8").tofile(os.path.join(path, f"vdm_photon_timetags_cycle_{cycle}.dat"))
        ((ticks % PERIOD) // BIN).astype("<u2").tofile(os.path.join(path, f"vdm_photon_nanotimes_cycle_{cycle}.dat"))
    return path


def test_a_run_with_nanotimes_gets_its_lifetime_fits_against_the_settings(tmp_path):
    # 4 x 10^5 photons of 1 ns and 4 ns: the two-exponential fit within 4 of its errors of the set lifetimes
    # and photon fraction; its files, fit.json's entry and the console lines.
    folder = write_pulsed_run(str(tmp_path / "run"), [1e-9, 4e-9])
    done = run_launcher("-q", folder)
    assert done.returncode == 0, done.stderr
    out = os.path.join(folder, "analysis")
    for name in ("nanotimes.csv", "lifetime.png", "lifetime.svg"):
        assert os.path.isfile(os.path.join(out, name)), name
    with open(os.path.join(out, "fit.json")) as f:
        result = json.load(f)
    life = result["lifetime"]
    assert life["photons"] == sum(life["photons_per_cycle"]) and life["tcspc"]["bins"] == 1563
    two = life["fits"]["two_exponentials"]
    assert set(two["deviation_to_set"]) == {"tau1", "tau2", "photon_fraction1", "amplitude_fraction1"}
    assert all(abs(z) < 4 for z in two["deviation_to_set"].values()), two["deviation_to_set"]
    assert two["chi2_reduced"] < 1.2 < life["fits"]["one_exponential"]["chi2_reduced"]
    assert life["fits"]["one_exponential"]["set"] == {}  # two lifetimes: no single one is set
    assert "lifetime fit:" in done.stdout and "two exponentials: tau1 = " in done.stdout
    assert "lifetime.png" in done.stdout.splitlines()[-1]
    histogram = np.loadtxt(os.path.join(out, "nanotimes.csv"), delimiter=",")
    assert histogram.shape == (1563, 4) and histogram[:, 1].sum() == life["photons"]


def test_its_export_as_a_measured_t3_file_is_fitted_with_a_gaussian_or_a_given_irf(tmp_path):
    # One species of 4 ns exported as PTU T3 and analysed blind as a measured file: the IRF unknown, a
    # Gaussian fitted beside the lifetime; then with the IRF measured (a text file of counts per bin).
    folder = write_pulsed_run(str(tmp_path / "run"), [4e-9], cycles=1)
    export.export([folder], "ptu", out=str(tmp_path / "ptu"), quiet=True)
    ptu_file = str(tmp_path / "ptu" / "cycle_1.ptu")

    def fitted(target, irf=None):
        cli.analyse_inputs([ptu_file], str(tmp_path / target), False, False, bin_s=1e-5, quiet=True, blind=True,
                           irf=irf)
        assert os.path.isfile(tmp_path / target / "lifetime.png")
        with open(tmp_path / target / "fit.json") as f:
            return json.load(f)["lifetime"]["fits"]["one_exponential"]

    fit = fitted("blind")
    assert fit["set"] == {} and "Gaussian IRF, FWHM fitted" in fit["irf"]
    assert abs(fit["values"]["tau"] - 4e-9) < 4 * fit["errors"]["tau"]
    assert abs(fit["values"]["irf_fwhm"] - 1e-10) < 4 * fit["errors"]["irf_fwhm"]
    irf = tmp_path / "irf.txt"
    np.savetxt(irf, 1e5 * lifetime.irf_probabilities(GRID, SIGMA))
    fit = fitted("irf", str(irf))
    assert fit["irf"].startswith("measured IRF") and abs(fit["values"]["tau"] / 4e-9 - 1) < 0.01
    refused = run_launcher("-q", folder, "--irf", str(irf))
    assert refused.returncode == 2 and "--irf is for" in refused.stderr
    from velkadrimonta_analyze import api

    held = api.analyze(ptu_file, irf=str(irf)).result["lifetime"]["fits"]["one_exponential"]
    assert held["values"] == fit["values"]  # as the file of a run, the IRF given all the same


@pytest.mark.parametrize(
    "dark, expected",
    [
        (None, {"T": 0.0}),
        ({1: [(0.3, 8e-06, False)], 2: [(0.3, 8e-06, False)]}, {"T": None, "tauT": 8e-06}),
        ({1: [(0.3, 8e-06, False)]}, {}),  # species 2 has none: no one term
        ({1: [(0.3, 8e-06, True)], 2: [(0.3, 8e-06, True)]}, {}),  # excitation-driven
        ({1: [(0.3, 8e-06, False), (0.1, 2e-4, False)], 2: [(0.3, 8e-06, False), (0.1, 2e-4, False)]}, {}),
    ],
    ids=["none", "one-alike", "one-species", "excitation-driven", "two-states"],
)
def test_the_triplet_models_set_values_come_from_the_dark_state_lines(dark, expected):
    text = report_text(cycles=1, steps=1000, time_step=STEP_S, species=SPECIES)
    rep = report.parse_report_text(text + trailing_lines(dark=dark))
    set_values, typed, note = dark_states.triplet_setting(rep)
    if expected.get("T", 0) is None:
        # T as the step's average shows it: c T/(1-T) = T'/(1-T'), c = (sinh(x/2)/(x/2))^2, x = step/tau.
        c = (np.sinh(STEP_S / 8e-6 / 2) / (STEP_S / 8e-6 / 2)) ** 2
        expected = {"T": c * 0.3 / 0.7 / (1 + c * 0.3 / 0.7), "tauT": 8e-06}
        assert typed == {"T": 0.3, "tauT": 8e-06}
    assert set_values.keys() == expected.keys()
    for name, value in expected.items():
        assert set_values[name] == pytest.approx(value, rel=1e-12)
    assert (dark is None) == ("no dark state" in note)


EXCITATION = ("time_tags = true\n[excitation]\npulsed = true\nrepetition_rate_hz = 40e6\nirf_fwhm_s = 100e-12\n"
              "tcspc_bin_s = 16e-12\n")


def species_table(molecules, d, brightness, tau):
    return (f"[[species]]\nmolecules = {molecules}\ndiffusion_um2_per_s = {d}\n"
            f"brightness_photons_per_s = {brightness}\nsaturation_photons_per_s = 0\nbleach_limit_photons = 0\n"
            f"lifetime_s = {tau}\n")


def simulated(binary, where, text):
    """The folder of a run of the simulator on a run file; skipped while the simulator writes no nanotimes."""
    import subprocess

    from velkadrimonta_analyze.reading.announcement import announced_folder

    (where / "run.toml").write_text(text, encoding="ascii")
    done = subprocess.run([binary, "--run", "run.toml"], capture_output=True, text=True, cwd=where, timeout=300)
    assert done.returncode == 0, done.stderr
    folder = announced_folder(done.stdout.split("\n", 1)[0])
    if not os.path.exists(os.path.join(folder, "vdm_photon_nanotimes_cycle_1.dat")):
        pytest.skip("this simulator writes no nanotimes")
    return folder


def test_the_nanotime_histogram_of_a_simulated_run_is_the_exact_model(binary, tmp_path):
    # 50 molecules of 4 ns at 2 MHz each, no dead time (so no pile-up at any rate), 8 x 10^5 photons: the
    # histogram against the exponential after the Gaussian IRF folded over the period, chi-square p > 1e-3;
    # the lifetime fit within 1 % and within 4 of its errors.
    from velkadrimonta_analyze import nanotimes

    folder = simulated(binary, tmp_path, "total_steps = 5000000\ncycles = 2\nseed = 5\n" + EXCITATION
                       + species_table(50, 100, 2e6, 4e-9))
    rep = report.read_report(folder)
    cycles = nanotimes.file_cycles([os.path.join(folder, n) for n in rep.data_files], rep.total_steps)
    counts, _ = nanotimes.run_histogram(cycles, GRID)
    assert counts.sum() > 5e5
    p = lifetime.decay_probabilities(GRID, 4e-9, SIGMA)
    expected = counts.sum() * p
    big = expected >= 20
    observed = np.append(counts[big], counts[~big].sum())
    expected = np.append(expected[big], expected[~big].sum())
    from scipy import stats

    chi2 = float(np.sum((observed - expected) ** 2 / expected))
    assert stats.chi2.sf(chi2, observed.size - 1) > 1e-3, chi2 / (observed.size - 1)
    fit = lifetime.fit_decay(counts, GRID, 1, nanotimes.irf_of(rep))
    assert abs(fit.values["tau"] / 4e-9 - 1) < 0.01 and abs(fit.values["tau"] - 4e-9) < 4 * fit.errors["tau"]


def test_flcs_of_two_species_gives_each_its_own_diffusion_time(binary, tmp_path):
    # Lifetimes 1 ns and 4 ns, diffusion times 0.625 and 3.125 ms (5x), 8 cycles of 1.33 s: each filtered
    # curve's N and tauD within 5 of their jackknife errors (Student-t of 7 degrees of freedom, p = 0.0016) of
    # the species' own box theory, the cross term within 5 errors of 0 and below 3 % of the autocorrelations
    # (one error is 0.5 % of them); the two lifetimes and the photon fraction within 4 errors of the settings.
    folder = simulated(binary, tmp_path, "total_steps = 500000\ncycles = 8\nseed = 9\nmin_step_size_um = 0.04\n"
                       "grid_scaling = 3\n" + EXCITATION + species_table(30, 100, 3e5, 1e-9)
                       + species_table(30, 20, 3e5, 4e-9))
    done = run_launcher("-q", folder)
    assert done.returncode == 0, done.stderr
    with open(os.path.join(folder, "analysis", "fit.json")) as f:
        result = json.load(f)
    fl = result["flcs"]
    assert fl["filter_identity_error"] < 1e-9
    for number, tau_d in (("1", 6.25e-4), ("2", 3.125e-3)):
        entry = fl["species"][number]
        assert entry["set"]["tauD"] == pytest.approx(tau_d)
        deviations = entry["deviation_to_theory"]
        assert all(abs(deviations[name]) < 5 for name in ("N", "tauD")), deviations
    cross = fl["cross"]["1-2"]
    assert abs(cross["mean"]) < 5 * cross["error"] and abs(cross["relative_to_auto"]) < 0.03
    two = result["lifetime"]["fits"]["two_exponentials"]
    assert all(abs(z) < 4 for z in two["deviation_to_set"].values()), two["deviation_to_set"]
    for name in ("flcs_correlation.csv", "acf_flcs.png", "acf_flcs.svg"):
        assert os.path.isfile(os.path.join(folder, "analysis", name))


def test_the_triplet_model_finds_the_dark_state_of_a_simulated_run(binary, tmp_path):
    # One species with a dark state of T = 0.3 and tau = 10 us (4 steps), 10 cycles of 4 x 10^5 steps:
    # --model 1c+t finds T within 4.8 of its jackknife errors (Student-t of 9 degrees of freedom, p = 0.001) of
    # the set value (T as the step lattice shows it) and of its box theory, tauT within 4.8 errors of the box
    # theory (the triplet term on a one-component fit shifts it from tau).
    import subprocess

    schema = subprocess.run([binary, "--dump-schema"], capture_output=True, text=True).stdout
    if "dark_states" not in schema:
        pytest.skip("this simulator has no dark states")
    (tmp_path / "run.toml").write_text(
        "total_steps = 400000\ncycles = 10\nseed = 11\nmin_step_size_um = 0.04\ngrid_scaling = 3\n"
        "[[species]]\nmolecules = 30\ndiffusion_um2_per_s = 100\nbrightness_photons_per_s = 300000\n"
        "saturation_photons_per_s = 0\nbleach_limit_photons = 0\n[[species.dark_states]]\nfraction = 0.3\n"
        "time_s = 1e-5\n", encoding="ascii")
    from velkadrimonta_analyze.reading.announcement import announced_folder

    done = subprocess.run([binary, "--run", "run.toml"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    folder = announced_folder(done.stdout.split("\n", 1)[0])
    done = run_launcher("-q", folder, "--model", "1c+t")
    assert done.returncode == 0, done.stderr
    with open(os.path.join(folder, "analysis", "fit.json")) as f:
        result = json.load(f)
    fit = result["fits"]["one_component_triplet"]
    assert fit["set"]["T"] == pytest.approx(dark_states.as_fitted(0.3, 1e-5, result["run"]["time_step"]), rel=1e-4)
    assert fit["open_theory"]["T"] == 0.3 and fit["set"]["tauT"] == 1e-5
    assert abs(fit["deviation_to_set"]["T"]) < 4.8 and abs(fit["deviation_to_theory"]["T"]) < 4.8, fit
    assert abs(fit["deviation_to_theory"]["tauT"]) < 4.8
    assert any(note["effect"] == "dark states" for note in result["model_limits"])
    assert "set 0" not in done.stdout  # no warning that the run rules the triplet out


def test_a_run_held_in_memory_gets_the_lifetime_fits_of_its_folder(tmp_path):
    # The same run from its folder and as a Run of arrays (the module's report text, counts, time tags and
    # nanotimes): the same lifetime entry.
    import types

    from velkadrimonta_analyze import api

    folder = write_pulsed_run(str(tmp_path / "run"), [1e-9, 4e-9], cycles=1)
    rep = report.read_report(folder)
    with open(os.path.join(folder, report.REPORT_NAME)) as f:
        text = f.read()

    def arrays(pattern, dtype):
        return [np.fromfile(os.path.join(folder, pattern.format(k)), dtype=dtype) for k in range(1, rep.cycles + 1)]

    run = types.SimpleNamespace(
        report=text, counts=arrays("vdm_photon_data_cycle_{}.dat", "<i4"), folder=None,
        time_tags=arrays("vdm_photon_timetags_cycle_{}.dat", "<i8"),
        nanotimes=arrays("vdm_photon_nanotimes_cycle_{}.dat", "<u2"),
    )
    held = api.analyze(run).result["lifetime"]
    read = api.analyze(folder).result["lifetime"]
    assert held["photons"] == read["photons"] > 0
    assert held["fits"]["two_exponentials"]["values"] == read["fits"]["two_exponentials"]["values"]

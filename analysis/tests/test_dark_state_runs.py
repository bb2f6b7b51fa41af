"""Dark states against exact theory, through the real simulator (a run file, its count and
trace files).

Fixed rates: each molecule's emission is its position's part times its bright fraction of the
step, two independent processes, so for N molecules and lags j >= 1 steps

    1 + N G(j) = (1 + N G_bright(j)) A(j),
    A(j) = prod over states of 1 + T / (1 - T) (tau / dt)^2 (1 - e^(-dt / tau))^2 e^(-(j - 1) dt / tau),

the binned telegraph factor, and the mean rate is prod (1 - T) times the bright one.
Excitation-driven: an immobile molecule at r is dark a fraction k(r) / (k(r) + k_back) of the
time, k(r) = MDE(r) T / tau, k_back = (1 - T) / tau.
"""

import math
import os
import subprocess
from pathlib import Path

import numpy as np

from velkadrimonta_analyze.reading import report
from velkadrimonta_analyze.reading.announcement import announced_folder

SPECIES = ("molecules = {n}\ndiffusion_um2_per_s = {d}\nbrightness_photons_per_s = {b}\n"
           "saturation_photons_per_s = 0.0\nbleach_limit_photons = 0\n")


def run_file(tmp, name, top, species):
    """Runs `velkadrimonta --run` on the text in a folder of its own; the run's folder."""
    cwd = Path(tmp) / name
    cwd.mkdir()
    (cwd / "run.toml.in").write_text(top + "".join(species), encoding="ascii")
    return cwd


def simulate(binary, cwd):
    done = subprocess.run([binary, "--run", "run.toml.in"], cwd=cwd, capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert done.returncode == 0, done.stderr
    return Path(announced_folder(done.stdout.split("\n", 1)[0]))


def dark_tables(states):
    return "".join(f"[[species.dark_states]]\nfraction = {t!r}\ntime_s = {tau!r}\n"
                   f"excitation_driven = {str(e).lower()}\n" for t, tau, e in states)


def telegraph_factor(states, lags, dt):
    a = np.ones(len(lags))
    for t, tau, _ in states:
        a *= 1 + t / (1 - t) * (tau / dt) ** 2 * (1 - math.exp(-dt / tau)) ** 2 * np.exp(-(lags - 1) * dt / tau)
    return a


def correlations(folder, cycles, lags):
    """Per cycle: G(j) at the lags (the cycle's own mean) and the mean count."""
    g, means = [], []
    for c in range(1, cycles + 1):
        counts = np.fromfile(folder / f"vdm_photon_data_cycle_{c}.dat", dtype="<i4").astype(float)
        m = counts.mean()
        g.append([np.mean(counts[:-j] * counts[j:]) / m**2 - 1 for j in lags])
        means.append(m)
    return np.array(g), np.array(means)


# A coarse walk (0.2 um steps, tauD about 9 steps) in a 1.5 um box, so that 256 cycles of
# 20000 steps resolve G(1) to 0.25 %; dt = 0.2^2 / (6 x 10) s = 0.667 ms.
CYCLES, STEPS, MOLECULES = 256, 20000, 4
TOP = f"total_steps = {STEPS}\ncycles = {CYCLES}\nmin_step_size_um = 0.2\ngrid_scaling = 1.5\n"
DT = 0.2**2 / 60.0


def test_fixed_dark_states_multiply_the_correlation_by_the_telegraph_factor(binary, tmp_path):
    """1 + N G(j) = (1 + N G_bright(j)) A(j) within 4 sigma at lags 1, 3, 8 (G(1) known to
    0.25 %), for tau below, near and above the step (0.3, 1 and 5 steps; two of them in one
    species, whose factors multiply); the mean rate is prod (1 - T) of the bright one within
    4 sigma. The errors are the cycles' spread."""
    lags = np.array([1, 3, 8])
    species = SPECIES.format(n=MOLECULES, d=10.0, b=2e5)
    bright = run_file(tmp_path, "bright", TOP + "seed = 1\n", ["[[species]]\n" + species])
    g_b, mean_b = correlations(simulate(binary, bright), CYCLES, lags)
    for seed, states in ((2, [(0.4, DT, False)]), (3, [(0.2, 0.3 * DT, False), (0.3, 5 * DT, False)])):
        cwd = run_file(tmp_path, f"dark{seed}", TOP + f"seed = {seed}\n",
                       ["[[species]]\n" + species + dark_tables(states)])
        folder = simulate(binary, cwd)
        g_d, mean_d = correlations(folder, CYCLES, lags)
        a = telegraph_factor(states, lags, DT)
        lhs = 1 + MOLECULES * g_d.mean(0)
        rhs = (1 + MOLECULES * g_b.mean(0)) * a
        sigma = MOLECULES * np.hypot(g_d.std(0, ddof=1), a * g_b.std(0, ddof=1)) / math.sqrt(CYCLES)
        assert np.all(np.abs(lhs - rhs) < 4 * sigma), (states, lhs, rhs, sigma)
        assert MOLECULES * g_d.std(0, ddof=1)[0] / math.sqrt(CYCLES) < 0.005 * MOLECULES * g_d.mean(0)[0]
        ratio = mean_d.mean() / mean_b.mean()
        ratio_sigma = ratio * math.hypot(mean_d.std(ddof=1) / mean_d.mean(), mean_b.std(ddof=1) / mean_b.mean()) \
            / math.sqrt(CYCLES)
        assert abs(ratio - np.prod([1 - t for t, _, _ in states])) < 4 * ratio_sigma
        # The report states them, and the analysis reads them back.
        read = report.read_report(str(folder))
        assert {k: [(s.fraction, s.time_s, s.excitation_driven) for s in v] for k, v in read.dark_states.items()} \
            == {1: states}


def test_an_excitation_driven_state_is_dark_as_the_local_excitation_says(binary, tmp_path):
    """Immobile molecules (D = 0; an empty species sets the step): each one's dark fraction,
    1 - its photons per step over its bright mean at its position (from its trace file), is
    k(r) / (k(r) + k_back) within 4 sigma (batch means over 20 blocks), and all together
    give chi^2 per molecule below 2. T = 0.5 and tau = 2 steps at the centre."""
    steps, cycles, fraction, brightness = 20000, 2, 0.5, 5e6
    dt = 0.1**2 / 60.0
    tau = 2 * dt
    top = f"total_steps = {steps}\ncycles = {cycles}\nmin_step_size_um = 0.1\ngrid_scaling = 1.5\n" \
        "save_trace = true\nseed = 11\n"
    cwd = run_file(tmp_path, "driven", top, [
        "[[species]]\n" + SPECIES.format(n=16, d=0.0, b=brightness) + dark_tables([(fraction, tau, True)]),
        "[[species]]\n" + SPECIES.format(n=0, d=10.0, b=1.0)])
    simulate(binary, cwd)
    # The box of grid_scaling 1.5 at the default focus (wXY = wZ = 0.5 um): 1.5 um edges.
    wxy = wz = 0.5
    center = np.array([0.75, 0.75, 0.75])
    z_scores, far = [], 0
    for trace in sorted(cwd.glob("species_1_mol_*_pos_cycle_*.txt")):
        rows = np.loadtxt(trace)
        assert np.all(rows[:, :3] == rows[0, :3])  # immobile
        d = rows[0, :3] - center
        mde = math.exp(-2 * ((d[0] ** 2 + d[1] ** 2) / wxy**2 + d[2] ** 2 / wz**2))
        mean = dt * brightness * mde
        if mean < 1.0:
            far += 1  # too few photons to tell its fraction
            continue
        k_on, k_back = mde * fraction / tau, (1 - fraction) / tau
        expected = k_on / (k_on + k_back)
        blocks = rows[:, 3].reshape(20, -1).mean(axis=1) / mean
        measured = 1 - blocks.mean()
        z_scores.append((measured - expected) / (blocks.std(ddof=1) / math.sqrt(len(blocks))))
    assert len(z_scores) >= 10, f"{far} molecules were too far from the focus"
    z = np.array(z_scores)
    assert np.all(np.abs(z) < 4), z
    assert np.mean(z**2) < 2, z

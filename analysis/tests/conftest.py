import csv
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from velkadrimonta_analyze.writing import destination, schema

from velkadrimonta_analyze.reading.announcement import announced_folder

HERE = os.path.dirname(os.path.abspath(__file__))
ANALYSIS = os.path.dirname(HERE)
LAUNCHER = os.path.join(ANALYSIS, "velkadrimonta-analyze")
FIXTURE_REPORT = os.path.join(HERE, "data", "vdm_photon_parameter.txt")

sys.path.insert(0, os.path.join(os.path.dirname(ANALYSIS), "tests", "python"))
# The `binary` fixture, shared with the workflow tests.
pytest_plugins = ["vdm_testing"]


def load_fit_json(path):
    """A fit.json of the analysis, read strictly (no NaN) and checked against analysis/fit.schema.json."""
    return schema.load_fit(path)


@pytest.fixture(autouse=True)
def every_fit_json_follows_the_schema(request):
    """At the end of each test, every fit.json the analysis wrote into its folder is checked against the
    schema (what a test writes itself to stand for a foreign file is not an analysis' and is left alone)."""
    root = request.getfixturevalue("tmp_path") if "tmp_path" in request.fixturenames else None
    yield
    if root is None:
        return
    for folder, _, names in os.walk(root):
        if "fit.json" in names and destination.is_earlier_analysis(folder):
            load_fit_json(os.path.join(folder, "fit.json"))


def run_simulator(binary, cwd, answers, timeout=300, seed=None, env=None):
    """Drives one run through a pipe; returns the output folder it announced."""
    done = subprocess.run(
        [binary] + ([] if seed is None else ["--seed", str(seed)]), input="".join(f"{a}\n" for a in answers),
        cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env,
    )
    assert done.returncode == 0, done.stderr
    first = done.stdout.split("\n", 1)[0]
    folder = announced_folder(first)
    assert folder is not None, f"unexpected first line {first!r}"
    assert os.path.isdir(folder)
    return folder


def run_many(binary, cwd, answers, seeds, workers=4):
    """Independent runs of the same answers with the given seeds, a few at a time; their folders in seed order."""
    from concurrent.futures import ThreadPoolExecutor

    threads = max(1, (os.cpu_count() or 1) // workers)
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda seed: run_simulator(binary, cwd, answers, seed=seed, env=env), seeds))


def dialogue(steps, species, cycles, step="0.04", box="3", extra=()):
    """Answers for a run: steps, step length (um), box scaling, further menu answers, then
    the species as (molecules, D um^2/s, brightness Hz) without saturation or bleaching, and the cycles."""
    answers = ["1", str(steps), "2", step, "3", box, *extra, "n", str(len(species))]
    for n, d, b in species:
        answers += [str(n), str(d), str(b), "0", "0"]
    return answers + [str(cycles)]


def run_launcher(*args):
    return subprocess.run([LAUNCHER, *args], capture_output=True, text=True, timeout=300)


def report_text(cycles=1, steps=100000, time_step=6.66667e-07, grid=(6.0, 6.0, 6.0), wxy=0.5, wz=0.5,
                transmission=100.0, shot_noise=0.0, species=((20, 100.0, 200.0),)):
    """A report in the simulator's layout; species are (molecules, D um^2/s, brightness kcps)."""
    volume = grid[1] * grid[0] * grid[2] * 6.022e23 * 1e-15
    total = sum(s[0] for s in species)
    lines = [
        f"Cycle-Anzahl:\t\t{cycles}\n",
        f"Messdauer:\t\t{steps * time_step:g} s",
        f"Schrittintervall:\t{time_step:g} s",
        f"Steps insgesamt:\t{steps}\n",
        f"Gitter - X:\t\t{grid[0]:g} um",
        f"Gitter - Y:\t\t{grid[1]:g} um",
        f"Gitter - Z:\t\t{grid[2]:g} um\n",
        f"MDE lateral (wXY):\t{wxy:g} um",
        f"MDE longitudinal (wZ):\t{wz:g} um\n",
        f"Transmissionsfaktor T:\t{transmission:g} %",
        f"Shot-Noise:\t\t{shot_noise:g} kcps",
        "Tot-Zeit:\t\t0 s",
        "AP-Fraction:\t\t0 %",
        "AP-Decay:\t\t0 s\n",
        f"Molekuelspeziesanzahl:\t{len(species)}",
        f"Molekuelanzahl gesamt:\t{total}",
        f"Molare Konzentration:\t{total / volume:g} M",
        "Bleich-Rate:\t\t0 s^(-1)\n",
    ]
    for k, (n, d, b) in enumerate(species, start=1):
        lines += [
            f"Mol.-Spezies #{k}",
            "*" * 15,
            f"Molekuelanzahl:\t\t{n}",
            f"Partial-Konz.:\t\t{n / volume:g} M",
            f"Diffusionskonstante:\t{d:g} um^(-2) s^(-1)",
            f"Lichtfaktor MuMax:\t{b:g} kcps",
            "Saettigungsrate:\t0 kcps",
            "Bleach-Limit:\t\t0 cycles\n",
        ]
    lines += ["\nAusgabe-Dateien", "=" * 15]
    lines += [f"vdm_photon_data_cycle_{k}.dat" for k in range(1, cycles + 1)]
    lines += ["\n", "\nComputation time: 0 s"]
    return "\n".join(lines) + "\n"


def number_text(value):
    """A number as the report's new lines write it: the shortest text that reads back exactly."""
    return repr(float(value)).removesuffix(".0") if float(value).is_integer() and abs(value) < 1e16 else repr(value)


def trailing_lines(detectors=(), emission=None, routing=None, fret=None, dark=None, lifetimes=None, excitation=None):
    """The report's lines of several detectors and photophysics, in the simulator's order.

    detectors: (name, channel, split, dead_time_s, background_kcps, afterpulse %, afterpulse decay s);
    emission {species: {channel: fraction}}, routing {species: [P per detector]}, fret {species: (E, donor,
    acceptor, gamma, leakage, direct)}, dark {species: [(T, tau, driven)]}, lifetimes {species: s},
    excitation (rate Hz, IRF FWHM s, TCSPC bin s) of pulsed excitation."""
    def row(values):
        return "\t".join(v if isinstance(v, str) else number_text(v) for v in values)

    lines = []
    if detectors:
        lines.append(f"Detectors: {len(detectors)}")
        lines += [f"Detector {k}: {row(d)}" for k, d in enumerate(detectors, start=1)]
    for s, channels in sorted((emission or {}).items()):
        lines.append(f"Emission {s}: " + "\t".join(f"{c}={number_text(f)}" for c, f in channels.items()))
        if routing and s in routing:
            lines.append(f"Routing {s}: {row(routing[s])}")
    lines += [f"FRET {s}: {row(f)}" for s, f in sorted((fret or {}).items())]
    for s, states in sorted((dark or {}).items()):
        lines += [f"Dark state {s}.{i}: {row(st[:2])}\t{'true' if st[2] else 'false'}"
                  for i, st in enumerate(states, start=1)]
    lines += [f"Lifetime {s}: {number_text(t)}" for s, t in sorted((lifetimes or {}).items())]
    if excitation:
        lines.append(f"Excitation: pulsed\t{row(excitation)}")
    return "".join(line + "\n" for line in lines)


def correlated_counts(steps, mean, correlation_steps, seed):
    """Poisson counts of an intensity with exponential correlation (AR(1) of the log-free rate)."""
    rng = np.random.default_rng(seed)
    a = np.exp(-1.0 / correlation_steps)
    noise = rng.normal(size=steps) * np.sqrt(1 - a * a)
    from scipy.signal import lfilter

    x = lfilter([1.0], [1.0, -a], noise)
    rate = np.clip(mean * (1.0 + 0.5 * x), 0.0, None)
    return rng.poisson(rate).astype("<i4")


def edit_report(folder, old, new):
    """Replaces text in FOLDER's report (which must hold it)."""
    path = os.path.join(folder, "vdm_photon_parameter.txt")
    with open(path) as f:
        text = f.read()
    assert old in text
    with open(path, "w") as f:
        f.write(text.replace(old, new))


def make_folder(path, cycles=1, steps=100000, seed=1, **kwargs):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "vdm_photon_parameter.txt"), "w") as f:
        f.write(report_text(cycles=cycles, steps=steps, **kwargs))
    for k in range(1, cycles + 1):
        correlated_counts(steps, 0.05, 500, seed + k).tofile(os.path.join(path, f"vdm_photon_data_cycle_{k}.dat"))
    return str(path)


def read_pycorrfit_csv(path):
    """Reads a CSV by PyCorrFit's rules: the csv module with ',' as delimiter; a first line
    saying "this is not correlation data" refuses the file; empty rows are skipped; a first
    field starting "# Type AC/CC" names the kind; "# BEGIN TRACE" ends the correlation rows
    (tau [s], G, and a weight when a row has five fields); other fields starting with '#' are
    comments; a row of one field is split at white space; the trace rows are time [s] and
    count rate [kHz]. The weights take their name from the brackets after "Weights" in the
    first field of the row before the first weighted row. Returns (kind, correlation rows,
    trace rows, weights, weight name)."""
    with open(path, encoding="utf-8") as f:
        assert "this is not correlation data" not in f.readline().lower()
    kind, section, previous, weight_name = None, "correlation", None, None
    rows = {"correlation": [], "trace": []}
    weights = []
    with open(path, encoding="utf-8", newline="") as f:
        for fields in csv.reader(f, delimiter=","):
            if not fields or not fields[0].strip():
                continue
            head = fields[0]
            if head[:12].lower() == "# type ac/cc":
                kind = head[12:].strip().strip(":").strip()
            elif head[:13].upper() == "# BEGIN TRACE":
                section = "trace"
            elif not head.startswith("#"):
                if len(fields) == 1:
                    fields = head.split()
                rows[section].append((float(fields[0]), float(fields[1])))
                if len(fields) == 5:
                    weights.append(float(fields[4]))
                    if weight_name is None:
                        label = re.search(r"Weights.*?\[(.*?)\]", previous[0]) if previous else None
                        weight_name = label.group(1) if label else "external"
            previous = fields
    return kind, np.array(rows["correlation"]), np.array(rows["trace"]), np.array(weights), weight_name

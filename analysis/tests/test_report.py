import math
import os
import subprocess

import pytest

from conftest import FIXTURE_REPORT, report_text, run_simulator, trailing_lines
from velkadrimonta_analyze.reading import facts
from velkadrimonta_analyze.analysis_error import AnalysisError
from velkadrimonta_analyze.reading.announcement import announced_folder
from velkadrimonta_analyze.reading.report import (
    DarkState, Detector, Excitation, Fret, first_difference, parse_report_text, read_report,
)


def fixture_text():
    with open(FIXTURE_REPORT) as f:
        return f.read()


def test_fixture_report_is_read_completely():
    rep = read_report(os.path.dirname(FIXTURE_REPORT))
    assert (rep.cycles, rep.total_steps) == (2, 10000000)
    assert rep.time_step == 6.66667e-07 and rep.measurement_time == 6.66667
    assert (rep.grid_x, rep.grid_y, rep.grid_z, rep.wxy, rep.wz) == (6, 6, 6, 0.5, 0.5)
    assert (rep.transmission, rep.shot_noise, rep.dead_time) == (50, 1.5, 1e-08)
    assert (rep.ap_fraction, rep.ap_decay, rep.bleach_rate) == (0.5, 1e-07, 0.3)
    assert (rep.species_count, rep.molecule_count, rep.molar_concentration) == (3, 30, 2.30636e-10)
    # the empty second species has no block; the third keeps its number
    assert [s.number for s in rep.species] == [1, 3]
    slow = rep.species[1]
    assert (slow.molecules, slow.partial_concentration, slow.diffusion_constant) == (20, 1.53757e-10, 10)
    assert (slow.brightness, slow.saturation_rate, slow.bleach_limit) == (50500.0, 1e6, 4000000000)
    assert rep.data_files == ["vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_2.dat"]
    assert rep.computation_time == 41


def test_a_seeded_run_names_its_seed_after_the_computation_time():
    assert parse_report_text(fixture_text()).seed is None
    text = fixture_text().replace("Computation time: 41 s\n", "Computation time: 41 s\nSeed: 18446744073709551615\n")
    assert parse_report_text(text.replace("\n", "\r\n")).seed == 2**64 - 1


def test_windows_line_ends_read_the_same():
    text = fixture_text()
    assert parse_report_text(text.replace("\n", "\r\n")).species == parse_report_text(text).species


def test_report_file_written_on_windows_reads_the_same(tmp_path):
    # The Windows build writes its report in text mode: CR LF line ends.
    with open(FIXTURE_REPORT, "rb") as f:
        raw = f.read()
    assert b"\r" not in raw
    (tmp_path / "vdm_photon_parameter.txt").write_bytes(raw.replace(b"\n", b"\r\n"))
    windows = vars(read_report(tmp_path))
    linux = vars(read_report(os.path.dirname(FIXTURE_REPORT)))
    assert windows.pop("path") != linux.pop("path")
    assert windows == linux


@pytest.mark.parametrize("spelling", ["nan", "-nan"])
def test_not_a_number_bleach_rate(spelling):
    text = fixture_text().replace("Bleich-Rate:\t\t0.3 s^(-1)", f"Bleich-Rate:\t\t{spelling} s^(-1)")
    assert math.isnan(parse_report_text(text).bleach_rate)


@pytest.mark.parametrize(
    "old, new, message",
    [
        ("Steps insgesamt:\t10000000", "Steps insgesamt:\t1e+07", "not a whole number"),
        ("Gitter - Y:\t\t6 um", "Gitter - Y:\t\t6 mm", "Gitter - Y"),
        ("Shot-Noise:\t\t1.5 kcps", "Shot-Noise:\t\tlots kcps", "not a number"),
        ("MDE lateral (wXY):\t0.5 um", "MDE lateral:\t0.5 um", "MDE lateral (wXY)"),
        ("Molekuelanzahl gesamt:\t30", "Molekuelanzahl gesamt:\t31", "31"),
        ("vdm_photon_data_cycle_2.dat\n", "", "does not match 2 cycles"),
        ("vdm_photon_data_cycle_2.dat", "../../etc/passwd", "not the name of a photon count file"),
        ("Computation time: 41 s\n", "", "ends early"),
        ("Computation time: 41 s\n", "Computation time: 41 s\nmore\n", "unexpected text"),
        ("Computation time: 41 s\n", "Computation time: 41 s\nSeed: -1\n", "line 52: Seed: '-1' is not a whole number"),
        ("Computation time: 41 s\n", "Computation time: 41 s\nSeed: 18446744073709551616\n", "not an unsigned 64-bit"),
        ("Computation time: 41 s\n", "Computation time: 41 s\nSeed: 1\nSeed: 1\n", "unexpected text"),
        ("Diffusionskonstante:\t10 um", "Diffusionskonstante:\t0 um", "must be positive"),
        ("MDE longitudinal (wZ):\t0.5 um", "MDE longitudinal (wZ):\t0 um", "wz"),
        ("Mol.-Spezies #3", "Mol.-Spezies #1", "species numbers"),
    ],
)
def test_corrupt_report_is_rejected_naming_the_file(old, new, message):
    text = fixture_text()
    assert old in text
    with pytest.raises(AnalysisError) as e:
        parse_report_text(text.replace(old, new, 1), "/runs/x/vdm_photon_parameter.txt")
    assert str(e.value).startswith("/runs/x/vdm_photon_parameter.txt: ")
    assert message in str(e.value)


def test_time_tag_lines_name_the_detector_model_and_the_clock():
    assert parse_report_text(fixture_text()).detector_model == "step"
    assert parse_report_text(fixture_text()).clock is None
    text = fixture_text().replace(
        "Computation time: 41 s\n", "Computation time: 41 s\nDetector model: continuous (time tags)\nClock: 1e-12 s\n"
    )
    rep = parse_report_text(text.replace("\n", "\r\n"))
    assert (rep.detector_model, rep.clock, rep.computation_time) == ("continuous", 1e-12, 41)
    seeded = parse_report_text(text.replace("41 s\n", "41 s\nSeed: 7\n"))
    assert (seeded.seed, seeded.detector_model, seeded.clock) == (7, "continuous", 1e-12)
    for bad, message in [
        ("Clock: 0 s", "not a positive number"), ("Clock: fast s", "not a number"), ("", "expected a row .Clock:.")
    ]:
        with pytest.raises(AnalysisError, match=message):
            parse_report_text(text.replace("Clock: 1e-12 s\n", bad + ("\n" if bad else "")))


def test_truncated_report_names_its_line():
    text = fixture_text()
    with pytest.raises(AnalysisError, match=r"r.txt: line 12: .*ends early"):
        parse_report_text("\n".join(text.split("\n")[:11]), "r.txt")


def test_test_writer_matches_the_fixture_layout():
    rep = parse_report_text(report_text(cycles=2, species=((10, 100.0, 200.0), (5, 10.0, 50.0))))
    assert [s.molecules for s in rep.species] == [10, 5]


def test_report_written_by_the_simulator(binary, tmp_path):
    # menu: 1000 steps, wZ 1.5 um, 80 % transmission, 2 kcps background; two species; 2 cycles
    answers = ["1", "1000", "5", "1.5", "6", "80", "7", "2", "n",
               "2", "10", "100", "200000", "0", "0", "5", "20", "50000", "1e6", "3000", "2"]
    folder = run_simulator(binary, tmp_path, answers)
    rep = read_report(folder)
    assert (rep.cycles, rep.total_steps, rep.wz, rep.transmission, rep.shot_noise) == (2, 1000, 1.5, 80, 2)
    assert (rep.grid_x, rep.grid_z) == (6, 8)  # 2 * ((6 - 1) * 0.5 + 1.5)
    assert rep.time_step == pytest.approx(0.02**2 / 600, rel=1e-5)
    fast, slow = rep.species
    assert (fast.molecules, fast.diffusion_constant, fast.brightness, fast.saturation_rate) == (10, 100, 2e5, 0)
    assert (slow.molecules, slow.diffusion_constant, slow.brightness, slow.saturation_rate) == (5, 20, 5e4, 1e6)
    assert slow.bleach_limit == 3000
    assert slow.partial_concentration == pytest.approx(5 / (6 * 6 * 8 * 6.022e23 * 1e-15), rel=1e-5)
    for name in rep.data_files:
        assert os.path.getsize(os.path.join(folder, name)) == 4 * 1000


EVERY_FILE_RUN = """cycles = 2
total_steps = 2000
seed = 11
time_tags = true
save_trace = true
[excitation]
pulsed = true
repetition_rate_hz = 40e6
tcspc_bin_s = 16e-12
[[detectors]]
name = "g-1"
channel = "green"
[[detectors]]
name = "r_2"
channel = "red"
[[species]]
molecules = 2
diffusion_um2_per_s = 10
brightness_photons_per_s = 1e6
saturation_photons_per_s = 0
bleach_limit_photons = 0
lifetime_s = 4e-9
fret = { efficiency = 0.3, donor = "green", acceptor = "red" }
[[species.dark_states]]
fraction = 0.3
time_s = 8e-6
"""


def test_a_run_names_its_files_and_lines_as_the_program_describes_them(binary, tmp_path):
    """A run with a file of every kind: each file is named by one of the program's patterns (facts.json, its
    --dump-facts), each pattern names files, and its report has a line of every label and reads."""
    (tmp_path / "every.toml").write_text(EVERY_FILE_RUN)
    done = subprocess.run([os.path.abspath(binary), "--run", "every.toml"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    folder = announced_folder(done.stdout.splitlines()[0])
    names = sorted(os.listdir(folder)) + sorted(n for n in os.listdir(tmp_path) if n.endswith(".txt"))
    kinds = {}
    for name in names:
        matches = [kind for kind in facts.FILES if facts.name_pattern(kind).match(name)]
        assert len(matches) == 1, (name, matches)
        kinds.setdefault(matches[0], []).append(name)
    assert sorted(kinds) == sorted(facts.FILES)
    for cycle in (1, 2):
        for detector in ("g-1", "r_2"):
            assert facts.file_name("detector_count", cycle=cycle, detector=detector) in kinds["detector_count"]
        assert facts.file_name("trace", species=1, molecule=2, cycle=cycle) in kinds["trace"]
    rep = read_report(folder)
    assert rep.data_files == kinds["count"] == [facts.file_name("count", cycle=k) for k in (1, 2)]
    lines = open(os.path.join(folder, facts.FILES["report"])).read().splitlines()
    # "Seed: 11", numbered ones "Detector 2: ..."
    starts = {label: label + (" " if line["numbered"] else ": ") for label, line in facts.LINES.items()}
    labels = {label for label, start in starts.items() for line in lines if line.startswith(start)}
    assert labels == set(facts.LINES)
    assert (rep.seed, rep.clock, len(rep.detectors), rep.lifetimes, rep.pulsed) == (11, 1e-12, 2, {1: 4e-09}, True)


TWO_COLOURS = dict(
    detectors=[("green1", "green", 0.5, 5e-08, 0, 5, 1e-06), ("green2", "green", 0.5, 5e-08, 0, 5, 1e-06),
               ("red", "red", 1, 0, 1.5, 0, 0)],
    emission={1: {"green": 1}, 3: {"green": 0.7, "red": 0.3}},
    routing={1: [0.5, 0.5, 0], 3: [0.35, 0.35, 0.3]},
    fret={3: (0.3, "green", "red", 1, 0, 0)},
    dark={1: [(0.3, 8e-06, False), (0.1, 1e-04, True)]},
    lifetimes={1: 4e-09, 3: 1.5e-09},
    excitation=(4e7, 1e-10, 1.6e-11),
)


def with_trailing(text, **kwargs):
    return text + trailing_lines(**kwargs)


def test_detector_and_photophysics_lines_are_read_after_the_time_tag_lines():
    old = parse_report_text(fixture_text())
    assert (old.detectors, old.emission, old.routing, old.fret, old.dark_states, old.lifetimes, old.excitation) == (
        [], {}, {}, {}, {}, {}, None)
    text = fixture_text() + "Seed: 3\nDetector model: continuous (time tags)\nClock: 1e-12 s\n"
    rep = parse_report_text(with_trailing(text, **TWO_COLOURS).replace("\n", "\r\n"))
    assert rep.detector_names == ["green1", "green2", "red"] and rep.channels == ["green", "red"]
    assert [d.index for d in rep.detectors] == [0, 1, 2]
    assert rep.detectors[2] == Detector(3, "red", "red", 1.0, 0.0, 1.5, 0.0, 0.0)
    assert rep.detectors[0].dead_time_s == 5e-08 and rep.detectors[0].afterpulse_fraction_percent == 5
    assert rep.emission == {1: {"green": 1.0}, 3: {"green": 0.7, "red": 0.3}}
    assert rep.routing == {1: [0.5, 0.5, 0.0], 3: [0.35, 0.35, 0.3]}
    assert rep.fret == {3: Fret(0.3, "green", "red", 1.0, 0.0, 0.0)}
    assert rep.dark_states == {1: [DarkState(0.3, 8e-06, False), DarkState(0.1, 1e-04, True)]}
    assert rep.lifetimes == {1: 4e-09, 3: 1.5e-09}
    assert rep.excitation == Excitation(True, 4e7, 1e-10, 1.6e-11) and rep.pulsed
    assert rep.excitation.period_s == 2.5e-08
    assert (rep.seed, rep.clock) == (3, 1e-12)
    # Photophysics alone, in a run of the menu's one detector and its step model
    alone = parse_report_text(with_trailing(fixture_text(), dark={3: [(0.2, 1e-05, False)]}, lifetimes={3: 2e-09}))
    assert alone.detectors == [] and alone.dark_states == {3: [DarkState(0.2, 1e-05, False)]}
    assert alone.lifetimes == {3: 2e-09} and not alone.pulsed


@pytest.mark.parametrize(
    "old, new, message, at",
    [
        ("Detectors: 3", "Detectors: 4", "Detectors: 4, but 3 Detector lines", "Detectors"),
        ("Detectors: 3", "Detectors: 0", "from 1 to 255", "Detectors"),
        ("Detector 2: green2", "Detector 3: green2", "a second 'Detector 3' line", "Detector 3: red"),
        ("Detector 2: green2", "Detector 5: green2", "not detector 2, the next", "Detector 5"),
        ("Detector 2: green2", "Detector 2: green1", "two detectors of one name", "Detector 2"),
        ("Detector 2: green2\tgreen\t0.5", "Detector 2: green2\tgreen\t1.5", "out of its range", "Detector 2"),
        ("Detector 2: green2\tgreen", "Detector 2: green 2\tgreen", "not a name, a channel", "Detector 2"),
        ("Emission 3: green=0.7", "Emission 3: blue=0.7", "'blue' is not a channel", "Emission 3"),
        ("Emission 3: green=0.7", "Emission 3: green=0.8", "sums to", "Emission 3"),
        ("Routing 3: 0.35\t0.35\t0.3", "Routing 3: 0.35\t0.35", "2 values for 3 detectors", "Routing 3"),
        ("Routing 1: 0.5", "Routing 1: -0.5", "not probabilities", "Routing 1"),
        ("Routing 1:", "Routing 3:", "a second 'Routing 3' line", "Routing 3"),
        ("FRET 3: 0.3", "FRET 3: 1.3", "efficiency 1.3", "FRET"),
        ("FRET 3: 0.3\tgreen\tred", "FRET 3: 0.3\tgreen\tyellow", "'yellow' is not a channel", "FRET"),
        ("FRET 3:", "FRET 4:", "species '4' is not one of the 3 species", "FRET"),
        ("Dark state 1.2:", "Dark state 1.3:", "is not the next of species 1", "Dark state 1.3"),
        ("Dark state 1.1: 0.3", "Dark state 1.1: 1", "out of range", "Dark state 1.1"),
        ("8e-06\tfalse", "8e-06\tno", "true or false", "Dark state 1.1"),
        ("Lifetime 1: 4e-09", "Lifetime 1: 0", "not positive", "Lifetime 1"),
        ("Lifetime 1: 4e-09", "Lifetime 1: nan", "'nan' is not a number", "Lifetime 1"),
        ("Excitation: pulsed\t40000000", "Excitation: pulsed\t0", "out of range", "Excitation"),
        ("Excitation: pulsed\t40000000\t1e-10\t1.6e-11", "Excitation: pulsed", "with its rate, IRF and TCSPC bin",
         "Excitation"),
        ("Lifetime 3: 1.5e-09\n", "Lifetime 3: 1.5e-09\nLifetime 3: 1.5e-09\n", "a second 'Lifetime 3' line",
         "Lifetime 3"),
        ("Lifetime 3: 1.5e-09\n", "Lifetime 3: 1.5e-09\nLifetimes: 2\n", "unexpected text", "Lifetimes"),
    ],
)
def test_damaged_detector_and_photophysics_lines_are_named(old, new, message, at):
    text = with_trailing(fixture_text(), **TWO_COLOURS)
    assert old in text
    damaged = text.replace(old, new, 1)
    with pytest.raises(AnalysisError) as e:
        parse_report_text(damaged, "r.txt")
    assert message in str(e.value)
    named = int(str(e.value).removeprefix("r.txt: line ").split(":")[0])
    assert damaged.split("\n")[named - 1].startswith(at), str(e.value)


def test_runs_that_differ_in_their_detectors_are_named_by_the_line():
    a = parse_report_text(with_trailing(fixture_text(), **TWO_COLOURS))
    changed = dict(TWO_COLOURS, detectors=TWO_COLOURS["detectors"][:2] + [("red", "red", 1, 0, 2.5, 0, 0)])
    b = parse_report_text(with_trailing(fixture_text(), **changed))
    assert first_difference(a, a) is None
    assert first_difference(a, b) == (
        "Detector 3", "'red\\tred\\t1\\t0\\t1.5\\t0\\t0'", "'red\\tred\\t1\\t0\\t2.5\\t0\\t0'")
    assert first_difference(parse_report_text(fixture_text()), a)[:2] == ("Detectors", "none")

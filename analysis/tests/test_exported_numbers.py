"""The numbers an export carries are the run's own: the step and the clock with every digit,
the cycle's length as steps x step, whole numbers and seeds as integers; and a report whose
Clock does not belong to its time tags is refused."""

import os
import subprocess

import h5py
import pytest

from conftest import ANALYSIS, edit_report
from formats import read_ptu
from velkadrimonta_analyze.reading import report, timetags

EXPORT = os.path.join(ANALYSIS, "velkadrimonta-export")
CLOCK = 1.23456789e-12
# 30000 steps of 0.04 um for D = 100 um^2/s (2.66667e-06 s), 20 kcps background; 20 molecules; 2 cycles.
ANSWERS = ["1", "30000", "2", "0.04", "3", "3", "7", "20", "n", "1", "20", "100", "3000000", "0", "0", "2"]


def run_export(*args):
    return subprocess.run([EXPORT, *args], capture_output=True, text=True, timeout=300)


def time_tag_run(binary, cwd, clock):
    done = subprocess.run(
        [binary, "--seed", str(2**64 - 5), "--time-tags", "--clock", repr(clock)],
        input="".join(a + "\n" for a in ANSWERS), cwd=cwd, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split('"')[1]


def test_the_export_carries_the_step_the_clock_and_the_seed_with_every_digit(binary, tmp_path):
    folder = time_tag_run(binary, tmp_path, CLOCK)
    rep = report.read_report(folder)
    step = 0.04 * 0.04 / (100.0 * 6.0)  # as the simulator computes it
    assert (rep.time_step, rep.exact_time_step, rep.clock) == (2.66667e-06, step, CLOCK)
    for kind in ("photon-hdf5", "ptu"):
        done = run_export(folder, "--format", kind, "--out", str(tmp_path / kind), "-q")
        assert done.returncode == 0, done.stderr
    per_step = step / CLOCK
    for cycle in (1, 2):
        with h5py.File(tmp_path / "photon-hdf5" / f"cycle_{cycle}.h5") as h5:
            truth = h5["/user/velkadrimonta"]
            assert h5["/photon_data/timestamps_specs/timestamps_unit"][()] == CLOCK
            assert h5["/acquisition_duration"][()] == 30000 * step
            assert truth["time_step_s"][()] == step and truth["measurement_time_s"][()] == 30000 * step
            assert truth["clock_s"][()] == CLOCK
            assert truth["ticks_per_step"][()] == per_step  # the same in every cycle
            for name, value in (("seed", 2**64 - 5), ("cycle", cycle), ("total_steps", 30000), ("cycles", 2)):
                assert truth[name].dtype.kind in "iu" and truth[name][()] == value, name
            assert truth["species_molecules"].dtype.kind == "i"
            assert "placement_seed" not in truth  # nothing was placed
        tags, _, _ = read_ptu(str(tmp_path / "ptu" / f"cycle_{cycle}.ptu"))
        assert tags["VDM_ticks_per_step"] == ("Float8", per_step)
        assert tags["VDM_time_step_s"] == ("Float8", step)
        assert tags["VDM_seed"] == ("BitSet64", 2**64 - 5)
        assert tags["VDM_cycle"] == ("Int8", cycle)
        assert tags["MeasDesc_GlobalResolution"] == ("Float8", CLOCK)


def test_placed_times_store_their_ticks_per_step_and_seed_as_integers(tmp_path):
    from conftest import make_folder

    folder = make_folder(str(tmp_path / "run"), cycles=1, steps=20000, seed=4)
    assert run_export(folder, "--format", "photon-hdf5", "--seed", "9", "-q").returncode == 0
    with h5py.File(os.path.join(folder, "export", "photon-hdf5", "cycle_1.h5")) as h5:
        truth = h5["/user/velkadrimonta"]
        assert truth["ticks_per_step"].dtype.kind == "i" and truth["ticks_per_step"][()] == 666667
        assert truth["placement_seed"].dtype.kind == "i" and truth["placement_seed"][()] == 9
        assert "seed" not in truth  # the run's own is unknown


@pytest.mark.parametrize("exact", [True, False], ids=["report with the exact step", "older report"])
def test_a_clock_that_is_not_the_tags_is_refused_by_export_and_analysis(binary, tmp_path, exact):
    folder = time_tag_run(binary, tmp_path, 1e-12)
    if not exact:
        text = open(os.path.join(folder, report.REPORT_NAME)).read()
        edit_report(folder, text[text.index("Time step: "):], "")
    assert timetags.cycles(timetags.read_run(folder))  # as written, the tags bin by the report
    edit_report(folder, "Clock: 1e-12 s", "Clock: 2e-12 s")
    done = run_export(folder, "--format", "ptu", "-q")
    assert done.returncode == 1
    assert "vdm_photon_timetags_cycle_1.dat: the time tags do not bin into the steps" in done.stderr
    assert "Clock 2e-12 s" in done.stderr and "Traceback" not in done.stderr
    assert not os.path.exists(os.path.join(folder, "export"))
    done = subprocess.run([os.path.join(ANALYSIS, "velkadrimonta-analyze"), "-q", folder],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1 and "the time tags do not bin into the steps" in done.stderr, done.stderr


@pytest.mark.parametrize(
    "line, message",
    [
        ("Time step: 2.66668e-06 s", "is not Schrittintervall 2.66667e-06 s with all its digits"),
        ("Time step: fast s", "is not a number"),
    ],
)
def test_a_time_step_line_must_be_the_rows_step(binary, tmp_path, line, message):
    folder = time_tag_run(binary, tmp_path, 1e-12)
    text = open(os.path.join(folder, report.REPORT_NAME)).read()
    edit_report(folder, text[text.index("Time step: "):].rstrip("\n"), line)
    with pytest.raises(report.AnalysisError, match=message):
        report.read_report(folder)


def test_a_run_from_a_run_file_exports_its_exact_step_without_time_tags(tmp_path):
    from conftest import make_folder

    folder = make_folder(str(tmp_path / "run"), cycles=1, steps=30000)  # the report's step: 6.66667e-07 s
    step = 0.02 * 0.02 / (100.0 * 6.0)  # min_step_size_um 0.02, D 100: as the simulator computes it
    species = "[[species]]\nmolecules = 20\ndiffusion_um2_per_s = {}\nbrightness_photons_per_s = 200000.0\n"
    with open(os.path.join(folder, "run.toml"), "w") as f:
        f.write("total_steps = 30000\nmin_step_size_um = 0.02\ncycles = 1\n" + species.format("100.0"))
    assert report.read_report(folder).exact_time_step == step
    assert run_export(folder, "--format", "photon-hdf5", "-q").returncode == 0
    with h5py.File(os.path.join(folder, "export", "photon-hdf5", "cycle_1.h5")) as h5:
        truth = h5["/user/velkadrimonta"]
        assert truth["time_step_s"][()] == step and h5["/acquisition_duration"][()] == 30000 * step
        ticks = truth["ticks_per_step"][()]
        assert ticks == 666667 and h5["/photon_data/timestamps_specs/timestamps_unit"][()] == step / ticks
    # A run.toml whose settings give another step is not this run's: the report's six digits stay.
    with open(os.path.join(folder, "run.toml"), "w") as f:
        f.write("min_step_size_um = 0.02\ncycles = 1\n" + species.format("50.0"))
    assert report.read_report(folder).exact_time_step is None

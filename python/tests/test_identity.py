"""The module's arrays, folder and settings against the program's files for the same
settings and seed, to the bit."""

import filecmp
import os

import numpy as np
import pytest

import velkadrimonta
from conftest import counts_of, nanotimes_of, run_program, species, tags_of, without_computation_time

DETECTOR = {"transmission_percent": 70.0, "shot_noise_kcps": 20.0, "dead_time_s": 5e-08,
            "ap_fraction_percent": 2.0, "ap_decay_s": 1e-06}

# Small runs that still reach every part of the engine: one and two species, the detector's
# effects, bleaching and saturation, and the continuous detector with its time tags.
CASES = {
    "plain": {"total_steps": 20000, "cycles": 2,
              "species": [species()]},
    "detector": {"total_steps": 30000, "cycles": 2, **DETECTOR,
                 "species": [species(20, 10.0, 200000.0, 5e5, 300),
                             species(5, 1.0, 50000.0, 0.0, 0)]},
    "geometry": {"total_steps": 10000, "cycles": 1, "min_step_size_um": 0.05,
                 "grid_scaling": 3, "wxy_um": 0.3, "wz_um": 1.5,
                 "species": [species(7, 40.0, 1e6)]},
    "time tags": {"total_steps": 20000, "cycles": 2, "time_tags": True, "clock_s": 1e-09,
                  "shot_noise_kcps": 10.0, "species": [species(10, 10.0, 300000.0)]},
    "time tags, detector": {"total_steps": 20000, "cycles": 2, "time_tags": True, **DETECTOR,
                            "species": [species(8, 10.0, 300000.0, 0.0, 500),
                                        species(3, 2.0, 100000.0)]},
    "pulsed, lifetimes": {"total_steps": 20000, "cycles": 2, "time_tags": True, **DETECTOR,
                          "excitation": {"pulsed": True, "repetition_rate_hz": 8e7, "irf_fwhm_s": 2e-10,
                                         "tcspc_bin_s": 8e-12},
                          "species": [dict(species(8, 10.0, 3e6), lifetime_s=4e-9),
                                      species(3, 2.0, 1e6)]},
}


@pytest.mark.parametrize("name", CASES)
def test_the_arrays_are_the_programs_files(binary, tmp_path, name):
    settings = {**CASES[name], "seed": 20260103}
    folder = run_program(binary, settings, tmp_path / "program")
    run = velkadrimonta.simulate(settings)
    assert run.folder is None and len(run.counts) == settings["cycles"]
    for cycle, counts in enumerate(run.counts, 1):
        assert counts.dtype == np.int32
        assert counts.tobytes() == counts_of(folder, cycle).tobytes()
    if settings.get("time_tags"):
        assert run.clock_s == settings["clock_s"] if "clock_s" in settings else run.clock_s == 1e-12
        for cycle, tags in enumerate(run.time_tags, 1):
            assert tags.dtype == np.int64 and tags.size > 0
            assert tags.tobytes() == tags_of(folder, cycle).tobytes()
    else:
        assert run.time_tags is None and run.clock_s is None
    if "excitation" in settings:
        for cycle, nanotimes in enumerate(run.nanotimes, 1):
            assert nanotimes.dtype == np.uint16 and nanotimes.size == run.time_tags[cycle - 1].size
            assert nanotimes.tobytes() == nanotimes_of(folder, cycle).tobytes()
    else:
        assert run.nanotimes is None
    # The report as the program's, but for its computation time; its settings as run.toml.
    report = (folder / "vdm_photon_parameter.txt").read_text(encoding="utf-8")
    assert without_computation_time(run.report) == without_computation_time(report)
    assert run.settings == velkadrimonta.simulate(folder / "run.toml").settings


@pytest.mark.parametrize("name", ["detector", "time tags, detector"])
def test_out_writes_the_folder_the_program_writes(binary, tmp_path, name):
    settings = {**CASES[name], "seed": 99, "save_trace": True}
    settings["species"] = [dict(s, molecules=2) for s in settings["species"]]
    program = run_program(binary, settings, tmp_path / "program")
    (tmp_path / "module").mkdir()
    run = velkadrimonta.simulate(settings, out=tmp_path / "module")
    assert run.folder.parent == tmp_path / "module" and run.folder.is_dir()
    names = sorted(os.listdir(program))
    assert sorted(os.listdir(run.folder)) == names
    for name in names:
        if name == "vdm_photon_parameter.txt":
            mine = (run.folder / name).read_text(encoding="utf-8")
            assert mine == run.report
            assert without_computation_time(mine) == without_computation_time(
                (program / name).read_text(encoding="utf-8"))
        else:
            assert filecmp.cmp(program / name, run.folder / name, shallow=False), name
    # The trace files beside the folder, as the program writes them in its directory.
    traces = sorted(p.name for p in (tmp_path / "program").glob("species_*.txt"))
    assert len(traces) == 2 * len(settings["species"]) * settings["cycles"]
    assert sorted(p.name for p in (tmp_path / "module").glob("species_*.txt")) == traces
    for trace in traces:
        assert filecmp.cmp(tmp_path / "program" / trace, tmp_path / "module" / trace, shallow=False)


def test_seed_replaces_the_settings_seed_as_the_command_line_does(binary, tmp_path):
    settings = {**CASES["plain"], "seed": 1}
    folder = run_program(binary, settings, tmp_path, seed=2**64 - 1)
    run = velkadrimonta.simulate(settings, seed=2**64 - 1)
    assert run.settings["seed"] == 2**64 - 1
    assert run.counts[1].tobytes() == counts_of(folder, 2).tobytes()
    assert run.report.endswith(f"Seed: {2**64 - 1}\n")


def test_a_drawn_seed_is_recorded_and_repeats_the_run():
    settings = dict(CASES["plain"])
    first = velkadrimonta.simulate(settings)
    seed = first.settings["seed"]
    assert isinstance(seed, int) and f"Seed: {seed}\n" in first.report
    again = velkadrimonta.simulate(first.settings)
    assert again.settings == first.settings
    assert all(np.array_equal(a, b) for a, b in zip(first.counts, again.counts))


def test_the_threads_and_the_streamed_cycles_give_the_same_arrays():
    settings = {**CASES["detector"], "seed": 5}
    whole = velkadrimonta.simulate(settings, threads=1)
    many = velkadrimonta.simulate(settings, threads=3)
    with velkadrimonta.cycles(settings) as stream:
        streamed = [(cycle.index, cycle.counts) for cycle in stream]
    assert [i for i, _ in streamed] == [1, 2]
    for k in range(2):
        assert np.array_equal(whole.counts[k], many.counts[k])
        assert np.array_equal(whole.counts[k], streamed[k][1])
    assert stream.report is not None and stream.settings == whole.settings


def test_the_time_step_is_exact_and_the_settings_are_complete():
    run = velkadrimonta.simulate({**CASES["detector"], "seed": 3})
    assert run.time_step_s == 0.02 * 0.02 / (10.0 * 6.0)
    # The clock only with time tags, the axial box, the laser and the detectors only where set.
    assert list(run.settings) == [key for key in velkadrimonta.schema()["properties"]
                                  if key not in ("clock_s", "grid_scaling_z", "excitation", "detectors")]


def test_the_arrays_own_the_engines_buffers():
    """Handed over without a copy: each array's memory is the vector the engine filled,
    held by a capsule; the counts of two cycles are two buffers."""
    run = velkadrimonta.simulate({**CASES["time tags"], "seed": 8})
    for array in run.counts + run.time_tags:
        assert not array.flags.owndata
        assert type(array.base).__name__ == "PyCapsule"
        assert array.flags.c_contiguous and array.flags.writeable
    assert not np.shares_memory(run.counts[0], run.counts[1])


def test_runs_interleaved_in_one_process_keep_their_own_bleaching():
    """The bleach rate counts each run's own events, with another run's cycles between."""
    settings = {"total_steps": 20000, "cycles": 2, "seed": 4,
                "species": [species(20, 10.0, 1e6, 0.0, 50)]}
    alone = velkadrimonta.simulate(settings).report
    first, second = velkadrimonta.cycles(settings), velkadrimonta.cycles(settings)
    for _ in range(2):
        next(first), next(second)
    first.close(), second.close()
    assert "Bleich-Rate:\t\t0 s" not in alone
    assert without_computation_time(first.report) == without_computation_time(alone)
    assert without_computation_time(second.report) == without_computation_time(alone)

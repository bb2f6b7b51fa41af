"""Several runs of the same settings analysed as one: velkadrimonta-analyze FOLDER FOLDER... [--out DIR]."""

import os
import shutil

import numpy as np
import pytest

from conftest import edit_report, load_fit_json, make_folder, run_launcher, run_simulator
from velkadrimonta_analyze.cli import main

STEPS = 50000


def fit_json(folder):
    return load_fit_json(os.path.join(folder, "fit.json"))


def csv_rows(folder):
    with open(os.path.join(folder, "correlation.csv")) as f:
        return [line for line in f if not line.startswith("#")]


def test_pooled_runs_equal_one_run_of_all_their_cycles(tmp_path, monkeypatch, capsys):
    first = make_folder(tmp_path / "a", cycles=1, steps=STEPS, seed=10)
    second = make_folder(tmp_path / "b", cycles=2, steps=STEPS, seed=20)
    # The same three cycles in one folder: the pooled analysis must give the same numbers.
    whole = make_folder(tmp_path / "whole", cycles=3, steps=STEPS)
    sources = [os.path.join(first, "vdm_photon_data_cycle_1.dat")] + [
        os.path.join(second, f"vdm_photon_data_cycle_{k}.dat") for k in (1, 2)
    ]
    for k, source in enumerate(sources, start=1):
        shutil.copyfile(source, os.path.join(whole, f"vdm_photon_data_cycle_{k}.dat"))
    monkeypatch.chdir(tmp_path)
    assert main([first, second, "-q"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"Velkadrimonta analysis of 2 runs pooled: {first}, {second}\n3 cycle(s) x 50000 steps")
    assert "written: analysis-pooled/correlation.csv" in out
    # never into a run folder
    assert not os.path.exists(os.path.join(first, "analysis")) and not os.path.exists(os.path.join(second, "analysis"))
    assert main([whole, "-q"]) == 0
    pooled, single = fit_json(tmp_path / "analysis-pooled"), fit_json(os.path.join(whole, "analysis"))
    assert pooled["cycles"] == 3 and pooled["folders"] == [first, second]
    assert [(r["folder"], r["cycles"]) for r in pooled["runs"]] == [(first, 1), (second, 2)]
    assert pooled["run"]["cycles"] == 3 and single["cycles"] == 3 and single["folders"] == [whole]
    assert pooled["run"]["data_files"] == sources
    assert pooled["correlation"] == single["correlation"]
    assert pooled["fits"] == single["fits"] and pooled["moments"] == single["moments"]
    assert csv_rows(tmp_path / "analysis-pooled") == csv_rows(os.path.join(whole, "analysis"))


def test_runs_may_differ_in_cycles_and_bleach_rate(tmp_path):
    first = make_folder(tmp_path / "a", cycles=1, steps=STEPS)
    second = make_folder(tmp_path / "b", cycles=3, steps=STEPS, seed=10)
    for folder, rate in ((first, "0.5"), (second, "2.5")):
        path = os.path.join(folder, "vdm_photon_parameter.txt")
        with open(path) as f:
            text = f.read().replace("Bleich-Rate:\t\t0 s^(-1)", f"Bleich-Rate:\t\t{rate} s^(-1)")
        with open(path, "w") as f:
            f.write(text.replace("Computation time: 0 s", "Computation time: 7 s"))
    out = tmp_path / "out"
    assert main([first, second, "--out", str(out), "-q"]) == 0
    result = fit_json(out)
    assert result["cycles"] == 4
    # events per second of measurement, so weighted by the cycles of each run
    assert result["run"]["bleach_rate"] == pytest.approx((0.5 * 1 + 2.5 * 3) / 4)
    assert [r["computation_time_s"] for r in result["runs"]] == [7, 7]


def change(old, new):
    return lambda folder: edit_report(folder, old, new)


@pytest.mark.parametrize(
    "edit, setting, first, other",
    [
        (change("0.0333334 s\nSchrittintervall:\t6.66667e-07 s", "0.05 s\nSchrittintervall:\t1e-06 s"), "Messdauer",
         "0.0333334 s", "0.05 s"),
        (change("Shot-Noise:\t\t0 kcps", "Shot-Noise:\t\t1.5 kcps"), "Shot-Noise", "0 kcps", "1.5 kcps"),
        (change("Diffusionskonstante:\t100 um", "Diffusionskonstante:\t50 um"), "Mol.-Spezies #1 Diffusionskonstante",
         "100 um^(-2) s^(-1)", "50 um^(-2) s^(-1)"),
        (change("Lichtfaktor MuMax:\t200 kcps", "Lichtfaktor MuMax:\t150 kcps"), "Mol.-Spezies #1 Lichtfaktor MuMax",
         "200 kcps", "150 kcps"),
        (change("Mol.-Spezies #1", "Mol.-Spezies #2"), "Molekuelspeziesanzahl", "1", "2"),
    ],
)
def test_runs_of_other_settings_are_not_pooled(tmp_path, monkeypatch, capsys, edit, setting, first, other):
    a = make_folder(tmp_path / "a", steps=STEPS)
    b = make_folder(tmp_path / "b", steps=STEPS, seed=5)
    c = make_folder(tmp_path / "c", steps=STEPS, seed=6)
    if setting == "Molekuelspeziesanzahl":
        change("Molekuelspeziesanzahl:\t1", "Molekuelspeziesanzahl:\t2")(c)
    edit(c)
    monkeypatch.chdir(tmp_path)
    assert main([a, b, c, "-q"]) == 1
    assert capsys.readouterr().err == (
        f"velkadrimonta-analyze: error: the runs differ in {setting}: {first} in {a}, {other} in {c}; "
        "only runs of the same settings (but for the number of cycles) can be pooled\n"
    )
    assert sorted(os.listdir(tmp_path)) == ["a", "b", "c"]


def test_the_species_that_have_molecules_must_agree(tmp_path, capsys):
    # Same species count and total, but the molecules belong to species 1 in one run and to 2 in the other.
    a = make_folder(tmp_path / "a", steps=STEPS)
    b = make_folder(tmp_path / "b", steps=STEPS, seed=3)
    for folder in (a, b):
        change("Molekuelspeziesanzahl:\t1", "Molekuelspeziesanzahl:\t2")(folder)
    change("Mol.-Spezies #1", "Mol.-Spezies #2")(b)
    assert main([a, b, "--out", str(tmp_path / "out"), "-q"]) == 1
    assert f"the runs differ in species with molecules: #1 in {a}, #2 in {b};" in capsys.readouterr().err


def test_a_run_given_twice_is_refused(tmp_path, capsys):
    a = make_folder(tmp_path / "a", steps=STEPS)
    assert main([a, os.path.join(a, "."), "--out", str(tmp_path / "out"), "-q"]) == 1
    err = capsys.readouterr().err
    assert f"error: {os.path.join(a, '.')}: given twice (as {a}); each run can be pooled once" in err


def test_out_replaces_only_an_earlier_analysis(tmp_path, capsys):
    a = make_folder(tmp_path / "a", steps=STEPS)
    b = make_folder(tmp_path / "b", steps=STEPS, seed=3)
    out = tmp_path / "deep" / "out"
    assert main([a, b, "--out", str(out), "-q"]) == 0
    stale = out / "stale.txt"
    stale.write_text("")
    assert main([a, b, "--out", str(out), "-q"]) == 0
    assert sorted(os.listdir(out)) == [
        "acf.png", "acf.svg", "correlation.csv", "fit.json", "stale.txt", "trace.png", "trace.svg"
    ]
    assert f"note: {out}: left stale.txt there (not written by the analysis)\n" in capsys.readouterr().out
    # a folder of other files is never emptied to make room
    other = tmp_path / "other"
    other.mkdir()
    (other / "fit.json").write_text("{}")
    assert main([a, b, "--out", str(other), "-q"]) == 1
    err = capsys.readouterr().err
    assert f"error: {other}: exists and is not an earlier analysis (no fit.json of one); not replaced" in err
    assert sorted(os.listdir(other)) == ["fit.json"]
    # one folder with --out writes there and leaves the run folder alone
    assert main([b, "--out", str(tmp_path / "single"), "-q"]) == 0
    assert fit_json(tmp_path / "single")["folders"] == [b] and not os.path.exists(os.path.join(b, "analysis"))


# 100000 steps, step 0.04 um, box scaling 3; 50 molecules of D = 100 um^2/s and 200 kHz; one cycle
SHORT = ["1", "100000", "2", "0.04", "3", "3", "n", "1", "50", "100", "200000", "0", "0", "1"]


def test_real_runs_pool_through_the_launcher(binary, tmp_path):
    first = run_simulator(binary, tmp_path, SHORT)
    second = run_simulator(binary, tmp_path, SHORT)
    done = run_launcher(first, second, "--out", str(tmp_path / "pooled"))
    assert done.returncode == 0, done.stderr
    result = fit_json(tmp_path / "pooled")
    assert result["cycles"] == 2 and result["correlation"]["sem_source"] == "cycles"
    assert result["folders"] == [first, second]
    assert np.isfinite(result["fits"]["one_component"]["values"]["tauD"])


def _exported(tmp_path, cycles=2):
    import subprocess

    from conftest import ANALYSIS

    run = make_folder(tmp_path / "run", cycles=cycles, steps=STEPS)
    for kind in ("photon-hdf5", "ptu"):
        done = subprocess.run([os.path.join(ANALYSIS, "velkadrimonta-export"), run, "--format", kind, "--out",
                               str(tmp_path / kind), "-q"], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    return run


def test_the_exported_cycles_of_one_run_are_pooled_as_files_not_runs(tmp_path, capsys):
    _exported(tmp_path)
    files = [str(tmp_path / "photon-hdf5" / f"cycle_{k}.h5") for k in (1, 2)]
    assert main([*files, "--out", str(tmp_path / "out"), "-q"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"Velkadrimonta analysis of 2 files pooled: {files[0]}, {files[1]}\n2 cycle(s)")
    with open(tmp_path / "out" / "correlation.csv") as f:
        text = f.read()
    assert f"Velkadrimonta files pooled: {files[0]}; {files[1]}" in text and "runs pooled" not in text


@pytest.mark.parametrize("case", ["copied file", "both formats", "copied time-tag file", "copied measured file"])
def test_one_cycle_given_twice_as_two_files_is_not_pooled(tmp_path, capsys, case):
    from test_export import write_time_tag_run
    from test_timetag_analysis import write_instrument_ptu

    extra = []
    if case == "copied time-tag file":
        run = write_time_tag_run(str(tmp_path / "run"), steps=STEPS, cycles=2)
        shutil.copytree(run, tmp_path / "copy")
        first, second = (os.path.join(folder, "vdm_photon_timetags_cycle_1.dat") for folder in (run, tmp_path / "copy"))
        files = [first, os.path.join(run, "vdm_photon_timetags_cycle_2.dat"), second]
        what = "the same counts per step"
    elif case == "copied measured file":
        ticks = np.sort(np.random.default_rng(3).integers(0, 10**11, 50000))
        first, second = str(tmp_path / "m.ptu"), str(tmp_path / "copy_of_m.ptu")
        write_instrument_ptu(first, ticks, 100)
        shutil.copyfile(first, second)
        files, extra, what = [first, second], ["--bin", "1e-6"], "the same photons"
    else:
        _exported(tmp_path)
        first = str(tmp_path / "photon-hdf5" / "cycle_1.h5")
        second = str(tmp_path / "copy_of_1.h5")
        if case == "copied file":
            shutil.copyfile(first, second)
        else:
            second = str(tmp_path / "ptu" / "cycle_1.ptu")
        files = [first, str(tmp_path / "photon-hdf5" / "cycle_2.h5"), second]
        what = "the same counts per step"
    assert main([*files, *extra, "--out", str(tmp_path / "out"), "-q"]) == 1
    assert capsys.readouterr().err == (
        f"velkadrimonta-analyze: error: {first} and {second} hold {what}: one cycle given twice (a copy, a link or "
        "another file of the same cycle); each cycle can be pooled once\n"
    )
    assert not os.path.exists(tmp_path / "out")

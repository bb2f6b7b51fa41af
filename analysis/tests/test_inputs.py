"""Inputs that are not what they seem: copies of a run, reports that do not add up, files that
are not files, and numbers that would take all memory."""

import os
import resource
import shutil
import subprocess

import numpy as np
import pytest

from conftest import LAUNCHER, edit_report, load_fit_json, make_folder, report_text
from velkadrimonta_analyze.cli import main

# The analysis of a small run needs about 0.5 GB of address space; a regression that
# allocates by a count rather than by the data fails here instead of taking the machine.
ADDRESS_LIMIT = 1 << 30


def launch_limited(*args, timeout=30):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))

    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    return subprocess.run(
        [LAUNCHER, *args], capture_output=True, text=True, timeout=timeout, preexec_fn=limit, env=env
    )


def hard_links(source, copy):
    shutil.copytree(source, copy, copy_function=os.link)


@pytest.mark.parametrize("copy", [shutil.copytree, hard_links], ids=["cp -r", "cp -al"])
def test_a_copy_of_a_run_is_not_pooled_with_it(tmp_path, capsys, copy):
    a = make_folder(tmp_path / "a", cycles=2, steps=20000)
    b = make_folder(tmp_path / "b", cycles=2, steps=20000, seed=7)
    copy(a, tmp_path / "c")
    out = tmp_path / "out"
    assert main([a, b, str(tmp_path / "c"), "--out", str(out), "-q"]) == 1
    assert capsys.readouterr().err == (
        f"velkadrimonta-analyze: error: {a} and {tmp_path / 'c'} hold the same counts (vdm_photon_data_cycle_1.dat "
        "and vdm_photon_data_cycle_1.dat): one run given twice (a copy, a link or a second mount); "
        "each run can be pooled once\n"
    )
    assert not out.exists()


def test_a_second_mount_of_a_run_is_not_pooled_with_it(tmp_path):
    a = make_folder(tmp_path / "a", cycles=2, steps=20000)
    (tmp_path / "m").mkdir()
    mount = [
        "unshare", "-m", "--propagation", "private",
        "sh", "-c", f'mount --bind "{a}" "{tmp_path / "m"}" && exec "$@"', "-",
    ]
    probe = subprocess.run(mount + ["true"], capture_output=True)
    if probe.returncode:
        pytest.skip("no mount namespace here (needs unshare and the right to mount)")
    done = subprocess.run(mount + [LAUNCHER, a, str(tmp_path / "m"), "--out", str(tmp_path / "out"), "-q"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert f"error: {a} and {tmp_path / 'm'} hold the same counts" in done.stderr


@pytest.mark.parametrize(
    "old, new, line, text",
    [
        ("Tot-Zeit:\t\t0 s", "Tot-Zeit:\t\tnan s", 16, "Tot-Zeit is nan, not a number a run can have"),
        ("AP-Fraction:\t\t0 %", "AP-Fraction:\t\tnan %", 17, "AP-Fraction is nan, not a number a run can have"),
        ("AP-Decay:\t\t0 s", "AP-Decay:\t\t-nan s", 18, "AP-Decay is nan, not a number a run can have"),
        ("Saettigungsrate:\t0 kcps", "Saettigungsrate:\tnan kcps", 31,
         "Saettigungsrate of species 1 is nan, not a number a run can have"),
        ("Lichtfaktor MuMax:\t200 kcps", "Lichtfaktor MuMax:\tinf kcps", 30,
         "Lichtfaktor MuMax of species 1 is inf, not a number a run can have"),
        ("Messdauer:\t\t0.0133333 s", "Messdauer:\t\t0.02 s", 3,
         "Messdauer 0.02 s is not Steps insgesamt x Schrittintervall = 20000 x 6.66667e-07 s = 0.0133333 s"),
        ("Molare Konzentration:\t1.53757e-10 M", "Molare Konzentration:\t3e-10 M", 22,
         "Molare Konzentration 3e-10 M is not 20 molecules in the box of 6 x 6 x 6 um = 1.53757e-10 M"),
        ("Partial-Konz.:\t\t1.53757e-10 M", "Partial-Konz.:\t\t1e-09 M", 28,
         "Partial-Konz. 1e-09 M of species 1 is not 20 molecules in the box = 1.53757e-10 M"),
    ],
)
def test_a_report_that_does_not_add_up_is_refused_naming_the_line(tmp_path, capsys, old, new, line, text):
    folder = make_folder(tmp_path / "run", steps=20000)
    edit_report(folder, old, new)
    assert main([folder, "-q"]) == 1
    report = os.path.join(folder, "vdm_photon_parameter.txt")
    assert capsys.readouterr().err == (
        f"velkadrimonta-analyze: error: {report}: line {line}: {text}; the report does not add up\n"
    )
    assert not os.path.exists(os.path.join(folder, "analysis"))


def fifo(path):
    os.mkfifo(path)


def directory(path):
    os.mkdir(path)


def endless(path):
    os.symlink("/dev/zero", path)


@pytest.mark.parametrize("make", [fifo, directory, endless])
@pytest.mark.parametrize("name", ["vdm_photon_parameter.txt", "vdm_photon_data_cycle_1.dat"])
def test_an_input_that_is_not_a_regular_file_is_refused(tmp_path, make, name):
    folder = make_folder(tmp_path / "run", steps=0)
    path = os.path.join(folder, name)
    os.remove(path)
    make(path)
    done = launch_limited(folder, "-q")
    assert done.returncode == 1
    assert done.stderr.startswith(f"velkadrimonta-analyze: error: {path}: not a regular file;")


def test_a_report_counting_more_cycles_than_memory_is_refused_by_the_files(tmp_path):
    folder = str(tmp_path / "run")
    os.makedirs(folder)
    with open(os.path.join(folder, "vdm_photon_parameter.txt"), "w") as f:
        f.write(report_text(cycles=1).replace("Cycle-Anzahl:\t\t1\n", "Cycle-Anzahl:\t\t99999999999999999999999\n"))
    done = launch_limited(folder, "-q")
    assert done.returncode == 1
    assert "the file list ['vdm_photon_data_cycle_1.dat'] does not match 99999999999999999999999 cycles" in done.stderr


def test_the_photon_counting_histogram_takes_memory_by_the_data_not_its_largest_count(tmp_path):
    folder = make_folder(tmp_path / "run", steps=20000)
    path = os.path.join(folder, "vdm_photon_data_cycle_1.dat")
    counts = np.fromfile(path, "<i4")
    counts[[100, 5000]] = [1_000_000_000, 2_147_483_647]  # a damaged file, a saturated count
    counts.tofile(path)
    done = launch_limited(folder, "-q", timeout=60)
    assert done.returncode == 0, done.stderr
    assert (
        "warning: 1 of 20000 steps hold 2147483647, the largest count a count file can hold: the count saturated "
        "there, and the correlation and the moments are biased\n"
    ) in done.stdout
    pch = load_fit_json(os.path.join(folder, "analysis", "fit.json"))["moments"]["pch"]
    histogram = dict(zip(pch["counts_per_step"], pch["frequency"]))
    values, frequency = np.unique(counts, return_counts=True)
    assert histogram == dict(zip(values.tolist(), frequency.tolist()))


@pytest.fixture
def numpy_warnings():
    """The warnings numpy and the fits raise while the test runs; the tool should give none."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


BACKGROUND = 100.0  # kcps


@pytest.mark.parametrize(
    "settings",
    [
        {"species": ((20, 100.0, 0.0),)},  # brightness 0
        {"transmission": 0.0},
        {"transmission": -5.0},
        {"grid": (1e308, 1e308, 1e308)},  # the molecules never come near the focus
    ],
    ids=["brightness 0", "transmission 0", "transmission below 0", "box of 1e308"],
)
def test_a_run_of_background_only_is_analysed_with_a_warning(tmp_path, capsys, numpy_warnings, settings):
    steps = 50000
    folder = make_folder(tmp_path / "run", cycles=3, steps=steps, shot_noise=BACKGROUND, **settings)
    rng = np.random.default_rng(8)
    for k in (1, 2, 3):
        rng.poisson(BACKGROUND * 1e3 * 6.66667e-07, steps).astype("<i4").tofile(
            os.path.join(folder, f"vdm_photon_data_cycle_{k}.dat")
        )
    assert main([folder, "-q"]) == 0
    out = capsys.readouterr().out
    result = load_fit_json(os.path.join(folder, "analysis", "fit.json"))
    rate = result["moments"]["estimate"]["mean_rate_khz"]
    assert (
        "warning: background only: no molecule adds a photon (brightness or transmission 0, or a box too large "
        "for the molecules to reach the focus); the correlation is flat (mean G "
    ) in out
    assert f"and the mean rate is {rate:.6g} kHz against a background of 100 kHz;" in out
    assert result["background_only"] and result["moments"]["theory"]["mean_rate_khz"] == pytest.approx(BACKGROUND)
    # 10^4 counts in all: the mean rate is the background to 1 % (one standard deviation)
    assert rate == pytest.approx(BACKGROUND, rel=0.04)
    # flat: a molecule's G would start near 1/N = 15 at these settings
    with open(os.path.join(folder, "analysis", "correlation.csv")) as f:
        rows = [line.split(",") for line in f if line[0].isdigit()]
    g = np.array([float(r[1]) for r in rows if len(r) > 2])
    assert g.size > 20 and np.all(np.abs(g) < 0.5)
    assert result["fits_failed"] == {
        "periodic_box": "background only: no molecule adds a photon, there is nothing to fit"
    }
    assert "warning: the one-component fit is poor" not in out
    assert [str(w.message) for w in numpy_warnings] == []


@pytest.mark.parametrize(
    "runs, method",
    [
        ([(6, (2, 5))], "jackknife over 4 cycles"),
        ([(6, (2, 5)), (2, (1,))], "jackknife over 5 cycles"),
        # one cycle with photons left: its error comes from its segments, as for a run of one cycle
        ([(3, (1, 3))], "none"),
    ],
    ids=["one run", "pooled", "one cycle left"],
)
def test_cycles_without_a_photon_are_left_out_with_a_warning(tmp_path, capsys, numpy_warnings, runs, method):
    pooled = len(runs) > 1
    folders, names = [], []
    for n, (cycles, empty) in enumerate(runs):
        folder = make_folder(tmp_path / f"r{n}", cycles=cycles, steps=50000, seed=20 * n)
        folders.append(folder)
        for k in empty:
            name = f"vdm_photon_data_cycle_{k}.dat"
            np.zeros(50000, "<i4").tofile(os.path.join(folder, name))
            names.append(os.path.join(folder, name) if pooled else name)
    out = tmp_path / "out"
    assert main([*folders, "--out", str(out), "-q"]) == 0
    listed = sum(cycles for cycles, _ in runs)
    shown = ", ".join(names[:3]) + (", ..." if len(names) > 3 else "")
    assert (
        f"warning: {len(names)} of {listed} cycles hold no photon ({shown}) and are left out of the "
        f"correlation and the fits, which use the other {listed - len(names)}; the moments and the trace count them\n"
    ) in capsys.readouterr().out
    result = load_fit_json(out / "fit.json")
    assert result["cycles"] == result["correlation"]["cycles"] == listed - len(names)
    assert result["errors"]["method"] == method
    assert result["correlation"]["sem_source"] == ("segments" if method == "none" else "cycles")
    assert result["empty_cycles"] == names and result["moments"]["estimate"]["steps"] == listed * 50000
    assert [str(w.message) for w in numpy_warnings] == []

import errno
import os
import subprocess

import numpy as np
import pytest

from conftest import LAUNCHER, load_fit_json, make_folder, read_pycorrfit_csv, run_launcher
from velkadrimonta_analyze.writing import outputs
from velkadrimonta_analyze.cli import main

OUTPUTS = ["acf.png", "acf.svg", "correlation.csv", "fit.json", "trace.png", "trace.svg"]


def leftovers(folder):
    return [n for n in os.listdir(folder) if n.startswith(".analysis")]


def test_synthetic_folder_gives_every_output(tmp_path, capsys):
    folder = make_folder(tmp_path / "run", cycles=1, steps=200000)
    assert main([folder, "-q"]) == 0
    out = capsys.readouterr().out
    assert "quantity" in out and "tauD [s]" in out and "mean rate [kHz]" in out
    assert sorted(os.listdir(os.path.join(folder, "analysis"))) == OUTPUTS
    assert leftovers(folder) == []
    result = load_fit_json(os.path.join(folder, "analysis", "fit.json"))
    assert result["correlation"]["sem_source"] == "segments"
    # 0.13 s is 213 diffusion times: too short for 3 segments of 100, so no honest error
    assert result["errors"]["method"] == "none" and "errors: none: too few independent pieces" in out
    one = result["fits"]["one_component"]
    assert one["errors"]["tauD"] is None and one["covariance_errors"]["tauD"] > 0
    assert set(one["values"]) == {"N", "tauD", "S", "D"} and one["weighted"] and one["unresolved"] == []
    assert "warning" not in out
    # the histogram accounts for every step, and its mean is the mean count
    pch = np.array(result["moments"]["pch"]["frequency"])
    assert pch.sum() == 200000
    mean = result["moments"]["estimate"]["mean_counts_per_step"]
    assert np.dot(np.arange(pch.size), pch) / pch.sum() == pytest.approx(mean)
    with open(os.path.join(folder, "analysis", "acf.png"), "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_a_curve_without_diffusion_is_flagged(tmp_path, capsys):
    folder = make_folder(tmp_path / "run", steps=200000)
    flat = np.random.default_rng(0).poisson(0.05, 200000).astype("<i4")
    flat.tofile(os.path.join(folder, "vdm_photon_data_cycle_1.dat"))
    assert main([folder, "-q"]) == 0
    assert "warning: one-component fit: the curve does not determine tauD" in capsys.readouterr().out
    result = load_fit_json(os.path.join(folder, "analysis", "fit.json"))
    assert result["fits"]["one_component"]["unresolved"] == ["tauD"]


def test_csv_reads_back_by_pycorrfit_rules(tmp_path):
    folder = make_folder(tmp_path / "run", cycles=3, steps=100000)
    assert main([folder, "-q"]) == 0
    kind, corr, trace, weights, weight_name = read_pycorrfit_csv(os.path.join(folder, "analysis", "correlation.csv"))
    result = load_fit_json(os.path.join(folder, "analysis", "fit.json"))
    assert kind == "Autocorrelation"
    assert result["correlation"]["sem_source"] == "cycles"
    assert corr.shape == (result["correlation"]["lags"], 2)
    assert corr[0, 0] == pytest.approx(6.66667e-07) and np.all(np.diff(corr[:, 0]) > 0)
    assert weights.shape == (corr.shape[0],) and np.all(weights > 0) and weight_name == "SEM"
    # the trace covers the three cycles one after another and averages to the mean rate
    assert trace[-1, 0] == pytest.approx(3 * 100000 * 6.66667e-07, rel=0.01)
    assert trace[:, 1].mean() == pytest.approx(result["moments"]["estimate"]["mean_rate_khz"], rel=1e-3)


def truncate(folder):
    path = os.path.join(folder, "vdm_photon_data_cycle_2.dat")
    os.truncate(path, os.path.getsize(path) - 2)
    return "vdm_photon_data_cycle_2.dat: truncated"


def lengthen(folder):
    with open(os.path.join(folder, "vdm_photon_data_cycle_1.dat"), "ab") as f:
        f.write(b"\0\0\0\0")
    return "vdm_photon_data_cycle_1.dat: longer than expected"


def remove(folder):
    os.remove(os.path.join(folder, "vdm_photon_data_cycle_2.dat"))
    return "vdm_photon_data_cycle_2.dat: photon count file listed in the report is missing"


def negative(folder):
    path = os.path.join(folder, "vdm_photon_data_cycle_1.dat")
    counts = np.fromfile(path, "<i4")
    counts[77] = -3
    counts.tofile(path)
    return "vdm_photon_data_cycle_1.dat: negative count -3 at step 77"


def garble(folder):
    path = os.path.join(folder, "vdm_photon_parameter.txt")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("Tot-Zeit:\t\t0 s", "Tot-Zeit:\t\tzero s"))
    return "vdm_photon_parameter.txt: line 16: Tot-Zeit: 'zero' is not a number"


def no_report(folder):
    os.remove(os.path.join(folder, "vdm_photon_parameter.txt"))
    return "vdm_photon_parameter.txt: no parameter report"


@pytest.mark.parametrize("damage", [truncate, lengthen, remove, negative, garble, no_report])
def test_corrupt_input_is_rejected_and_nothing_is_written(tmp_path, capsys, damage):
    folder = make_folder(tmp_path / "run", cycles=2, steps=20000)
    message = damage(folder)
    assert main([folder, "-q"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("velkadrimonta-analyze: error: " + os.path.join(folder, "")) and message in err
    assert not os.path.exists(os.path.join(folder, "analysis"))
    assert leftovers(folder) == []


def test_a_failed_write_keeps_the_earlier_analysis(tmp_path, capsys, monkeypatch):
    folder = make_folder(tmp_path / "run", steps=20000)
    assert main([folder, "-q"]) == 0
    with open(os.path.join(folder, "analysis", "fit.json"), "rb") as f:
        earlier = f.read()

    def disk_full(path, *args, **kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)

    monkeypatch.setattr(outputs, "plot_acf", disk_full)
    capsys.readouterr()
    assert main([folder, "-q"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("velkadrimonta-analyze: error: " + folder)
    assert err.endswith("acf.png: No space left on device\n")
    assert sorted(os.listdir(os.path.join(folder, "analysis"))) == OUTPUTS
    with open(os.path.join(folder, "analysis", "fit.json"), "rb") as f:
        assert f.read() == earlier
    assert leftovers(folder) == []


def test_launcher_reports_errors_with_a_non_zero_exit(tmp_path):
    folder = make_folder(tmp_path / "run", steps=20000)
    truncate_to = os.path.join(folder, "vdm_photon_data_cycle_1.dat")
    os.truncate(truncate_to, 100)
    done = run_launcher(folder)
    assert done.returncode == 1
    assert f"{truncate_to}: truncated: 100 bytes, but 20000 steps need 80000 bytes" in done.stderr
    assert run_launcher(str(tmp_path / "nowhere")).returncode == 1


def test_zero_step_run_is_refused(tmp_path, capsys):
    folder = make_folder(tmp_path / "run", steps=0)
    assert main([folder, "-q"]) == 1
    assert "too few to correlate" in capsys.readouterr().err


def fake_python_without_packages(folder):
    """A python3 that does not see Debian's packages (no site directories), like a pyenv build."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "python3")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/python3 -I -S "$@"\n')
    os.chmod(path, 0o755)
    return path


def launch(args, path, candidates=None):
    env = {"PATH": path, "HOME": os.environ.get("HOME", "/")}
    if candidates is not None:
        env["VDM_PYTHON_CANDIDATES"] = candidates
    return subprocess.run([LAUNCHER, *args], capture_output=True, text=True, env=env, timeout=60)


def test_launcher_names_the_missing_packages_when_no_interpreter_has_them(tmp_path):
    fake = fake_python_without_packages(str(tmp_path / "bin"))
    path = f"{tmp_path / 'bin'}:/bin"
    expected_tail = (
        "Install them from Debian with:\n"
        "  sudo apt-get install python3-numpy python3-scipy python3-matplotlib python3-multipletau\n"
    )
    done = launch(["--version"], path, candidates="python3")
    assert done.returncode == 3 and done.stdout == ""
    assert done.stderr == (
        "velkadrimonta-analyze: no Python 3 with the modules it needs (numpy scipy matplotlib multipletau).\n"
        f"  {fake} lacks: numpy scipy matplotlib multipletau\n" + expected_tail
    )
    done = launch(["--version"], path, candidates="/nonexistent/python3")
    assert done.returncode == 3
    assert "  no interpreter found (tried: /nonexistent/python3)\n" + expected_tail in done.stderr
    # by default Debian's interpreter is tried before the one first on PATH
    done = launch(["--version"], path)
    assert done.returncode == 0 and done.stdout.startswith("velkadrimonta-analyze ")


def test_a_jackknife_refit_that_fails_leaves_the_error_open(tmp_path, capsys, monkeypatch):
    from velkadrimonta_analyze.fitting import least_squares
    from velkadrimonta_analyze.analysis_error import AnalysisError

    folder = make_folder(tmp_path / "run", cycles=3, steps=50000)
    real, calls = least_squares.fit_box, []

    def first_only(*args):
        calls.append(1)
        if len(calls) > 1:
            raise AnalysisError("periodic-box fit: the fit did not converge")
        return real(*args)

    monkeypatch.setattr(least_squares, "fit_box", first_only)
    assert main([folder, "-q"]) == 0
    out = capsys.readouterr().out
    result = load_fit_json(os.path.join(folder, "analysis", "fit.json"))
    box, one = result["fits"]["periodic_box"], result["fits"]["one_component"]
    assert result["errors"]["method"] == "jackknife over 3 cycles"
    assert box["errors"]["D"] is None and box["covariance_errors"]["D"] > 0
    assert "note: periodic-box fit: a refit with one piece left out did not converge: no honest error" in out
    assert one["errors"]["tauD"] > 0 and "errors_note" not in one


def test_console_rows_of_a_three_species_box_check():
    nan = float("nan")
    values = {"N": 3.0, "D1": 10.0, "D2": 50.0, "D3": 100.0, "tauD1": 6.25e-3, "tauD2": 1.25e-3, "tauD3": 6.25e-4}
    fit = {
        "parameters": ["N", "D1", "D2", "D3"], "values": values, "errors": dict.fromkeys(values, nan),
        "set": values, "ratio_to_set": dict.fromkeys(values, 1.0), "theory": values, "ratio_to_theory": {},
        "chi2_reduced": 0.9,
    }
    moments = dict.fromkeys(("mean_rate_khz", "B", "epsilon", "N"), 1.0)
    table = outputs.console_table({"fits": {"periodic_box": fit}, "moments": {"estimate": moments, "theory": moments}})
    rows = table.splitlines()[2:9]
    assert [row[22:].split("  ")[0] for row in rows] == [
        "N", "tauD1 [s]", "tauD2 [s]", "tauD3 [s]", "D1 [um^2/s]", "D2 [um^2/s]", "D3 [um^2/s]"
    ]
    assert rows[0].startswith("periodic box (check)  N ") and rows[1].startswith("chi2/dof 0.9 ")
    assert rows[6].split()[2:] == ["100", "-", "100", "-", "-"]

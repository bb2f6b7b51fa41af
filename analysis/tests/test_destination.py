"""Where the results may go and what they may replace."""

import errno
import hashlib
import os
import signal
import subprocess

import pytest

from conftest import LAUNCHER, make_folder
from velkadrimonta_analyze.writing import outputs
from velkadrimonta_analyze.cli import main

OUTPUTS = ["acf.png", "acf.svg", "correlation.csv", "fit.json", "trace.png", "trace.svg"]


def contents(folder):
    """Every file under folder with a hash of its bytes."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


def leftovers(*folders):
    return [n for folder in folders for n in os.listdir(folder) if n.startswith(".analysis")]


def parent(tmp_path, run):
    # a folder that holds the run and looks like an earlier analysis
    (tmp_path / "par" / "fit.json").write_text("{}\n")
    return tmp_path / "par", "contains the input run"


def itself(tmp_path, run):
    return run, "is the input run"


def dot_dot(tmp_path, run):
    return run / "analysis" / "..", "is the input run"


def inside(tmp_path, run):
    return run / "sub" / "out", "lies inside the input run"


def link_to_parent(tmp_path, run):
    os.symlink(tmp_path / "par", tmp_path / "link")
    return tmp_path / "link", "contains the input run"


def through_a_link(tmp_path, run):
    os.symlink(run, tmp_path / "link")
    return tmp_path / "link" / "analysis" / "x", "lies inside the input run"


@pytest.mark.parametrize("where", [parent, itself, dot_dot, inside, link_to_parent, through_a_link])
@pytest.mark.parametrize("pooled", [False, True], ids=["one run", "pooled"])
def test_a_target_that_holds_or_lies_in_an_input_is_refused(tmp_path, capsys, where, pooled):
    run = tmp_path / "par" / "r"
    make_folder(run, steps=20000)
    folders = [str(run)]
    if pooled:
        folders.append(make_folder(tmp_path / "other", steps=20000, seed=5))
    target, message = where(tmp_path, run)
    before = contents(tmp_path / "par")
    assert main([*folders, "--out", str(target), "-q"]) == 1
    assert f"error: {target}: {message} {run}" in capsys.readouterr().err
    assert contents(tmp_path / "par") == before
    assert leftovers(tmp_path, tmp_path / "par", run) == []


def test_the_default_target_and_its_own_name_are_allowed(tmp_path):
    run = make_folder(tmp_path / "r", steps=20000)
    assert main([run, "--out", os.path.join(run, "analysis"), "-q"]) == 0
    assert sorted(os.listdir(os.path.join(run, "analysis"))) == OUTPUTS
    # pooled, a run's own analysis folder is a folder inside a run
    other = make_folder(tmp_path / "o", steps=20000, seed=4)
    assert main([run, other, "--out", os.path.join(run, "analysis"), "-q"]) == 1


def test_a_second_analysis_replaces_its_own_files_and_keeps_the_rest(tmp_path, capsys):
    run = make_folder(tmp_path / "run", steps=50000)
    analysis = os.path.join(run, "analysis")
    os.makedirs(analysis)
    with open(os.path.join(analysis, "notes.txt"), "w") as f:
        f.write("mine\n")
    os.makedirs(os.path.join(analysis, "plots"))
    assert main([run, "-q"]) == 0
    assert f"note: {analysis}: left notes.txt, plots there (not written by the analysis)\n" in capsys.readouterr().out
    with open(os.path.join(analysis, "fit.json"), "w") as f:
        f.write("stale")
    assert main([run, "-q", "-m", "8"]) == 0
    capsys.readouterr()
    assert sorted(os.listdir(analysis)) == sorted(OUTPUTS + ["notes.txt", "plots"])
    with open(os.path.join(analysis, "notes.txt")) as f:
        assert f.read() == "mine\n"
    with open(os.path.join(analysis, "fit.json")) as f:
        assert '"m": 8' in f.read()
    # an analysis alone in its folder is swapped whole
    os.remove(os.path.join(analysis, "notes.txt"))
    os.rmdir(os.path.join(analysis, "plots"))
    assert main([run, "-q"]) == 0
    assert ": left " not in capsys.readouterr().out
    assert sorted(os.listdir(analysis)) == OUTPUTS and leftovers(run) == []


def test_a_linked_target_is_written_where_it_points(tmp_path):
    run = make_folder(tmp_path / "run", steps=20000)
    elsewhere = tmp_path / "scratch" / "analysis"
    assert main([run, "--out", str(elsewhere), "-q"]) == 0
    os.symlink(elsewhere, os.path.join(run, "analysis"))
    assert main([run, "-q"]) == 0
    assert os.path.islink(os.path.join(run, "analysis"))
    assert sorted(os.listdir(elsewhere)) == OUTPUTS
    assert leftovers(run, tmp_path / "scratch") == []


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: signal.Signals(s).name)
def test_a_stop_while_writing_keeps_the_earlier_analysis_and_leaves_no_temporary_folder(
    tmp_path, capsys, monkeypatch, signum
):
    run = make_folder(tmp_path / "run", steps=20000)
    assert main([run, "-q"]) == 0
    earlier = contents(run)
    real = outputs.plot_trace

    def stopped_while_writing(*args, **kwargs):
        os.kill(os.getpid(), signum)
        real(*args, **kwargs)

    class Escaped(Exception):
        pass

    def escaped(*_):
        raise Escaped(f"signal {signum} reached the caller")

    monkeypatch.setattr(outputs, "plot_trace", stopped_while_writing)
    # Without the tool's own handling the signal would end the test run, so the test catches it.
    if signum != signal.SIGINT:
        previous = signal.signal(signum, escaped)
    capsys.readouterr()
    try:
        status = main([run, "-q"])
    except (KeyboardInterrupt, Escaped) as e:
        pytest.fail(f"the stop escaped the command: {e!r}")
    finally:
        if signum != signal.SIGINT:
            assert signal.signal(signum, previous) == escaped  # the caller's handler is back
    assert status == 128 + signum
    assert capsys.readouterr().err == f"velkadrimonta-analyze: stopped by {signal.Signals(signum).name}\n"
    assert contents(run) == earlier and leftovers(run) == []


def test_ctrl_c_during_the_analysis_ends_it_with_one_line(tmp_path):
    run = make_folder(tmp_path / "run", cycles=30, steps=100000)
    process = subprocess.Popen([LAUNCHER, run], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = process.stderr.readline()
    assert first.startswith("cycle 1/30: reading")
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130
    assert err.endswith("velkadrimonta-analyze: stopped by SIGINT\n") and "Traceback" not in err
    assert all(line.startswith("cycle ") for line in err.splitlines()[:-1])
    assert out == "" and leftovers(run) == [] and not os.path.exists(os.path.join(run, "analysis"))


def empty_name(run, monkeypatch):
    return "", None


def inside_proc(run, monkeypatch):
    return "/proc/x", "velkadrimonta-analyze: error: /proc/x: cannot create the folder: No such file or directory\n"


def full_disk(run, monkeypatch):
    def write_json(path, data):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))  # as a failed write(2): no file name

    monkeypatch.setattr(outputs, "write_json", write_json)
    target = os.path.join(run, "analysis")
    return target, f"velkadrimonta-analyze: error: {target}: No space left on device\n"


@pytest.mark.parametrize("case", [empty_name, inside_proc, full_disk])
def test_an_output_that_cannot_be_written_is_named_as_given(tmp_path, capsys, monkeypatch, case):
    run = make_folder(tmp_path / "run", steps=20000)
    target, message = case(run, monkeypatch)
    if message is None:
        with pytest.raises(SystemExit) as stop:
            main([run, "--out", target, "-q"])
        assert stop.value.code == 2
        err = capsys.readouterr().err
        assert err.endswith("velkadrimonta-analyze: error: argument --out: the folder name is empty\n")
    else:
        assert main([run, "--out", target, "-q"]) == 1
        assert capsys.readouterr().err == message
    assert leftovers(run, tmp_path) == []


def test_numerical_warnings_become_the_tools_own(tmp_path, capsys, monkeypatch):
    import warnings

    import numpy as np

    from velkadrimonta_analyze.correlation import multiple_tau

    run = make_folder(tmp_path / "run", steps=20000)
    real = multiple_tau.autocorrelate

    def dividing(*args, **kwargs):
        np.float64(1.0) / np.float64(0.0)
        return real(*args, **kwargs)

    monkeypatch.setattr(multiple_tau, "autocorrelate", dividing)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert main([run, "-q"]) == 0
    assert caught == []
    out = capsys.readouterr().out
    line = "warning: a numerical step of the analysis gave 'divide by zero encountered in scalar divide'"
    assert out.count(line) == 1

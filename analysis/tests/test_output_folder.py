"""Where the results may go and what they may replace."""

import hashlib
import os

import pytest

from conftest import make_folder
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

import os
import subprocess
import tempfile
from pathlib import Path

import pytest
import yaml

from conftest import REPO, quick_config, read_run, read_summary

SWEEP = REPO / "scripts" / "sweep"
BUILT = REPO / "build" / "release" / "velkadrimonta"


def _study(folder):
    # Two short points from a sheet beside the config: relative paths are the study's own.
    folder.mkdir()
    config = quick_config()
    config["settings"]["total_steps"] = 20000
    config["repeats"] = 1
    config["vary"] = {"sheet": "points.tsv"}
    (folder / "points.tsv").write_text("species1.diffusion_um2_per_s\n10\n100\n", encoding="utf-8")
    with open(folder / "sweep.yaml", "w", encoding="utf-8") as f:
        yaml.safe_dump(config, f)
    return config


@pytest.mark.skipif(not os.access(BUILT, os.X_OK), reason="no build/release/velkadrimonta in the repository")
def test_a_study_runs_in_its_own_folder_with_the_repository_simulator(tmp_path):
    study, elsewhere = tmp_path / "study", tmp_path / "elsewhere"
    _study(study)
    elsewhere.mkdir()
    done = subprocess.run([str(SWEEP), "../study", "--cores", "2"], cwd=elsewhere, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    assert [r["point"] for r in read_summary(study)] == ["diffusion_um2_per_s-10", "diffusion_um2_per_s-100"]
    assert (study / "results" / "points.csv").is_file() and (study / "logs" / "summary.log").is_file()
    assert read_run(study / "results" / "runs" / "diffusion_um2_per_s-10" / "1")["command"][0] == str(BUILT.resolve())
    assert sorted(p.name for p in study.iterdir()) == [".snakemake", "logs", "points.tsv", "results", "sweep.yaml"]
    assert list(elsewhere.iterdir()) == []


@pytest.mark.parametrize("case", ["missing", "no config", "not writable", "not YAML"])
def test_a_study_folder_that_cannot_be_used_is_refused_before_anything_is_written(case):
    # Outside pytest's own folder, which other users may not enter.
    with tempfile.TemporaryDirectory() as top:
        _refused(Path(top), case)


def _refused(tmp_path, case):
    study = tmp_path / "study"
    command = [str(SWEEP), str(study), "--cores", "1"]
    if case == "missing":
        message = f"sweep: {study}: no such folder (make it and put the study's sweep.yaml in it)"
    elif case == "no config":
        study.mkdir()
        message = f"sweep: {study}/sweep.yaml: no such file (the study's config; see config/README.md)"
    elif case == "not YAML":
        _study(study)
        with open(study / "sweep.yaml", "a", encoding="utf-8") as f:
            f.write("max_points: [10\n")
        lines = (study / "sweep.yaml").read_text().count("\n")
        message = f"sweep: {study}/sweep.yaml, line {lines + 1}, column 1: expected ',' or ']', but got '<stream end>'"
    else:
        _study(study)
        tmp_path.chmod(0o755)
        if os.geteuid() == 0:  # root writes anywhere: the study is another user's
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
        else:
            study.chmod(0o555)
        message = f"sweep: {study}: the folder is not writable (results/, logs/ and .snakemake/ are written there)"
    before = sorted(os.listdir(study)) if study.exists() else None
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (1, message + "\n")
    assert (sorted(os.listdir(study)) if study.exists() else None) == before

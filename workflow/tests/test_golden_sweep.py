"""A small sweep's runs hold to the files the dialogue-driven workflow made
(data/golden-sweep/README.md): the same point names, seeds and bytes, whatever way the
workflow hands a run to the simulator."""

import hashlib
import json
import re
from pathlib import Path

import pytest

import sweep
from conftest import read_run, snakemake

GOLDEN = Path(__file__).resolve().parent / "data" / "golden-sweep"


def _report_text(path):
    # The computation time is the one line of a report that the seed does not fix.
    return re.sub(rb"(?m)^Computation time: .*$", b"Computation time: -", path.read_bytes())


def _digests(run):
    """SHA-256 of a run folder's count, time-tag and trace files and of its report."""
    files = {p.name: p.read_bytes() for p in run.glob("*.dat")}
    files["vdm_photon_parameter.txt"] = _report_text(run / "vdm_photon_parameter.txt")
    files.update({f"traces/{p.name}": p.read_bytes() for p in (run / "traces").glob("*")})
    return {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}


@pytest.mark.parametrize("variant, changes", [("default clock", {}), ("clock_s 1e-10", {"clock_s": 1e-10})])
def test_a_sweeps_runs_give_the_files_of_the_dialogue_driven_workflow(binary, tmp_path, variant, changes):
    config = sweep.load_config(GOLDEN / "sweep.yaml")
    config.update(simulator=binary, **changes)
    golden = json.loads((GOLDEN / "golden.json").read_text(encoding="utf-8"))[variant]
    plan = sweep.check_config(config)
    runs = [f"{point.name}/{repeat}" for point, repeat in plan.runs()]
    assert runs == list(golden)
    done = snakemake(tmp_path, config, "--cores", "2", *(f"results/runs/{run}" for run in runs))
    assert done.returncode == 0, done.stderr[-4000:]
    for run in runs:
        folder = tmp_path / "results" / "runs" / run
        assert read_run(folder)["seed"] == golden[run]["seed"], run
        assert _digests(folder) == golden[run]["files"], run

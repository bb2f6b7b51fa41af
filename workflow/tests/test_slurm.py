import csv
import filecmp
import os

import pytest

import sweep
from conftest import EXAMPLE, load_yaml, read_run, slurm_options, snakemake

pytestmark = pytest.mark.skipif(
    os.environ.get("VDM_TEST_SLURM") != "1", reason="no Slurm cluster (VDM_TEST_SLURM=1 with one running)"
)

# Differ from run to run by nature; everything else of a summary row follows from the counts.
TIMES = ("compute_seconds", "analysis_seconds")


def _rows(workdir):
    with open(workdir / "results" / "summary.csv", newline="", encoding="utf-8") as f:
        return [{k: v for k, v in row.items() if k not in TIMES} for row in csv.DictReader(f)]


def test_the_example_sweep_through_slurm_equals_the_local_run(binary, tmp_path):
    # The example sweep (4 diffusion constants x 2 molecule numbers), one short run per point:
    # every point name goes through Snakemake's job wildcards on the cluster.
    config = load_yaml(EXAMPLE)
    config.update(simulator=binary, repeats=1)
    config["settings"].update(total_steps=100000, cycles=2)
    local, cluster = tmp_path / "local", tmp_path / "slurm"
    for workdir, args in ((local, ["--cores", "4"]), (cluster, slurm_options(8, 500))):
        workdir.mkdir()
        done = snakemake(workdir, config, *args)
        assert done.returncode == 0, done.stderr[-4000:]
    plan = sweep.check_config(config)
    assert len(plan.points) == 8 and len(plan.varied_keys) == 2
    assert _rows(cluster) == _rows(local) and [r["point"] for r in _rows(local)] == [p.name for p in plan.points]
    assert filecmp.cmp(local / "results" / "points.csv", cluster / "results" / "points.csv", shallow=False)
    nodes = set()
    for point, repeat in plan.runs():
        runs = [w / "results" / "runs" / point.name / str(repeat) for w in (local, cluster)]
        for c in range(1, config["settings"]["cycles"] + 1):
            name = f"vdm_photon_data_cycle_{c}.dat"
            assert filecmp.cmp(runs[0] / name, runs[1] / name, shallow=False), (point.name, repeat, name)
        record = read_run(runs[1])
        assert record["slurm_job_id"] and record["point"] == point.name, record
        assert record["threads"] == record["cpus_bound"] == 2, record
        nodes.add(record["slurm_node"])
    # On a cluster of several nodes the runs spread over them.
    wanted = min(2, int(os.environ.get("VDM_SLURM_NODES", "1")))
    assert len(nodes) >= wanted, nodes

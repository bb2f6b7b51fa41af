import copy
import csv
import json
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
import yaml

HERE = Path(__file__).resolve().parent
WORKFLOW = HERE.parent
REPO = WORKFLOW.parent
SNAKEFILE = WORKFLOW / "Snakefile"
QUICK = REPO / "config" / "quick.yaml"
EXAMPLE = REPO / "config" / "config.yaml"

sys.path.insert(0, str(WORKFLOW / "scripts"))
sys.path.insert(0, str(REPO / "analysis"))
sys.path.insert(0, str(REPO / "tests" / "python"))

# The `binary` fixture, shared with the analysis tests.
pytest_plugins = ["vdm_testing"]


def load_yaml(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def quick_config():
    return copy.deepcopy(load_yaml(QUICK))


def snakemake_command(workdir, config, *args):
    """The command that runs the workflow on `config` (a dict, written to workdir/sweep.yaml) in workdir."""
    path = Path(workdir) / "sweep.yaml"
    with open(path, "w", encoding="utf-8") as f:
        yaml.safe_dump(config, f)
    return [sys.executable, "-m", "snakemake", "--snakefile", str(SNAKEFILE), "--directory", str(workdir),
            "--configfile", str(path), *args]


def python_limited(code, timeout=120):
    """Runs `code` in a Python under a 1 GB address-space limit, with these tests' imports:
    a regression that would take the machine's memory fails instead."""
    limit = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
    return subprocess.run([sys.executable, "-c", limit + code], capture_output=True, text=True, timeout=timeout,
                          cwd=HERE, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


# The cluster's options as the docs give them (the profile: --slurm, one status check a second),
# on the test cluster's partition, with short jobs.
SLURM_PROFILE = WORKFLOW / "profiles" / "slurm"


def slurm_options(jobs, mem_mb):
    partition = os.environ.get("VDM_SLURM_PARTITION", "local")
    return ["--profile", str(SLURM_PROFILE), "--jobs", str(jobs),
            "--default-resources", f"slurm_partition={partition}", "runtime=10", f"mem_mb={mem_mb}"]


def snakemake(workdir, config, *args, timeout=600):
    return subprocess.run(snakemake_command(workdir, config, *args), capture_output=True, text=True, timeout=timeout)


def read_summary(workdir):
    with open(Path(workdir) / "results" / "summary.csv", newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def read_run(run_dir):
    with open(Path(run_dir) / "run.json", encoding="utf-8") as f:
        return json.load(f)


def check_quick_sweep(workdir, config):
    """The quick sweep's results against its settings and the theory.

    Tolerances: tauD within 30 % of the theory of the fit (observed 0.93 .. 1.08 over
    pooled runs of this size), N within 15 % (observed +-3 %), mean rate within 5 %
    (observed +-2 %).
    """
    import sweep

    workdir = Path(workdir)
    plan = sweep.check_config(config)
    rows = read_summary(workdir)
    assert [r["point"] for r in rows] == [p.name for p in plan.points]
    cycles = config["repeats"] * config["settings"]["cycles"]
    for row, point in zip(rows, plan.points):
        d = point.varied["species1.diffusion_um2_per_s"]
        assert float(row["species1.diffusion_um2_per_s"]) == d
        # The open-solution D is computed from the report the simulator wrote.
        assert float(row["D_open_um2_per_s"]) == pytest.approx(d, rel=1e-5)
        assert int(row["cycles_pooled"]) == cycles
        assert int(row["repeats"]) == config["repeats"]
        assert 0.7 <= float(row["tauD_ratio"]) <= 1.3, row
        assert 0.85 <= float(row["N_ratio"]) <= 1.15, row
        assert 0.95 <= float(row["mean_rate_ratio"]) <= 1.05, row
        assert float(row["compute_seconds"]) > 0
        assert row["unresolved"] == ""
    png = workdir / "results" / "summary.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    seeds = set()
    for point, repeat in plan.runs():
        run = workdir / "results" / "runs" / point.name / str(repeat)
        record = read_run(run)
        assert record["exit_status"] == 0
        assert record["seed"] == sweep.run_seed(config["seed"], point.seed_text, repeat)
        assert record["command"][1:] == ["--run", "sweep-run.toml"]
        # The folder's run.toml: the seed (a text above 2^63 - 1, which TOML integers cannot hold).
        with open(run / "run.toml", "rb") as f:
            assert int(tomllib.load(f)["seed"]) == record["seed"]
        assert record["simulator_version"].startswith("velkadrimonta ")
        seeds.add(record["seed"])
        # Snakemake stamps every folder it produces.
        names = sorted(p.name for p in run.iterdir() if p.name != ".snakemake_timestamp")
        assert names == sorted(
            ["run.json", "run.toml", "vdm_photon_parameter.txt"]
            + [f"vdm_photon_data_cycle_{c}.dat" for c in range(1, config["settings"]["cycles"] + 1)]
        )
        for c in range(1, config["settings"]["cycles"] + 1):
            assert (run / f"vdm_photon_data_cycle_{c}.dat").stat().st_size == 4 * config["settings"]["total_steps"]
        assert (workdir / "logs" / "simulate" / point.name / f"{repeat}.stdout.log").stat().st_size > 0
    assert len(seeds) == len(plan.runs())
    leftovers = [p for p in (workdir / "results").rglob(".*") if p.name != ".snakemake_timestamp"]
    assert leftovers == []

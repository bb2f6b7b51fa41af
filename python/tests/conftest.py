"""The module's tests: velkadrimonta as built (PYTHONPATH from run-tests), against the real
program (the `binary` fixture of tests/python/vdm_testing.py) where a test compares."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "python"))
pytest_plugins = ["vdm_testing"]


def species(molecules=10, diffusion=10.0, brightness=100000.0, saturation=0.0, bleach=0):
    return {"molecules": molecules, "diffusion_um2_per_s": diffusion,
            "brightness_photons_per_s": brightness, "saturation_photons_per_s": saturation,
            "bleach_limit_photons": bleach}


def toml_text(settings):
    """A run file of the settings (the plain keys the tests use)."""
    def value(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return f'"{v}"'
        return repr(v)

    lines = [f"{k} = {value(v)}" for k, v in settings.items() if k != "species" and not isinstance(v, dict)]
    for key, table in settings.items():
        if isinstance(table, dict):
            lines += ["", f"[{key}]"] + [f"{k} = {value(v)}" for k, v in table.items()]
    for s in settings.get("species", []):
        lines += ["", "[[species]]"] + [f"{k} = {value(v)}" for k, v in s.items()]
    return "\n".join(lines) + "\n"


def run_program(binary, settings, cwd, seed=None):
    """velkadrimonta --run in cwd; the run's folder (the one entry that is a folder)."""
    os.makedirs(cwd, exist_ok=True)
    path = Path(cwd) / "settings.toml"
    path.write_text(toml_text(settings))
    done = subprocess.run([binary, "--run", str(path)] + ([] if seed is None else ["--seed", str(seed)]),
                          cwd=cwd, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    folders = [p for p in Path(cwd).iterdir() if p.is_dir()]
    assert len(folders) == 1, folders
    return folders[0]


def counts_of(folder, cycle):
    return np.fromfile(Path(folder) / f"vdm_photon_data_cycle_{cycle}.dat", dtype="<i4")


def tags_of(folder, cycle):
    return np.fromfile(Path(folder) / f"vdm_photon_timetags_cycle_{cycle}.dat", dtype="<i8")


def nanotimes_of(folder, cycle):
    return np.fromfile(Path(folder) / f"vdm_photon_nanotimes_cycle_{cycle}.dat", dtype="<u2")


def without_computation_time(report):
    """The report but for its computation time, which differs from run to run."""
    return "".join(line for line in report.splitlines(keepends=True)
                   if not line.startswith("Computation time: "))

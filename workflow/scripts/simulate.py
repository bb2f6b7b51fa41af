"""One simulator run of a sweep, pinned to a known folder.

The simulator runs in a job folder beside the target and creates its random-named output
folder there; only a run that ended with status 0, announced its folder and wrote its report
is renamed to the target, with run.json beside its files. Anything else fails the job with
the simulator's own message and leaves no target behind.
"""

import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time
from pathlib import Path

import checkout  # noqa: F401 (the analysis package, for the reader of the first line)
import jobrun
from dialogue import dialogue_lines, menu_difference
from velkadrimonta_analyze.console import announced_folder

REPORT = "vdm_photon_parameter.txt"


class RunFailed(Exception):
    pass


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def _write_json(path, data):
    temporary = path.with_name(f".{path.name}.tmp")
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
    os.replace(temporary, path)


def _announced_folder(stdout_log):
    """The output folder the run's first line names, or None."""
    with open(stdout_log, encoding="utf-8", errors="replace") as f:
        folder = announced_folder(f.readline())
    return None if folder is None else Path(folder)


def _version(command, cwd):
    try:
        done = subprocess.run(
            [command, "--version"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10, cwd=cwd
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def run(simulator, settings, seed, threads, target, stdout_log, stderr_log, label=None, identity=None, time_tags=False):
    """Runs the simulator for one (point, repeat) and returns its run record.

    `identity` (point and repeat) leads the record. Raises RunFailed with the simulator's
    message when the run did not complete.
    """
    target = Path(target)
    label = label or str(target)
    job = target.parent / f".{target.name}.job"
    if job.exists():
        shutil.rmtree(job)  # left by an interrupted job
    if target.exists():
        shutil.rmtree(target)
    job.mkdir(parents=True)
    for log in (stdout_log, stderr_log):
        Path(log).parent.mkdir(parents=True, exist_ok=True)

    command = [str(Path(simulator).resolve()), "--seed", str(seed)] + (["--time-tags"] if time_tags else [])
    # The answers are typed by item number: a simulator whose dialogue is another one would
    # take them for other settings. Asked in a folder of its own, which it leaves in no way.
    (job / "menu").mkdir()
    part = menu_difference(command[0], cwd=job / "menu")
    if part is not None:
        shutil.rmtree(job, ignore_errors=True)
        raise RunFailed(
            f"{label}: {command[0]} describes another dialogue than the workflow types: its --dump-menu "
            f"differs from workflow/scripts/menu.json in {part!r}; run the simulator of this checkout, "
            f"or write menu.json anew for it (python3 workflow/scripts/dialogue.py --write-menu SIMULATOR)"
        )
    shutil.rmtree(job / "menu")

    lines = dialogue_lines(settings)
    dialogue = job / "dialogue.txt"
    dialogue.write_text("".join(line + "\n" for line in lines), encoding="ascii")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    record = dict(identity or {})
    record.update({
        "settings": settings,
        "seed": seed,
        "command": command,
        "threads": threads,
        # CPUs the run may use: all of the machine's locally, the job's own under Slurm.
        "cpus_bound": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
        "dialogue": lines,
        "host": platform.node(),
        "slurm_job_id": os.environ.get("SLURM_JOB_ID"),
        # The node, not the host: the nodes of a cluster on one machine share its host name.
        "slurm_node": os.environ.get("SLURMD_NODENAME"),
        "started_utc": _now(),
    })
    start = time.perf_counter()
    try:
        with open(dialogue, "rb") as stdin, open(stdout_log, "wb") as out:
            ended = jobrun.run(command, stderr_log, stdin=stdin, stdout=out, cwd=job, env=env)
    except OSError as e:
        shutil.rmtree(job, ignore_errors=True)
        raise RunFailed(f"{label}: cannot start {command[0]}: {e.strerror}") from None
    status = ended.status
    record["wall_seconds"] = time.perf_counter() - start
    record["finished_utc"] = _now()
    record["exit_status"] = status
    try:
        if status != 0:
            raise RunFailed(f"{label}: {ended.message('velkadrimonta', stderr_log)}")
        folders = [p for p in job.iterdir() if p.is_dir()]
        announced = _announced_folder(stdout_log)
        if len(folders) != 1 or announced is None or announced.name != folders[0].name:
            found = ", ".join(sorted(p.name for p in folders)) or "none"
            raise RunFailed(
                f"{label}: expected the one output folder the simulator announces; "
                f"announced {announced or 'none'}, found {found}"
            )
        output = folders[0]
        if not (output / REPORT).is_file():
            raise RunFailed(f"{label}: the run wrote no {REPORT} (see {stdout_log})")
        record["simulator_folder"] = output.name
        record["simulator_version"] = _version(command[0], job)
        os.replace(dialogue, output / "dialogue.txt")
        traces = sorted(job.glob("species_*_mol_*_pos_cycle_*.txt"))
        if traces:
            (output / "traces").mkdir()
            for path in traces:
                os.replace(path, output / "traces" / path.name)
        _write_json(output / "run.json", record)
        os.replace(output, target)
    finally:
        shutil.rmtree(job, ignore_errors=True)
    return record


def main(smk):
    label = f"simulate {smk.wildcards.point} repeat {smk.wildcards.repeat}"
    try:
        run(
            smk.input.simulator,
            dict(smk.params.settings),
            smk.params.seed,
            smk.threads,
            smk.output[0],
            smk.log.stdout,
            smk.log.stderr,
            label=label,
            identity={"point": smk.wildcards.point, "repeat": int(smk.wildcards.repeat)},
            time_tags=smk.params.time_tags,
        )
    except RunFailed as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)


if "snakemake" in globals():
    main(snakemake)  # noqa: F821

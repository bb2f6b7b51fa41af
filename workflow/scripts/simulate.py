"""One simulator run of a sweep, pinned to a known folder.

The run's settings and seed go into a run file in a job folder beside the target, and the
simulator runs it there (`velkadrimonta --run FILE`), creating its random-named output folder;
only a run that ended with status 0, announced its folder and wrote its report and the run.toml
of the settings it was given is renamed to the target, with run.json beside its files.
Anything else fails the job with the simulator's own message and leaves no target behind.
"""

import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import checkout  # noqa: F401 (the analysis package, for the reader of the first line and the file names)
import jobrun
import runfile
from velkadrimonta_analyze.reading import facts
from velkadrimonta_analyze.reading.announcement import announced_folder

REPORT = facts.FILES["report"]
# The run file the job writes, and the one the simulator writes into its folder.
RUN_FILE = "sweep-run.toml"
RUN_TOML = facts.FILES["run_file"]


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


def _described_schema(binary, cwd):
    """The run file's schema the binary prints (--dump-schema), or None for one that has none."""
    try:
        done = subprocess.run([str(binary), "--dump-schema"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60, cwd=cwd)
        return json.loads(done.stdout) if done.returncode == 0 else None
    except (OSError, subprocess.TimeoutExpired, ValueError):
        return None


def _first_difference(a, b, where=""):
    """The key path of the first place where a and b differ (`properties.wxy_um.default`), or None."""
    if isinstance(a, dict) and isinstance(b, dict):
        for key in [*a, *(k for k in b if k not in a)]:
            if key not in a or key not in b:
                return f"{where}.{key}".lstrip(".")
            found = _first_difference(a[key], b[key], f"{where}.{key}")
            if found is not None:
                return found
        return None
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        return next((found for i, (x, y) in enumerate(zip(a, b))
                     if (found := _first_difference(x, y, f"{where}[{i}]")) is not None), None)
    return None if a == b and type(a) is type(b) else where.lstrip(".") or "the whole schema"


def schema_refusal(binary, cwd=None):
    """Why the binary cannot run the run files the workflow writes, or None when it can: it
    must describe them (--dump-schema) exactly as schemas/run.schema.json does."""
    described = _described_schema(binary, cwd)
    if described is None:
        return (f"{binary} does not run run files (it has no --dump-schema, so no --run); "
                "run the simulator of this checkout")
    where = _first_difference(described, runfile.SCHEMA)
    if where is not None:
        return (f"{binary} reads other run files than the workflow writes: its --dump-schema differs from "
                f"schemas/run.schema.json in {where!r}; run the simulator of this checkout")
    return None


def _records(given, recorded):
    """Whether the simulator's run.toml records a given value: a table where each of its given
    keys is recorded so (run.toml fills in the rest with their defaults), a list of tables entry
    by entry, a value as given (a switch as a switch)."""
    if isinstance(given, dict):
        return isinstance(recorded, dict) and all(_records(v, recorded.get(k)) for k, v in given.items())
    if isinstance(given, list):
        return (isinstance(recorded, list) and len(given) == len(recorded)
                and all(_records(g, r) for g, r in zip(given, recorded)))
    return recorded == given and isinstance(recorded, bool) == isinstance(given, bool)


def _recorded_difference(written, recorded):
    """The first key of the run file given whose value the simulator's run.toml records
    otherwise, or None."""
    for key, value in written.items():
        if not _records(value, recorded.get(key)):
            return key
    return None


def run(simulator, settings, seed, threads, target, stdout_log, stderr_log, label=None, identity=None,
        time_tags=False, clock_s=None):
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

    command = [str(Path(simulator).resolve()), "--run", RUN_FILE]
    # A simulator that reads run files otherwise could take a key for another setting, or
    # refuse it in every run. Asked in a folder of its own, which it leaves in no way.
    (job / "schema").mkdir()
    refusal = schema_refusal(command[0], cwd=job / "schema")
    if refusal is not None:
        shutil.rmtree(job, ignore_errors=True)
        raise RunFailed(f"{label}: {refusal}")
    shutil.rmtree(job / "schema")

    values = runfile.run_values(settings, seed=seed, time_tags=time_tags, clock_s=clock_s)
    runfile.write_run_file(values, job / RUN_FILE)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    record = dict(identity or {})
    record.update({
        "settings": settings,
        "seed": seed,
        "command": command,
        "threads": threads,
        # CPUs the run may use: all of the machine's locally, the job's own under Slurm.
        "cpus_bound": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
        "host": platform.node(),
        "slurm_job_id": os.environ.get("SLURM_JOB_ID"),
        # The node, not the host: the nodes of a cluster on one machine share its host name.
        "slurm_node": os.environ.get("SLURMD_NODENAME"),
        "started_utc": _now(),
    })
    start = time.perf_counter()
    try:
        with open(stdout_log, "wb") as out:
            ended = jobrun.run(command, stderr_log, stdin=subprocess.DEVNULL, stdout=out, cwd=job, env=env)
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
        try:
            with open(output / RUN_TOML, "rb") as f:
                recorded = tomllib.load(f)
        except (OSError, tomllib.TOMLDecodeError) as e:
            raise RunFailed(f"{label}: the run wrote no readable {RUN_TOML}: {e}") from None
        key = _recorded_difference(values, recorded)
        if key is not None:
            raise RunFailed(f"{label}: the simulator's {RUN_TOML} records another {key} than the run file gave "
                            f"({recorded.get(key)!r} for {values[key]!r})")
        record["simulator_folder"] = output.name
        record["simulator_version"] = _version(command[0], job)
        traces = sorted(job.glob(facts.glob_pattern("trace")))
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
            clock_s=smk.params.clock_s,
        )
    except RunFailed as e:
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)


if "snakemake" in globals():
    main(snakemake)  # noqa: F821

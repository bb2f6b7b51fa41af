import filecmp
import json
import os
import shutil
import signal
import stat
import subprocess
import time
import tomllib
from pathlib import Path

import pytest

import analyze
import runfile
import simulate
import sweep
from conftest import (check_quick_sweep, python_limited, quick_config, read_run, slurm_options, snakemake,
                      snakemake_command)


@pytest.fixture(scope="module")
def quick_sweep(tmp_path_factory, binary):
    workdir = tmp_path_factory.mktemp("quick")
    config = quick_config()
    config["simulator"] = binary
    done = snakemake(workdir, config, "--cores", "2")
    assert done.returncode == 0, done.stderr[-4000:]
    return workdir, config


def test_the_quick_sweep_agrees_with_theory(quick_sweep):
    check_quick_sweep(*quick_sweep)


def test_a_finished_sweep_has_nothing_left_to_do(quick_sweep):
    workdir, config = quick_sweep
    done = snakemake(workdir, config, "--cores", "2")
    assert done.returncode == 0
    assert "Nothing to be done" in done.stderr


def test_a_run_done_again_gives_the_same_photons(quick_sweep):
    workdir, config = quick_sweep
    point = sweep.check_config(config).points[0].name
    run = workdir / "results" / "runs" / point / "2"
    kept = workdir / "kept"
    shutil.copytree(run, kept)
    done = snakemake(workdir, config, "--cores", "2", "--force", f"results/runs/{point}/2")
    assert done.returncode == 0, done.stderr[-4000:]
    for c in range(1, config["settings"]["cycles"] + 1):
        name = f"vdm_photon_data_cycle_{c}.dat"
        assert filecmp.cmp(kept / name, run / name, shallow=False)
    assert read_run(kept)["seed"] == read_run(run)["seed"]


_CHECKOUTS = object()


def _fake(tmp_path, body, schema=_CHECKOUTS):
    """A stand-in simulator running `body`; it describes the run file by `schema` (by default
    schemas/run.schema.json), or, with None, not at all, as a build from before --run."""
    path = tmp_path / "fake-simulator"
    if schema is None:
        describe = '[ "$1" = --dump-schema ] && exit 2\n'
    else:
        schema = runfile.SCHEMA if schema is _CHECKOUTS else schema
        (tmp_path / "schema.json").write_text(json.dumps(schema), encoding="utf-8")
        describe = f'[ "$1" = --dump-schema ] && exec cat "{tmp_path / "schema.json"}"\n'
    path.write_text("#!/bin/sh\n" + describe + body, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


ANNOUNCE = 'echo "create_directory() = \\"$PWD/AAAA\\""; '
# A run that writes its folder as the simulator does: the report, and run.toml of what it was given.
MADE = ANNOUNCE + "mkdir AAAA; cp sweep-run.toml AAAA/run.toml; touch AAAA/vdm_photon_parameter.txt"


def _schema_with(change):
    schema = json.loads(json.dumps(runfile.SCHEMA))
    change(schema)
    return schema


@pytest.mark.parametrize(
    "schema, message",
    [
        (None, "does not run run files (it has no --dump-schema, so no --run); run the simulator of this checkout"),
        (_schema_with(lambda s: s["properties"]["wxy_um"].update(default=0.6)),
         "reads other run files than the workflow writes: its --dump-schema differs from schemas/run.schema.json "
         "in 'properties.wxy_um.default'; run the simulator of this checkout"),
        (_schema_with(lambda s: s["properties"].update(wavelength_nm={"type": "number"})),
         "differs from schemas/run.schema.json in 'properties.wavelength_nm'"),
        (_schema_with(lambda s: s["required"].reverse()), "differs from schemas/run.schema.json in 'required[0]'"),
    ],
)
def test_a_simulator_that_reads_other_run_files_is_not_run(tmp_path, schema, message):
    """It could take a setting for another, or refuse it in every run: the run stops before
    the simulator starts."""
    fake = _fake(tmp_path, 'touch "$0.ran"', schema=schema)
    target = tmp_path / "runs" / "p" / "1"
    settings = sweep.check_config(quick_config()).points[0].settings
    with pytest.raises(simulate.RunFailed) as caught:
        simulate.run(fake, settings, 1, 3, target, tmp_path / "out.log", tmp_path / "err.log", label="p 1")
    assert str(caught.value).startswith(f"p 1: {fake} ") and message in str(caught.value)
    assert not Path(f"{fake}.ran").exists() and os.listdir(target.parent) == []
    # The checkout's schema is run.
    fake = _fake(tmp_path, MADE + '; touch "$0.ran"')
    simulate.run(fake, settings, 1, 3, target, tmp_path / "out.log", tmp_path / "err.log", label="p 1")
    assert Path(f"{fake}.ran").exists()
    assert sorted(os.listdir(target)) == ["run.json", "run.toml", "vdm_photon_parameter.txt"]


@pytest.mark.parametrize(
    "body, message",
    [
        ("echo 'error: cannot write \"x.dat\": No space left on device' >&2; exit 1",
         'velkadrimonta ended with exit status 1:\nerror: cannot write "x.dat": No space left on device'),
        (ANNOUNCE + "mkdir AAAA; exit 0", "the run wrote no vdm_photon_parameter.txt"),
        (ANNOUNCE + "mkdir AAAA BBBB; touch AAAA/vdm_photon_parameter.txt", "found AAAA, BBBB"),
        ("mkdir AAAA; touch AAAA/vdm_photon_parameter.txt", "announced none, found AAAA"),
        (ANNOUNCE + "mkdir AAAA; touch AAAA/vdm_photon_parameter.txt", "the run wrote no readable run.toml"),
        (ANNOUNCE + "mkdir AAAA; echo 'seed = ' > AAAA/run.toml; touch AAAA/vdm_photon_parameter.txt",
         "the run wrote no readable run.toml: Invalid value (at line 1, column 8)"),
        (MADE + "; sed -i 's/^seed = .*/seed = 5/' AAAA/run.toml",
         "the simulator's run.toml records another seed than the run file gave (5 for 1)"),
        (MADE + "; sed -i 's/^molecules = .*/molecules = 99/' AAAA/run.toml",
         "the simulator's run.toml records another species than the run file gave"),
        ("kill -9 $$", "velkadrimonta was killed by SIGKILL (signal 9) and wrote nothing on stderr"),
        ("echo 'half a line' >&2; kill -TERM $$", "velkadrimonta was killed by SIGTERM (signal 15):\nhalf a line"),
        ("echo OMP_NUM_THREADS=$OMP_NUM_THREADS \"$@\" >&2; exit 2",
         "exit status 2:\nOMP_NUM_THREADS=3 --run sweep-run.toml"),
    ],
)
def test_a_run_that_did_not_complete_leaves_no_result(tmp_path, body, message):
    fake = _fake(tmp_path, body)
    target = tmp_path / "runs" / "p" / "1"
    (target.parent / ".1.job").mkdir(parents=True)  # left by an interrupted job
    settings = sweep.check_config(quick_config()).points[0].settings
    with pytest.raises(simulate.RunFailed) as caught:
        simulate.run(fake, settings, 1, 3, target, tmp_path / "out.log", tmp_path / "err.log", label="p 1")
    assert message in str(caught.value)
    assert os.listdir(target.parent) == []


@pytest.mark.parametrize(
    "body, message",
    [
        ("echo 'error: no run given' >&2; exit 2",
         "velkadrimonta-analyze ended with exit status 2:\nerror: no run given"),
        ("kill -9 $$", "velkadrimonta-analyze was killed by SIGKILL (signal 9) and wrote nothing on stderr"),
    ],
)
def test_a_failed_analysis_is_told_and_leaves_no_result(tmp_path, body, message):
    fake = _fake(tmp_path, body)
    target = tmp_path / "analysis" / "p"
    with pytest.raises(analyze.AnalysisFailed) as caught:
        analyze.analyse(fake, [tmp_path / "run"], target, tmp_path / "analyze.log")
    assert str(caught.value) == message
    assert os.listdir(target.parent) == []


def test_a_failed_run_is_told_when_its_stderr_log_cannot_be_written(tmp_path):
    # /dev/full: a disk that is full while the run writes its log. A log read back would be endless.
    fake = _fake(tmp_path, "for i in $(seq 30); do echo line $i >&2; done; exit 1")
    done = python_limited(
        "import simulate, sweep\n"
        "from conftest import quick_config\n"
        "settings = sweep.check_config(quick_config()).points[0].settings\n"
        "try:\n"
        f"    simulate.run({str(fake)!r}, settings, 1, 1, {str(tmp_path / 'runs' / '1')!r}, "
        f"{str(tmp_path / 'out.log')!r}, '/dev/full', label='p 1')\n"
        "except simulate.RunFailed as e:\n"
        "    print(e)\n"
    )
    assert done.stdout == (
        "p 1: velkadrimonta ended with exit status 1:\n"
        + "".join(f"line {i}\n" for i in range(11, 31))
        + "(the log /dev/full could not be written: No space left on device; these are the last lines kept)\n"
    ), done.stderr[-2000:]


def test_a_sweep_whose_snakemake_was_stopped_goes_on_with_a_plain_rerun(binary, tmp_path):
    # SIGINT to snakemake's own process (not its group, as Ctrl-C would): it waits for the
    # running job, which finishes, and leaves without taking note of it.
    fake = _fake(tmp_path, f'sleep 2 </dev/null >/dev/null 2>&1; exec {binary} "$@"\n')
    config = quick_config()
    config["simulator"] = str(fake)
    config["settings"]["total_steps"] = 20000
    point = sweep.check_config(config).points[0].name
    target = f"results/runs/{point}/1"
    job = tmp_path / "results" / "runs" / point / ".1.job"
    proc = subprocess.Popen(snakemake_command(tmp_path, config, "--cores", "1", target),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not job.exists() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        assert job.exists()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) != 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert read_run(tmp_path / target)["exit_status"] == 0
    done = snakemake(tmp_path, config, "--cores", "1", target)
    assert done.returncode == 0, done.stderr[-4000:]
    assert "Nothing to be done" in done.stderr


def test_a_failed_run_fails_its_job_and_the_others_go_on(binary, tmp_path):
    # Fails the runs at D = 30 um^2/s with a message of the simulator's kind.
    fake = _fake(
        tmp_path,
        'case "$(cat sweep-run.toml)" in *"diffusion_um2_per_s = 30.0"*) echo "error: cannot write '
        '\\"vdm_photon_data_cycle_1.dat\\": No space left on device" >&2; exit 1;; esac\n'
        f'exec {binary} "$@"\n',
    )
    config = quick_config()
    config["simulator"] = str(fake)
    config["settings"]["total_steps"] = 20000
    plan = sweep.check_config(config)
    targets = [f"results/runs/{p.name}/{r}" for p, r in plan.runs()]
    done = snakemake(tmp_path, config, "--cores", "2", "--keep-going", *targets)
    assert done.returncode != 0
    failed = "diffusion_um2_per_s-30"
    assert (
        f"error: simulate {failed} repeat 1: velkadrimonta ended with exit status 1:\n"
        'error: cannot write "vdm_photon_data_cycle_1.dat": No space left on device' in done.stderr
    )
    runs = tmp_path / "results" / "runs"
    for point, repeat in plan.runs():
        assert (runs / point.name / str(repeat)).is_dir() == (point.name != failed)
    assert not (runs / failed).exists() or os.listdir(runs / failed) == []
    log = tmp_path / "logs" / "simulate" / failed / "1.stderr.log"
    assert "No space left on device" in log.read_text()


def test_an_interrupted_sweep_leaves_nothing_that_looks_finished(binary, tmp_path):
    # A simulator that has written its folder and report halfway and then hangs.
    fake = _fake(tmp_path, ANNOUNCE + "mkdir AAAA; echo Cycle > AAAA/vdm_photon_parameter.txt; exec sleep 60")
    config = quick_config()
    config["simulator"] = str(fake)
    point = sweep.check_config(config).points[0].name
    target = f"results/runs/{point}/1"
    started = tmp_path / "results" / "runs" / point / ".1.job" / "AAAA" / "vdm_photon_parameter.txt"
    proc = subprocess.Popen(
        snakemake_command(tmp_path, config, "--cores", "1", target),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not started.exists() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
        assert started.exists()
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert not (tmp_path / target).exists()
    config["simulator"] = binary
    done = snakemake(tmp_path, config, "--cores", "1", target)
    assert done.returncode == 0, done.stderr[-4000:]
    assert read_run(tmp_path / target)["exit_status"] == 0
    assert sorted(os.listdir(tmp_path / "results" / "runs" / point)) == ["1"]


@pytest.mark.skipif(os.environ.get("VDM_TEST_SLURM") != "1",
                    reason="no Slurm cluster (VDM_TEST_SLURM=1 with one running)")
def test_the_quick_sweep_through_slurm_agrees_with_theory(binary, tmp_path):
    config = quick_config()
    config["simulator"] = binary
    config["threads"] = 2
    done = snakemake(tmp_path, config, *slurm_options(6, 1000))
    assert done.returncode == 0, done.stderr[-4000:]
    check_quick_sweep(tmp_path, config)
    plan = sweep.check_config(config)
    for point, repeat in plan.runs():
        record = read_run(tmp_path / "results" / "runs" / point.name / str(repeat))
        assert record["slurm_job_id"], record
        # task/affinity binds the job to the CPUs it asked for.
        assert record["threads"] == record["cpus_bound"] == 2, record
    logs = list(Path(tmp_path, ".snakemake", "slurm_logs").rglob("*.log"))
    assert len(logs) == len(plan.runs()) + len(plan.points)


def test_time_tags_and_the_clock_go_into_the_run_file(tmp_path):
    fake = _fake(tmp_path, '[ "$1" = --version ] && exit 0; ' + MADE)
    settings = sweep.check_config(quick_config()).points[0].settings
    target = tmp_path / "runs" / "p" / "1"
    for time_tags, clock_s in ((False, None), (True, None), (True, 1e-10)):
        record = simulate.run(fake, settings, 7, 1, target, tmp_path / "o.log", tmp_path / "e.log",
                              time_tags=time_tags, clock_s=clock_s)
        assert record["command"][1:] == ["--run", "sweep-run.toml"]
        with open(target / "run.toml", "rb") as f:
            given = tomllib.load(f)
        assert (given["seed"], given["time_tags"], given.get("clock_s")) == (7, time_tags, clock_s)


def test_a_sweep_exports_every_run_in_each_format(binary, tmp_path):
    config = quick_config()
    config.update(simulator=binary, repeats=1, export=["photon-hdf5", "ptu"])
    config["settings"].update(total_steps=20000, cycles=2)
    config["vary"] = {"grid": {"species1.diffusion_um2_per_s": [30]}}
    done = snakemake(tmp_path, config, "--cores", "2")
    assert done.returncode == 0, done.stderr[-4000:]
    point = sweep.check_config(config).points[0].name
    run = read_run(tmp_path / "results" / "runs" / point / "1")
    for fmt, ext in (("photon-hdf5", "h5"), ("ptu", "ptu")):
        folder = tmp_path / "results" / "export" / fmt / point / "1"
        listed = sorted(n for n in os.listdir(folder) if not n.startswith("."))
        assert listed == [f"cycle_1.{ext}", f"cycle_2.{ext}", "export.json"]
        record = json.loads((folder / "export.json").read_text())
        # The run's own seed places the arrival times.
        assert record["seed"] == run["seed"] and record["seed_source"] == "run.json"
        assert [f["placement_seed"] for f in record["files"]] == [run["seed"]] * 2
        assert (tmp_path / "logs" / "export" / fmt / point / "1.log").is_file()


def test_stale_marks_of_whole_outputs_are_cleared_those_of_unfinished_ones_kept(tmp_path):
    # What a sweep stopped during its export jobs leaves: marks on finished and on unfinished outputs.
    import base64

    import marks

    whole = {
        "results/runs/p/1": "run.json",
        "results/analysis/p": "fit.json",
        "results/export/ptu/p/1": "export.json",
        "results/export/photon-hdf5/p/1": "export.json",
    }
    unfinished = ["results/runs/p/2", "results/export/ptu/p/2", "results/export/photon-hdf5/p/3", "build/vdm"]
    for output, last in whole.items():
        (tmp_path / output).mkdir(parents=True)
        (tmp_path / output / last).write_text("{}\n")
    (tmp_path / "results/export/ptu/p/2").mkdir(parents=True)  # its job was stopped before the rename
    folder = tmp_path / ".snakemake" / "incomplete"
    folder.mkdir(parents=True)
    for output in [*whole, *unfinished]:
        (folder / base64.urlsafe_b64encode(output.encode()).decode()).write_text("")
    assert marks.clear_stale(str(tmp_path)) == sorted(whole)
    left = sorted(base64.urlsafe_b64decode(name).decode() for name in os.listdir(folder))
    assert left == sorted(unfinished)

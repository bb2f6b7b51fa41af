"""Ctrl-C and the progress bar, in a Python child process as a user meets them."""

import os
import signal
import subprocess
import sys
import time

import pytest

# A run of many seconds (2000 molecules, 10^8 steps a cycle) in a child: it says its
# threads, runs with a progress bar on standard error, and says how it ended.
INTERRUPTED_CHILD = """
import os, sys, tqdm, velkadrimonta
tqdm.tqdm.monitor_interval = 0  # the bar's own monitor thread would count as one more
def threads():
    return len(os.listdir("/proc/self/task"))
before = threads()
shown = velkadrimonta.Cycles._show_progress
def show(self, finished, step):  # the first step of the cycle: it runs
    if finished == 0 and step == 0:
        print("running", flush=True)
    shown(self, finished, step)
velkadrimonta.Cycles._show_progress = show
settings = {"total_steps": 10**8, "cycles": 3, "seed": 1, "species": [
    {"molecules": 2000, "diffusion_um2_per_s": 10.0, "brightness_photons_per_s": 100000.0,
     "saturation_photons_per_s": 0.0, "bleach_limit_photons": 0}]}
try:
    velkadrimonta.simulate(settings, threads=4, out=sys.argv[1], progress=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt, threads", before, threads(), flush=True)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
def test_ctrl_c_stops_the_cycle_and_raises_keyboard_interrupt(tmp_path):
    run = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, str(tmp_path)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The progress of the cycle's first step, from the engine: the cycle runs.
    assert run.stdout.readline() == "running\n"
    run.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, err = run.communicate(timeout=120)
    stopped_in = time.monotonic() - sent
    assert run.returncode == 0, err
    # Back to the threads it had before the run: none of the engine's is left.
    said, before, after = out.strip().rsplit(" ", 2)
    assert said == "KeyboardInterrupt, threads" and before == after, out
    assert "Traceback" not in err and "Warning" not in err, err
    # The folder as the program leaves it: the finished cycles (none) and their report.
    (folder,) = tmp_path.iterdir()
    assert sorted(os.listdir(folder)) == ["run.toml", "vdm_photon_parameter.txt"]
    report = (folder / "vdm_photon_parameter.txt").read_text()
    assert "Cycle-Anzahl:\t\t0\n" in report and "===============\n\n\n" in report
    # Not a timed test: a cycle takes minutes, the stop one block of steps.
    assert stopped_in < 60


PROGRESS_CHILD = """
import velkadrimonta
settings = {"total_steps": 200000, "cycles": 2, "seed": 1, "species": [
    {"molecules": 5, "diffusion_um2_per_s": 10.0, "brightness_photons_per_s": 100000.0,
     "saturation_photons_per_s": 0.0, "bleach_limit_photons": 0}]}
run = velkadrimonta.simulate(settings, progress=True)
print(len(run.counts))
"""


def test_progress_shows_a_bar_to_the_end_of_the_last_cycle():
    done = subprocess.run([sys.executable, "-c", PROGRESS_CHILD], capture_output=True, text=True,
                          timeout=120)
    out, err = done.stdout, done.stderr
    assert done.returncode == 0 and out == "2\n", err
    last = err.replace("\r", "\n").strip().split("\n")[-1]
    assert last.startswith("cycle 2/2: 100%") and "400k/400k" in last, err


# After a run, Ctrl-C still interrupts a blocking read: Python's handler came back as it was,
# not one that restarts the read.
READING_CHILD = """
import os, velkadrimonta
velkadrimonta.simulate({"total_steps": 1000, "cycles": 2, "seed": 1, "species": [
    {"molecules": 5, "diffusion_um2_per_s": 10.0, "brightness_photons_per_s": 100000.0,
     "saturation_photons_per_s": 0.0, "bleach_limit_photons": 0}]})
r, w = os.pipe()
try:
    print("reading", flush=True)
    os.read(r, 1)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


def test_ctrl_c_after_a_run_interrupts_a_blocking_read():
    run = subprocess.Popen([sys.executable, "-c", READING_CHILD], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    assert run.stdout.readline() == "reading\n"
    time.sleep(0.2)  # into the read
    run.send_signal(signal.SIGINT)
    out, err = run.communicate(timeout=60)
    assert out == "KeyboardInterrupt\n", err

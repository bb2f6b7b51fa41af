"""The Python module against the program: the time of the same run (simulate() in a Python
process against velkadrimonta --run in its own, by turns, pinned with taskset), and the peak
memory of a 10^8-step run against the counts it returns.

    bench/python_module.py BUILD [--cores 0] [--repeats 5] [--steps N] [--memory-only]

BUILD is a build folder with the program and the module (build/release). Prints one line per
figure; bench/README.md keeps them. Not a test: the figures depend on the machine and its load.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# A cycle of 400 molecules of the default geometry: a few seconds on one thread.
SETTINGS = {"cycles": 2, "seed": 11, "species": [
    {"molecules": 400, "diffusion_um2_per_s": 10.0, "brightness_photons_per_s": 100000.0,
     "saturation_photons_per_s": 0.0, "bleach_limit_photons": 0}]}

# simulate() timed inside its process, from the call to its return; the peak resident memory.
MODULE_RUN = """
import json, resource, sys, time
import velkadrimonta
settings, threads, out = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3] or None
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
began = time.perf_counter()
run = velkadrimonta.simulate(settings, threads=threads, out=out)
took = time.perf_counter() - began
counts = sum(c.nbytes for c in run.counts)
print(json.dumps({"seconds": took, "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                  "before_kib": before, "counts_bytes": counts}))
"""

# The program's wall time and peak memory, measured by a parent that does nothing else.
PROGRAM_RUN = """
import json, resource, subprocess, sys, time
began = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
took = time.perf_counter() - began
print(json.dumps({"seconds": took, "peak_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
"""


def toml_text(settings):
    lines = [f"{k} = {json.dumps(v)}" for k, v in settings.items() if k != "species"]
    for s in settings["species"]:
        lines += ["", "[[species]]"] + [f"{k} = {json.dumps(v)}" for k, v in s.items()]
    return "\n".join(lines) + "\n"


def pinned(cores, command):
    return ["taskset", "-c", cores, *command]


def run_module(build, settings, threads, cores, out=""):
    env = {**os.environ, "PYTHONPATH": str(build / "python")}
    done = subprocess.run(pinned(cores, [sys.executable, "-c", MODULE_RUN, json.dumps(settings),
                                         json.dumps(threads), out]),
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout)


def run_program(build, settings, threads, cores, scratch):
    path = Path(scratch) / "bench.toml"
    path.write_text(toml_text(settings))
    env = {**os.environ} if threads is None else {**os.environ, "OMP_NUM_THREADS": str(threads)}
    done = subprocess.run(pinned(cores, [sys.executable, "-c", PROGRAM_RUN, str(build / "velkadrimonta"),
                                         "--run", str(path)]),
                          capture_output=True, text=True, cwd=scratch, env=env, check=True)
    return json.loads(done.stdout)


def clean(scratch):
    for entry in Path(scratch).iterdir():
        if entry.is_dir():
            for f in entry.iterdir():
                f.unlink()
            entry.rmdir()


def compare(build, settings, threads, cores, repeats):
    """Medians of runs by turns; the module once without files and once with out= (as the
    program, which writes its files)."""
    times = {"program": [], "module": [], "module, out=": []}
    with tempfile.TemporaryDirectory() as scratch:
        for _ in range(repeats):
            times["program"].append(run_program(build, settings, threads, cores, scratch)["seconds"])
            clean(scratch)
            times["module"].append(run_module(build, settings, threads, cores)["seconds"])
            times["module, out="].append(run_module(build, settings, threads, cores, scratch)["seconds"])
            clean(scratch)
    medians = {k: statistics.median(v) for k, v in times.items()}
    molecules = settings["species"][0]["molecules"]
    label = (f"{molecules} molecules x {settings['total_steps']} steps x {settings['cycles']} cycles, "
             + ("all threads" if threads is None else f"{threads} thread"))
    print(f"{label} on cores {cores}: program {medians['program']:.3f} s, module "
          f"{medians['module']:.3f} s ({medians['module'] / medians['program'] - 1:+.1%}), "
          f"module with out= {medians['module, out=']:.3f} s "
          f"({medians['module, out='] / medians['program'] - 1:+.1%}); "
          f"spread {', '.join(f'{k} {min(v):.3f}..{max(v):.3f}' for k, v in times.items())}")


def memory(build, cores):
    """Peak resident memory of a run of 10^8 steps a cycle, two cycles, ten molecules: the
    module against the program and the counts it hands over."""
    settings = {**SETTINGS, "total_steps": 10**8, "species": [dict(SETTINGS["species"][0], molecules=10)]}
    module = run_module(build, settings, None, cores)
    with tempfile.TemporaryDirectory() as scratch:
        program = run_program(build, settings, None, cores, scratch)
    counts = module["counts_bytes"] / 2**20
    mib = {k: v / 1024 for k, v in (("module", module["peak_kib"]), ("start", module["before_kib"]),
                                    ("program", program["peak_kib"]))}
    print(f"10^8 steps x 2 cycles: module peak {mib['module']:.0f} MiB (Python with NumPy "
          f"{mib['start']:.0f} MiB before the run), counts {counts:.0f} MiB, program peak "
          f"{mib['program']:.0f} MiB (one cycle's counts and the engine); module - start - counts = "
          f"{mib['module'] - mib['start'] - counts:.0f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=Path)
    parser.add_argument("--cores", default="0", help="taskset core list of the one-thread runs")
    parser.add_argument("--all-cores", default=f"0-{(os.cpu_count() or 1) - 1}")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--steps", type=int, default=2 * 10**6)
    parser.add_argument("--memory-only", action="store_true")
    args = parser.parse_args()
    build = args.build.resolve()
    print(f"load average before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    began = time.monotonic()
    if not args.memory_only:
        settings = {**SETTINGS, "total_steps": args.steps}
        compare(build, settings, 1, args.cores, args.repeats)
        # Ten times the molecules on all threads: a run of a few seconds there too.
        settings["species"] = [dict(SETTINGS["species"][0], molecules=10 * SETTINGS["species"][0]["molecules"])]
        compare(build, settings, None, args.all_cores, args.repeats)
    memory(build, args.all_cores)
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())} "
          f"({time.monotonic() - began:.0f} s)")


if __name__ == "__main__":
    main()

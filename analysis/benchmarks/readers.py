"""Speed of reading exported files back: PTU and Photon-HDF5, of a run without and with time tags.

    taskset -c N python3 analysis/benchmarks/readers.py [STEPS] [MEAN_COUNTS_PER_STEP]

Writes two synthetic runs (Poisson counts; one with time tags at a clock that does not divide
the step, as a --time-tags run's), exports each in both formats into a temporary folder and
times, per file and each in a process of its own, the photons read (records decoded, overflows
and all) and the photons read and binned at the run's step (what the analysis does with an
exported file), as photons per second, the median of 5 repeats. Pin it to one core (taskset) on
a quiet machine.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import numpy as np  # noqa: E402

from conftest import report_text  # noqa: E402
from velkadrimonta_analyze.writing import export  # noqa: E402
from velkadrimonta_analyze.reading import inputs  # noqa: E402

TIME_STEP = 2.66667e-06  # as the report shows it
TRUE_STEP = 0.04**2 / (6 * 100.0)  # the simulator's step of 0.04 um at 100 um^2/s: 2666666.67 ticks
CLOCK = 1e-12


def median_time(action, repeats=5):
    action()  # the files into the page cache
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def write_run(folder, steps, mean, time_tags):
    os.makedirs(folder)
    text = report_text(cycles=1, steps=steps, time_step=TIME_STEP)
    if time_tags:
        text += f"Detector model: continuous (time tags)\nClock: {CLOCK:g} s\n"
    with open(os.path.join(folder, "vdm_photon_parameter.txt"), "w") as f:
        f.write(text)
    rng = np.random.default_rng(1)
    counts = rng.poisson(mean, steps).astype("<i4")
    counts.tofile(os.path.join(folder, "vdm_photon_data_cycle_1.dat"))
    if time_tags:
        per_step = TRUE_STEP / CLOCK  # not a whole number of ticks
        steps_of = np.repeat(np.arange(steps, dtype=np.int64), counts)
        first = np.ceil(np.arange(steps + 1) * per_step).astype(np.int64)
        width = first[steps_of + 1] - first[steps_of]
        ticks = first[steps_of] + (rng.random(steps_of.size) * width).astype(np.int64)
        ticks.sort()
        ticks.astype("<i8").tofile(os.path.join(folder, "vdm_photon_timetags_cycle_1.dat"))
    return int(counts.sum())


def read_all(path):
    opened = inputs.open_file(path)
    try:
        return sum(chunk.size for chunk in opened.chunks())
    finally:
        opened.close()


def measure(path, steps):
    """Times one file in a process of its own (what the ones before leave in memory changes the figures)."""
    photons = read_all(path)
    read = median_time(lambda: read_all(path))
    binned = median_time(lambda: inputs.load(path, steps))
    print(
        f"{photons} photons: read {photons / read / 1e6:6.1f} M photons/s ({read:.3f} s), "
        f"read and binned {photons / binned / 1e6:6.1f} M photons/s ({binned:.3f} s)"
    )


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--measure":
        return measure(sys.argv[2], int(sys.argv[3]))
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    mean = float(sys.argv[2]) if len(sys.argv) > 2 else 0.5
    with tempfile.TemporaryDirectory() as tmp:
        for name, time_tags in (("placed", False), ("time tags", True)):
            run = os.path.join(tmp, name.replace(" ", "_"))
            photons = write_run(run, steps, mean, time_tags)
            for kind, extension in (("ptu", ".ptu"), ("photon-hdf5", ".h5")):
                out = os.path.join(tmp, f"{name}-{kind}".replace(" ", "_"))
                export.export([run], kind, out, seed=1, quiet=True)
                path = os.path.join(out, "cycle_1" + extension)
                assert read_all(path) == photons
                line = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", path, str(steps)],
                                      capture_output=True, text=True, check=True).stdout
                print(f"{name:9} {kind:11} {line}", end="")


if __name__ == "__main__":
    main()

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
import subprocess
import sys
import tempfile

import numpy as np

from support import median_time, write_counts_run
from velkadrimonta_analyze import facts
from velkadrimonta_analyze.writing import export
from velkadrimonta_analyze.reading import inputs

TRUE_STEP = 0.04**2 / (6 * 100.0)  # the simulator's step of 0.04 um at 100 um^2/s: 2666666.67 ticks
CLOCK = 1e-12


def write_run(folder, steps, mean, time_tags):
    rng = np.random.default_rng(1)
    extra = f"Detector model: continuous (time tags)\nClock: {CLOCK:g} s\n" if time_tags else ""
    counts = write_counts_run(folder, rng, steps, mean, extra)
    if time_tags:
        per_step = TRUE_STEP / CLOCK  # not a whole number of ticks
        steps_of = np.repeat(np.arange(steps, dtype=np.int64), counts)
        first = np.ceil(np.arange(steps + 1) * per_step).astype(np.int64)
        width = first[steps_of + 1] - first[steps_of]
        ticks = first[steps_of] + (rng.random(steps_of.size) * width).astype(np.int64)
        ticks.sort()
        ticks.astype("<i8").tofile(os.path.join(folder, facts.file_name("time_tags", cycle=1)))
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
    read = median_time(lambda: read_all(path), 5, warm=True)
    binned = median_time(lambda: inputs.load(path, steps), 5, warm=True)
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

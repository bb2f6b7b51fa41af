"""Speed of the exporter, of reading the files back and of the time-tag correlator (one core).

    analysis/benchmarks/timetags.py [STEPS] [MEAN_COUNTS_PER_STEP]

Writes a synthetic run (Poisson counts) into a temporary folder, exports it in both formats,
reads every file back and correlates the tags; prints photons per second and file sizes.
The median of 3 repeats is given (the machine is shared: figures are noisy).
"""

import os
import sys
import tempfile

import numpy as np

from support import TIME_STEP, median_time, write_counts_run
from velkadrimonta_analyze import facts
from velkadrimonta_analyze.reading import counts, inputs, timetags
from velkadrimonta_analyze.writing import export


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    mean = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    with tempfile.TemporaryDirectory() as tmp:
        run = os.path.join(tmp, "run")
        data = write_counts_run(run, np.random.default_rng(1), steps, mean)
        photons = int(data.sum())
        print(f"{steps} steps, {photons} photons")
        count_file = os.path.join(run, facts.file_name("count", cycle=1))
        count_read = median_time(lambda: counts.load_counts(count_file, steps), 3)
        print(f"count file read: {count_read:.3f} s")
        for kind, ext in (("ptu", ".ptu"), ("photon-hdf5", ".h5")):
            out = os.path.join(tmp, kind)
            seconds = median_time(lambda: export.export([run], kind, out, seed=1, quiet=True), 3)
            size = os.path.getsize(os.path.join(out, "cycle_1" + ext))
            path = os.path.join(out, "cycle_1" + ext)
            read = median_time(lambda: inputs.load(path, steps), 3)
            print(
                f"{kind}: export {photons / seconds / 1e6:.1f} M photons/s ({seconds:.2f} s), "
                f"{size / photons * 1e6 / 1e6:.2f} MB per million photons; read back and binned {read:.3f} s "
                f"= {read / count_read:.2f} x the count file"
            )
        try:
            from velkadrimonta_analyze.correlation import tag_pairs
        except ImportError:
            return
        ticks = np.concatenate(list(timetags.cycles(timetags.read_run(run), seed=1)[0].chunks()))
        k = timetags.placed_ticks_per_step(TIME_STEP)
        seconds = median_time(lambda: tag_pairs.correlate(ticks, 1, k, steps * k), 3)
        print(f"time-tag correlator up to one step: {ticks.size / seconds / 1e6:.1f} M photons/s ({seconds:.2f} s)")


if __name__ == "__main__":
    main()

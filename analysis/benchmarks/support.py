"""What the analysis' benchmarks share: the package and the tests' fixtures on the path, the median of
repeated timings and a synthetic run of one cycle (the tests' report, Poisson counts)."""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ANALYSIS = os.path.dirname(HERE)
sys.path.insert(0, ANALYSIS)
sys.path.insert(0, os.path.join(ANALYSIS, "tests"))

from velkadrimonta_analyze import facts  # noqa: E402

TIME_STEP = 2.66667e-06  # s, as the report shows the step of 0.04 um at 100 um^2/s


def median_time(action, repeats, warm=False):
    """The median of repeats timings of action() in s; where warm, after one untimed call (the files into
    the page cache)."""
    if warm:
        action()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def write_counts_run(folder, rng, steps, mean, extra_report=""):
    """A run folder of one cycle: the tests' report of steps at TIME_STEP (extra_report after it) and
    Poisson counts of mean drawn from rng; returns the counts."""
    from conftest import report_text

    os.makedirs(folder)
    with open(os.path.join(folder, facts.file_name("report")), "w") as f:
        f.write(report_text(cycles=1, steps=steps, time_step=TIME_STEP) + extra_report)
    counts = rng.poisson(mean, steps).astype("<i4")
    counts.tofile(os.path.join(folder, facts.file_name("count", cycle=1)))
    return counts

"""The analysis' defaults and the names of what it writes, in one place: the command's options, the
Python entry point, every step that takes them and the sweep's scripts read them here. Constants
only, so that the sweep imports them without NumPy."""

M = 16  # the multiple-tau correlator's channels per level (even; -m)
SEGMENTS = 10  # a single cycle's segments for the error of G (1: none)
PLOTTED_PART = 10  # the plots show the lags up to a cycle / PLOTTED_PART, "a tenth" (--all-lags: every lag)

RESULTS_FOLDER = "analysis"  # a run's results, FOLDER/analysis/
POOLED_FOLDER = "analysis-pooled"  # the results of several runs pooled, ./analysis-pooled/
FIT_FILE = "fit.json"  # every result, in every results folder
EXPORT_MARKER = "export.json"  # written last into an export folder: the export is whole

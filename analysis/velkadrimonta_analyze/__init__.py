"""Analysis of Velkadrimonta runs: correlation, theory, fits, moments, plots.

From Python: ``velkadrimonta_analyze.analyze(run_or_folder_or_file)`` returns the curves and fits
(see ``help(velkadrimonta_analyze.analyze)``); the command ``velkadrimonta-analyze`` writes them
into a folder.
"""

__version__ = "1.0"
__all__ = ["analyze", "Analysis", "AnalysisError"]


def __getattr__(name):
    # The entry point loads NumPy and SciPy; the light modules (console, schema) are imported without them.
    if name in ("analyze", "Analysis"):
        from . import api

        return getattr(api, name)
    if name == "AnalysisError":
        from .errors import AnalysisError

        return AnalysisError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + __all__)

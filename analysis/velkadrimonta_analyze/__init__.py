"""Analysis of Velkadrimonta runs: correlation, theory, fits, moments, plots.

From Python: ``velkadrimonta_analyze.analyze(run_or_folder_or_file)`` returns the curves and fits
(see ``help(velkadrimonta_analyze.analyze)``); the command ``velkadrimonta-analyze`` writes them
into a folder.

The package follows a run's data: ``reading`` (run folders, reports, time tags, Photon-HDF5 and PTU
files), ``correlation`` (the curves and moments of the counts), ``theory`` (what the settings
predict), ``fitting`` (fits, their errors and quality), ``writing`` (the files, figures and exports);
``pipeline``, ``several_detectors``, ``measured_files`` and ``nanotimes`` take a run through them,
``cli`` and ``api`` are the command and the call.
"""

import importlib
import importlib.abc
import importlib.util
import sys

__version__ = "1.0"
__all__ = ["analyze", "Analysis", "AnalysisError"]

# The modules' names before the package had subpackages; scripts import them still
# (velkadrimonta_analyze.report, .inputs, .lifetime, ...), and each gives the moved module itself.
FORMER_NAMES = {
    "errors": "analysis_error",
    "console": "reading.announcement",
    "report": "reading.report",
    "counts": "reading.counts",
    "timetags": "reading.timetags",
    "inputs": "reading.inputs",
    "ptu": "reading.ptu",
    "photon_hdf5": "reading.photon_hdf5",
    "facts": "reading.facts",
    "ttcorrelation": "correlation.tag_pairs",
    "moments": "correlation.count_moments",
    "prediction": "theory.prediction",
    "darkstates": "theory.dark_states",
    "detector_moments": "theory.detector_moments",
    "continuous": "theory.continuous_time",
    "pileup": "theory.pileup",
    "uncertainty": "fitting.jackknife",
    "choice": "fitting.model_choice",
    "quality": "fitting.quality",
    "models": "fitting.models",
    "limits": "fitting.limits",
    "lifetime": "fitting.lifetime",
    "flcs": "fitting.flcs",
    "outputs": "writing.outputs",
    "export": "writing.export",
    "destination": "writing.destination",
    "schema": "writing.schema",
    "detectors": "several_detectors",
    "measured": "measured_files",
}


class _FormerName(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Imports a former name as the module it now names: one module object under both names."""

    def find_spec(self, fullname, path=None, target=None):
        package, _, name = fullname.rpartition(".")
        if package != __name__ or name not in FORMER_NAMES:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, spec):
        module = importlib.import_module(f"{__name__}.{FORMER_NAMES[spec.name.rpartition('.')[2]]}")
        self._spec = module.__spec__
        return module

    def exec_module(self, module):
        module.__spec__ = self._spec  # the import machinery set the former name's spec on the module

    def get_code(self, fullname):
        # python -m with a former name (velkadrimonta_analyze.export) runs the moved module as the program.
        moved = f"{__name__}.{FORMER_NAMES[fullname.rpartition('.')[2]]}"
        return compile(f"import runpy\nrunpy.run_module({moved!r}, run_name='__main__', alter_sys=True)\n",
                       fullname, "exec")


if not any(isinstance(finder, _FormerName) for finder in sys.meta_path):
    sys.meta_path.append(_FormerName())


def __getattr__(name):
    # The entry point loads NumPy and SciPy; the light modules (reading.announcement, writing.schema) are
    # imported without them.
    if name in ("analyze", "Analysis"):
        from . import api

        return getattr(api, name)
    if name == "AnalysisError":
        from .analysis_error import AnalysisError

        return AnalysisError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + __all__)

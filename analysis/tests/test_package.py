import importlib
import os
import subprocess
import sys

import pytest

import velkadrimonta_analyze
from velkadrimonta_analyze import FORMER_NAMES

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("former, now", sorted(FORMER_NAMES.items()))
def test_a_former_name_imports_the_moved_module_itself(former, now):
    moved = importlib.import_module(f"velkadrimonta_analyze.{now}")
    assert importlib.import_module(f"velkadrimonta_analyze.{former}") is moved
    assert getattr(velkadrimonta_analyze, former) is moved
    assert moved.__spec__.name == moved.__name__ == f"velkadrimonta_analyze.{now}"


def test_the_documented_imports_and_the_light_modules():
    # What the READMEs show users; the console announcement and the fit.json schema load without NumPy, as the
    # sweep's scripts import them on every run.
    code = (
        "import sys\n"
        "from velkadrimonta_analyze.console import announced_folder\n"
        "from velkadrimonta_analyze import schema\n"
        "from velkadrimonta_analyze.reading import facts\n"
        "assert facts.file_name('time_tags', cycle=3) and facts.DEFAULT_CLOCK > 0\n"
        "assert 'numpy' not in sys.modules, 'numpy loaded'\n"
        "assert announced_folder('create_directory() = \"a\\\\\\\\b\"') == 'a\\\\b'\n"
        "import velkadrimonta_analyze as vda\n"
        "from velkadrimonta_analyze.inputs import read_photons\n"
        "from velkadrimonta_analyze.report import parse_report_text, read_report\n"
        "from velkadrimonta_analyze import lifetime, pileup, timetags, ptu, photon_hdf5, detectors\n"
        "assert callable(vda.analyze) and issubclass(vda.AnalysisError, Exception)\n"
        "assert read_photons.__module__ == 'velkadrimonta_analyze.reading.inputs'\n"
        "print('ok')\n"
    )
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


@pytest.mark.parametrize("module", ["velkadrimonta_analyze.writing.export", "velkadrimonta_analyze.export"])
def test_the_export_runs_as_a_module_by_its_name_and_its_former_one(module):
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    done = subprocess.run([sys.executable, "-m", module, "--version"], env=env, capture_output=True, text=True,
                          check=False)
    version = f"velkadrimonta-export {velkadrimonta_analyze.__version__}\n"
    assert (done.returncode, done.stdout, done.stderr) == (0, version, "")
    refused = subprocess.run([sys.executable, "-m", module], env=env, capture_output=True, text=True, check=False)
    assert refused.returncode == 2 and refused.stderr.startswith("usage: velkadrimonta-export")

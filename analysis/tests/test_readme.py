"""Every Python example of the README and of the pages in docs/, run as written on a small run of the
simulator with time tags, its analysis and its export (and the pages' run files beside it): the
example's folder names are that run's, and what the examples compute (the step of each count and tag)
is held to the count file. The shell examples that run the simulator, the analysis or the exporter on a
folder run as written too."""

import contextlib
import glob
import io
import os
import re
import shutil
import subprocess
import textwrap

import numpy as np
import pytest

from conftest import ANALYSIS, LAUNCHER, dialogue
from velkadrimonta_analyze.reading.announcement import announced_folder

ROOT = os.path.dirname(ANALYSIS)
# The user's pages: the README, then docs/ by name; the developer's guide has no examples.
PAGES = [os.path.join(ROOT, "README.md")] + sorted(
    p for p in glob.glob(os.path.join(ROOT, "docs", "*.md")) if os.path.basename(p) != "DEVELOPING.md")
EXAMPLE_RUN = "tPVcP1T3ja0ONnK"  # the run folder the examples name
FENCE = re.compile(r"^( *)```(python|toml|sh)\n(.*?)^\1```$", re.M | re.S)
RUN_FILE = re.compile(r"# ([\w.-]+\.toml)\b")  # a run file's block begins with its name


def examples(language):
    """(page, code) of every example of `language`, page by page."""
    found = []
    for page in PAGES:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        name = os.path.relpath(page, ROOT)
        found += [(name, textwrap.dedent(code)) for _, kind, code in FENCE.findall(text) if kind == language]
    return found


def python_examples():
    return examples("python")


@pytest.fixture(scope="module")
def example_folder(tmp_path_factory, binary):
    where = tmp_path_factory.mktemp("readme")
    # A step of 0.02 um at 100 um^2/s, 6.66667e-07 s in the report: 666666.67 ticks of 1 ps, no whole number;
    # two species for the two-component model of the analysis' example.
    answers = dialogue(100000, [(10, 100, 300000), (10, 10, 300000)], 1, step="0.02", box="3")
    done = subprocess.run([binary, "--seed", "4", "--time-tags"], input="".join(a + "\n" for a in answers),
                          cwd=where, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    folder = where / EXAMPLE_RUN
    shutil.move(announced_folder(done.stdout.split("\n", 1)[0]), folder)
    os.symlink(EXAMPLE_RUN, where / "FOLDER")
    for _, code in examples("toml"):  # the run files the examples run
        name = RUN_FILE.match(code)
        if name:
            (where / name.group(1)).write_text(code)
    export = os.path.join(ANALYSIS, "velkadrimonta-export")
    for command in ([LAUNCHER, "-q", str(folder)], [export, "-q", str(folder), "--format", "photon-hdf5"]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    return where


def test_the_pages_have_their_examples():
    pages = {page for page, _ in python_examples()}
    assert len(python_examples()) >= 4 and "README.md" in pages and len(pages) >= 6


def test_the_run_files_of_the_pages_have_one_name_each():
    # The fixture writes each named run file once: two blocks of one name must be one file.
    named = {}
    for page, code in examples("toml"):
        name = RUN_FILE.match(code)
        if name:
            assert named.setdefault(name.group(1), code) == code, f"{name.group(1)} differs in {page}"


@pytest.mark.parametrize("number", range(len(python_examples())), ids=lambda k: f"example {k + 1}")
def test_every_python_example_of_the_readme_runs_and_gives_the_steps_of_the_count_file(
    example_folder, monkeypatch, number
):
    page, code = python_examples()[number]
    monkeypatch.chdir(example_folder)
    if re.search(r"^import velkadrimonta$", code, re.M):
        # The simulator's Python module, as a build makes it beside the binary.
        module = os.path.join(os.path.dirname(os.environ["VDM_BINARY"]), "python")
        if not os.path.isdir(os.path.join(module, "velkadrimonta")):
            pytest.skip(f"the build has no Python module velkadrimonta ({module})")
        monkeypatch.syspath_prepend(module)
    names = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, f"{page}, Python example {number + 1}", "exec"), names)
    counts = np.fromfile(example_folder / EXAMPLE_RUN / "vdm_photon_data_cycle_1.dat", dtype="<i4")
    if "counts" in names:
        np.testing.assert_array_equal(names["counts"], counts)
    if "steps" in names:
        steps = np.asarray(names["steps"])
        assert steps.size == counts.sum() and steps.min() >= 0 and steps.max() < counts.size
        wrong = np.count_nonzero(steps != np.repeat(np.arange(counts.size), counts))
        assert wrong == 0, f"{wrong} of {steps.size} photons in the wrong step"


# Shell lines that run the built simulator, the analysis or the exporter; the others build, install,
# start a sweep or wait for the dialogue's answers (VDM_KERNEL=... with no input), or name folders
# (RUN1, DIR, STUDY) that stand for the reader's own.
RUNNABLE = re.compile(r"^(printf .*\| )?(build/release/velkadrimonta|analysis/velkadrimonta-(analyze|export))( |$)")
PLACEHOLDERS = re.compile(r"\b(RUN1|RUN2|DIR|STUDY|PARTITION)\b")


def shell_lines():
    lines = []
    for _, code in examples("sh"):
        for line in code.replace("\\\n", " ").splitlines():
            command = line.split("  #", 1)[0].strip()
            if RUNNABLE.match(command) and not PLACEHOLDERS.search(command):
                lines.append(command)
    return lines


def test_the_pages_have_their_shell_examples():
    assert len(shell_lines()) >= 9


@pytest.mark.parametrize("number", range(len(shell_lines())), ids=lambda k: f"line {k + 1}")
def test_every_shell_example_of_the_readme_that_runs_a_folder_runs(example_folder, tmp_path, number):
    where = tmp_path / "readme"
    shutil.copytree(example_folder, where, symlinks=True)
    command = shell_lines()[number]
    binary = os.path.abspath(os.environ["VDM_BINARY"])
    command = command.replace("build/release/velkadrimonta", binary).replace("analysis/", ANALYSIS + os.sep)
    done = subprocess.run(["bash", "-c", command], cwd=where, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{shell_lines()[number]}\n{done.stderr[-2000:]}"

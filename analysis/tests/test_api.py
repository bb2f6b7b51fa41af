"""The analysis from Python: analyze() gives the command's numbers, from a folder, a file or a run in memory."""

import json
import os
import pydoc
import subprocess
import types

import numpy as np
import pytest

from conftest import dialogue, load_fit_json, make_folder, read_pycorrfit_csv, run_launcher
from velkadrimonta_analyze import AnalysisError, analyze, api
from velkadrimonta_analyze.writing import outputs
from velkadrimonta_analyze.reading import report

# Numbers that differ from one analysis to the next of the same data.
CHANGING = ("timing_s",)


def as_written(result):
    """The result as fit.json holds it (NaN as null, NumPy numbers as plain ones), without the timings."""
    return {k: v for k, v in json.loads(json.dumps(outputs._clean(result))).items() if k not in CHANGING}


def command_result(folder, tmp_path, *options):
    out = tmp_path / "by-command"
    done = run_launcher("-q", str(folder), "--out", str(out), *options)
    assert done.returncode == 0, done.stderr
    return as_written(load_fit_json(out / "fit.json")), out


def memory_run(folder, with_folder=False):
    """A stand-in for velkadrimonta.simulate's Run: the folder's report text and its counts as arrays."""
    text = report.read_report_text(folder)
    rep = report.parse_report_text(text)
    counts = [np.fromfile(os.path.join(folder, name), dtype="<i4") for name in rep.data_files]
    return types.SimpleNamespace(
        report=text, counts=counts, folder=folder if with_folder else None, time_tags=None,
        time_step_s=rep.time_step, clock_s=None,
    )


@pytest.mark.parametrize(
    "cycles, steps, kwargs, options",
    [
        (3, 100000, {}, ()),  # errors over the cycles
        (1, 300000, {}, ()),  # one cycle: segments
        (3, 100000, {"models": "1c+t", "fit_range": (2e-6, 0.01), "free_s": True},
         ("--model", "1c+t", "--fit-range", "2e-6", "0.01", "--free-s")),
        (4, 100000, {"m": 8, "models": ["2c"]}, ("-m", "8", "--model", "2c")),
    ],
    ids=["cycles", "one cycle", "models and fit range", "two species"],
)
def test_the_same_numbers_as_the_command_from_a_folder_and_from_memory(tmp_path, cycles, steps, kwargs, options):
    species = ((20, 100.0, 200.0), (10, 20.0, 300.0)) if kwargs.get("models") == ["2c"] else ((20, 100.0, 200.0),)
    folder = make_folder(tmp_path / "run", cycles=cycles, steps=steps, species=species)
    expected, by_command = command_result(folder, tmp_path, *options)
    before = sorted(os.listdir(tmp_path))

    found = analyze(folder, **kwargs)
    assert as_written(found.result) == expected
    assert sorted(os.listdir(tmp_path)) == before and found.folder is None  # nothing written
    # The arrays are the curves of correlation.csv (ten digits there) and the fits fit.json holds.
    _, rows, _, weights, _ = read_pycorrfit_csv(by_command / "correlation.csv")
    np.testing.assert_allclose(found.lags, rows[:, 0], rtol=1e-9)
    np.testing.assert_allclose(found.g, rows[:, 1], rtol=1e-9, atol=1e-15)
    if weights.size:
        np.testing.assert_allclose(found.errors, weights, rtol=1e-9)
    assert found.per_cycle.shape == (cycles, found.lags.size)
    assert found.fits == found.result["fits"] and set(found.curves) == set(found.fits)
    assert found.theory["open"][0] == pytest.approx(expected["theory"]["G_first_lag_open"], rel=1e-12)

    # A run in memory, never written: the same numbers but for the folder it names.
    in_memory = as_written(analyze(memory_run(folder), **kwargs).result)
    names = (in_memory["folder"], in_memory["folders"], in_memory["runs"][0]["folder"])
    assert names == (api.MEMORY, [api.MEMORY], api.MEMORY)
    in_memory["runs"][0]["folder"] = expected["folder"]
    assert {**in_memory, "folder": expected["folder"], "folders": expected["folders"]} == expected
    # One written with out=, as the module gives it: its folder, and then every number.
    assert as_written(analyze(memory_run(folder, with_folder=True), **kwargs).result) == expected


def test_out_writes_the_commands_folder(tmp_path):
    folder = make_folder(tmp_path / "run", cycles=3, steps=60000)
    expected, by_command = command_result(folder, tmp_path, "--title", "a run")
    for source in (folder, memory_run(folder, with_folder=True)):
        out = tmp_path / "by-python"
        found = analyze(source, out=out, title="a run")
        assert found.folder == out
        assert sorted(os.listdir(out)) == sorted(os.listdir(by_command))
        assert as_written(load_fit_json(out / "fit.json")) == expected
        assert (out / "correlation.csv").read_bytes() == (by_command / "correlation.csv").read_bytes()
    # A run in memory goes anywhere outside its own folder, which out= must not replace.
    with pytest.raises(AnalysisError, match="is the input run"):
        analyze(memory_run(folder, with_folder=True), out=folder)
    assert analyze(memory_run(folder), out=tmp_path / "memory").folder == tmp_path / "memory"


def test_a_measured_file_and_exported_files(tmp_path):
    from test_timetag_analysis import write_instrument_ptu

    from conftest import correlated_counts

    counts = correlated_counts(100000, 0.3, 300, seed=9)
    rng = np.random.default_rng(2)
    steps = np.repeat(np.arange(counts.size, dtype=np.int64), counts)
    path = tmp_path / "measured.ptu"
    write_instrument_ptu(str(path), np.sort(steps * 10**6 + rng.integers(0, 10**6, size=steps.size)), 100)
    expected, _ = command_result(path, tmp_path, "--bin", "1e-6")
    found = analyze(path, bin_s=1e-6)
    assert as_written(found.result) == expected
    assert found.theory == {} and set(found.curves) == {"one_component"}
    assert len(found.plot().axes) == 3  # as a run's: the curve, the residuals, the legend
    assert found.time_tags["lags"].size == len(expected["time_tag_correlation"]["tau_s"])
    with pytest.raises(AnalysisError, match="give the bin width with --bin SECONDS"):
        analyze(path)
    with pytest.raises(ValueError, match="a measured file"):
        analyze(path, bin_s=1e-6, models="2c")


BAD_INPUTS = [
    ("no folder", lambda tmp: tmp / "nowhere", "{tmp}/nowhere: no such folder or file"),
    ("no report", lambda tmp: (tmp / "empty").mkdir() or tmp / "empty",
     "{tmp}/empty/vdm_photon_parameter.txt: no parameter report (is this a Velkadrimonta output folder?)"),
    ("truncated", lambda tmp: _truncated(tmp),
     "{tmp}/run/vdm_photon_data_cycle_2.dat: truncated: 100 bytes, but 20000 steps need 80000 bytes"),
]


def _truncated(tmp):
    folder = make_folder(tmp / "run", cycles=2, steps=20000)
    with open(os.path.join(folder, "vdm_photon_data_cycle_2.dat"), "r+b") as f:
        f.truncate(100)
    return tmp / "run"


@pytest.mark.parametrize("name, make, message", BAD_INPUTS, ids=[case[0] for case in BAD_INPUTS])
def test_bad_inputs_give_the_commands_message(tmp_path, name, make, message):
    source = make(tmp_path)
    message = message.format(tmp=tmp_path)
    done = run_launcher("-q", str(source))
    assert done.returncode == 1 and done.stderr == f"velkadrimonta-analyze: error: {message}\n"
    with pytest.raises(AnalysisError) as caught:
        analyze(source)
    assert str(caught.value) == message


def _edited(run, **changes):
    return types.SimpleNamespace(**{**vars(run), **changes})


BAD_RUNS = [
    ("a cycle short", lambda run: _edited(run, counts=[run.counts[0], run.counts[1][:-1]]),
     "Run.counts[1]: 19999 counts, but the report's run has 20000 steps"),
    ("a cycle missing", lambda run: _edited(run, counts=run.counts[:1]),
     "Run.counts: 1 arrays of counts, but Run.report lists 2 cycles"),
    ("a negative count", lambda run: _edited(run, counts=[run.counts[0], np.where(np.arange(20000) == 7, -3, 0)]),
     "Run.counts[1]: negative count -3 at step 7; not a detector's counts"),
    ("not counts", lambda run: _edited(run, counts=[run.counts[0], run.counts[1].astype(float)]),
     "Run.counts[1]: float64 array of shape (20000,), not one count per step"),
    ("a damaged report", lambda run: _edited(run, report=run.report.replace("Steps insgesamt:\t20000", "Steps: 20000")),
     "Run.report: line 5: expected a row 'Steps insgesamt:' ending in 'a number', found 'Steps: 20000'; this is not "
     "a complete Velkadrimonta parameter report"),
    ("no photon", lambda run: _edited(run, counts=[np.zeros(20000, np.int32)] * 2),
     "none of the 2 cycles: no photon was counted, the correlation is undefined"),
]


@pytest.mark.parametrize("name, edit, message", BAD_RUNS, ids=[case[0] for case in BAD_RUNS])
def test_a_bad_run_in_memory_is_named(tmp_path, name, edit, message):
    run = memory_run(make_folder(tmp_path / "run", cycles=2, steps=20000))
    with pytest.raises(AnalysisError) as caught:
        analyze(edit(run))
    assert str(caught.value) == message
    assert os.listdir(tmp_path) == ["run"]


def test_a_run_without_molecules_in_memory(tmp_path):
    folder = make_folder(tmp_path / "run", cycles=1, steps=20000)
    text = report.read_report_text(folder)
    start, end = text.index("Mol.-Spezies #1"), text.index("Ausgabe-Dateien")
    empty = text[:start] + text[end:]
    empty = empty.replace("Molekuelanzahl gesamt:\t20", "Molekuelanzahl gesamt:\t0")
    empty = empty.replace(text.split("Molare Konzentration:\t")[1].split(" M")[0], "0", 1)
    with pytest.raises(AnalysisError, match="Run.report: the report lists no species with molecules"):
        analyze(_edited(memory_run(folder), report=empty))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"m": 3}, ValueError, "m must be an even number of at least 2"),
        ({"segments": 0}, ValueError, "segments must be a whole number"),
        ({"fit_range": (1e-3, 1e-5)}, ValueError, "fit_range needs 0 <= tmin < tmax"),
        ({"fit_range": "1e-5"}, TypeError, "fit_range must be two numbers"),
        ({"models": "3c"}, ValueError, "3c: a model starts with 1c or 2c"),
        ({"models": "1c+x"}, ValueError, r"unknown term \+x"),
        ({"bin_s": 0}, ValueError, "bin_s must be a positive number"),
        ({"out": ""}, ValueError, "out: the folder name is empty"),
    ],
)
def test_bad_arguments(tmp_path, kwargs, error, message):
    folder = make_folder(tmp_path / "run", cycles=1, steps=20000)
    with pytest.raises(error, match=message):
        analyze(folder, **kwargs)
    with pytest.raises(TypeError, match="source must be a velkadrimonta Run"):
        analyze(42)
    with pytest.raises(ValueError, match="a run is binned at its own step"):
        analyze(memory_run(folder), bin_s=1e-6)


def test_help_explains_every_argument():
    import inspect

    text = pydoc.render_doc(analyze, renderer=pydoc.plaintext)
    for name in inspect.signature(analyze).parameters:
        assert f"{name} :" in text, name
    for name in ("lags", "g", "errors", "fits", "curves", "theory", "result", "folder"):
        assert f"{name} :" in api.Analysis.__doc__


def time_tag_run(binary, cwd):
    answers = "".join(f"{a}\n" for a in dialogue(100000, [(20, 100, 200000)], 3))
    done = subprocess.run([binary, "--seed", "3", "--time-tags"], input=answers, cwd=cwd, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    folder = next(p for p in cwd.iterdir() if p.is_dir())
    run = memory_run(folder)
    run.time_tags = [np.fromfile(folder / f"vdm_photon_timetags_cycle_{k}.dat", dtype="<i8") for k in (1, 2, 3)]
    return folder, run


def test_time_tags_from_a_folder_and_from_memory(tmp_path, binary):
    folder, run = time_tag_run(binary, tmp_path)
    expected, by_command = command_result(folder, tmp_path)
    found = analyze(folder)
    assert as_written(found.result) == expected
    sub = expected["time_tag_correlation"]
    np.testing.assert_array_equal(found.time_tags["lags"], sub["tau_s"])
    np.testing.assert_array_equal(found.time_tags["pairs"], sub["pairs"])
    # In memory, written (the folder named) or not: the same correlation below one step, and its files.
    run.folder = folder
    out = tmp_path / "from-memory"
    assert as_written(analyze(run, out=out).result) == expected
    assert (out / "timetag_correlation.csv").read_bytes() == (by_command / "timetag_correlation.csv").read_bytes()
    run.folder = None
    assert as_written(analyze(run).result)["time_tag_correlation"] == sub


def _moved(tags, k, tick):
    tags = [t.copy() for t in tags]
    tags[1][k] = tick
    return tags


BAD_TAGS = [
    ("one missing", lambda tags: [tags[0], tags[1][:-1], tags[2]],
     "Run.time_tags[1]: truncated: fewer tags than the counts of Run.counts[1]"),
    ("one too many", lambda tags: [tags[0], np.append(tags[1], tags[1][-1]), tags[2]],
     "Run.time_tags[1]: {n} tags, but Run.counts[1] holds {m} counts"),
    ("out of order", lambda tags: _moved(tags, 5, tags[1][5] + 10**12),
     "Run.time_tags[1]: tag 6 is earlier than the one before; not a run's time tags"),
    ("a cycle missing", lambda tags: tags[:2], "Run.time_tags: 2 arrays of ticks, but Run.report lists 3 cycles"),
    ("not ticks", lambda tags: [t.astype(float) for t in tags],
     "Run.time_tags[0]: float64 array of shape ({p},), not one tick per photon"),
]


@pytest.mark.parametrize("name, edit, message", BAD_TAGS, ids=[case[0] for case in BAD_TAGS])
def test_bad_time_tags_in_memory_are_named(tmp_path, binary, name, edit, message):
    folder, run = time_tag_run(binary, tmp_path)
    message = message.format(n=run.time_tags[1].size + 1, m=run.time_tags[1].size, p=run.time_tags[0].size)
    with pytest.raises(AnalysisError) as caught:
        analyze(_edited(run, time_tags=edit(run.time_tags)))
    assert str(caught.value) == message
    # A tag in the wrong step: the binning check names it, as for the files.
    late = _moved(run.time_tags, -1, run.time_tags[1][-1] + 10**7)  # some steps on, inside the cycle
    with pytest.raises(AnalysisError, match=r"Run.time_tags\[1\]: the time tags do not bin into the steps of"):
        analyze(_edited(run, time_tags=late))
    without_clock = run.report.split("Detector model:")[0]
    with pytest.raises(AnalysisError, match="Run.report has no Clock line"):
        analyze(_edited(run, report=without_clock))


def test_plot_draws_the_commands_figure(tmp_path):
    folder = make_folder(tmp_path / "run", cycles=3, steps=60000)
    found = analyze(folder, out=tmp_path / "out")
    figure = found.plot()
    figure.savefig(tmp_path / "plotted.png", dpi=outputs.PNG_DPI)
    assert (tmp_path / "plotted.png").read_bytes() == (tmp_path / "out" / "acf.png").read_bytes()
    assert len(analyze(folder).plot(all_lags=True, title="my run").axes) == 3


def test_a_run_of_the_module_gives_the_commands_numbers(tmp_path, binary):
    """velkadrimonta.simulate's own Run (run-tests puts the module built beside the binary on the path)."""
    velkadrimonta = pytest.importorskip("velkadrimonta")
    species = {"molecules": 20, "diffusion_um2_per_s": 100.0, "brightness_photons_per_s": 200000.0,
               "saturation_photons_per_s": 0.0, "bleach_limit_photons": 0}
    settings = {"total_steps": 100000, "grid_scaling": 3.0, "cycles": 3, "seed": 11, "time_tags": True,
                "species": [species]}
    (tmp_path / "runs").mkdir()
    run = velkadrimonta.simulate(settings, out=tmp_path / "runs")
    expected, _ = command_result(run.folder, tmp_path)
    assert "time_tag_correlation" in expected
    assert as_written(analyze(run).result) == expected
    alone = as_written(analyze(velkadrimonta.simulate(settings)).result)
    assert alone["fits"] == expected["fits"] and alone["time_tag_correlation"] == expected["time_tag_correlation"]

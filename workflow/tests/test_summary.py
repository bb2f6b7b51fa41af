import copy
import csv
import json
import re

import numpy as np
import pytest
from vdm_testing import contract_text

import summary
from velkadrimonta_analyze import cli


@pytest.fixture(scope="module")
def analysed(tmp_path_factory):
    """A fit.json as the analysis writes it: of a run with the report of tests/contracts/ and
    Poisson counts."""
    run = tmp_path_factory.mktemp("run")
    (run / "vdm_photon_parameter.txt").write_text(contract_text("report.txt"), encoding="ascii")
    rng = np.random.default_rng(1)
    for k in (1, 2):
        rng.poisson(0.5, 4000).astype("<i4").tofile(run / f"vdm_photon_data_cycle_{k}.dat")
    assert cli.main([str(run), "-q"]) == 0
    return json.loads((run / "analysis" / "fit.json").read_text(encoding="utf-8"))


def _fit(tmp_path, cycles, analysed):
    """A point's fit.json, the analysis' own with the values these tests read set to their own."""
    folder = tmp_path / "analysis"
    folder.mkdir()
    one = {
        "values": {"N": 2.0, "tauD": 1e-3, "D": 62.5},
        "errors": {"N": 0.1, "tauD": 1e-5, "D": 0.5},
        "theory": {"N": 2.5, "tauD": 1.25e-3, "D": 50.0},
        "ratio_to_theory": {"N": 0.8, "tauD": 0.8, "D": 1.25},
        "open_theory": {"N": 2.5, "tauD": 1.25e-3, "D": 50.0},
        "ratio_to_open_theory": {"N": 0.8, "tauD": 0.8, "D": 1.25},
        "chi2_reduced": None,
        "unresolved": ["tauD"],
    }
    fit = copy.deepcopy(analysed)
    fit["cycles"] = cycles
    fit["errors"]["method"] = "jackknife"
    fit["fits"]["one_component"].update(one)
    fit["moments"]["estimate"]["mean_rate_khz"] = 90.0
    fit["moments"]["theory"]["mean_rate_khz"] = 100.0
    fit["timing_s"]["analysis"] = 0.5
    (folder / "fit.json").write_text(json.dumps(fit), encoding="utf-8")
    runs = []
    for k, seconds in enumerate((1.5, 2.0)):
        run = tmp_path / f"run{k}"
        run.mkdir()
        (run / "run.json").write_text(json.dumps({"wall_seconds": seconds}), encoding="utf-8")
        runs.append(run)
    return folder, runs


def test_a_row_keeps_a_varied_cycles_apart_from_the_cycles_pooled(tmp_path, analysed):
    folder, runs = _fit(tmp_path, 6, analysed)
    point = {"name": "cycles-3_save_trace-on", "varied": {"cycles": 3, "save_trace": True}}
    row = summary.summary_row(point, folder, runs)
    assert (row["cycles"], row["cycles_pooled"], row["repeats"]) == (3, 6, 2)
    assert row["compute_seconds"] == 3.5
    assert row["mean_rate_ratio"] == 0.9
    assert (row["tauD_s"], row["tauD_err_s"], row["tauD_ratio"]) == (1e-3, 1e-5, 0.8)
    assert row["unresolved"] == "tauD" and row["error_method"] == "jackknife"

    path = tmp_path / "summary.csv"
    summary.write_csv([row], path)
    with open(path, newline="", encoding="utf-8") as f:
        (read,) = list(csv.DictReader(f))
    assert read["point"] == "cycles-3_save_trace-on"
    assert (read["save_trace"], read["chi2_reduced"], read["tauD_s"]) == ("on", "", "0.001")

    png = tmp_path / "summary.png"
    summary.plot([row], ["cycles", "save_trace"], png)
    assert png.read_bytes()[:4] == b"\x89PNG"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda fit: fit.pop("fits"), "the top: 'fits' is a required property"),
        (lambda fit: fit["errors"].update(method=3), "errors.method: 3 is not of type 'string'"),
    ],
)
def test_a_fit_json_that_breaks_the_schema_is_refused_naming_its_key(tmp_path, analysed, change, message):
    folder, runs = _fit(tmp_path, 6, analysed)
    fit = json.loads((folder / "fit.json").read_text(encoding="utf-8"))
    change(fit)
    (folder / "fit.json").write_text(json.dumps(fit), encoding="utf-8")
    with pytest.raises(ValueError, match=f"^{re.escape(str(folder / 'fit.json'))}: {re.escape(message)}$"):
        summary.summary_row({"name": "p", "varied": {}}, folder, runs)


def test_the_summary_figure_has_one_series_per_value_of_the_other_setting(tmp_path):
    import xml.etree.ElementTree as ElementTree

    rows = []
    for dead_time in (0.0, 1e-7, 1e-6):
        for brightness in (50000, 200000, 1000000):
            rows.append({
                "point": f"b{brightness}_d{dead_time}", "brightness": brightness, "dead_time": dead_time,
                "N": 2.0, "N_err": 0.1, "N_theory": 2.0, "tauD_s": 6e-4, "tauD_err_s": 3e-5, "tauD_theory_s": 6e-4,
                "mean_rate_khz": 100.0 - brightness * dead_time * 1e-2, "mean_rate_theory_khz": 100.0,
                "chi2_reduced": 1.1,
            })
    rows[4]["tauD_s"] = 5 * 6e-4  # an outlier does not set the range
    png = tmp_path / "summary.png"
    labels = summary.plot(rows, ["brightness", "dead_time"], png)
    assert labels == ["dead_time = 0", "dead_time = 1e-07", "dead_time = 1e-06"]
    assert png.read_bytes()[:4] == b"\x89PNG"
    svg = (tmp_path / "summary.svg").read_text(encoding="utf-8")
    assert ElementTree.fromstring(svg.encode()).tag == "{http://www.w3.org/2000/svg}svg"
    # matplotlib names each text of the figure in a comment: the four panels, the outlier's value
    for text in ("N: fitted / theory", "tauD: fitted / theory", "mean rate: measured / theory",
                 "reduced chi-square of the fit", "5"):
        assert f"<!-- {text} -->" in svg
    assert summary._robust_range([(1.0, 0.05), (1.02, 0.05), (0.98, 0.05), (5.0, 0.2)])[1] < 1.2
    assert summary.plot(rows[:3], ["brightness"], png) == ["every point"]


def test_the_config_picks_the_analysis_models_and_fit_range():
    import pytest
    import sweep
    from conftest import quick_config

    config = quick_config()
    config["analysis"] = {"models": ["1c+ap", "2C+t+apfree"], "fit_range_s": [1e-5, "1"]}
    assert sweep.check_config(config).analysis == config["analysis"]
    for block, where in (({"models": ["3c"]}, "analysis.models[0]"), ({"fit_range_s": [1e-5]}, "analysis.fit_range_s"),
                         ({"model": ["1c"]}, "analysis: unknown key 'model'")):
        config["analysis"] = block
        with pytest.raises(sweep.ConfigError, match=where.replace("[", r"\[").replace("]", r"\]")):
            sweep.check_config(config)

import csv
import json

import summary


def _fit(tmp_path, cycles):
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
    fit = {
        "cycles": cycles,
        "errors": {"method": "jackknife"},
        "fits": {"one_component": one},
        "moments": {"estimate": {"mean_rate_khz": 90.0}, "theory": {"mean_rate_khz": 100.0}},
        "timing_s": {"analysis": 0.5},
    }
    (folder / "fit.json").write_text(json.dumps(fit), encoding="utf-8")
    runs = []
    for k, seconds in enumerate((1.5, 2.0)):
        run = tmp_path / f"run{k}"
        run.mkdir()
        (run / "run.json").write_text(json.dumps({"wall_seconds": seconds}), encoding="utf-8")
        runs.append(run)
    return folder, runs


def test_a_row_keeps_a_varied_cycles_apart_from_the_cycles_pooled(tmp_path):
    folder, runs = _fit(tmp_path, cycles=6)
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

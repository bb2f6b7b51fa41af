"""The simulator's texts as the tools read them. tests/contracts/ holds what the real program
writes (tests/test_contracts.cpp holds the program to it); here the same files are read with the
tools' own readers, so that a change on either side fails."""

import json
import subprocess
import tomllib
from pathlib import Path

import jsonschema
import pytest
from vdm_testing import contract_text, first_line

from velkadrimonta_analyze.reading import report
from velkadrimonta_analyze.reading.announcement import announced_folder

NAME = "7QmX2bT9kLp0aZr"


@pytest.mark.parametrize(
    "system, above, folder",
    [
        ("linux", "/home/me/runs", '/home/me/runs/run "A"\\x/' + NAME),
        # Windows separators are written doubled.
        ("windows", "C:\\\\sim", "C:\\sim\\run A\\" + NAME),
    ],
)
def test_the_first_line_names_the_folder_of_the_run(system, above, folder):
    line = first_line(system, above, NAME)
    for end in ("", "\n", "\r\n"):
        assert announced_folder(line + end) == folder


@pytest.mark.parametrize(
    "line",
    ["", "Running Cycle: 1", 'create_directory() = "unclosed', 'create_directory() = "a"b"',
     'create_directory() = "an escaped end\\"', 'create_directory(): "/tmp/x"'],
)
def test_other_lines_name_no_folder(line):
    assert announced_folder(line) is None


@pytest.mark.parametrize(
    "name, model, clock",
    [("report.txt", "step", None), ("report-time-tags.txt", "continuous", 1e-12)],
)
def test_the_report_reads_as_the_settings_of_its_run(name, model, clock):
    """The run of tests/test_contracts.cpp: 4000 steps, box scaling 2, transmission 80 %,
    50 kcps background, 50 ns dead time, 2 % afterpulses of 1 us; two species, two cycles."""
    rep = report.parse_report_text(contract_text(name), name)
    assert (rep.cycles, rep.total_steps, rep.seed, rep.computation_time) == (2, 4000, 20261225, 0.0)
    # The fastest species sets the step, MinStepSize^2 / (6 D); six digits in the report.
    assert rep.time_step == pytest.approx(0.02**2 / (6 * 20.0), rel=1e-5)
    assert rep.measurement_time == pytest.approx(4000 * rep.time_step, rel=1e-5)
    assert (rep.grid_x, rep.grid_y, rep.grid_z, rep.wxy, rep.wz) == (2.0, 2.0, 2.0, 0.5, 0.5)
    assert (rep.transmission, rep.shot_noise, rep.dead_time, rep.ap_fraction, rep.ap_decay) == (80, 50, 5e-8, 2, 1e-6)
    got = [(s.number, s.molecules, s.diffusion_constant, s.brightness, s.saturation_rate, s.bleach_limit)
           for s in rep.species]
    assert got == [(1, 5, 10.0, 200000.0, 0.0, 0), (2, 3, 20.0, 150000.0, 50000.0, 5)]
    assert (rep.species_count, rep.molecule_count, rep.bleach_rate) == (2, 8, 450.0)
    assert rep.data_files == ["vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_2.dat"]
    assert (rep.detector_model, rep.clock) == (model, clock)
    # A run with time tags gives its step with every digit, as the simulator computed it.
    assert rep.exact_time_step == (0.02 * 0.02 / (20.0 * 6.0) if clock else None)


# The run file's schema and the dialogue's description come from the same tables: every menu
# item, species value and the cycles are keys of the run file, of the kind and default the menu
# gives them, and a run.toml the program writes is valid under the schema.
SCHEMA_KINDS = {"steps": "integer", "count": "integer", "real": "number", "switch": "boolean"}


def test_the_run_file_schema_agrees_with_the_dialogue(binary, tmp_path):
    def dump(option):
        done = subprocess.run([binary, option], capture_output=True, text=True, check=True, cwd=tmp_path)
        return json.loads(done.stdout)

    menu, schema = dump("--dump-menu"), dump("--dump-schema")
    checked_in = Path(__file__).resolve().parents[2] / "schemas" / "run.schema.json"
    assert json.loads(checked_in.read_text(encoding="utf-8")) == schema
    properties = schema["properties"]
    for item in menu["menu"]:
        assert properties[item["key"]]["type"] == SCHEMA_KINDS[item["kind"]], item["key"]
        assert properties[item["key"]]["default"] == item["default"], item["key"]
    species = properties["species"]["items"]
    assert [v["key"] for v in menu["species"]] == species["required"]
    for value in menu["species"]:
        assert species["properties"][value["key"]]["type"] == SCHEMA_KINDS[value["kind"]]
    assert properties[menu["cycles"]["key"]]["type"] == SCHEMA_KINDS[menu["cycles"]["kind"]]
    assert set(schema["required"]) == {"cycles", "species"}

    (tmp_path / "a.toml").write_text(
        "total_steps = 200\ncycles = 1\ntime_tags = true\n[[species]]\nmolecules = 2\n"
        "diffusion_um2_per_s = 10\nbrightness_photons_per_s = 1e5\nsaturation_photons_per_s = 0\n"
        "bleach_limit_photons = 0\n", encoding="ascii")
    subprocess.run([binary, "--run", "a.toml"], capture_output=True, check=True, cwd=tmp_path)
    (written,) = tmp_path.glob("*/run.toml")
    settings = tomllib.loads(written.read_text(encoding="ascii"))
    jsonschema.validate(settings, schema)
    # Written only where a run file sets them.
    assert set(settings) == set(properties) - {"grid_scaling_z", "excitation", "detectors"}
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(dict(settings, molecuels=3), schema)
    # Several detectors: their tables and a species' FRET pair, written in full, are the schema's.
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "b.toml").write_text(
        "total_steps = 200\ncycles = 1\n[[detectors]]\nname = \"d\"\nchannel = \"green\"\n"
        "[[detectors]]\nname = \"a\"\nchannel = \"red\"\n[[species]]\nmolecules = 2\n"
        "diffusion_um2_per_s = 10\nbrightness_photons_per_s = 1e5\nsaturation_photons_per_s = 0\n"
        "bleach_limit_photons = 0\nfret = { efficiency = 0.4, donor = \"green\", acceptor = \"red\" }\n",
        encoding="ascii")
    subprocess.run([binary, "--run", "b.toml"], capture_output=True, check=True, cwd=tmp_path / "b")
    (written,) = (tmp_path / "b").glob("*/run.toml")
    several = tomllib.loads(written.read_text(encoding="ascii"))
    jsonschema.validate(several, schema)
    assert len(several["detectors"]) == 2 and several["species"][0]["fret"]["gamma"] == 1.0
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(dict(several, species=[dict(several["species"][0], emission={"red": 1.0})]), schema)

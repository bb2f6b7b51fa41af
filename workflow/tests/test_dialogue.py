import math

import pytest

import dialogue
import simulate
from velkadrimonta_analyze import report


def species(*rows):
    """The species settings from rows of their values in the dialogue's order."""
    return [dict(zip((key for key, _ in dialogue.SPECIES_ITEMS), row)) for row in rows]


def test_lines_follow_the_menu_the_species_and_the_cycles():
    settings = {
        "total_steps": 5000,
        "ap_decay_s": 1e-08,
        "wxy_um": 0.25,
        "save_trace": False,
        "cycles": 3,
        "species": species((10, 100.0, 200000.0, 0.0, 0), (2, 1.5, 5e4, 1e6, 4294967295)),
    }
    assert dialogue.dialogue_lines(settings) == [
        "1", "5000", "4", "0.25", "10", "1e-08", "11", "off", "n",
        "2",
        "10", "100.0", "200000.0", "0.0", "0",
        "2", "1.5", "50000.0", "1000000.0", "4294967295",
        "3",
    ]
    assert dialogue.dialogue_text(settings).endswith("4294967295\n3\n")


@pytest.mark.parametrize(
    "kind, value, text",
    [
        ("real", 0.04, "0.04"),
        ("real", 3, "3.0"),
        ("real", "1e-8", "1e-08"),
        ("real", 0.1 + 0.2, "0.30000000000000004"),  # the exact double, not six digits
        ("real", -2.5, "-2.5"),
        ("real", 1e22, "1e+22"),
        ("count", 0, "0"),
        ("count", 2**32 - 1, "4294967295"),
        ("steps", 2**64 - 1, "18446744073709551615"),
        ("switch", True, "on"),
        ("switch", False, "off"),
    ],
)
def test_values_are_written_so_that_the_program_reads_them_back_exactly(kind, value, text):
    assert dialogue.format_value(kind, value) == text
    if kind == "real":
        assert float(text) == float(value)


@pytest.mark.parametrize(
    "kind, value",
    [
        ("real", math.inf),
        ("real", math.nan),
        ("real", True),
        ("count", -1),  # the program would read it as 4294967295
        ("count", 2**32),
        ("count", 1.0),
        ("count", True),
        ("steps", 2**64),
        ("switch", "on"),
    ],
)
def test_values_the_program_would_misread_are_refused(kind, value):
    with pytest.raises(ValueError):
        dialogue.format_value(kind, value)


def test_the_program_takes_every_setting_as_written(binary, tmp_path):
    """The dialogue drives the real program; its report shows each setting as given."""
    settings = {
        "total_steps": 2000,
        "min_step_size_um": 0.05,
        "grid_scaling": 4.0,
        "wxy_um": 0.4,
        "wz_um": 1.2,
        "transmission_percent": 80.0,
        "shot_noise_kcps": 2.5,
        "dead_time_s": 1e-08,
        "ap_fraction_percent": 0.5,
        "ap_decay_s": 2e-07,
        "save_trace": True,
        "cycles": 2,
        "species": species((3, 20.0, 150000.0, 5e5, 70), (2, 80.0, 90000.0, 0.0, 0)),
    }
    target = tmp_path / "runs" / "p" / "1"
    record = simulate.run(binary, settings, 7, 2, target, tmp_path / "out.log", tmp_path / "err.log")
    assert record["exit_status"] == 0
    rep = report.read_report(str(target))
    assert rep.cycles == 2 and rep.total_steps == 2000
    # Box edges follow scaling, wXY and wZ: x = y = 2 wXY s, z = 2 ((s - 1) wXY + wZ).
    assert (rep.grid_x, rep.grid_y, rep.grid_z) == pytest.approx((3.2, 3.2, 4.8), rel=1e-5)
    assert (rep.wxy, rep.wz) == pytest.approx((0.4, 1.2), rel=1e-5)
    assert (rep.transmission, rep.shot_noise) == pytest.approx((80.0, 2.5), rel=1e-5)
    assert (rep.dead_time, rep.ap_fraction, rep.ap_decay) == pytest.approx((1e-08, 0.5, 2e-07), rel=1e-5)
    # The time step is set by the fastest species: MinStepSize^2 / (6 D).
    assert rep.time_step == pytest.approx(0.05**2 / (6 * 80.0), rel=1e-5)
    got = [(s.molecules, s.diffusion_constant, s.brightness, s.saturation_rate, s.bleach_limit) for s in rep.species]
    assert got == pytest.approx([(3, 20.0, 150000.0, 5e5, 70), (2, 80.0, 90000.0, 0.0, 0)], rel=1e-5)
    # Trace files (written into the run's working folder) travel with the run.
    traces = sorted(p.name for p in (target / "traces").iterdir())
    assert len(traces) == 5 * 2 and traces[0] == "species_1_mol_1_pos_cycle_1.txt"


def test_the_menu_file_is_the_programs_menu(binary):
    """menu.json is what the program describes of its dialogue. After a change of the menu in
    the program, write it anew: python3 workflow/scripts/dialogue.py --write-menu BINARY."""
    assert dialogue.menu_from_program(binary) == dialogue.read_menu()


# How the config's schema takes a value of each kind of the program's dialogue.
SCHEMA_OF_KIND = {
    "steps": lambda entry: entry.get("type") == "integer" and entry.get("maximum") == 2**64 - 1,
    "count": lambda entry: entry.get("$ref") == "#/definitions/uint32" or (
        entry.get("type") == "integer" and entry.get("maximum") == 2**32 - 1),
    "real": lambda entry: entry.get("$ref") == "#/definitions/real",
    "switch": lambda entry: entry.get("type") == "boolean",
}


def test_the_config_takes_the_settings_of_the_programs_menu():
    """The sweep's settings are the menu's keys, the cycles and the species, each of the kind
    the program reads, with the program's defaults; a species has the keys of its prompts."""
    import sweep

    schema = sweep.load_schema()
    settings = schema["properties"]["settings"]["properties"]
    species = schema["definitions"]["species"]["properties"]
    menu = dialogue.read_menu()
    assert list(settings) == [e["key"] for e in menu["menu"]] + [menu["cycles"]["key"], "species"]
    assert list(species) == [e["key"] for e in menu["species"]]
    for entry in [*menu["menu"], menu["cycles"]]:
        assert SCHEMA_OF_KIND[entry["kind"]](settings[entry["key"]]), entry
    for entry in menu["menu"]:
        assert settings[entry["key"]]["default"] == entry["default"], entry
    for entry in menu["species"]:
        assert SCHEMA_OF_KIND[entry["kind"]](species[entry["key"]]), entry


def test_the_config_guide_lists_the_programs_menu():
    """config/README.md's tables of the settings: every menu item with its number and the
    program's default, in menu order, then the cycles and the species; the species' keys."""
    import re

    import yaml

    from conftest import REPO

    text = (REPO / "config" / "README.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| `([a-z0-9_]+)` \| ([^|]+) \|.*\| ([^|]+) \|$", text, flags=re.M)
    table = {key: (item.strip(), default.strip().strip("`")) for key, item, default in rows}
    menu = dialogue.read_menu()
    settings = [key for key in table if key in {e["key"] for e in menu["menu"]} | {"cycles", "species"}]
    assert settings == [e["key"] for e in menu["menu"]] + ["cycles", "species"]
    for entry in menu["menu"]:
        item, default = table[entry["key"]]
        assert (item, yaml.safe_load(default)) == (str(entry["item"]), entry["default"]), entry
    species = re.findall(r"^\| `([a-z0-9_]+)` \| [^|]+ \|$", text, flags=re.M)
    assert [key for key in species if key in dict(dialogue.SPECIES_ITEMS)] == [e["key"] for e in menu["species"]]

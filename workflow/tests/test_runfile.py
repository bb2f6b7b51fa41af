import json
import math
import re
import subprocess
import tomllib

import pytest
import yaml

import runfile
import simulate
import sweep
from conftest import REPO
from velkadrimonta_analyze.reading import facts
from velkadrimonta_analyze.reading import report

SPECIES_KEYS = list(sweep.SPECIES_SCHEMAS)


def species(*rows):
    """The species settings from rows of their values in the run file's order."""
    return [dict(zip(SPECIES_KEYS, row)) for row in rows]


def test_a_run_file_holds_the_settings_in_the_schemas_order_then_its_species():
    settings = {
        "cycles": 3,
        "ap_decay_s": 1e-08,
        "total_steps": 5000,
        "save_trace": False,
        "wxy_um": 0.25,
        "species": species((10, 100.0, 200000.0, 0.0, 0), (2, 1.5, 5e4, 1e6, 4294967295)),
    }
    values = runfile.run_values(settings, seed=7, time_tags=True, clock_s=1e-10)
    assert runfile.run_file_text(values) == (
        "total_steps = 5000\nwxy_um = 0.25\nap_decay_s = 1e-08\nsave_trace = false\ncycles = 3\nseed = 7\n"
        "time_tags = true\nclock_s = 1e-10\n"
        "\n[[species]]\nmolecules = 10\ndiffusion_um2_per_s = 100.0\nbrightness_photons_per_s = 200000.0\n"
        "saturation_photons_per_s = 0.0\nbleach_limit_photons = 0\n"
        "\n[[species]]\nmolecules = 2\ndiffusion_um2_per_s = 1.5\nbrightness_photons_per_s = 50000.0\n"
        "saturation_photons_per_s = 1000000.0\nbleach_limit_photons = 4294967295\n"
    )
    # Without time tags and clock, and without a seed: the program's defaults, a drawn seed.
    plain = runfile.run_values(settings)
    assert "clock_s" not in plain and "seed" not in plain and plain["time_tags"] is False


@pytest.mark.parametrize(
    "seed, written",
    [(0, 0), (2**63 - 1, 2**63 - 1), (2**63, "9223372036854775808"), (2**64 - 1, "18446744073709551615")],
)
def test_a_seed_above_what_a_toml_integer_holds_is_written_as_its_digits(seed, written):
    values = runfile.run_values({"cycles": 1, "species": species((1, 1.0, 1.0, 0.0, 0))}, seed=seed)
    assert tomllib.loads(runfile.run_file_text(values))["seed"] == written


@pytest.mark.parametrize(
    "value, text",
    [
        (0.04, "0.04"),
        (3.0, "3.0"),
        (0.1 + 0.2, "0.30000000000000004"),  # the exact double, not six digits
        (1e-08, "1e-08"),
        (1e22, "1e+22"),
        (5e-324, "5e-324"),
        (-2.5, "-2.5"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (True, "true"),
        ("18446744073709551615", '"18446744073709551615"'),
    ],
)
def test_values_read_back_exactly_and_of_their_type(value, text):
    written = runfile.run_file_text({"x": value})
    assert written == f"x = {text}\n"
    back = tomllib.loads(written)["x"]
    assert back == value and type(back) is type(value)


@pytest.mark.parametrize("value", [math.inf, math.nan, 2**63, -(2**63) - 1, [1], None, 'a "quoted" text'])
def test_values_a_run_file_cannot_hold_are_refused(value):
    with pytest.raises(ValueError):
        runfile.run_file_text({"x": value})


def test_every_point_of_the_example_is_a_valid_run_file():
    validator = sweep._RUN_VALIDATOR
    plan = sweep.check_config(yaml.safe_load((REPO / "config" / "config.yaml").read_text()))
    for point, repeat in plan.runs():
        values = runfile.run_values(point.settings, seed=sweep.run_seed(plan.seed, point.seed_text, repeat))
        assert tomllib.loads(runfile.run_file_text(values)) == values
        assert list(validator.iter_errors(values)) == []


def test_the_program_takes_every_setting_as_written(binary, tmp_path):
    """The run file drives the real program; its report and run.toml show each setting as given."""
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
    record = simulate.run(binary, settings, 2**64 - 1, 2, target, tmp_path / "out.log", tmp_path / "err.log")
    assert record["exit_status"] == 0 and record["command"][1:] == ["--run", "sweep-run.toml"]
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
    # The folder's run.toml: every setting exactly, the seed, the program's own time_tags.
    with open(target / "run.toml", "rb") as f:
        recorded = tomllib.load(f)
    assert recorded == {**settings, "seed": "18446744073709551615", "time_tags": False}
    # Trace files (written into the run's working folder) travel with the run.
    traces = sorted(p.name for p in (target / "traces").iterdir())
    assert len(traces) == 5 * 2 and traces[0] == "species_1_mol_1_pos_cycle_1.txt"


def test_a_sweeps_detectors_and_emission_go_into_each_run_file(binary, tmp_path):
    """settings.detectors becomes the run file's [[detectors]] and a species' emission or fret its
    inline table; the menu's detector settings are left out, and refused where given."""
    config = {
        "settings": {
            "total_steps": 3000,
            "detectors": [{"name": "g", "channel": "green", "afterpulse_fraction_percent": 2.5},
                          {"name": "r", "channel": "red", "split": 0.5, "background_kcps": "1e2"}],
            "species": [{**species((5, 20.0, 1e6, 0.0, 0))[0], "emission": {"green": 0.9, "red": 0.1}},
                        {**species((3, 20.0, 1e6, 0.0, 0))[0],
                         "fret": {"efficiency": 0.3, "donor": "green", "acceptor": "red"}}],
        },
        "vary": {"grid": {"cycles": [1]}}, "repeats": 1, "seed": 3,
    }
    point = sweep.check_config(config).points[0]
    text = runfile.run_file_text(runfile.run_values(point.settings, seed=9))
    assert "shot_noise_kcps" not in text and "\nap_decay_s" not in text
    # Numbers written as text (YAML's 1e2) are numbers, in the tables too.
    assert ('\n[[detectors]]\nname = "g"\nchannel = "green"\nafterpulse_fraction_percent = 2.5\n\n'
            '[[detectors]]\nname = "r"\nchannel = "red"\nsplit = 0.5\nbackground_kcps = 100.0\n') in text
    assert 'emission = { green = 0.9, red = 0.1 }\n' in text
    assert 'fret = { efficiency = 0.3, donor = "green", acceptor = "red" }\n' in text
    target = tmp_path / "runs" / "p" / "1"
    record = simulate.run(binary, point.settings, 9, 1, target, tmp_path / "out.log", tmp_path / "err.log")
    assert record["exit_status"] == 0
    assert sorted(p.name for p in target.glob("vdm_photon_data_cycle_1*.dat")) == [
        "vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_1_g.dat", "vdm_photon_data_cycle_1_r.dat"]
    with open(target / "run.toml", "rb") as f:
        recorded = tomllib.load(f)
    assert recorded["detectors"][0] == {"name": "g", "channel": "green", "split": 1.0, "dead_time_s": 0.0,
                                        "background_kcps": 0.0, "afterpulse_fraction_percent": 2.5,
                                        "afterpulse_decay_s": 0.0}
    assert recorded["species"][1]["fret"]["gamma"] == 1.0
    for key, where in (("shot_noise_kcps", "settings"), ("ap_decay_s", "vary")):
        wrong = json.loads(json.dumps(config))
        if where == "settings":
            wrong["settings"][key] = 0
        else:
            wrong["vary"] = {"grid": {key: [1e-6]}}
        with pytest.raises(sweep.ConfigError, match=rf"^{where}\.(grid\.)?{key}: with settings.detectors each"):
            sweep.check_config(wrong)


def test_the_schema_file_is_the_programs(binary):
    """schemas/run.schema.json is what the program prints: the workflow refuses any other."""
    done = subprocess.run([binary, "--dump-schema"], capture_output=True, text=True, timeout=60)
    assert json.loads(done.stdout) == runfile.read_schema()
    assert simulate.schema_refusal(binary) is None


def _run_entry(key):
    return runfile.SCHEMA["properties"][key]


def _same_kind(config_entry, run_entry, definitions):
    """Whether the config takes a value of the kind the run file does: whole numbers in the
    run file's range (a minimum of the config's own may be higher), decimals, switches."""
    if "$ref" in config_entry:
        config_entry = {**definitions[config_entry["$ref"].rsplit("/", 1)[1]], **config_entry}
    kind = run_entry.get("type")
    if kind == "integer":
        return (config_entry.get("type") == "integer" and config_entry.get("maximum") == run_entry.get("maximum")
                and config_entry.get("minimum", 0) >= run_entry.get("minimum", 0))
    if kind == "number":
        return any(option.get("type") == "number" for option in config_entry.get("oneOf", []))
    return config_entry.get("type") == kind


def test_the_config_takes_the_settings_of_the_run_file():
    """The sweep's settings are the run file's keys but those the sweep sets itself (seed,
    time_tags, clock_s), in its order, each of its kind, with the program's defaults; a species
    has the run file's species keys; time_tags and clock_s are the config's own keys."""
    schema = sweep.load_schema()
    settings = schema["properties"]["settings"]["properties"]
    species_schema = schema["definitions"]["species"]["properties"]
    run_keys = list(runfile.SCHEMA["properties"])
    assert list(settings) == [k for k in run_keys if k not in runfile.RUN_KEYS]
    assert list(species_schema) == SPECIES_KEYS
    for key in settings:
        if key != "species":
            assert _same_kind(settings[key], _run_entry(key), schema["definitions"]), key
            assert settings[key].get("default") == _run_entry(key).get("default", settings[key].get("default")), key
    for key in SPECIES_KEYS:
        assert _same_kind(species_schema[key], sweep.SPECIES_SCHEMAS[key], schema["definitions"]), key
    for key in ("time_tags", "clock_s"):
        assert _same_kind(schema["properties"][key], _run_entry(key), schema["definitions"]), key
    assert schema["properties"]["time_tags"]["default"] == _run_entry("time_tags")["default"]


def test_the_configs_defaults_are_the_programs():
    """The config's default of each menu setting is the program's (--dump-facts, the analysis package's
    facts.json), and the config, its guide and the docs pages name the program's default clock."""
    schema = sweep.load_schema()
    settings = schema["properties"]["settings"]["properties"]
    menu = [key for key in facts.DEFAULTS if key != "clock_s"]
    for key in menu:
        assert settings[key]["default"] == facts.DEFAULTS[key], key
        assert isinstance(settings[key]["default"], bool) == isinstance(facts.DEFAULTS[key], bool), key
    clock = f"{facts.DEFAULT_CLOCK:g}"
    assert f"the program's ({clock})" in schema["properties"]["clock_s"]["description"]
    text = (REPO / "config" / "README.md").read_text(encoding="utf-8")
    assert f"left out, the program's {clock} |" in text
    text = (REPO / "docs" / "detector-models.md").read_text(encoding="utf-8")
    assert f"(and `--clock S`, the tick in seconds, default {clock})" in text
    text = (REPO / "docs" / "reproducible-runs.md").read_text(encoding="utf-8")
    assert f"| `--clock S` | the tick of the time tags in seconds (default {clock})," in text


def test_the_dialogues_page_shows_the_programs_menu_defaults():
    """docs/dialogue.md's table of the menu: item by item the program's default (a switch as on or off)."""
    text = (REPO / "docs" / "dialogue.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| ([0-9]+) \| [^|]+ \|[^|]*\| ([^|]+) \|$", text, flags=re.M)
    menu = [key for key in facts.DEFAULTS if key != "clock_s"]
    assert [int(item) for item, _ in rows] == list(range(1, len(menu) + 1))
    for (_, shown), key in zip(rows, menu):
        value = facts.DEFAULTS[key]
        text = ("on" if value else "off") if isinstance(value, bool) else str(value) if isinstance(value, int) \
            else f"{value:g}"
        assert shown.strip() == text, key


def _guide_rows():
    text = (REPO / "config" / "README.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| `([a-z0-9_]+)` \| ([^|]+) \|.*\| ([^|]+) \|$", text, flags=re.M)
    species_rows = re.findall(r"^\| `([a-z0-9_]+)` \| [^|]+ \|$", text, flags=re.M)
    return {key: (item.strip(), default.strip().strip("`")) for key, item, default in rows}, species_rows


def test_the_config_guide_lists_the_run_files_settings():
    """config/README.md's tables of the settings: every setting of the run file with the
    program's default, in its order, then the species' keys."""
    table, species_rows = _guide_rows()
    expected = [k for k in runfile.SCHEMA["properties"] if k not in runfile.RUN_KEYS]
    assert [key for key in table if key in expected] == expected
    for key in expected:
        if "default" in _run_entry(key):
            assert yaml.safe_load(table[key][1]) == _run_entry(key)["default"], key
    assert [key for key in species_rows if key in SPECIES_KEYS] == SPECIES_KEYS


def test_the_config_guide_names_each_settings_menu_item(binary):
    """The menu item numbers of config/README.md are the program's (--dump-menu)."""
    done = subprocess.run([binary, "--dump-menu"], capture_output=True, text=True, timeout=60)
    menu = json.loads(done.stdout)["menu"]
    table, _ = _guide_rows()
    assert [(e["key"], table[e["key"]][0]) for e in menu] == [(e["key"], str(e["item"])) for e in menu]

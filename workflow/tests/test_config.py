import csv
import hashlib

import subprocess
import sys

import pytest

import sweep
from conftest import EXAMPLE, QUICK, SNAKEFILE, load_yaml, python_limited, quick_config, snakemake


def _set(config, path, value):
    *parents, last = path
    node = config
    for key in parents:
        node = node[key]
    if value is _DELETE:
        del node[last]
    else:
        node[last] = value


_DELETE = object()


@pytest.mark.parametrize(
    "path, value, message",
    [
        (["settings", "total_step"], 1000, "settings: unknown key 'total_step' (did you mean 'total_steps'?)"),
        (["sed"], 1, "the config: unknown key 'sed'"),
        (["settings", "species", 0, "colour"], "red", "settings.species[0]: unknown key 'colour'"),
        (["settings", "total_steps"], None, "settings.total_steps: no value given"),
        (["seed"], _DELETE, "the config: missing key 'seed'"),
        (["settings", "species", 0, "bleach_limit_photons"], _DELETE,
         "settings.species[0].bleach_limit_photons: no value given (neither set nor varied)"),
        (["settings", "wxy_um"], "0,5", "settings.wxy_um: '0,5' is not a number"),
        (["settings", "total_steps"], "1e5", "settings.total_steps: '1e5' is not a whole number"),
        (["settings", "species", 0, "molecules"], 2.5, "settings.species[0].molecules: 2.5 is not a whole number"),
        (["settings", "species", 0, "molecules"], -1, "settings.species[0].molecules: -1 is below 0"),
        (["settings", "save_trace"], "yes", "settings.save_trace: 'yes' is not true or false"),
        # A quoted on is text; the message names the values a switch takes in YAML.
        (["vary", "grid", "save_trace"], ["on", False], "vary.grid.save_trace[0]: 'on' is not true or false"),
        (["settings", "species", 0, "molecules"], 0, "settings.species[0].molecules: species 1 has no molecules"),
        (["settings", "species"], [], "settings.species: must not be empty"),
        (["settings", "species", 0, "diffusion_um2_per_s"], 10,
         "vary.grid.species1.diffusion_um2_per_s: 'species1.diffusion_um2_per_s' is varied and fixed at once"),
        (["settings", "shot_noise_kcps"], 1, None),  # fixed here, varied below
        (["vary", "grid", "species2.molecules"], [1], "vary.grid.species2.molecules: there is no species 2"),
        (["vary", "grid", "temperature"], [300], "vary.grid.temperature: unknown setting 'temperature' (a menu"),
        (["vary", "grid", "wxy"], [0.5], "vary.grid.wxy: unknown setting 'wxy' (did you mean 'wxy_um'?)"),
        (["vary", "grid", "species1.colour"], ["red"], "vary.grid.species1.colour: unknown species setting 'colour'"),
        (["vary", "grid", "species1.diffusion_um2_per_s"], [],
         "vary.grid.species1.diffusion_um2_per_s: must not be empty"),
        (["vary", "grid", "species1.diffusion_um2_per_s"], [10, "fast"],
         "vary.grid.species1.diffusion_um2_per_s[1]: 'fast' is not a number"),
        (["vary", "grid", "species1.diffusion_um2_per_s"], [10, None],
         "vary.grid.species1.diffusion_um2_per_s[1]: no value given"),
        (["vary", "grid", "species1.diffusion_um2_per_s"], [10, 10.0],
         "vary.grid.species1.diffusion_um2_per_s[1]: the point species1.diffusion_um2_per_s=10 is given twice"),
        (["vary", "grid", "species1.diffusion_um2_per_s"], [[10, 20]],
         "vary.grid.species1.diffusion_um2_per_s[0]: [10, 20] is not a number"),
        # Ranges are the run file's (its schema), checked before any run, named in the config.
        (["settings", "wxy_um"], 0, "settings.wxy_um: 0.0 is not above 0.0"),
        (["settings", "transmission_percent"], "150", "settings.transmission_percent: 150.0 is above 100.0"),
        (["settings", "dead_time_s"], -1e-8, "settings.dead_time_s: -1e-08 is below 0.0"),
        (["settings", "species", 0, "brightness_photons_per_s"], -1,
         "settings.species[0].brightness_photons_per_s: -1.0 is below 0.0"),
        (["settings", "total_steps"], 2**63, "settings.total_steps: 9223372036854775808 is above 9223372036854775807"),
        (["vary", "grid", "species1.diffusion_um2_per_s"], [10, -30],
         "vary.grid.species1.diffusion_um2_per_s[1]: -30.0 is below 0.0"),
        (["vary", "grid", "species1.diffusion_um2_per_s"], [10, float("inf")],
         "vary.grid.species1.diffusion_um2_per_s[1]: inf is not a finite number"),
        (["clock_s"], 1e-10, "clock_s: the tick of the time tags, given without time_tags: true"),
        (["vary", "grid", 7], [1], "vary.grid.7: 7 is not a setting name"),
        (["vary", "rows"], [{"cycles": 1}], "vary: give only one of 'grid', 'rows'"),
        (["repeats"], 0, "repeats: 0 is below 1"),
        (["export"], ["hdf5"], "export[0]: 'hdf5' is not one of ['photon-hdf5', 'ptu']"),
        (["export"], "ptu", "export: 'ptu' is not a list"),
        (["time_tags"], "yes", "time_tags: 'yes' is not true or false"),
        (["seed"], 2**64, "seed: 18446744073709551616 is above 18446744073709551615"),
    ],
)
def test_a_wrong_config_is_refused_with_a_message_naming_the_key(path, value, message):
    config = quick_config()
    if path == ["settings", "shot_noise_kcps"]:
        config["vary"]["grid"]["shot_noise_kcps"] = [0, 1]
        message = (
            "vary.grid.shot_noise_kcps: 'shot_noise_kcps' is varied and fixed at once (also set in shot_noise_kcps)"
        )
    _set(config, path, value)
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.check_config(config)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize(
    "path, value",
    [
        (["settings", "cycles"], 2.0),
        (["settings", "species", 0, "molecules"], 100.0),
        (["settings", "species", 0, "bleach_limit_photons"], 0.0),
        (["settings", "total_steps"], 500000.0),
        (["repeats"], 2.0),
        (["threads"], 1.0),
        # Taken as it stands, the seed would change every run's seed without a word.
        (["seed"], 20261222.0),
    ],
)
def test_a_whole_number_written_as_a_float_is_refused_by_key(path, value):
    config = quick_config()
    _set(config, path, value)
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.check_config(config)
    where = ".".join(map(str, path)).replace(".0.", "[0].")
    assert str(caught.value) == f"{where}: {value!r} is not a whole number"


@pytest.mark.parametrize(
    "vary, message",
    [
        ({"rows": [{"species1.molecules": 10, "species1.diffusion_um2_per_s": 1},
                   {"species1.diffusion_um2_per_s": 2}]},
         "vary.rows[1]: every row names the same settings; 'species1.molecules' is not in every row"),
        ({"rows": [{"species1.molecules": 0, "species1.diffusion_um2_per_s": 1}]},
         "vary.rows[0].species1.molecules: species 1 has no molecules"),
        ({"rows": [{"total_steps": 0, "species1.molecules": 1, "species1.diffusion_um2_per_s": 1}]},
         "vary.rows[0].total_steps: 0 is below 1"),
        ({"rows": [{"cycles": 1.5, "species1.molecules": 1, "species1.diffusion_um2_per_s": 1}]},
         "vary.rows[0].cycles: 1.5 is not a whole number"),
        ({"rows": [{"transmission_percent": 50, "species1.molecules": 1, "species1.diffusion_um2_per_s": 1},
                   {"transmission_percent": 101, "species1.molecules": 1, "species1.diffusion_um2_per_s": 1}]},
         "vary.rows[1].transmission_percent: 101.0 is above 100.0"),
    ],
)
def test_rows_are_checked_like_the_grid(vary, message):
    config = quick_config()
    for key in ("total_steps", "cycles"):
        del config["settings"][key]
    del config["settings"]["species"][0]["molecules"]
    config["vary"] = vary
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.check_config(config)
    assert str(caught.value) == message


D = "species1.diffusion_um2_per_s"


@pytest.mark.parametrize(
    "vary, where",
    [
        ({"grid": {D: [1, 2, 3], "shot_noise_kcps": [0, 1]}}, "vary.grid"),
        ({"rows": [{D: d} for d in range(1, 7)]}, "vary.rows"),
        ({"sheet": "points.tsv"}, "vary.sheet"),
    ],
)
def test_a_sweep_above_max_points_is_refused_with_its_count(tmp_path, vary, where):
    (tmp_path / "points.tsv").write_text(D + "\n# a comment\n" + "".join(f"{d}\n" for d in range(1, 7)))
    config = quick_config()
    config["vary"] = vary
    config["max_points"] = 5
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.check_config(config, base_dir=str(tmp_path))
    assert str(caught.value) == (
        f"{where}: the sweep has 6 points, more than max_points (5); set max_points to run a sweep this large"
    )
    config["max_points"] = 6
    assert len(sweep.check_config(config, base_dir=str(tmp_path)).points) == 6


def test_a_million_points_are_refused_at_once_by_default():
    # Planning them would take tens of gigabytes.
    done = python_limited(
        "import sweep\n"
        "from conftest import quick_config\n"
        "config = quick_config()\n"
        "keys = ('species1.diffusion_um2_per_s', 'wz_um', 'shot_noise_kcps')\n"
        "config['vary'] = {'grid': {k: list(range(1, 101)) for k in keys}}\n"
        "del config['settings']['wz_um']\n"
        "try:\n"
        "    sweep.check_config(config)\n"
        "except sweep.ConfigError as e:\n"
        "    print(e)\n"
    )
    assert done.stdout == (
        "vary.grid: the sweep has 1000000 points, more than max_points (10000); "
        "set max_points to run a sweep this large\n"
    ), done.stderr[-2000:]


def test_the_example_and_the_quick_sweep_are_valid():
    example = sweep.check_config(load_yaml(EXAMPLE))
    assert len(example.points) == 8 and example.repeats == 4
    assert example.points[0].name == "diffusion_um2_per_s-10_molecules-20"
    first = example.points[0].settings
    assert first["species"][0]["molecules"] == 20 and first["species"][0]["diffusion_um2_per_s"] == 10.0
    # Menu settings left out take the program's defaults.
    assert first["shot_noise_kcps"] == 0.0 and first["save_trace"] is False
    quick = sweep.check_config(quick_config())
    assert [p.name for p in quick.points] == [f"diffusion_um2_per_s-{d}" for d in (10, 30, 100)]
    assert (quick.export, quick.time_tags) == ([], False)
    assert quick.clock_s is None
    chosen = sweep.check_config({**quick_config(), "export": ["ptu", "photon-hdf5"], "time_tags": True,
                                 "clock_s": "1e-10"})
    assert (chosen.export, chosen.time_tags, chosen.clock_s) == (["ptu", "photon-hdf5"], True, 1e-10)


def test_a_sheet_gives_one_point_per_row(tmp_path):
    sheet = tmp_path / "points.tsv"
    sheet.write_text(
        "# one row per point\nspecies1.molecules\tspecies1.diffusion_um2_per_s\tdead_time_s\n"
        "10\t1e-8\t0\n20\t2.5\t1e-8\n",
        encoding="utf-8",
    )
    config = quick_config()
    del config["settings"]["species"][0]["molecules"]
    config["vary"] = {"sheet": "points.tsv"}
    plan = sweep.check_config(config, base_dir=str(tmp_path))
    assert [p.name for p in plan.points] == [
        "molecules-10_diffusion_um2_per_s-1e-08_dead_time_s-0",
        "molecules-20_diffusion_um2_per_s-2.5_dead_time_s-1e-08",
    ]
    assert plan.points[1].settings["dead_time_s"] == 1e-08
    assert plan.points[1].settings["species"][0]["molecules"] == 20


@pytest.mark.parametrize(
    "sheet, message",
    [
        (b"dead_time_s\tspecies1.molecules\tdead_time_s\n0\t10\t1e-8\n",
         "line 1, column 3: 'dead_time_s' is given twice (first in column 1)"),
        (b"# points\nspecies1.molecules\tdead_time_s\n10\t0\n\n20\t[1e-8\n",
         "line 5, column 2: '[1e-8' is not a value (expected ',' or ']', but got '<stream end>')"),
        (b"species1.molecules\tdead_time_s\n10\t0\n20\t1\xb5s\n", "line 3: not UTF-8 text"),
    ],
)
def test_a_sheet_that_does_not_read_is_refused_with_line_and_column(tmp_path, sheet, message):
    (tmp_path / "points.tsv").write_bytes(sheet)
    config = quick_config()
    del config["settings"]["species"][0]["molecules"]
    config["vary"] = {"sheet": "points.tsv"}
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.check_config(config, base_dir=str(tmp_path))
    assert str(caught.value) == f"vary.sheet: {str(tmp_path / 'points.tsv')!r} {message}"


@pytest.mark.parametrize(
    "text, message",
    [
        ("seed: 1\nsettings:\n  cycles: 2\n  cycles: 3\n",
         "line 4, column 3: 'cycles' is given twice (first on line 3)"),
        ("vary: {grid: {wz_um: [1], wz_um: [2]}}\n", "line 1, column 27: 'wz_um' is given twice (first on line 1)"),
        ("seed: 1\nrepeats: [2\n", "line 3, column 1: expected ',' or ']', but got '<stream end>'"),
        ("seed: 1\n\tthreads: 2\n", "line 2, column 1: found character '\\t' that cannot start any token"),
        # JSON, which Snakemake reads as such (a tab may indent it).
        ('{\n\t"seed": 1,\n\t"seed": 2\n}\n', "'seed' is given twice in one object"),
    ],
)
def test_a_config_file_that_does_not_read_is_refused_with_line_and_column(tmp_path, text, message):
    path = tmp_path / "sweep.yaml"
    path.write_text(text)
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.load_config(str(path))
    assert str(caught.value) == f"{path}{': ' if text.startswith('{') else ', '}{message}"
    # Merged keys may be given again: that is what merging is for.
    path.write_text("base: &b {cycles: 2}\nsettings:\n  <<: *b\n  cycles: 3\n")
    assert sweep.load_config(str(path))["settings"] == {"cycles": 3}


def _two_species(vary):
    config = quick_config()
    config["settings"]["species"].append(dict(config["settings"]["species"][0]))
    for entry in config["settings"]["species"]:
        del entry["molecules"]
        entry["diffusion_um2_per_s"] = 10
    config["vary"] = vary
    return config


@pytest.mark.parametrize(
    "vary, names",
    [
        # The same setting of two species keeps the species in the name.
        ({"grid": {"species1.molecules": [5], "species2.molecules": [7, 8]}},
         ["species1.molecules-5_species2.molecules-7", "species1.molecules-5_species2.molecules-8"]),
        # Exact values: six equal digits are not the same value; no '+' of an exponent, no comma.
        ({"rows": [{"species1.molecules": 1, "species2.molecules": 2, "dead_time_s": 1.0000001},
                   {"species1.molecules": 1, "species2.molecules": 2, "dead_time_s": 1.0000002},
                   {"species1.molecules": 1, "species2.molecules": 2, "dead_time_s": "1e-5"},
                   {"species1.molecules": 1, "species2.molecules": 2, "dead_time_s": 1e16}]},
         ["species1.molecules-1_species2.molecules-2_dead_time_s-" + v
          for v in ("1.0000001", "1.0000002", "1e-05", "1e16")]),
        ({"grid": {"species1.molecules": [3], "species2.molecules": [4], "save_trace": [False, True]}},
         ["species1.molecules-3_species2.molecules-4_save_trace-off",
          "species1.molecules-3_species2.molecules-4_save_trace-on"]),
    ],
)
def test_point_names_are_readable_exact_and_safe_everywhere(vary, names):
    plan = sweep.check_config(_two_species(vary))
    assert [p.name for p in plan.points] == names


def test_a_point_name_too_long_for_a_file_system_ends_in_a_stable_hash(tmp_path):
    values = [1 + k * 1e-15 for k in range(1, 4)]
    keys = ["dead_time_s", "ap_decay_s", "shot_noise_kcps", "transmission_percent", "ap_fraction_percent",
            "wxy_um", "wz_um", "grid_scaling", "min_step_size_um"]
    config = quick_config()
    for key in keys:
        config["settings"].pop(key, None)
    config["vary"] = {
        "rows": [{k: v for k in keys} | {"species1.diffusion_um2_per_s": d} for v in values for d in (10, 20)]
    }
    plan = sweep.check_config(config)
    names = [p.name for p in plan.points]
    full = "_".join(f"{k}-{values[0]!r}" for k in keys) + "_diffusion_um2_per_s-10"
    assert len(full) > 200 and names[0] == full[:178] + "_hash-" + hashlib.sha256(full.encode()).hexdigest()[:16]
    assert len(set(names)) == len(names) == 6 and all(len(n) == 200 for n in names)
    # The table keeps the full settings of every point, exact.
    table = tmp_path / "points.csv"
    sweep.write_points_table(plan.points, plan.varied_keys, table)
    with open(table, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert [r["point"] for r in rows] == names
    assert [float(r["dead_time_s"]) for r in rows] == [v for v in values for _ in (10, 20)]
    assert rows[1]["species1.diffusion_um2_per_s"] == "20.0"


def test_the_same_value_written_two_ways_is_one_point_given_twice():
    config = quick_config()
    config["vary"] = {"grid": {"species1.diffusion_um2_per_s": [10], "dead_time_s": ["1e-5", 0.00001]}}
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.check_config(config)
    assert str(caught.value) == (
        "vary.grid.species1.diffusion_um2_per_s[0]: "
        "the point species1.diffusion_um2_per_s=10,dead_time_s=1e-05 is given twice"
    )
    with pytest.raises(sweep.ConfigError) as caught:
        sweep.point_names(["cycles"], [{"cycles": 3}, {"cycles": 3.0}])
    assert str(caught.value) == "the points cycles=3 and cycles=3 would both be named cycles-3"


def test_the_config_is_not_changed_by_the_check():
    config = quick_config()
    before = repr(config)
    sweep.check_config(config)
    assert repr(config) == before


def test_run_seeds_are_distinct_and_stay_what_they_are():
    plan = sweep.check_config(load_yaml(EXAMPLE))
    seeds = [sweep.run_seed(plan.seed, p.seed_text, r) for p, r in plan.runs()]
    assert len(set(seeds)) == len(seeds) == 32
    assert all(0 <= s < 2**64 for s in seeds)
    # Neighbouring base seeds share no run.
    assert not set(seeds) & {sweep.run_seed(plan.seed + 1, p.seed_text, r) for p, r in plan.runs()}
    # A published sweep must keep its seeds: the derivation is fixed.
    assert sweep.run_seed(1, "species1.diffusion_um2_per_s=10", 1) == 0x658F80DB5D0AEB92


def test_snakemake_stops_before_any_job_and_names_the_key(tmp_path):
    config = quick_config()
    config["settings"]["species"][0]["molecules"] = 0
    config["simulator"] = "/bin/false"
    done = snakemake(tmp_path, config, "--cores", "1")
    assert done.returncode == 1
    assert "config: settings.species[0].molecules: species 1 has no molecules" in done.stderr
    assert not (tmp_path / "results").exists() and not (tmp_path / "logs").exists()


@pytest.mark.parametrize(
    "where, append, message",
    [
        ("--configfile", "seed: 5\n", "{path}, line {end}, column 1: 'seed' is given twice (first on line {seed})"),
        # Without --configfile the workflow reads config/config.yaml of the folder it runs in.
        ("config/config.yaml", "repeats: [2\n",
         "{path}, line {after}, column 1: expected ',' or ']', but got '<stream end>'"),
        ("--configfile", "simulator: /nonexistent/velkadrimonta\n",
         "simulator: '/nonexistent/velkadrimonta': no such file"),
    ],
)
def test_snakemake_refuses_a_config_file_in_one_line_before_any_job(tmp_path, where, append, message):
    path = tmp_path / ("sweep.yaml" if where == "--configfile" else where)
    path.parent.mkdir(exist_ok=True)
    path.write_text(QUICK.read_text() + append)
    command = [sys.executable, "-m", "snakemake", "--snakefile", str(SNAKEFILE), "--directory", str(tmp_path),
               "--cores", "1"] + (["--configfile", str(path)] if where == "--configfile" else [])
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    relative = path if where == "--configfile" else where
    lines = QUICK.read_text().splitlines()
    seed = lines.index(f"seed: {quick_config()['seed']}") + 1
    where = dict(path=relative, end=len(lines) + 1, after=len(lines) + 2, seed=seed)
    assert f"config: {message.format(**where)}\n" in done.stderr
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "results").exists() and not (tmp_path / "logs").exists()


def test_a_sweep_file_is_checked_without_snakemake(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("seed: 1\nrepeats: [2\n")
    done = subprocess.run([sys.executable, str(SNAKEFILE.parent / "scripts" / "sweep.py"), str(QUICK), str(bad)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout == f"{QUICK}: 3 points, 6 runs\n"
    assert done.stderr == f"{bad}, line 3, column 1: expected ',' or ']', but got '<stream end>'\n"


def test_the_laser_and_a_lifetime_go_into_every_run_file():
    """[excitation] as a table of the run file, lifetime_s as a species key; the program reads
    the file back (the schema check of every point), and a pulsed laser needs time tags."""
    import runfile
    import tomllib

    config = quick_config()
    config["settings"]["excitation"] = {"pulsed": True, "repetition_rate_hz": "40e6",
                                        "irf_fwhm_s": 1e-10, "tcspc_bin_s": 1.6e-11}
    config["settings"]["species"][0]["lifetime_s"] = "4e-9"
    plan = sweep.check_config({**config, "time_tags": True})
    values = runfile.run_values(plan.points[0].settings, seed=1, time_tags=True)
    text = runfile.run_file_text(values)
    assert "\n\n[excitation]\npulsed = true\nrepetition_rate_hz = 40000000.0\nirf_fwhm_s = 1e-10\n" \
           "tcspc_bin_s = 1.6e-11\n\n[[species]]\n" in text
    read = tomllib.loads(text)
    assert read["excitation"]["repetition_rate_hz"] == 4e7 and read["species"][0]["lifetime_s"] == 4e-9
    with pytest.raises(sweep.ConfigError, match="pulsed"):
        sweep.check_config(config)


def test_dark_states_reach_the_run_file_as_its_tables():
    """A species' dark states from the config (a time as YAML's text 1e-6 too) become
    [[species.dark_states]] tables of every point's run file; one out of range is named."""
    import tomllib

    import runfile

    config = quick_config()
    config["settings"]["species"][0]["dark_states"] = [
        {"fraction": 0.3, "time_s": "1e-6"}, {"fraction": "0.1", "time_s": 2e-5, "excitation_driven": True}]
    plan = sweep.check_config(config)
    text = runfile.run_file_text(runfile.run_values(plan.points[0].settings, seed=1))
    assert "\n[[species.dark_states]]\nfraction = 0.3\ntime_s = 1e-06\n" in text
    assert tomllib.loads(text)["species"][0]["dark_states"] == [
        {"fraction": 0.3, "time_s": 1e-6}, {"fraction": 0.1, "time_s": 2e-5, "excitation_driven": True}]
    config["settings"]["species"][0]["dark_states"] = [{"fraction": 1.0, "time_s": 1e-6}]
    with pytest.raises(sweep.ConfigError, match=r"dark_states.*fraction"):
        sweep.check_config(config)

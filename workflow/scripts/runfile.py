"""The run file of one sweep run (`velkadrimonta --run FILE`), and the schema it is held to.

A run file is TOML with flat keys, one `[[detectors]]` table per detector where there are several,
and one `[[species]]` table per species (its `emission` or `fret` an inline table); the program's JSON
Schema of it is checked in at schemas/run.schema.json (`velkadrimonta --dump-schema`).
"""

import json
import math
import re
from pathlib import Path

SCHEMA_FILE = Path(__file__).resolve().parents[2] / "schemas" / "run.schema.json"

# The keys of a run file that the sweep sets from the config's top level and the run, not from
# its `settings`.
RUN_KEYS = ("seed", "time_tags", "clock_s")
# TOML integers are signed 64-bit: a larger seed is written as a string of its digits.
TOML_INT_MAX = 2**63 - 1
# The keys of a run file's tables: detectors' names, channels.
BARE_KEY = re.compile(r"^[A-Za-z0-9_-]+$")
# Keys written as arrays of tables after the flat keys.
TABLE_KEYS = ("detectors", "species")
# The menu's detector settings, which each of several detectors has of its own.
MENU_DETECTOR_KEYS = ("shot_noise_kcps", "dead_time_s", "ap_fraction_percent", "ap_decay_s")


def read_schema(path=SCHEMA_FILE):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


SCHEMA = read_schema()


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        if not -TOML_INT_MAX - 1 <= value <= TOML_INT_MAX:
            raise ValueError(f"{value} does not fit a TOML integer")
        return str(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"not a finite number: {value!r}")
        # repr: the shortest text that reads back as the same double, with its . or e (6.0, 1e-08).
        return repr(value)
    if isinstance(value, str):
        if any(c in value for c in '"\\') or any(ord(c) < 0x20 or ord(c) == 0x7F for c in value):
            raise ValueError(f"a text the run file does not take: {value!r}")
        return f'"{value}"'
    if isinstance(value, dict):
        # An inline table (a species' emission or fret); its keys are names of [A-Za-z0-9_-].
        for key in value:
            if not isinstance(key, str) or not BARE_KEY.match(key):
                raise ValueError(f"not a key of a run file's table: {key!r}")
        return "{ " + ", ".join(f"{key} = {_toml_value(v)}" for key, v in value.items()) + " }"
    raise ValueError(f"not a value of a run file: {value!r}")


def _tables(name, entries):
    lines = []
    for entry in entries:
        lines += ["", f"[[{name}]]"] + [f"{key} = {_toml_value(value)}" for key, value in entry.items()
                                        if not isinstance(value, list)]
        for key, tables in entry.items():
            if isinstance(tables, list):
                lines += _tables(f"{name}.{key}", tables)
    return lines


def run_file_text(values):
    """The TOML text of a run file: `values` maps its top-level keys to numbers, switches or
    texts, in the order written, a table's key ("excitation") to a mapping, one [table] each
    after the flat keys, "detectors" (if given) to a list of mappings, one [[detectors]] each,
    and "species" to a list of mappings, one [[species]] each (a list of mappings in an entry,
    as a species' dark_states, one [[species.KEY]] each after the entry's own keys)."""
    flat = {key: value for key, value in values.items() if key not in TABLE_KEYS and not isinstance(value, dict)}
    lines = [f"{key} = {_toml_value(value)}" for key, value in flat.items()]
    for key, table in values.items():
        if isinstance(table, dict):
            lines += ["", f"[{key}]"] + [f"{k} = {_toml_value(v)}" for k, v in table.items()]
    for key in TABLE_KEYS:
        lines += _tables(key, values.get(key, []))
    return "".join(line + "\n" for line in lines)


def run_values(settings, seed=None, time_tags=False, clock_s=None, schema=None):
    """A run's run-file keys in the schema's order: its settings (menu keys, cycles, detectors,
    species), the seed (a text above 2^63 - 1), time_tags and clock_s (left out: the program's).
    With detectors the menu's detector settings (the config's defaults) are left out."""
    schema = schema if schema is not None else SCHEMA
    given = dict(settings, seed=None if seed is None else seed if seed <= TOML_INT_MAX else str(seed),
                 time_tags=bool(time_tags), clock_s=clock_s)
    order = list(schema["properties"]) + [key for key in given if key not in schema["properties"]]
    dropped = MENU_DETECTOR_KEYS if given.get("detectors") else ()
    values = {key: given[key] for key in order if given.get(key) is not None and key not in dropped}
    species_order = list(schema["properties"]["species"]["items"]["properties"])
    values["species"] = [
        {key: entry[key] for key in species_order + [k for k in entry if k not in species_order] if key in entry}
        for entry in settings["species"]
    ]
    return values


def write_run_file(values, path):
    with open(path, "w", newline="\n", encoding="ascii") as f:
        f.write(run_file_text(values))

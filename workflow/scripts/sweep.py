"""A sweep from its config: the checks, the points with their settings, the seed of every run.

Every mistake is reported as a ConfigError that names the key, before any job starts.
"""

import copy
import csv
import difflib
import hashlib
import itertools
import json
import math
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

import jsonschema
import yaml

import runfile

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "schemas", "config.schema.yaml")

UINT32_MAX = 2**32 - 1

# The settings a point may fix or vary, as the run file's schema has them: its keys but those
# the sweep sets itself (seed, time_tags, clock_s), and the keys of a species.
SETTING_SCHEMAS = {
    key: entry for key, entry in runfile.SCHEMA["properties"].items() if key not in (*runfile.RUN_KEYS, "species")
}
SPECIES_SCHEMAS = dict(runfile.SCHEMA["properties"]["species"]["items"]["properties"])
SPECIES_REQUIRED = list(runfile.SCHEMA["properties"]["species"]["items"]["required"])
SPECIES_KEY = re.compile(r"^species([1-9][0-9]*)\.([a-z0-9_]+)$")


def _strict(validator):
    # YAML reads 2.0 as a float; jsonschema would take it for an integer, and the run file would
    # then hold 2.0 where the program reads a whole number, or a seed would change silently.
    # Whole numbers are ints only.
    types = validator.TYPE_CHECKER.redefine(
        "integer", lambda checker, instance: isinstance(instance, int) and not isinstance(instance, bool)
    )
    return jsonschema.validators.extend(validator, type_checker=types)


_Validator = _strict(jsonschema.Draft7Validator)
_RUN_VALIDATOR = _strict(jsonschema.validators.validator_for(runfile.SCHEMA))(runfile.SCHEMA)


class ConfigError(Exception):
    """A config that cannot be run; the message names the key."""


@dataclass
class Point:
    name: str  # folder name and wildcard: the varied settings as key-value, joined by _ (point_names)
    varied: dict  # varied key -> value as given
    settings: dict  # complete settings of a run at this point
    seed_text: str = ""  # the varied settings as key=value joined by commas: what run seeds derive from


@dataclass
class Sweep:
    points: list
    repeats: int
    seed: int
    threads: int
    simulator: str = None
    varied_keys: list = field(default_factory=list)
    time_tags: bool = False  # every run detects in continuous time (the run file's time_tags)
    clock_s: float = None  # the tick of the time tags; None: the program's
    export: list = field(default_factory=list)  # formats of velkadrimonta-export for every run
    analysis: dict = field(default_factory=dict)  # the config's analysis block: models, fit_range_s
    _index: dict = field(default=None, init=False, repr=False, compare=False)

    def point(self, name):
        # Every job looks its point up: an index instead of a scan of all points.
        if self._index is None:
            self._index = {p.name: p for p in self.points}
        return self._index[name]

    def runs(self):
        """(point, repeat) of every run; repeats count from 1."""
        return [(p, r) for p in self.points for r in range(1, self.repeats + 1)]

    def analyzer_options(self):
        """velkadrimonta-analyze's options from the config's analysis block."""
        options = ["--model", ",".join(self.analysis["models"])] if self.analysis.get("models") else []
        if self.analysis.get("fit_range_s"):
            options += ["--fit-range", *(str(v).strip() for v in self.analysis["fit_range_s"])]
        return options


def load_schema(path=SCHEMA_PATH):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


class _StrictLoader(yaml.SafeLoader):
    """YAML as safe_load reads it, but a key given twice in one mapping is an error (YAML
    itself would keep the last without a word)."""

    def construct_mapping(self, node, deep=False):
        if isinstance(node, yaml.MappingNode):
            first = {}
            for key_node, _ in node.value:
                if key_node.tag == "tag:yaml.org,2002:merge":
                    continue
                key = self.construct_object(key_node, deep=True)
                try:
                    seen = first.setdefault(key, key_node)
                except TypeError:
                    continue  # an unhashable key: the constructor below names it
                if seen is not key_node:
                    raise yaml.constructor.ConstructorError(
                        None, None, f"{key!r} is given twice (first on line {seen.start_mark.line + 1})",
                        key_node.start_mark,
                    )
        return super().construct_mapping(node, deep=deep)


def _yaml_message(where, error):
    """One line for a YAML error: where, line and column, what is wrong."""
    mark = getattr(error, "problem_mark", None)
    problem = getattr(error, "problem", None)
    if mark is None or problem is None:
        return f"{where}: {' '.join(str(error).split())}"
    return f"{where}, line {mark.line + 1}, column {mark.column + 1}: {problem}"


def load_config(path):
    """A config file as a mapping; a YAML mistake or a key given twice is a ConfigError
    naming the file, line and column."""
    try:
        text = Path(path).read_bytes()
    except OSError as e:
        raise ConfigError(f"{path}: cannot read: {e.strerror}") from None
    # Snakemake takes a file that reads as JSON for JSON (where a tab may indent), else YAML.
    try:
        data = json.loads(text, object_pairs_hook=lambda pairs: _json_object(path, pairs))
    except ValueError:
        try:
            data = yaml.load(text, Loader=_StrictLoader)
        except yaml.YAMLError as e:
            raise ConfigError(_yaml_message(path, e)) from None
    return data if data is not None else {}


def _json_object(path, pairs):
    data = {}
    for key, value in pairs:
        if key in data:
            raise ConfigError(f"{path}: {key!r} is given twice in one object")
        data[key] = value
    return data


def run_seed(base_seed, point_name, repeat):
    """The seed of one run: 64 bits of SHA-256 over base seed, point and repeat.

    Seeds of different runs are unrelated numbers, so sweeps with neighbouring base seeds
    share no run, and adding a point leaves the seeds of the others as they were.
    """
    digest = hashlib.sha256(f"{base_seed}/{point_name}/{repeat}".encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "little")


def _where(path):
    """A key path as it is written in the config: settings.species[1].molecules."""
    text = ""
    for part in path:
        if isinstance(part, int):
            text += f"[{part}]"
        else:
            text += ("." if text else "") + str(part)
    return text or "the config"


def _schema_message(error, where=None):
    where = where or _where(error.absolute_path)
    v = error.validator
    if v == "additionalProperties":
        known = list(error.schema.get("properties", {}))
        extra = sorted(set(error.instance) - set(known))
        keys = ", ".join(map(repr, extra))
        return f"{where}: unknown key{'s' if len(extra) > 1 else ''} {keys}{_suggest(extra[0], known)}"
    if v == "required":
        missing = [k for k in error.validator_value if k not in error.instance]
        return f"{where}: missing key {', '.join(map(repr, missing))}"
    if error.instance is None:
        return f"{where}: no value given"
    if v in ("type", "oneOf", "pattern"):
        wanted = {
            "integer": "a whole number",
            "number": "a number",
            "boolean": "true or false",
            "string": "a text",
            "object": "a mapping of keys to values",
            "array": "a list",
        }
        if v == "type":
            kind = wanted.get(error.validator_value, error.validator_value)
        else:
            kind = "a number"
        return f"{where}: {error.instance!r} is not {kind}"
    if v in ("minimum", "maximum"):
        return f"{where}: {error.instance!r} is {'below' if v == 'minimum' else 'above'} {error.validator_value}"
    if v in ("exclusiveMinimum", "exclusiveMaximum"):
        bound = "above" if v == "exclusiveMinimum" else "below"
        return f"{where}: {error.instance!r} is not {bound} {error.validator_value!r}"
    if v in ("minItems", "minProperties"):
        return f"{where}: must not be empty"
    if v == "maxProperties":
        return f"{where}: give only one of {', '.join(map(repr, sorted(error.instance)))}"
    return f"{where}: {error.message}"


def _suggest(name, known):
    close = difflib.get_close_matches(str(name), known, n=1)
    return f" (did you mean {close[0]!r}?)" if close else ""


def _defaults(schema, node, instance):
    """Fills in the schema's defaults, nested, where a key is left out (the workflow's only
    filling: it does not call snakemake.utils.validate, which would fill them once more)."""
    if not isinstance(instance, dict):
        return
    for key, sub in node.get("properties", {}).items():
        if "default" in sub:
            instance.setdefault(key, copy.deepcopy(sub["default"]))
        if key in instance:
            _defaults(schema, sub, instance[key])


def _value(where, entry, value, minimum=None):
    """A value as the run file takes it: a decimal number (also one written as text, 1e-8)
    as a double; the rest as given, for the run file's schema to check (_check_run)."""
    if value is None:
        raise ConfigError(f"{where}: no value given")
    if minimum is not None and isinstance(value, int) and not isinstance(value, bool) and value < minimum:
        raise ConfigError(f"{where}: {value!r} is below {minimum}")
    if entry.get("type") != "number" or isinstance(value, bool):
        return value
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            raise ConfigError(f"{where}: {value!r} is not a number") from None
    if isinstance(value, (int, float)):
        value = float(value)
        if not math.isfinite(value):
            raise ConfigError(f"{where}: {value!r} is not a finite number")
    return value


def _schema_of(key, species_count, where):
    """The run file's schema of a varied setting: a menu setting, cycles or speciesK.<key>."""
    if key in SETTING_SCHEMAS:
        return SETTING_SCHEMAS[key]
    m = SPECIES_KEY.match(key)
    if m:
        number, name = int(m.group(1)), m.group(2)
        if name not in SPECIES_SCHEMAS:
            raise ConfigError(f"{where}: unknown species setting {name!r} (known: {', '.join(SPECIES_SCHEMAS)})")
        if number > species_count:
            raise ConfigError(f"{where}: there is no species {number} (settings.species has {species_count})")
        return SPECIES_SCHEMAS[name]
    close = _suggest(key, list(SETTING_SCHEMAS))
    raise ConfigError(
        f"{where}: unknown setting {key!r}"
        + (close or " (a menu setting, cycles, or speciesK.<setting> such as species1.molecules)")
    )


def _fixed(settings, key):
    """Whether the settings fix `key` (a menu setting, cycles or speciesK.setting)."""
    m = SPECIES_KEY.match(key)
    if m:
        return m.group(2) in settings["species"][int(m.group(1)) - 1]
    return key in settings


def _sheet_lines(f):
    """(line number, text) of the lines that hold fields; a line that is not UTF-8 is refused."""
    for number, raw in enumerate(f, start=1):
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ConfigError(f"vary.sheet: {f.name!r} line {number}: not UTF-8 text") from None
        if line.strip() and not line.lstrip().startswith("#"):
            yield number, line


def _read_sheet(path, max_points):
    """Rows of a tab-separated sheet: a header line of keys, then one point per line."""
    try:
        with open(path, "rb") as f:
            # Counted before anything is kept, so that a huge sheet costs no memory.
            _check_size(sum(1 for _ in _sheet_lines(f)) - 1, max_points, "vary.sheet")
            f.seek(0)
            lines = list(_sheet_lines(f))
    except OSError as e:
        raise ConfigError(f"vary.sheet: cannot read {path!r}: {e.strerror}") from None
    if len(lines) < 2:
        raise ConfigError(f"vary.sheet: {path!r} needs a header line and at least one row")
    rows = [(number, next(csv.reader([line], delimiter="\t"))) for number, line in lines]
    header_line, header = rows[0][0], [h.strip() for h in rows[0][1]]
    for column, key in enumerate(header, start=1):
        if header.index(key) + 1 != column:
            raise ConfigError(
                f"vary.sheet: {path!r} line {header_line}, column {column}: {key!r} is given twice "
                f"(first in column {header.index(key) + 1})"
            )
    result = []
    for number, (line, row) in enumerate(rows[1:], start=1):
        if len(row) != len(header):
            raise ConfigError(f"vary.sheet: {path!r} row {number} has {len(row)} fields, the header {len(header)}")
        result.append({
            k: _sheet_value(v.strip(), f"vary.sheet: {path!r} line {line}, column {column}")
            for column, (k, v) in enumerate(zip(header, row), start=1)
        })
    return result


def _sheet_value(text, where):
    """A cell read as YAML reads a value: 10, 1e-08 (text, taken as a number later), true."""
    if not text:
        return None
    try:
        return yaml.safe_load(text)
    except yaml.YAMLError as e:
        problem = getattr(e, "problem", None) or " ".join(str(e).split())
        raise ConfigError(f"{where}: {text!r} is not a value ({problem})") from None


def _check_size(count, max_points, where):
    if count > max_points:
        raise ConfigError(
            f"{where}: the sweep has {count} points, more than max_points ({max_points}); "
            "set max_points to run a sweep this large"
        )


def _points_of(vary, base_dir, max_points):
    """(where, {key: value}) of every point as written in the config."""
    if "grid" in vary:
        keys = list(vary["grid"])
        _check_size(math.prod(len(vary["grid"][k]) for k in keys), max_points, "vary.grid")
        combos = itertools.product(*(vary["grid"][k] for k in keys))
        return keys, [
            ({k: f"vary.grid.{k}[{i}]" for k, i in zip(keys, idx)}, dict(zip(keys, values)))
            for idx, values in zip(itertools.product(*(range(len(vary["grid"][k])) for k in keys)), combos)
        ]
    if "rows" in vary:
        rows, prefix = vary["rows"], "vary.rows"
        _check_size(len(rows), max_points, "vary.rows")
    else:
        path = vary["sheet"]
        if not os.path.isabs(path):
            path = os.path.join(base_dir, path)
        rows, prefix = _read_sheet(path, max_points), "vary.sheet row "
    keys = list(rows[0])
    out = []
    for number, row in enumerate(rows):
        label = f"{prefix}[{number}]" if prefix == "vary.rows" else f"{prefix}{number + 1}"
        if list(row) != keys and set(row) != set(keys):
            other = sorted(set(row) ^ set(keys))
            raise ConfigError(f"{label}: every row names the same settings; {other[0]!r} is not in every row")
        out.append(({k: f"{label}.{k}" for k in keys}, {k: row[k] for k in keys}))
    return keys, out


def _name_value(value):
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return repr(value) if isinstance(value, float) else str(value)


# Longest point name; a folder name may have 255 bytes, and a point's folders get suffixes.
NAME_LIMIT = 200
NAME_CHARACTERS = re.compile(r"^[A-Za-z0-9._-]+$")


def _name_text(value):
    """A value as it appears in a point name: exact (repr of a double), and without the one
    character of it that is not safe everywhere (1e+16 -> 1e16)."""
    return _name_value(value).replace("+", "")


def point_names(keys, points):
    """Folder names of the points: `key-value` joined by `_`, such as
    diffusion_um2_per_s-10_molecules-20, in the order of `keys`.

    A species key loses its `speciesK.` when no other varied key has the same setting name.
    Values carry no `_`, so different values give different names; a name over NAME_LIMIT
    characters keeps its beginning and ends in a hash of the whole name. Names that would
    still be alike raise ConfigError naming both points.
    """
    short = {}
    for key in keys:
        m = SPECIES_KEY.match(key)
        tail = m.group(2) if m else key
        alike = [k for k in keys if (SPECIES_KEY.match(k).group(2) if SPECIES_KEY.match(k) else k) == tail]
        short[key] = tail if len(alike) == 1 else key
    names, seen = [], {}
    for varied in points:
        name = "_".join(f"{short[k]}-{_name_text(varied[k])}" for k in keys)
        if len(name) > NAME_LIMIT:
            digest = hashlib.sha256(name.encode("utf-8")).hexdigest()[:16]
            name = name[: NAME_LIMIT - 22] + "_hash-" + digest
        if not NAME_CHARACTERS.match(name):
            raise ConfigError(f"the point {name!r} would have a character other than letters, digits, '.', '_' and '-'")
        if name in seen:
            first = ", ".join(f"{k}={_name_value(v)}" for k, v in seen[name].items())
            other = ", ".join(f"{k}={_name_value(v)}" for k, v in varied.items())
            raise ConfigError(f"the points {first} and {other} would both be named {name}")
        seen[name] = varied
        names.append(name)
    return names


def _table_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return repr(value) if isinstance(value, float) else str(value)


def write_points_table(points, keys, path, log=None):
    """results/points.csv: each point's name with its varied settings, exact (floats as the
    shortest text that reads back as the same double, switches as true or false).

    `points` are Points or mappings with their "name" and "varied"; `log`, if given, is told
    how many."""
    temporary = f"{path}.tmp"
    with open(temporary, "w", newline="", encoding="utf-8") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["point", *keys])
        for point in points:
            name, varied = (point["name"], point["varied"]) if isinstance(point, dict) else (point.name, point.varied)
            out.writerow([name, *(_table_text(varied[k]) for k in keys)])
    os.replace(temporary, path)
    if log is not None:
        with open(log, "w", encoding="utf-8") as f:
            f.write(f"{len(points)} points listed\n")


def _check_simulator(simulator, base_dir):
    """A given simulator must be there: else every run would fail, or the build would run."""
    if simulator is None:
        return
    path = os.path.join(base_dir, simulator)
    where = f"simulator: {simulator!r}" + ("" if os.path.isabs(simulator) else f" (in {os.path.abspath(base_dir)})")
    if not os.path.exists(path):
        raise ConfigError(f"{where}: no such file")
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise ConfigError(f"{where}: not an executable file")


def _check_run(settings, where_of, time_tags, clock_s):
    """A point's run file against the program's schema of it (ranges such as wxy_um > 0):
    refused here, naming the key of the config, rather than by every run of the point."""
    values = runfile.run_values(settings, time_tags=time_tags, clock_s=clock_s)
    error = min(_RUN_VALIDATOR.iter_errors(values), default=None,
                key=lambda e: (list(map(str, e.absolute_path)), e.validator))
    if error is None:
        return
    path = list(error.absolute_path)
    if path[:1] == ["species"] and len(path) == 3:
        key, fixed = f"species{path[1] + 1}.{path[2]}", f"settings.species[{path[1]}].{path[2]}"
    elif path and path[0] in SETTING_SCHEMAS:
        key, fixed = path[0], f"settings.{path[0]}"
    else:
        key, fixed = None, _where(path)
    raise ConfigError(_schema_message(error, where_of.get(key) or fixed))


def check_config(config, schema=None, base_dir="."):
    """The Sweep of a config, or a ConfigError naming the first key that is wrong.

    `config` is not changed; defaults of the schema are filled in on a copy. `base_dir`
    is where a relative `vary.sheet` is found.
    """
    schema = schema if schema is not None else load_schema()
    config = copy.deepcopy(config)
    errors = sorted(
        _Validator(schema).iter_errors(config), key=lambda e: (list(map(str, e.absolute_path)), e.validator)
    )
    if errors:
        raise ConfigError(_schema_message(errors[0]))
    _check_simulator(config.get("simulator"), base_dir)
    given = copy.deepcopy(config["settings"])
    _defaults(schema, schema, config)
    settings = config["settings"]
    for number, entry in enumerate(settings["species"], start=1):
        if entry.get("molecules") == 0:
            raise ConfigError(f"settings.species[{number - 1}].molecules: species {number} has no molecules")
    for key in list(settings):
        if key in SETTING_SCHEMAS:
            settings[key] = _value(f"settings.{key}", SETTING_SCHEMAS[key], settings[key])
            if isinstance(settings[key], dict):
                # A table of the run file ([excitation]): its numbers as its schema has them.
                entries = SETTING_SCHEMAS[key].get("properties", {})
                settings[key] = {k: _value(f"settings.{key}.{k}", entries.get(k, {}), v)
                                 for k, v in settings[key].items()}
    for number, entry in enumerate(settings["species"]):
        for key in entry:
            entry[key] = _value(f"settings.species[{number}].{key}", SPECIES_SCHEMAS[key], entry[key])
    # The tables' numbers too, for the run file's schema to check: a detector's, an emission's
    # fractions and a FRET pair's.
    detector_keys = SETTING_SCHEMAS["detectors"]["items"]["properties"]
    for number, entry in enumerate(settings.get("detectors", [])):
        for key in entry:
            if key in detector_keys:
                entry[key] = _value(f"settings.detectors[{number}].{key}", detector_keys[key], entry[key])
    fret_keys = SPECIES_SCHEMAS["fret"]["properties"]
    for number, entry in enumerate(settings["species"]):
        for channel, fraction in (entry.get("emission") or {}).items():
            entry["emission"][channel] = _value(f"settings.species[{number}].emission.{channel}",
                                                {"type": "number"}, fraction)
        for key, value in (entry.get("fret") or {}).items():
            if key in fret_keys:
                entry["fret"][key] = _value(f"settings.species[{number}].fret.{key}", fret_keys[key], value)
        for k, state in enumerate(entry.get("dark_states", [])):
            items = SPECIES_SCHEMAS["dark_states"]["items"]["properties"]
            for key in state:
                state[key] = _value(f"settings.species[{number}].dark_states[{k}].{key}", items[key], state[key])
    clock_s = config.get("clock_s")
    if clock_s is not None:
        if not config["time_tags"]:
            raise ConfigError("clock_s: the tick of the time tags, given without time_tags: true")
        clock_s = _value("clock_s", runfile.SCHEMA["properties"]["clock_s"], clock_s)
    if (settings.get("excitation") or {}).get("pulsed") and not config["time_tags"]:
        raise ConfigError("settings.excitation.pulsed: pulsed excitation needs time_tags: true (its nanotimes go "
                          "with the time tags)")

    keys, raw_points = _points_of(config["vary"], base_dir, config["max_points"])
    for key in keys:
        where = f"vary.{next(iter(config['vary']))}.{key}"
        if not isinstance(key, str):
            raise ConfigError(f"{where}: {key!r} is not a setting name")
        _schema_of(key, len(settings["species"]), where)
        if _fixed(given, key):
            fixed_at = key if key in settings else f"settings.species[{int(SPECIES_KEY.match(key).group(1)) - 1}]"
            raise ConfigError(f"{where}: {key!r} is varied and fixed at once (also set in {fixed_at})")
    if "detectors" in given:
        for key in runfile.MENU_DETECTOR_KEYS:
            if key in given or key in keys:
                where = f"settings.{key}" if key in given else f"vary.{next(iter(config['vary']))}.{key}"
                raise ConfigError(f"{where}: with settings.detectors each detector has its own settings "
                                  "(dead_time_s, background_kcps, afterpulse_fraction_percent, "
                                  "afterpulse_decay_s)")
    for number, entry in enumerate(settings["species"]):
        for key in SPECIES_REQUIRED:
            if key not in entry and f"species{number + 1}.{key}" not in keys:
                raise ConfigError(f"settings.species[{number}].{key}: no value given (neither set nor varied)")

    points, seen = [], {}
    for where_of, values in raw_points:
        point_settings = copy.deepcopy(settings)
        varied = {}
        for key in keys:
            entry = _schema_of(key, len(settings["species"]), where_of[key])
            value = _value(where_of[key], entry, values[key], 1 if key in ("total_steps", "cycles") else None)
            m = SPECIES_KEY.match(key)
            if m:
                if m.group(2) == "molecules" and value == 0:
                    raise ConfigError(f"{where_of[key]}: species {m.group(1)} has no molecules")
                point_settings["species"][int(m.group(1)) - 1][m.group(2)] = value
            else:
                point_settings[key] = value
            varied[key] = value
        _check_run(point_settings, where_of, config["time_tags"], clock_s)
        seed_text = ",".join(f"{k}={_name_value(v)}" for k, v in varied.items())
        if seed_text in seen:
            raise ConfigError(f"{where_of[keys[0]]}: the point {seed_text} is given twice")
        seen[seed_text] = True
        points.append(Point(name=seed_text, varied=varied, settings=point_settings, seed_text=seed_text))
    for point, name in zip(points, point_names(keys, [p.varied for p in points])):
        point.name = name
    if len(points) * config["repeats"] > UINT32_MAX:
        raise ConfigError("repeats: too many runs")
    return Sweep(
        points=points,
        repeats=config["repeats"],
        seed=config["seed"],
        threads=config["threads"],
        simulator=config.get("simulator"),
        varied_keys=keys,
        time_tags=config["time_tags"],
        clock_s=clock_s,
        export=list(config["export"]),
        analysis=dict(config.get("analysis") or {}),
    )


def main(argv):
    """`sweep.py [--read] FILE...`: checks sweep files as the workflow does, without Snakemake;
    with --read only that each reads (YAML, no key given twice), as before --config is applied."""
    read_only = argv[:1] == ["--read"]
    status = 0
    for path in argv[read_only:]:
        try:
            config = load_config(path)
            if not read_only:
                plan = check_config(config, base_dir=os.getcwd())
                print(f"{path}: {len(plan.points)} points, {len(plan.points) * plan.repeats} runs")
        except ConfigError as e:
            print(f"{path}: {e}" if not str(e).startswith(path) else str(e), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

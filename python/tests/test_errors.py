"""Bad settings and arguments: ValueError or TypeError naming the key, before any folder."""

import math
import os
import re

import numpy as np
import pytest

import velkadrimonta
from conftest import species

GOOD = {"total_steps": 1000, "cycles": 1, "seed": 1, "species": [species()]}


def with_(**changes):
    settings = {**GOOD, **changes}
    return {k: v for k, v in settings.items() if v is not None}


def with_species(**changes):
    return {**GOOD, "species": [{**species(), **changes}]}


# (settings, error, what the message says): the run file's reader's own messages.
CASES = [
    (with_(total_steps=1.5), TypeError,
     "settings: total_steps: a whole number is expected, not the real number 1.5"),
    (with_(cycles="3"), TypeError, 'settings: cycles: a whole number is expected, not the text "3"'),
    (with_(cycles=True), TypeError, "settings: cycles: a whole number is expected, not true"),
    (with_(save_trace=1), TypeError, "settings: save_trace: true or false is expected"),
    (with_(wxy_um=[0.5]), TypeError, "settings: wxy_um: a number is expected, not an array"),
    (with_(wxy_um=None, wz_um=object()), TypeError, "settings: wz_um: object is not a setting's type"),
    (with_(species={"molecules": 1}), TypeError, "settings: species: [[species]] tables are expected"),
    (with_(species=[3]), TypeError, "settings: species[1]: a table of the species' values is expected"),
    (with_(seed=1.0), TypeError, "settings: seed: a whole number from 0"),
    (with_(wxy_um=math.nan), ValueError, "settings: wxy_um: a finite number is expected, not nan"),
    (with_(dead_time_s=-math.inf), ValueError, "settings: dead_time_s: a finite number is expected"),
    (with_(wz_um=0), ValueError, "settings: wz_um: 0.0 is out of range: more than 0.0 is expected"),
    (with_(transmission_percent=101), ValueError, "settings: transmission_percent: 101.0 is out of range"),
    (with_(cycles=0), ValueError, "settings: cycles: 0 is out of range"),
    (with_(total_steps=-1), ValueError, "settings: total_steps: -1 is out of range"),
    (with_(total_steps=2**70), ValueError, f"settings: total_steps: {2**70} is out of range"),
    (with_(seed=2**64), ValueError, "settings: seed: a whole number from 0"),
    (with_(seed=-3), ValueError, "settings: seed: a whole number from 0"),
    (with_(cycles=None), ValueError, "settings: cycles: missing"),
    (with_(species=None), ValueError, "settings: species: missing"),
    (with_(species=[]), ValueError, "settings: species: missing"),
    (with_(totl_steps=5), ValueError, "settings: totl_steps: unknown key; did you mean total_steps?"),
    (with_(clock_s=1e-9), ValueError, "settings: clock_s: the tick of the time tags needs time_tags = true"),
    (with_species(molecuels=3), ValueError, "settings: species[1].molecuels: unknown key; did you mean molecules?"),
    (with_species(molecules=10**12), ValueError, "settings: species[1].molecules: 1000000000000 is out of range"),
    (with_species(diffusion_um2_per_s=math.nan), ValueError, "settings: species[1].diffusion_um2_per_s: a finite"),
    (with_species(bleach_limit_photons=None), ValueError, "settings: species[1].bleach_limit_photons: missing"),
    (with_species(molecules=0), ValueError, "settings: species: no molecules in any species"),
    (with_(time_tags=True, clock_s=1.0), ValueError, "is coarser than the time step"),
    ({**GOOD, 3: 4}, TypeError, "settings: the key 3 is not a text"),
]


@pytest.mark.parametrize("settings, error, message", CASES, ids=[c[2][:60] for c in CASES])
def test_a_bad_setting_names_its_key_and_writes_nothing(tmp_path, settings, error, message):
    settings = {k: (v if k != "species" or not isinstance(v, list) else
                    [{kk: vv for kk, vv in s.items() if vv is not None} if isinstance(s, dict) else s
                     for s in v]) for k, v in settings.items()}
    with pytest.raises(error) as caught:
        velkadrimonta.simulate(settings, out=tmp_path)
    assert str(caught.value).startswith(message) or message in str(caught.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("arguments, error, message", [
    ({"threads": 0}, ValueError, "threads: 0 is out of range"),
    ({"threads": -2}, ValueError, "threads: -2 is out of range"),
    ({"threads": 2.0}, TypeError, "threads: a whole number is expected"),
    ({"threads": True}, TypeError, "threads: a whole number is expected"),
    ({"seed": -1}, ValueError, "seed: -1 is out of range"),
    ({"seed": 2**64}, ValueError, f"seed: {2**64} is out of range"),
    ({"seed": "7"}, TypeError, "seed: a whole number is expected"),
    ({"progress": "yes"}, TypeError, "progress: True or False is expected"),
    ({"out": 5}, TypeError, "out: a folder's path is expected"),
])
def test_a_bad_argument_names_itself(arguments, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(")):
        velkadrimonta.simulate(GOOD, **arguments)


def test_numpy_scalars_are_the_numbers_they_hold():
    run = velkadrimonta.simulate({**GOOD, "total_steps": np.int64(500), "wxy_um": np.float32(0.5),
                                  "save_trace": np.bool_(False)})
    assert run.counts[0].size == 500 and run.settings["wxy_um"] == 0.5


def test_a_run_file_is_read_by_the_programs_reader(tmp_path):
    bad = tmp_path / "study.toml"
    bad.write_text("cycles = 1\n\n[[species]]\nmolecuels = 3\n")
    with pytest.raises(ValueError, match=f"^{re.escape(str(bad))}:4: species\\[1\\].molecuels: unknown key"):
        velkadrimonta.simulate(bad)
    bad.write_text("cycles = [\n")
    with pytest.raises(ValueError, match="not a valid TOML file"):
        velkadrimonta.simulate(str(bad))
    with pytest.raises(ValueError, match="is a folder, not a run file"):
        velkadrimonta.simulate(tmp_path)
    with pytest.raises(FileNotFoundError):
        velkadrimonta.simulate(tmp_path / "missing.toml")
    with pytest.raises(TypeError, match="^settings: a dict of a run file's keys"):
        velkadrimonta.simulate(42)


def test_the_trace_files_need_out(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^settings: save_trace: the trace files are written only with out="):
        velkadrimonta.simulate({**GOOD, "save_trace": True})
    assert os.listdir(tmp_path) == []


def test_out_must_be_an_existing_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        velkadrimonta.simulate(GOOD, out=tmp_path / "missing")
    (tmp_path / "file").write_text("")
    with pytest.raises(NotADirectoryError):
        velkadrimonta.simulate(GOOD, out=tmp_path / "file")
    assert os.listdir(tmp_path) == ["file"]


def test_help_explains_every_key():
    text = velkadrimonta.simulate.__doc__
    run_schema = velkadrimonta.schema()
    keys = list(run_schema["properties"]) + list(run_schema["properties"]["species"]["items"]["properties"])
    for key in keys:
        assert f"\n    {key} : " in text or f"\n        {key} : " in text, key
    assert "total_steps : int, >= 0, <= 9223372036854775807, default 10000000\n" \
           "        time steps per cycle" in text
    assert "%(settings)s" not in text

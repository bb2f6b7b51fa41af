"""fit.json against its schema: what the schema refuses. (Every fit.json a test writes is checked by conftest.)"""

import copy
import os

import pytest

from conftest import load_fit_json, make_folder
from velkadrimonta_analyze.writing import schema
from velkadrimonta_analyze.cli import main


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    folder = make_folder(tmp_path_factory.mktemp("schema") / "run", cycles=3, steps=50000)
    assert main([folder, "-q", "--model", "1c+t,1c+ap"]) == 0
    return load_fit_json(os.path.join(folder, "analysis", "fit.json"))


def drop(*path):
    def change(obj):
        for key in path[:-1]:
            obj = obj[key]
        del obj[path[-1]]

    return change


def put(value, *path):
    def change(obj):
        for key in path[:-1]:
            obj = obj[key]
        obj[path[-1]] = value

    return change


@pytest.mark.parametrize(
    "change, where, what",
    [
        (drop("quality"), "the top", "'quality' is a required property"),
        (put(1, "bogus"), "the top", "'bogus' was unexpected"),
        (drop("fits", "one_component"), "fits", "'one_component' is a required property"),
        (drop("fits", "one_component_triplet", "name"), "fits.one_component_triplet", "'name' is a required property"),
        (put("1c", "fits", "periodic_box", "name"), "fits.periodic_box", "'name' was unexpected"),
        (put({}, "fits", "three_component"), "fits", "'three_component' does not match"),
        (put("0.5 ms", "fits", "one_component", "values", "tauD"), "fits.one_component.values.tauD", "is not of type"),
        (put(1.0, "fits", "one_component", "errors", "tau"), "fits.one_component.errors", "'tau' does not match"),
        (put(4.5, "correlation", "m"), "correlation.m", "is not of type 'integer'"),
        (put("cycle", "errors", "source"), "errors.source", "is not one of"),
        (put([1], "moments", "estimate", "pch_counts"), "moments.estimate", "'pch_counts' was unexpected"),
        (put("two_components", "model_comparison", "best"), "model_comparison.best", "is not valid"),
        (put([[1, 2]], "theory", "periodic_edges_um"), "theory.periodic_edges_um[0]", "is too short"),
        (put(-1, "cycles"), "cycles", "is less than the minimum"),
    ],
)
def test_the_schema_names_what_is_wrong(written, change, where, what):
    assert schema.problems(written) == []
    broken = copy.deepcopy(written)
    change(broken)
    with pytest.raises(schema.FitSchemaError) as caught:
        schema.validate_fit(broken, "run/fit.json")
    assert str(caught.value).startswith(f"run/fit.json: {where}: ") and what in str(caught.value)


def test_nan_is_not_json(tmp_path):
    path = tmp_path / "fit.json"
    path.write_text('{"tool": "velkadrimonta-analyze", "cycles": NaN}\n')
    with pytest.raises(schema.FitSchemaError, match="NaN is not JSON"):
        schema.load_fit(path)

"""The schema of fit.json (analysis/fit.schema.json, beside this package) and the check of a fit.json
against it, for the tests and for the scripts that read fit.json (the sweep's summary).

Needs python3-jsonschema (Debian), which the analysis itself does not: it is imported only here.
"""

import functools
import json
import os

from .. import defaults

_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # velkadrimonta_analyze/, above writing/
SCHEMA_PATH = os.path.join(os.path.dirname(_PACKAGE), "fit.schema.json")


class FitSchemaError(ValueError):
    """A fit.json that does not follow the schema; the message names the place and what is wrong."""


@functools.lru_cache(maxsize=None)
def _validator():
    from jsonschema import Draft202012Validator

    with open(SCHEMA_PATH, encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def schema():
    """The schema itself, as a dict."""
    return _validator().schema


def _where(error):
    return "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in error.absolute_path).lstrip(".") or "the top"


def problems(obj):
    """Every place where obj (fit.json as json.load reads it) breaks the schema, as 'place: what' lines."""
    return sorted(f"{_where(e)}: {e.message}" for e in _validator().iter_errors(obj))


def _specific(error):
    # The deepest place first; a key left over ("unevaluated") last, since a fit entry whose
    # shared part fails leaves every one of its keys over as well.
    return error.validator != "unevaluatedProperties", len(error.absolute_path)


def validate_fit(obj, name=defaults.FIT_FILE):
    """Raises FitSchemaError when obj, a fit.json as json.load reads it, does not follow the schema."""
    from jsonschema.exceptions import best_match

    error = best_match(_validator().iter_errors(obj), key=_specific)
    if error is not None:
        raise FitSchemaError(f"{name}: {_where(error)}: {error.message}")
    return obj


def load_fit(path):
    """Reads and checks one fit.json; NaN or infinities (which JSON has not) are refused as well."""

    def refuse(constant):
        raise FitSchemaError(f"{path}: {constant} is not JSON")

    with open(path, encoding="utf-8") as f:
        obj = json.load(f, parse_constant=refuse)
    return validate_fit(obj, str(path))

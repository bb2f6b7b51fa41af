"""What the simulator writes, as it describes it itself: the package's facts.json, the output of
`velkadrimonta --dump-facts`, which the simulator's tests hold equal to the program. The report's rows
(label with its tabs, unit, kind) and its headings and lines, the names of a run's files as patterns
({cycle}, {detector}, {species}, {molecule}), the menu's defaults and the default clock. Plain data read
once on import, so that the sweep's scripts import it without NumPy."""

import json
import os
import re

_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(_PACKAGE, "facts.json"), encoding="utf-8") as _f:
    _FACTS = json.load(_f)

REPORT = _FACTS["report"]
FILES = _FACTS["files"]  # kind ("count", "time_tags", ...) -> pattern
DEFAULTS = _FACTS["defaults"]  # run-file key -> the program's default
DEFAULT_CLOCK = DEFAULTS["clock_s"]  # s, the tick of the time tags without --clock or clock_s

# The line labels after the computation time ("Seed", "Detector", "Dark state", ...) -> the line.
LINES = {line["label"]: line for line in REPORT["lines"]}

_FIELD = re.compile(r"\{([a-z]+)\}")
# A detector's name as a run file allows it; the numbers are decimal.
_FIELD_TEXT = {"detector": "[A-Za-z0-9_-]+"}


def file_name(kind, **fields):
    """The name of a run's file of this kind: file_name("time_tags", cycle=3)."""
    return FILES[kind].format(**fields)


def name_pattern(kind):
    """A compiled pattern that matches the whole name of a file of this kind, one group per field in order."""
    parts = _FIELD.split(FILES[kind])
    # Split by the field pattern: literal, field, literal, field, ..., literal.
    regex = "".join(
        re.escape(part) if i % 2 == 0 else f"({_FIELD_TEXT.get(part, '[0-9]+')})" for i, part in enumerate(parts)
    )
    return re.compile(f"^{regex}$")


def glob_pattern(kind):
    """A shell pattern of the names of this kind: every field a `*`."""
    return _FIELD.sub("*", FILES[kind])

"""Reader of the simulator's parameter report, vdm_photon_parameter.txt.

The report is a fixed sequence of labelled rows ("label<tabs>value unit"),
then one block per species that has molecules, then the list of photon count
files and the computation time. Numbers are written in the C++ default
format (six significant digits); a not-a-number bleach rate reads "nan".
A newer simulator adds lines after the computation time: "Seed: N" for a
seeded run, and for a run with time tags "Detector model: continuous (time
tags)", "Clock: T s" and "Time step: S s", clock and step with every digit
(older runs wrote the clock to six digits and no step). After them, only where
the run file gave them, the detectors ("Detectors: n", "Detector D: ..."), each
species' emission, routing and FRET pair, its dark states and lifetime, and
the pulsed excitation ("Excitation: ..."), fields tab-separated (PHOTOPHYSICS).
Labels, units, headings and file names are the simulator's own (facts.json,
`velkadrimonta --dump-facts`); this module is the one reader of the report.
"""

import math
import os
import re
import stat
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from . import facts
from ..analysis_error import AnalysisError

REPORT_NAME = facts.FILES["report"]


def _rows(rows):
    return [(row["key"], row["label"], row["unit"], int if row["kind"] == "count" else float) for row in rows]


# (attribute, label including its tabs, unit text after the value, type), in the report's order
SETTINGS_ROWS = _rows(facts.REPORT["settings"])
SPECIES_ROWS = _rows(facts.REPORT["species"])

_INT = re.compile(r"^[0-9]+$")
# The general format of C++ streams, plus the spellings of non-finite values.
_FLOAT = re.compile(r"^[-+]?(?:[0-9]+\.?[0-9]*(?:e[-+]?[0-9]+)?|-?nan|-?inf)$", re.IGNORECASE)
_FILE_NAME = facts.name_pattern("count")
_LINES = facts.LINES


def _start(label):
    """The text a line after the computation time begins with: its label and ": "."""
    return _LINES[label]["label"] + ": "


def _fields(label):
    return len(_LINES[label]["fields"])


@dataclass
class Species:
    number: int  # position in the species dialogue, from 1
    molecules: int
    partial_concentration: float  # mol/L
    diffusion_constant: float  # um^2/s
    brightness_kcps: float  # photons/s at the focus centre / 1000
    saturation_kcps: float  # 0: no saturation
    bleach_limit: int  # photons; 0: never bleaches

    @property
    def brightness(self):
        """Emission rate at the focus centre, photons/s."""
        return self.brightness_kcps * 1000.0

    @property
    def saturation_rate(self):
        return self.saturation_kcps * 1000.0


@dataclass
class Detector:
    """One detector of a run with several ("Detector D:" line)."""

    number: int  # from 1, in the order of the run file; its tags' channel is number - 1
    name: str
    channel: str  # the spectral channel it sits behind
    split: float  # the fraction of that channel's light it receives
    dead_time_s: float
    background_kcps: float
    afterpulse_fraction_percent: float
    afterpulse_decay_s: float

    @property
    def index(self):
        """Its channel in the channel file and in exported files: the position from 0."""
        return self.number - 1


@dataclass
class Fret:
    """A species' donor/acceptor pair ("FRET S:" line)."""

    efficiency: float
    donor: str  # spectral channels
    acceptor: str
    gamma: float
    leakage: float
    direct_excitation: float


@dataclass
class DarkState:
    """One dark state of a species ("Dark state S.I:" line)."""

    fraction: float  # T, the equilibrium dark fraction (at the focus centre when excitation-driven)
    time_s: float  # tau, the relaxation time
    excitation_driven: bool


@dataclass
class Excitation:
    """The "Excitation:" line."""

    pulsed: bool
    repetition_rate_hz: float
    irf_fwhm_s: float
    tcspc_bin_s: float

    @property
    def period_s(self):
        return 1.0 / self.repetition_rate_hz


@dataclass
class Report:
    path: str
    cycles: int
    measurement_time: float  # s, one cycle
    time_step: float  # s
    total_steps: int
    grid_x: float
    grid_y: float
    grid_z: float
    wxy: float
    wz: float
    transmission: float
    shot_noise: float  # background, kcps
    dead_time: float
    ap_fraction: float
    ap_decay: float
    species_count: int
    molecule_count: int
    molar_concentration: float
    bleach_rate: float
    species: List[Species] = field(default_factory=list)
    data_files: List[str] = field(default_factory=list)
    computation_time: float = 0.0
    seed: Optional[int] = None  # the run's --seed; None for a run seeded from the clock
    # "step" as specified, or "continuous" with --time-tags (then clock is
    # the tick of the time-tag files in seconds).
    detector_model: str = "step"
    clock: Optional[float] = None
    # The step with every digit (the "Time step" line of a newer run with time
    # tags); None where only the six digits of Schrittintervall are known.
    exact_time_step: Optional[float] = None
    # Several detectors (empty for a run of the one detector of the menu's settings).
    detectors: List[Detector] = field(default_factory=list)
    # Per species number: the resolved fractions into spectral channels, the probability of reaching each
    # detector (in detector order), the FRET pair, the dark states (in order) and the lifetime in s.
    emission: Dict[int, Dict[str, float]] = field(default_factory=dict)
    routing: Dict[int, List[float]] = field(default_factory=dict)
    fret: Dict[int, Fret] = field(default_factory=dict)
    dark_states: Dict[int, List[DarkState]] = field(default_factory=dict)
    lifetimes: Dict[int, float] = field(default_factory=dict)
    excitation: Optional[Excitation] = None
    # Those lines as written, label ("Detector 2") to its text: what pooled runs must have alike.
    trailing: Dict[str, str] = field(default_factory=dict)

    @property
    def detector_names(self):
        """The detectors' names in channel order; empty for a run of one detector."""
        return [d.name for d in self.detectors]

    @property
    def channels(self):
        """The spectral channels in their order of first appearance among the detectors."""
        return list(dict.fromkeys(d.channel for d in self.detectors))

    @property
    def pulsed(self):
        return self.excitation is not None and self.excitation.pulsed

    @property
    def step(self):
        """The time step in s, exact where the report gives it so."""
        return self.exact_time_step if self.exact_time_step is not None else self.time_step

    @property
    def box_volume(self):
        """um^3"""
        return self.grid_x * self.grid_y * self.grid_z


class _Lines:
    def __init__(self, path, text):
        self.path = path
        self.lines = text.split("\n")
        self.index = 0

    def fail(self, what):
        raise AnalysisError(
            f"{self.path}: line {self.index + 1}: {what}; this is not a complete "
            "Velkadrimonta parameter report"
        )

    def peek(self):
        return self.lines[self.index] if self.index < len(self.lines) else None

    def take(self):
        line = self.peek()
        if line is None:
            self.fail("the report ends early")
        self.index += 1
        return line

    def skip_blank(self):
        while self.peek() == "":
            self.index += 1

    def expect(self, text):
        line = self.take()
        if line != text:
            self.index -= 1
            self.fail(f"expected {text!r}, found {line!r}")

    def value(self, label, unit, kind):
        line = self.take()
        self.row = self.index  # the line number of the row just read
        if not line.startswith(label) or not line.endswith(unit):
            self.index -= 1
            self.fail(f"expected a row {label.strip()!r} ending in {unit.strip() or 'a number'!r}, found {line!r}")
        text = line[len(label) : len(line) - len(unit)]
        if kind is int:
            if not _INT.match(text):
                self.index -= 1
                self.fail(f"{label.strip()} {text!r} is not a whole number")
            return int(text)
        if not _FLOAT.match(text):
            self.index -= 1
            self.fail(f"{label.strip()} {text!r} is not a number")
        return float(text)


def parse_report_text(text, path="<report>"):
    """Parses the text of a report; raises AnalysisError naming path and line."""
    lines = _Lines(path, text.replace("\r\n", "\n"))
    values, rows = {}, {}
    for name, label, unit, kind in SETTINGS_ROWS:
        lines.skip_blank()
        values[name] = lines.value(label, unit, kind)
        rows[name] = lines.row
    report = Report(path=path, **values)

    lines.skip_blank()
    heading = facts.REPORT["species_heading"]
    while lines.peek() is not None and lines.peek().startswith(heading):
        number_text = lines.take()[len(heading) :]
        if not _INT.match(number_text):
            lines.index -= 1
            lines.fail(f"species number {number_text!r} is not a whole number")
        lines.expect(facts.REPORT["species_rule"])
        row = {}
        for name, label, unit, kind in SPECIES_ROWS:
            row[name] = lines.value(label, unit, kind)
            rows[(len(report.species), name)] = lines.row
        report.species.append(Species(number=int(number_text), **row))
        lines.skip_blank()

    lines.expect(facts.REPORT["files_heading"])
    lines.expect(facts.REPORT["files_rule"])
    while lines.peek():
        name = lines.take()
        if not _FILE_NAME.match(name):
            lines.index -= 1
            lines.fail(f"{name!r} is not the name of a photon count file")
        report.data_files.append(name)
    lines.skip_blank()
    report.computation_time = lines.value(facts.REPORT["computation_time"] + ": ", " s", float)
    if lines.peek() is not None and lines.peek().startswith(_start("Seed")):
        report.seed = lines.value(_start("Seed"), _LINES["Seed"]["unit"], int)
        if report.seed >= 2**64:
            lines.index -= 1
            lines.fail(f"seed {report.seed} is not an unsigned 64-bit number")
    _read_time_tag_lines(report, lines)
    _read_trailing_lines(report, lines)
    lines.skip_blank()
    if lines.peek() is not None:
        lines.fail(f"unexpected text after the computation time: {lines.peek()!r}")

    _check_consistency(report, lines)
    _check_values(report, rows)
    return report


CONTINUOUS_MODEL = facts.REPORT["continuous_model"]
TIME_TAG_MODEL_LINE = _start("Detector model") + CONTINUOUS_MODEL


def _read_time_tag_lines(report, lines):
    """The detector model, clock and exact step lines of a run with --time-tags, if there."""
    if lines.peek() != TIME_TAG_MODEL_LINE:
        return
    lines.take()
    report.detector_model = "continuous"
    report.clock = lines.value(_start("Clock"), _LINES["Clock"]["unit"], float)
    if not (report.clock > 0 and math.isfinite(report.clock)):
        lines.index -= 1
        lines.fail(f"clock {report.clock!r} s is not a positive number")
    if lines.peek() is None or not lines.peek().startswith(_start("Time step")):
        return
    step = lines.value(_start("Time step"), _LINES["Time step"]["unit"], float)
    # The row's six digits are this very number rounded.
    if not (math.isfinite(step) and step > 0 and float(f"{step:g}") == report.time_step):
        lines.index -= 1
        lines.fail(f"time step {step!r} s is not Schrittintervall {report.time_step:g} s with all its digits")
    if report.clock > step:
        lines.index -= 1
        lines.fail(f"clock {report.clock!r} s is longer than the time step {step!r} s; no run has such a clock")
    report.exact_time_step = step


_NAME = re.compile(r"^[A-Za-z0-9_-]{1,32}$")
# The lines of several detectors and of photophysics, in the order the report writes them.
KINDS = tuple(label for label in _LINES if label not in ("Seed", "Detector model", "Clock", "Time step"))
_TRAILING = re.compile(r"^(" + "|".join(map(re.escape, KINDS)) + r")( [0-9.]+)?: (.*)$")


def _read_trailing_lines(report, lines):
    """The lines of several detectors and of photophysics, each at most once. They are read in any order
    but taken detectors first (the species' lines name their channels); names and numbers are checked,
    so that a damaged line is named, not taken for a setting."""
    found = []
    while lines.peek():
        match = _TRAILING.match(lines.peek())
        if not match:
            break
        found.append((KINDS.index(match.group(1)), lines.index, match))
        label, _, text = lines.take().partition(": ")
        if label in report.trailing:
            _fail_back(lines, f"a second {label!r} line")
        report.trailing[label] = text
    end = lines.index
    detectors = None
    for _, at, match in sorted(found, key=lambda item: item[:2]):
        lines.index = at + 1  # a failure names this line
        kind, key, text = match.group(1), (match.group(2) or "").strip(), match.group(3)
        fields = text.split("\t")
        if kind == "Detectors":
            if key or detectors is not None or not _INT.match(text) or not 1 <= int(text) <= 255:
                _fail_back(lines, f"Detectors: {text!r} is not one number of detectors from 1 to 255")
            detectors, detectors_at = int(text), at
        elif kind == "Detector":
            if detectors is None:
                _fail_back(lines, "a Detector line without the Detectors line")
            report.detectors.append(_detector(lines, key, fields, len(report.detectors) + 1))
            if fields[0] in report.detector_names[:-1]:
                _fail_back(lines, f"two detectors of one name, {fields[0]!r}")
        elif kind == "Excitation":
            if report.excitation is not None:
                _fail_back(lines, "a second Excitation line")
            report.excitation = _excitation(lines, key, fields)
        elif kind == "Dark state":
            number, _, index = key.partition(".")
            species = _species_number(lines, number, report)
            states = report.dark_states.setdefault(species, [])
            if not _INT.match(index) or int(index) != len(states) + 1:
                _fail_back(lines, f"dark state {key!r} is not the next of species {species}")
            if len(fields) != _fields("Dark state") or fields[2] not in ("true", "false"):
                _fail_back(lines, f"dark state {key}: {text!r} is not a fraction, a time and true or false")
            fraction, time_s = _numbers(lines, f"dark state {key}", fields[:2])
            if not (0 <= fraction < 1 and time_s > 0):
                _fail_back(lines, f"dark state {key}: fraction {fraction!r} or time {time_s!r} s out of range")
            states.append(DarkState(fraction, time_s, fields[2] == "true"))
        else:
            species = _species_number(lines, key, report)
            table = {"Emission": report.emission, "Routing": report.routing, "FRET": report.fret,
                     "Lifetime": report.lifetimes}[kind]
            if species in table:
                _fail_back(lines, f"a second {kind} line of species {species}")
            if kind in ("Emission", "Routing", "FRET") and detectors is None:
                _fail_back(lines, f"a {kind} line without the Detectors line")
            if kind == "Emission":
                table[species] = _emission(lines, species, fields, report)
            elif kind == "Routing":
                table[species] = _routing(lines, species, fields, report)
            elif kind == "FRET":
                table[species] = _fret(lines, species, fields, report)
            else:
                (lifetime,) = _numbers(lines, f"lifetime of species {species}", fields)
                if not lifetime > 0:
                    _fail_back(lines, f"lifetime of species {species} {lifetime!r} s is not positive")
                table[species] = lifetime
    if detectors is not None and len(report.detectors) != detectors:
        lines.index = detectors_at
        lines.fail(f"Detectors: {detectors}, but {len(report.detectors)} Detector lines")
    lines.index = end


def _fail_back(lines, what):
    lines.index -= 1
    lines.fail(what)


def _numbers(lines, what, fields):
    values = []
    for text in fields:
        if not _FLOAT.match(text) or not math.isfinite(float(text)):
            _fail_back(lines, f"{what}: {text!r} is not a number")
        values.append(float(text))
    return values


def _species_number(lines, text, report):
    if not _INT.match(text) or not 1 <= int(text) <= report.species_count:
        _fail_back(lines, f"species {text!r} is not one of the {report.species_count} species")
    return int(text)


def _detector(lines, key, fields, expected):
    if key != str(expected):
        _fail_back(lines, f"Detector {key!r} is not detector {expected}, the next in order")
    if len(fields) != _fields("Detector") or not _NAME.match(fields[0]) or not _NAME.match(fields[1]):
        _fail_back(lines, f"Detector {key}: not a name, a channel and five numbers")
    values = _numbers(lines, f"Detector {key}", fields[2:])
    split, dead, background, fraction, decay = values
    if not (0 <= split <= 1 and dead >= 0 and background >= 0 and 0 <= fraction <= 100 and decay >= 0):
        _fail_back(lines, f"Detector {key}: a setting out of its range ({', '.join(fields[2:])})")
    return Detector(expected, fields[0], fields[1], *values)


def _emission(lines, species, fields, report):
    out = {}
    known = {d.channel for d in report.detectors}
    for item in fields:
        channel, _, value = item.partition("=")
        if channel not in known or channel in out:
            _fail_back(lines, f"emission of species {species}: {channel!r} is not a channel of the detectors")
        (out[channel],) = _numbers(lines, f"emission of species {species}", [value])
        if out[channel] < 0:
            _fail_back(lines, f"emission of species {species}: {item!r} is negative")
    if sum(out.values()) > 1 + ROUNDING:
        _fail_back(lines, f"emission of species {species} sums to {sum(out.values())!r}, more than 1")
    return out


def _routing(lines, species, fields, report):
    values = _numbers(lines, f"routing of species {species}", fields)
    if len(values) != len(report.detectors):
        _fail_back(lines, f"routing of species {species}: {len(values)} values for {len(report.detectors)} detectors")
    if any(v < 0 for v in values) or sum(values) > 1 + ROUNDING:
        _fail_back(lines, f"routing of species {species}: {fields} are not probabilities summing to 1 or less")
    return values


def _fret(lines, species, fields, report):
    if len(fields) != _fields("FRET"):
        _fail_back(lines, f"FRET of species {species}: not an efficiency, two channels and three numbers")
    known = {d.channel for d in report.detectors}
    if fields[1] not in known or fields[2] not in known:
        _fail_back(lines, f"FRET of species {species}: {fields[1]!r} or {fields[2]!r} is not a channel of the "
                          "detectors")
    efficiency, gamma, leakage, direct = _numbers(lines, f"FRET of species {species}", [fields[0]] + fields[3:])
    if not 0 <= efficiency <= 1:
        _fail_back(lines, f"FRET of species {species}: efficiency {efficiency!r} is not in [0, 1]")
    return Fret(efficiency, fields[1], fields[2], gamma, leakage, direct)


def _excitation(lines, key, fields):
    # Continuous excitation may be stated alone; pulsed always with its rate, IRF and bin.
    pulsed, full = facts.REPORT["pulsed_excitation"], _fields("Excitation")
    sizes = (full,) if fields[0] == pulsed else (1, full)
    if key or fields[0] not in (pulsed, "continuous") or len(fields) not in sizes:
        _fail_back(lines, f"Excitation: {chr(9).join(fields)!r} is not pulsed with its rate, IRF and TCSPC bin")
    if len(fields) == 1:
        return Excitation(False, math.nan, math.nan, math.nan)
    rate, irf, width = _numbers(lines, "Excitation", fields[1:])
    if not (rate > 0 and irf >= 0 and width > 0):
        _fail_back(lines, f"Excitation: rate {rate!r} Hz, IRF {irf!r} s or TCSPC bin {width!r} s out of range")
    return Excitation(fields[0] == pulsed, rate, irf, width)


def _check_consistency(report, lines):
    def fail(what):
        raise AnalysisError(f"{report.path}: {what}")

    numbers = [s.number for s in report.species]
    if numbers != sorted(set(numbers)) or (numbers and numbers[-1] > report.species_count):
        fail(f"species numbers {numbers} do not fit {report.species_count} species")
    if sum(s.molecules for s in report.species) != report.molecule_count:
        fail(
            f"the species hold {sum(s.molecules for s in report.species)} molecules, "
            f"the total says {report.molecule_count}"
        )
    # The count first: a damaged count must not make the names of that many files.
    if len(report.data_files) != report.cycles or report.data_files != [
        facts.file_name("count", cycle=k) for k in range(1, report.cycles + 1)
    ]:
        fail(f"the file list {report.data_files} does not match {report.cycles} cycles")
    for name in ("time_step", "wxy", "wz", "grid_x", "grid_y", "grid_z"):
        value = getattr(report, name)
        if not (math.isfinite(value) and value > 0):
            fail(f"{name} = {value} must be a positive number for the analysis")
    for s in report.species:
        if not (math.isfinite(s.diffusion_constant) and s.diffusion_constant > 0):
            fail(f"species {s.number}: diffusion constant {s.diffusion_constant} must be positive")


# Rows printed with six significant digits agree with what they are computed from to
# well within this (each rounding is at most 5e-6 of the value).
ROUNDING = 1e-4
AVOGADRO_UM3_TO_L = 6.022e23 * 1e-15


def _labels():
    labels = {name: _name(label) for name, label, _, _ in SETTINGS_ROWS}
    labels.update({name: _name(label) for name, label, _, _ in SPECIES_ROWS})
    return labels


def _agree(value, expected):
    return abs(value - expected) <= ROUNDING * max(abs(value), abs(expected))


def _check_values(report, rows):
    """Refuses a report whose numbers do not add up among themselves, naming the line."""
    labels = _labels()

    def fail(key, what):
        line = rows[key]
        name = labels[key if isinstance(key, str) else key[1]]
        raise AnalysisError(f"{report.path}: line {line}: {name} {what}; the report does not add up")

    for name, _, _, kind in SETTINGS_ROWS:
        value = getattr(report, name)
        # The bleach rate is a result, not a number of the settings: 0/0 after a run of 0 steps.
        if kind is float and name != "bleach_rate" and not math.isfinite(value):
            fail(name, f"is {value:g}, not a number a run can have")
    for k, s in enumerate(report.species):
        for name, _, _, kind in SPECIES_ROWS:
            if kind is float and not math.isfinite(getattr(s, name)):
                fail((k, name), f"of species {s.number} is {getattr(s, name):g}, not a number a run can have")
    expected = report.total_steps * report.time_step
    if not _agree(report.measurement_time, expected):
        fail(
            "measurement_time",
            f"{report.measurement_time:g} s is not Steps insgesamt x Schrittintervall = "
            f"{report.total_steps} x {report.time_step:g} s = {expected:g} s",
        )
    litres = report.grid_y * report.grid_x * report.grid_z * AVOGADRO_UM3_TO_L
    if not _agree(report.molar_concentration, report.molecule_count / litres):
        fail(
            "molar_concentration",
            f"{report.molar_concentration:g} M is not {report.molecule_count} molecules in the box of "
            f"{report.grid_x:g} x {report.grid_y:g} x {report.grid_z:g} um = {report.molecule_count / litres:g} M",
        )
    for k, s in enumerate(report.species):
        if not _agree(s.partial_concentration, s.molecules / litres):
            fail(
                (k, "partial_concentration"),
                f"{s.partial_concentration:g} M of species {s.number} is not {s.molecules} molecules in the box = "
                f"{s.molecules / litres:g} M",
            )


# Rows that a run measures rather than sets; pooled runs may differ in them.
RESULT_ROWS = ("cycles", "bleach_rate")


def _name(label):
    return label.rstrip("\t").rstrip(":")


def _same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def _text(value, unit):
    return (str(value) if isinstance(value, int) else f"{value:g}") + unit


def refuse_different_settings(names, reports, inputs, rule):
    """Refuses pooling when a report differs from the first in a setting: names it and both inputs.

    names: the inputs as given; inputs: what they are ("runs", "files"); rule: what may be pooled.
    """
    for name, rep in zip(names[1:], reports[1:]):
        difference = first_difference(reports[0], rep)
        if difference:
            setting, first, other = difference
            raise AnalysisError(
                f"the {inputs} differ in {setting}: {first} in {names[0]}, {other} in {name}; {rule}"
            )


def first_difference(a, b):
    """The first setting in which two reports differ: (name, text in a, text in b), or None.

    The number of cycles and the measured bleach rate are results of a run, not
    settings; the species blocks are settings row by row.
    """
    for name, label, unit, _ in SETTINGS_ROWS:
        if name not in RESULT_ROWS and not _same(getattr(a, name), getattr(b, name)):
            return _name(label), _text(getattr(a, name), unit), _text(getattr(b, name), unit)
    # Runs with time tags are correlated together below one step, tick for tick.
    if a.clock is not None and b.clock is not None and a.clock != b.clock:
        return "Clock", f"{a.clock!r} s", f"{b.clock!r} s"
    numbers_a, numbers_b = [s.number for s in a.species], [s.number for s in b.species]
    if numbers_a != numbers_b:
        listed = lambda numbers: ", ".join(f"#{n}" for n in numbers)  # noqa: E731
        return "species with molecules", listed(numbers_a), listed(numbers_b)
    for sa, sb in zip(a.species, b.species):
        for name, label, unit, _ in SPECIES_ROWS:
            if not _same(getattr(sa, name), getattr(sb, name)):
                return (
                    f"Mol.-Spezies #{sa.number} {_name(label)}",
                    _text(getattr(sa, name), unit),
                    _text(getattr(sb, name), unit),
                )
    for label in list(a.trailing) + [k for k in b.trailing if k not in a.trailing]:
        first, other = a.trailing.get(label), b.trailing.get(label)
        if first != other:
            shown = lambda text: "none" if text is None else repr(text)  # noqa: E731
            return label, shown(first), shown(other)
    return None


def _count_files(folder):
    try:
        return sum(1 for name in os.listdir(folder) if _FILE_NAME.match(name))
    except OSError:
        return 0


def read_report(folder):
    """Reads FOLDER/vdm_photon_parameter.txt (the exact step from its run.toml where the report has none)."""
    return with_run_file_step(parse_report_text(read_report_text(folder), os.path.join(folder, REPORT_NAME)), folder)


RUN_FILE_NAME = facts.FILES["run_file"]
START_STEP = 100000.0  # s, the simulator's time step before any species lowers it


def with_run_file_step(rep, folder):
    """rep with its exact step from the folder's run.toml (a run from a run file writes one) where the report
    gives six digits only: the step the simulator computes from the settings, min_step_size_um^2 / (6 D)
    of the fastest species, in the same double arithmetic; kept only where it is Schrittintervall rounded."""
    path = os.path.join(folder, RUN_FILE_NAME)
    if rep.exact_time_step is not None or not os.path.isfile(path):
        return rep
    import tomllib

    import numpy as np

    try:
        with open(path, "rb") as f:
            settings = tomllib.load(f)
        size = np.float64(settings["min_step_size_um"])
        step = np.float64(START_STEP)
        with np.errstate(all="ignore"):  # D = 0: an infinite time, as in C++
            for species in settings["species"]:
                tau = size * size / (np.float64(species["diffusion_um2_per_s"]) * 6.0)
                if step > tau:
                    step = tau
    except (OSError, ValueError, KeyError, TypeError, tomllib.TOMLDecodeError):
        return rep  # not a run file of this simulator: the six digits stay
    step = float(step)
    if math.isfinite(step) and step > 0 and float(f"{step:g}") == rep.time_step:
        rep.exact_time_step = step
    return rep


def time_tags_of(folder):
    """Whether FOLDER is a run with time tags by its report (its Clock line); False where it has no report
    that reads."""
    try:
        return parse_report_text(read_report_text(folder)).clock is not None
    except AnalysisError:
        return False


def read_report_text(folder):
    """The text of FOLDER/vdm_photon_parameter.txt; refuses a missing report (naming the count files of
    an unfinished run), one that is not a regular file, and one that is not ASCII text."""
    path = os.path.join(folder, REPORT_NAME)
    try:
        # A pipe or a device would block or never end: only a regular file is read.
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise AnalysisError(f"{path}: not a regular file; the report is a text file")
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        present = _count_files(folder)
        if present:
            raise AnalysisError(
                f"{path}: no parameter report: the run has not finished or was stopped before writing it "
                f"({present} count files present)"
            ) from None
        raise AnalysisError(f"{path}: no parameter report (is this a Velkadrimonta output folder?)") from None
    except OSError as e:
        raise AnalysisError(f"{path}: cannot read: {e.strerror}") from None
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        raise AnalysisError(f"{path}: not a text report (non-ASCII bytes)") from None
    return text

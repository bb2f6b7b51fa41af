"""Reader of the simulator's parameter report, vdm_photon_parameter.txt.

The report is a fixed sequence of labelled rows ("label<tabs>value unit"),
then one block per species that has molecules, then the list of photon count
files and the computation time. Numbers are written in the C++ default
format (six significant digits); a not-a-number bleach rate reads "nan".
A newer simulator adds lines after the computation time: "Seed: N" for a
seeded run, and for a run with time tags "Detector model: continuous (time
tags)", "Clock: T s" and "Time step: S s", clock and step with every digit
(older runs wrote the clock to six digits and no step).
"""

import math
import os
import re
import stat
from dataclasses import dataclass, field
from typing import List, Optional

from .errors import AnalysisError

REPORT_NAME = "vdm_photon_parameter.txt"

# (attribute, label including its tabs, unit text after the value, type)
SETTINGS_ROWS = [
    ("cycles", "Cycle-Anzahl:\t\t", "", int),
    ("measurement_time", "Messdauer:\t\t", " s", float),  # s, one cycle
    ("time_step", "Schrittintervall:\t", " s", float),  # s
    ("total_steps", "Steps insgesamt:\t", "", int),
    ("grid_x", "Gitter - X:\t\t", " um", float),
    ("grid_y", "Gitter - Y:\t\t", " um", float),
    ("grid_z", "Gitter - Z:\t\t", " um", float),
    ("wxy", "MDE lateral (wXY):\t", " um", float),
    ("wz", "MDE longitudinal (wZ):\t", " um", float),
    ("transmission", "Transmissionsfaktor T:\t", " %", float),
    ("shot_noise", "Shot-Noise:\t\t", " kcps", float),  # background, kcps
    ("dead_time", "Tot-Zeit:\t\t", " s", float),
    ("ap_fraction", "AP-Fraction:\t\t", " %", float),
    ("ap_decay", "AP-Decay:\t\t", " s", float),
    ("species_count", "Molekuelspeziesanzahl:\t", "", int),
    ("molecule_count", "Molekuelanzahl gesamt:\t", "", int),
    ("molar_concentration", "Molare Konzentration:\t", " M", float),
    ("bleach_rate", "Bleich-Rate:\t\t", " s^(-1)", float),
]

SPECIES_ROWS = [
    ("molecules", "Molekuelanzahl:\t\t", "", int),
    ("partial_concentration", "Partial-Konz.:\t\t", " M", float),  # mol/L
    ("diffusion_constant", "Diffusionskonstante:\t", " um^(-2) s^(-1)", float),  # um^2/s
    ("brightness_kcps", "Lichtfaktor MuMax:\t", " kcps", float),
    ("saturation_kcps", "Saettigungsrate:\t", " kcps", float),
    ("bleach_limit", "Bleach-Limit:\t\t", " cycles", int),
]

_INT = re.compile(r"^[0-9]+$")
# The general format of C++ streams, plus the spellings of non-finite values.
_FLOAT = re.compile(r"^[-+]?(?:[0-9]+\.?[0-9]*(?:e[-+]?[0-9]+)?|-?nan|-?inf)$", re.IGNORECASE)
_FILE_NAME = re.compile(r"^vdm_photon_data_cycle_([0-9]+)\.dat$")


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
class Report:
    path: str
    cycles: int
    measurement_time: float
    time_step: float
    total_steps: int
    grid_x: float
    grid_y: float
    grid_z: float
    wxy: float
    wz: float
    transmission: float
    shot_noise: float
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
    while lines.peek() is not None and lines.peek().startswith("Mol.-Spezies #"):
        number_text = lines.take()[len("Mol.-Spezies #") :]
        if not _INT.match(number_text):
            lines.index -= 1
            lines.fail(f"species number {number_text!r} is not a whole number")
        lines.expect("*" * 15)
        row = {}
        for name, label, unit, kind in SPECIES_ROWS:
            row[name] = lines.value(label, unit, kind)
            rows[(len(report.species), name)] = lines.row
        report.species.append(Species(number=int(number_text), **row))
        lines.skip_blank()

    lines.expect("Ausgabe-Dateien")
    lines.expect("=" * 15)
    while lines.peek():
        name = lines.take()
        if not _FILE_NAME.match(name):
            lines.index -= 1
            lines.fail(f"{name!r} is not the name of a photon count file")
        report.data_files.append(name)
    lines.skip_blank()
    report.computation_time = lines.value("Computation time: ", " s", float)
    if lines.peek() is not None and lines.peek().startswith("Seed: "):
        report.seed = lines.value("Seed: ", "", int)
        if report.seed >= 2**64:
            lines.index -= 1
            lines.fail(f"seed {report.seed} is not an unsigned 64-bit number")
    _read_time_tag_lines(report, lines)
    lines.skip_blank()
    if lines.peek() is not None:
        lines.fail(f"unexpected text after the computation time: {lines.peek()!r}")

    _check_consistency(report, lines)
    _check_values(report, rows)
    return report


TIME_TAG_MODEL_LINE = "Detector model: continuous (time tags)"


def _read_time_tag_lines(report, lines):
    """The detector model, clock and exact step lines of a run with --time-tags, if there."""
    if lines.peek() != TIME_TAG_MODEL_LINE:
        return
    lines.take()
    report.detector_model = "continuous"
    report.clock = lines.value("Clock: ", " s", float)
    if not (report.clock > 0 and math.isfinite(report.clock)):
        lines.index -= 1
        lines.fail(f"clock {report.clock!r} s is not a positive number")
    if lines.peek() is None or not lines.peek().startswith("Time step: "):
        return
    step = lines.value("Time step: ", " s", float)
    # The row's six digits are this very number rounded.
    if not (math.isfinite(step) and step > 0 and float(f"{step:g}") == report.time_step):
        lines.index -= 1
        lines.fail(f"time step {step!r} s is not Schrittintervall {report.time_step:g} s with all its digits")
    if report.clock > step:
        lines.index -= 1
        lines.fail(f"clock {report.clock!r} s is longer than the time step {step!r} s; no run has such a clock")
    report.exact_time_step = step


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
        f"vdm_photon_data_cycle_{k}.dat" for k in range(1, report.cycles + 1)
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
    return None


def _count_files(folder):
    try:
        return sum(1 for name in os.listdir(folder) if _FILE_NAME.match(name))
    except OSError:
        return 0


def read_report(folder):
    """Reads FOLDER/vdm_photon_parameter.txt (the exact step from its run.toml where the report has none)."""
    return with_run_file_step(parse_report_text(read_report_text(folder), os.path.join(folder, REPORT_NAME)), folder)


RUN_FILE_NAME = "run.toml"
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

"""Velkadrimonta from Python: simulated FCS measurements as NumPy arrays.

The settings are those of a run file (``velkadrimonta --run FILE``), given as a dict or as
the path of a run file; the same settings and seed give the same counts, to the bit, as the
program's files.

Examples
--------
>>> import velkadrimonta
>>> run = velkadrimonta.simulate({
...     "total_steps": 100000, "cycles": 2, "seed": 42,
...     "species": [{"molecules": 10, "diffusion_um2_per_s": 10.0,
...                  "brightness_photons_per_s": 100000.0,
...                  "saturation_photons_per_s": 0.0, "bleach_limit_photons": 0}]})
>>> len(run.counts), run.counts[0].dtype
(2, dtype('int32'))

A run larger than memory, one cycle at a time:

>>> for cycle in velkadrimonta.cycles("study.toml", seed=7):  # doctest: +SKIP
...     print(cycle.index, cycle.counts.sum())
"""

from __future__ import annotations

import json
import operator
import os
import signal
import textwrap
import threading
import tomllib
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np

from . import _velkadrimonta as _engine

__version__: str = _engine.__version__
__all__ = ["Cycle", "Cycles", "Run", "cycles", "schema", "simulate"]

SettingsLike = Union[Mapping[str, Any], str, "os.PathLike[str]"]

_SEED_MAX = 2**64 - 1


def schema() -> dict[str, Any]:
    """The JSON Schema of a run file, as ``velkadrimonta --dump-schema`` prints it.

    Returns
    -------
    dict
        The schema; ``jsonschema.validate(settings, velkadrimonta.schema())`` checks a dict
        of settings as :func:`simulate` does (its messages are the simulator's own).
    """
    return json.loads(_engine.schema())


@dataclass(frozen=True, repr=False)
class Cycle:
    """One finished cycle of a run, as :func:`cycles` yields it.

    Attributes
    ----------
    index : int
        The cycle's number, from 1 (``vdm_photon_data_cycle_<index>.dat``).
    counts : numpy.ndarray
        The detected photons of every time step (int32, ``total_steps`` long).
    time_tags : numpy.ndarray or None
        With ``time_tags = true``: the arrival time of every detected photon in ticks of
        ``clock_s`` (int64, ascending); else None.
    detector_counts : dict of str to numpy.ndarray, or None
        With ``detectors``: each detector's counts by its name (int32,
        ``vdm_photon_data_cycle_<index>_<name>.dat``); ``counts`` is their sum. Else None.
    channels : numpy.ndarray or None
        With ``detectors`` and time tags: each tag's detector, its index in ``detectors``
        from 0 (uint8, ``vdm_photon_channels_cycle_<index>.dat``); else None.
    nanotimes : numpy.ndarray or None
        With pulsed excitation: each time tag's TCSPC bin since the latest pulse (uint16, in
        the tags' order); else None.
    """

    index: int
    counts: np.ndarray
    time_tags: Optional[np.ndarray]
    detector_counts: Optional[dict[str, np.ndarray]] = None
    channels: Optional[np.ndarray] = None
    nanotimes: Optional[np.ndarray] = None

    def __repr__(self) -> str:
        tags = "" if self.time_tags is None else f", {self.time_tags.size} time tags"
        return f"Cycle({self.index}: {self.counts.size} steps, {int(self.counts.sum())} counts{tags})"


@dataclass(frozen=True, repr=False)
class Run:
    """A finished run, as :func:`simulate` returns it.

    Attributes
    ----------
    counts : list of numpy.ndarray
        One int32 array per cycle: the detected photons of every time step, the values
        of the program's ``vdm_photon_data_cycle_<n>.dat``. Each array holds the memory
        the simulator wrote them in (no copy).
    time_tags : list of numpy.ndarray or None
        With ``time_tags = true``: one int64 array per cycle, the photons' arrival times
        in ticks of ``clock_s`` (``vdm_photon_timetags_cycle_<n>.dat``); else None.
    nanotimes : list of numpy.ndarray or None
        With pulsed excitation: one uint16 array per cycle, each tag's TCSPC bin since the
        latest pulse (``vdm_photon_nanotimes_cycle_<n>.dat``); else None.
    settings : dict
        Every setting of the run, defaults and the seed used included: the run's
        ``run.toml`` as a dict. ``simulate(run.settings)`` gives the same arrays again.
    report : str
        The report's text, as ``vdm_photon_parameter.txt`` holds it.
    folder : pathlib.Path or None
        With ``out=``: the run's folder, written as the program writes it; else None.
    time_step_s : float
        The time step in seconds, exactly as the simulator computed it.
    clock_s : float or None
        The tick of the time tags in seconds; None without time tags.
    detectors : list of str or None
        With ``detectors`` in the settings: the detectors' names, in order; else None.
    detector_counts : list of dict or None
        With ``detectors``: per cycle, each detector's counts by its name (int32 arrays,
        ``vdm_photon_data_cycle_<n>_<name>.dat``), which sum to ``counts``; else None.
    channels : list of numpy.ndarray or None
        With ``detectors`` and time tags: per cycle, each tag's detector as its index in
        ``detectors`` (uint8, ``vdm_photon_channels_cycle_<n>.dat``); else None.
    """

    counts: list[np.ndarray]
    time_tags: Optional[list[np.ndarray]]
    settings: dict[str, Any]
    report: str
    folder: Optional[Path]
    time_step_s: float
    clock_s: Optional[float]
    detectors: Optional[list[str]] = None
    detector_counts: Optional[list[dict[str, np.ndarray]]] = None
    channels: Optional[list[np.ndarray]] = None
    nanotimes: Optional[list[np.ndarray]] = None

    def __repr__(self) -> str:
        steps = self.counts[0].size if self.counts else self.settings.get("total_steps")
        tags = "" if self.clock_s is None else f", time tags of {self.clock_s!r} s"
        return (f"Run({len(self.counts)} cycles of {steps} steps of {self.time_step_s!r} s, "
                f"seed {self.settings.get('seed')}{tags}, folder {self.folder})")


def _plain(value: Any) -> Any:
    """Mappings as dicts and sequences as lists, all the way down, for the engine's reader."""
    if isinstance(value, Mapping):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _whole(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: a whole number is expected, not {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: a whole number is expected, not {value!r}") from None


def _engine_arguments(settings: SettingsLike, seed: Optional[int], threads: Optional[int],
                      out: Union[str, "os.PathLike[str]", None]) -> tuple:
    if isinstance(settings, Mapping):
        settings = _plain(settings)
    elif isinstance(settings, (str, os.PathLike)):
        path = Path(settings)
        if not path.exists():
            raise FileNotFoundError(2, "no such run file", os.fspath(path))
        settings = path
    else:
        raise TypeError("settings: a dict of a run file's keys or the path of a run file is "
                        f"expected, not {type(settings).__name__}")
    if seed is not None:
        seed = _whole(seed, "seed")
        if not 0 <= seed <= _SEED_MAX:
            raise ValueError(f"seed: {seed} is out of range: from 0 to {_SEED_MAX} is expected")
    if threads is None:
        threads = 0  # all hardware threads (or OMP_NUM_THREADS), as the program takes
    else:
        threads = _whole(threads, "threads")
        if not 1 <= threads <= 2**16:
            raise ValueError(f"threads: {threads} is out of range: from 1 to 65536 is expected "
                             "(None: all hardware threads)")
    if out is not None:
        if not isinstance(out, (str, os.PathLike)):
            raise TypeError(f"out: a folder's path is expected, not {type(out).__name__}")
        out = Path(out)
        if not out.is_dir():
            raise (NotADirectoryError if out.exists() else FileNotFoundError)(
                2, "out: not an existing folder", os.fspath(out))
    return settings, seed, threads, out


def _catches_interrupt() -> bool:
    """Ctrl-C is caught while a cycle runs where Python's own handler would raise
    KeyboardInterrupt: on the main thread, with the default handler in place."""
    return (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler)


class Cycles(Iterator[Cycle]):
    """The cycles of a run, one at a time, as :func:`cycles` returns them.

    Iterating yields a :class:`Cycle` per finished cycle; only that cycle's arrays are in
    memory. After the last one (or :meth:`close`) the run is finished: with ``out=`` its
    report is written, and :attr:`report` holds its text. Used in a ``with`` block, the run
    is finished when the block ends, however it ends.

    Attributes
    ----------
    settings : dict
        Every setting of the run, the seed used included (``run.toml`` as a dict).
    time_step_s : float
        The time step in seconds.
    clock_s : float or None
        The tick of the time tags in seconds; None without time tags.
    detectors : list of str or None
        With ``detectors`` in the settings: the detectors' names, in order; else None.
    folder : pathlib.Path or None
        The run's folder with ``out=``; else None.
    report : str or None
        The report's text once the run is finished; None before.
    """

    def __init__(self, settings: SettingsLike, *, seed: Optional[int] = None,
                 threads: Optional[int] = None, out: Union[str, "os.PathLike[str]", None] = None,
                 progress: bool = False) -> None:
        if not isinstance(progress, (bool, np.bool_)):
            raise TypeError(f"progress: True or False is expected, not {progress!r}")
        self._bar = None
        self.report: Optional[str] = None
        engine_settings, seed, threads, out = _engine_arguments(settings, seed, threads, out)
        callback = self._show_progress if progress else None
        self._run = _engine.Simulation(engine_settings, seed, threads, out, callback)
        resolved = tomllib.loads(self._run.settings_toml)
        if isinstance(resolved.get("seed"), str):
            resolved["seed"] = int(resolved["seed"])  # above 2^63 - 1: text in TOML only
        self.settings: dict[str, Any] = resolved
        self.time_step_s: float = self._run.time_step_s
        self.clock_s: Optional[float] = self._run.clock_s
        self.detectors: Optional[list[str]] = self._run.detectors or None
        folder = self._run.folder
        self.folder: Optional[Path] = None if folder is None else Path(folder)
        self._steps = self._run.total_steps
        if progress:
            from tqdm.auto import tqdm  # Debian's python3-tqdm; in a notebook its widget

            self._bar = tqdm(total=self._run.cycles * self._steps, unit="step", unit_scale=True,
                             desc=f"cycle 1/{self._run.cycles}")

    def _show_progress(self, finished: int, step: int) -> None:
        bar = self._bar
        if bar is not None:
            bar.update(finished * self._steps + step + 1 - bar.n)

    def __iter__(self) -> "Cycles":
        return self

    def __next__(self) -> Cycle:
        if self.report is not None:
            raise StopIteration
        try:
            arrays = self._run.next_cycle(_catches_interrupt())
        except BaseException:
            self.close()
            raise
        if arrays is None:
            self.close()
            raise StopIteration
        index = self._run.finished_cycles
        if self._bar is not None:
            self._bar.update(index * self._steps - self._bar.n)
            if index < self._run.cycles:
                self._bar.set_description(f"cycle {index + 1}/{self._run.cycles}", refresh=False)
        detector_counts = None if arrays[2] is None else dict(zip(self.detectors or [], arrays[2]))
        return Cycle(index, arrays[0], arrays[1], detector_counts, arrays[3], arrays[4])

    def close(self) -> None:
        """Finishes the run: the cycles not yet run are not run; with ``out=`` the report
        lists the finished ones. Called at the end of the iteration and of a ``with`` block."""
        if self.report is None:
            try:
                self.report = self._run.finish()
            finally:
                if self._bar is not None:
                    self._bar.close()
                    self._bar = None

    def __enter__(self) -> "Cycles":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A stream dropped unfinished still leaves its folder's report.
        if getattr(self, "_run", None) is not None and self.report is None:
            try:
                self.close()
            except Exception:
                pass


def cycles(settings: SettingsLike, *, seed: Optional[int] = None, threads: Optional[int] = None,
           out: Union[str, "os.PathLike[str]", None] = None, progress: bool = False) -> Cycles:
    """Runs the simulator a cycle at a time, so that a run larger than memory can be streamed.

    Parameters
    ----------
    settings, seed, threads, out, progress
        As for :func:`simulate`.

    Returns
    -------
    Cycles
        An iterator of :class:`Cycle` (index, counts, time_tags, and with ``detectors``
        detector_counts and channels); its ``settings``, ``time_step_s``, ``clock_s``,
        ``detectors`` and ``folder`` are known at once, its ``report`` once
        the last cycle is taken or the iterator is closed.

    Raises
    ------
    As :func:`simulate`, the settings' errors at once, before any cycle or folder.

    Examples
    --------
    >>> with velkadrimonta.cycles("study.toml", seed=7) as run:  # doctest: +SKIP
    ...     totals = [cycle.counts.sum() for cycle in run]
    >>> run.settings["seed"]  # doctest: +SKIP
    7
    """
    return Cycles(settings, seed=seed, threads=threads, out=out, progress=progress)


def simulate(settings: SettingsLike, *, seed: Optional[int] = None, threads: Optional[int] = None,
             out: Union[str, "os.PathLike[str]", None] = None, progress: bool = False) -> Run:
    """Runs the simulator and returns every cycle's counts (and time tags) as NumPy arrays.

    Parameters
    ----------
    settings : dict or path-like
        The run's settings as a dict with the keys of a run file (listed under Notes), or
        the path of a run file (TOML), such as a run folder's ``run.toml``.
    seed : int, optional
        The seed of every random source (0 to 2**64 - 1), in place of the settings' seed, as
        ``--seed`` does for ``--run``. Without either, one is drawn; ``Run.settings`` has it.
    threads : int, optional
        Threads of the step engine (1 or more); None: all hardware threads, or
        ``OMP_NUM_THREADS``, as the program takes. The results do not depend on it.
    out : path-like, optional
        An existing folder: the run's folder is made in it, with the files the program
        writes in its current directory (count files, time-tag files, report, ``run.toml``),
        and the trace files of ``save_trace`` beside it. None: no file at all is written
        (``save_trace`` needs ``out``).
    progress : bool, default False
        Show a progress bar (tqdm; in a notebook its widget).

    Returns
    -------
    Run
        ``counts`` (one int32 array per cycle), ``time_tags`` (one int64 array per cycle, or
        None), ``settings`` (every key, the seed used included), ``report``, ``folder``,
        ``time_step_s``, ``clock_s``; with ``detectors``, ``detectors`` (their names),
        ``detector_counts`` (per cycle a dict of each one's counts) and, with time tags,
        ``channels`` (per cycle each tag's detector).

    Raises
    ------
    ValueError
        A setting out of range, NaN or infinite, an unknown or missing key, settings that
        the detector refuses, ``threads`` below 1; the message names the key. Nothing is
        written.
    TypeError
        A setting of the wrong type (a text or 1.5 where a whole number belongs).
    FileNotFoundError
        A run file or an ``out`` folder that does not exist.
    MemoryError
        A cycle's counts (4 bytes a step) do not fit in memory.
    KeyboardInterrupt
        Ctrl-C: the running cycle stops within one block of steps and is discarded; with
        ``out`` the folder keeps the finished cycles and a report of them.
    OSError
        A file of the run could not be written.

    Notes
    -----
    The GIL is released while a cycle runs. Runs in one process take turns cycle by cycle.
    Warnings of the run (a saturated detector, a file that could not be written) come as
    ``RuntimeWarning``.

    The keys of the settings (the run file's):

    %(settings)s

    Examples
    --------
    >>> run = velkadrimonta.simulate("run.toml", out=".")  # doctest: +SKIP
    >>> run.folder, run.settings["seed"]  # doctest: +SKIP
    """
    with Cycles(settings, seed=seed, threads=threads, out=out, progress=progress) as stream:
        counts: list[np.ndarray] = []
        tags: list[np.ndarray] = []
        detector_counts: list[dict[str, np.ndarray]] = []
        channels: list[np.ndarray] = []
        nanotimes: list[np.ndarray] = []
        for cycle in stream:
            counts.append(cycle.counts)
            if cycle.time_tags is not None:
                tags.append(cycle.time_tags)
            if cycle.detector_counts is not None:
                detector_counts.append(cycle.detector_counts)
            if cycle.channels is not None:
                channels.append(cycle.channels)
            if cycle.nanotimes is not None:
                nanotimes.append(cycle.nanotimes)
    assert stream.report is not None
    several = stream.detectors is not None
    pulsed = bool((stream.settings.get("excitation") or {}).get("pulsed"))
    return Run(counts=counts, time_tags=tags if stream.clock_s is not None else None,
               settings=stream.settings, report=stream.report, folder=stream.folder,
               time_step_s=stream.time_step_s, clock_s=stream.clock_s, detectors=stream.detectors,
               detector_counts=detector_counts if several else None,
               channels=channels if several and stream.clock_s is not None else None,
               nanotimes=nanotimes if pulsed else None)


def _key_lines(properties: Mapping[str, Any], required: list, indent: str) -> list[str]:
    """The docstring's entries of the schema's keys: name, type, range, default; what it is."""
    lines = []
    for key, spec in properties.items():
        if "oneOf" in spec:
            kind = "int (0 to 2**64 - 1; in a run file above 2**63 - 1 a str of digits), optional"
        else:
            kind = {"integer": "int", "number": "float", "boolean": "bool", "string": "str",
                    "array": "list of dict", "object": "dict"}.get(spec.get("type"), spec.get("type"))
        parts = [kind]
        if "minimum" in spec or "exclusiveMinimum" in spec:
            low = (f"> {spec['exclusiveMinimum']}" if "exclusiveMinimum" in spec
                   else f">= {spec['minimum']}")
            high = (f"< {spec['exclusiveMaximum']}" if "exclusiveMaximum" in spec
                    else f"<= {spec['maximum']}" if "maximum" in spec else None)
            parts.append(f"{low}, {high}" if high else low)
        if "default" in spec:
            parts.append(f"default {spec['default']!r}")
        elif key in required:
            parts.append("required")
        lines.append(f"{indent}{key} : {', '.join(parts)}")
        lines.extend(textwrap.wrap(spec.get("description", ""), 92 - len(indent),
                                   initial_indent=indent + "    ", subsequent_indent=indent + "    "))
        items = spec.get("items")
        if items:
            lines.append(f"{indent}    Each with the keys:")
            lines.extend(_key_lines(items["properties"], items.get("required", []),
                                    indent + "    "))
        elif "properties" in spec:
            lines.append(f"{indent}    With the keys:")
            lines.extend(_key_lines(spec["properties"], spec.get("required", []), indent + "    "))
    return lines


def _settings_doc() -> str:
    run_schema = schema()
    lines = _key_lines(run_schema["properties"], run_schema.get("required", []), "    ")
    return "\n".join(lines).lstrip()


if simulate.__doc__:
    simulate.__doc__ = simulate.__doc__.replace("%(settings)s", _settings_doc())

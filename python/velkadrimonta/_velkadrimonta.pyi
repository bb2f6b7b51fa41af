"""The simulator's engine (src/python/Module.cpp); use the package velkadrimonta."""

import os
from typing import Callable, Optional, Union

import numpy as np

__version__: str

def schema() -> str:
    """The JSON Schema of the run file, as velkadrimonta --dump-schema prints it."""

class Simulation:
    """One run, prepared: settings read and checked, the folder made (with out), run.toml written."""

    def __init__(
        self,
        settings: Union[dict, str, os.PathLike[str]],
        seed: Optional[int],
        threads: int,
        out: Optional[Union[str, os.PathLike[str]]],
        progress: Optional[Callable[[int, int], None]],
    ) -> None: ...
    def next_cycle(
        self, catch_interrupt: bool
    ) -> Optional[
        tuple[np.ndarray, Optional[np.ndarray], Optional[list[np.ndarray]], Optional[np.ndarray],
              Optional[np.ndarray]]
    ]:
        """The next cycle's counts, time tags (None without), each detector's counts and the
        tags' detectors (None with one detector), and the tags' nanotimes (None unless pulsed);
        None after the last cycle."""
    def finish(self) -> str:
        """Ends the run (the report file with out) and returns the report's text."""
    @property
    def settings_toml(self) -> str: ...
    @property
    def time_step_s(self) -> float: ...
    @property
    def clock_s(self) -> Optional[float]: ...
    @property
    def folder(self) -> Optional[os.PathLike[str]]: ...
    @property
    def cycles(self) -> int: ...
    @property
    def detectors(self) -> list[str]:
        """The names of several detectors, in order; empty with one detector."""
    @property
    def total_steps(self) -> int: ...
    @property
    def finished_cycles(self) -> int: ...

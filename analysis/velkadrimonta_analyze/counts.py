"""Photon count files: raw little-endian signed 32-bit counts, one per time step."""

import os

import numpy as np

from .errors import AnalysisError

COUNT_DTYPE = np.dtype("<i4")


def check_count_file(folder, name, total_steps):
    """Fails unless FOLDER/name exists and holds exactly total_steps counts."""
    if os.path.basename(name) != name or name in ("", ".", ".."):
        raise AnalysisError(f"{name!r}: a photon count file must lie in the output folder itself")
    path = os.path.join(folder, name)
    try:
        size = os.stat(path).st_size
    except FileNotFoundError:
        raise AnalysisError(f"{path}: photon count file listed in the report is missing") from None
    except OSError as e:
        raise AnalysisError(f"{path}: cannot read: {e.strerror}") from None
    expected = total_steps * COUNT_DTYPE.itemsize
    if size != expected:
        state = "truncated" if size < expected else "longer than expected"
        raise AnalysisError(
            f"{path}: {state}: {size} bytes, but {total_steps} steps need {expected} bytes"
        )
    return path


def load_counts(path, total_steps):
    """The counts of one cycle as float64 (the correlator works in floating point)."""
    try:
        counts = np.fromfile(path, dtype=COUNT_DTYPE)
    except OSError as e:
        raise AnalysisError(f"{path}: cannot read: {e}") from None
    if counts.size != total_steps:
        raise AnalysisError(f"{path}: read {counts.size} counts, expected {total_steps}")
    if counts.size and counts.min() < 0:
        first = int(np.argmax(counts < 0))
        raise AnalysisError(f"{path}: negative count {counts[first]} at step {first}; the file is corrupt")
    return counts

"""Photon count files: raw little-endian signed 32-bit counts, one per time step."""

import hashlib
import os
import stat

import numpy as np

from ..analysis_error import AnalysisError

COUNT_DTYPE = np.dtype("<i4")
COUNT_MAX = int(np.iinfo(COUNT_DTYPE).max)  # where the simulator's count of a step saturates


def check_count_file(folder, name, total_steps):
    """Fails unless FOLDER/name exists and holds exactly total_steps counts."""
    if os.path.basename(name) != name or name in ("", ".", ".."):
        raise AnalysisError(f"{name!r}: a photon count file must lie in the output folder itself")
    path = os.path.join(folder, name)
    try:
        info = os.stat(path)
        size = info.st_size
    except FileNotFoundError:
        raise AnalysisError(f"{path}: photon count file listed in the report is missing") from None
    except OSError as e:
        raise AnalysisError(f"{path}: cannot read: {e.strerror}") from None
    if not stat.S_ISREG(info.st_mode):
        raise AnalysisError(f"{path}: not a regular file; a photon count file holds the counts themselves")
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
    return refuse_negative(counts, path, "the file is corrupt")


def refuse_negative(counts, name, verdict):
    """counts, unless one is negative (no detector counts below zero): AnalysisError naming the first."""
    if counts.size and counts.min() < 0:
        first = int(np.argmax(counts < 0))
        raise AnalysisError(f"{name}: negative count {counts[first]} at step {first}; {verdict}")
    return counts


def content_digest(path):
    """A hash of the file's bytes, or None when it holds no photon (such files are alike in any run)."""
    digest = hashlib.blake2b(digest_size=20)
    photons = False
    try:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 22):
                digest.update(chunk)
                photons = photons or bool(np.frombuffer(chunk, np.uint8).any())
    except OSError as e:
        raise AnalysisError(f"{path}: cannot read: {e.strerror}") from None
    return digest.digest() if photons else None


def refuse_repeated_runs(runs):
    """runs: (folder, count file paths) per run to be pooled. Two runs that hold a count file
    of the same content are one run given twice: a copy (cp -r, cp -al), a link or a second mount
    of the same folder, which would count its cycles twice and shrink the errors."""
    seen = {}
    for k, (folder, paths) in enumerate(runs):
        for path in paths:
            digest = content_digest(path)
            if digest is None:
                continue
            first = seen.setdefault(digest, (k, folder, path))
            if first[0] != k:
                raise AnalysisError(
                    f"{first[1]} and {folder} hold the same counts ({os.path.basename(first[2])} and "
                    f"{os.path.basename(path)}): one run given twice (a copy, a link or a second mount); "
                    "each run can be pooled once"
                )

"""The steps of a run's analysis on their own: which independent pieces the errors come from."""

import os

import numpy as np
import pytest

from conftest import make_folder
from velkadrimonta_analyze import pipeline
from velkadrimonta_analyze.theory import prediction

# The folders' species: tauD = 0.5^2 / (4 x 100) s = 0.625 ms, so a segment of 100 tauD is 0.0625 s
# (93750 steps of 0.667 us); a run needs 3 pieces for an error.


@pytest.mark.parametrize(
    "cycles, steps, empty, source, pieces, piece_steps",
    [
        (3, 50000, (), "cycles", 3, 50000),
        # one cycle of 0.2 s: three segments of 0.0667 s
        (1, 300000, (), "segments", 3, 100000),
        # two of four cycles without a photon: the other two give two segments each
        (4, 200000, (1, 3), "segments", 4, 100000),
        # one cycle too short for three segments: no error
        (1, 50000, (), None, 0, 0),
    ],
    ids=["cycles", "segments of one cycle", "segments of the cycles with photons", "none"],
)
def test_error_pieces(tmp_path, cycles, steps, empty, source, pieces, piece_steps):
    folder = make_folder(tmp_path / "run", cycles=cycles, steps=steps)
    for k in empty:
        np.zeros(steps, "<i4").tofile(os.path.join(folder, f"vdm_photon_data_cycle_{k}.dat"))
    rep, files, _ = pipeline.read_runs([folder])
    pred = prediction.predict(rep)
    options = pipeline.Options(quiet=True)
    passed = pipeline.correlate_cycles([path for path, _ in files], rep, pred, options)
    assert len(passed.curves) == cycles - len(empty) and len(passed.traces) == cycles
    assert passed.empty == [files[k - 1][0] for k in empty]
    corr, found = pipeline.error_pieces(passed, rep, pred, options)
    assert corr.per_cycle.shape[0] == cycles - len(empty)
    if source is None:
        assert found is None
        return
    assert (found.source, found.count, len(found.curves)) == (source, pieces, pieces)
    assert found.duration_s == pytest.approx(piece_steps * rep.time_step)

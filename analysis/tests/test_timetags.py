"""The run's time tags as the analysis reads them."""

import numpy as np
import pytest


@pytest.mark.parametrize("per_step", [1000000.4, 666666.6666666666, 2666670.3, 1.5, 2666670.0])
def test_the_step_of_a_tick_is_pythons_floor_division_at_and_beside_every_boundary(per_step):
    from velkadrimonta_analyze.reading import timetags

    m = np.arange(1, 300_000, dtype=np.int64)
    edges = np.round(m * per_step).astype(np.int64)
    ticks = np.sort(np.concatenate([edges - 1, edges, edges + 1, np.arange(50)]))
    expected = np.floor_divide(ticks.astype(np.float64), per_step).astype(np.int64)
    np.testing.assert_array_equal(timetags.steps_of_ticks(ticks, per_step), expected)
    for tick in ticks[:: ticks.size // 1000].tolist():
        assert timetags.steps_of_ticks(np.array([tick]), per_step)[0] == tick // per_step
    if per_step == 1000000.4:
        # where the rounded quotient is a whole number above the real one
        assert np.any(np.floor(ticks / per_step).astype(np.int64) != expected)

"""Several detectors through the module: the arrays are the program's files, each detector's
counts sum to the count file and are its binned tags, and the routing shares the photons as
set: a FRET pair's acceptor fraction, a 50/50 split with afterpulses."""

import math

import numpy as np
import pytest
import velkadrimonta

from conftest import counts_of, species, tags_of


def detector(name, channel, **model):
    return {"name": name, "channel": channel, **model}


def test_each_detectors_counts_sum_to_the_count_file_and_are_its_binned_tags(tmp_path):
    settings = {
        "total_steps": 20000, "cycles": 2, "seed": 5, "time_tags": True, "transmission_percent": 80.0,
        "grid_scaling": 2.0,
        "detectors": [detector("g1", "green", split=0.5, dead_time_s=5e-8, afterpulse_fraction_percent=5.0,
                               afterpulse_decay_s=1e-6),
                      detector("g2", "green", split=0.5, background_kcps=500.0),
                      detector("r", "red")],
        "species": [dict(species(10, 20.0, 2e6), emission={"green": 0.8, "red": 0.2}),
                    dict(species(5, 20.0, 2e6), fret={"efficiency": 0.5, "donor": "green", "acceptor": "red"})],
    }
    run = velkadrimonta.simulate(settings, out=tmp_path)
    assert run.detectors == ["g1", "g2", "r"]
    folder = run.folder
    ticks_per_step = run.time_step_s / run.clock_s
    for c in range(2):
        each = run.detector_counts[c]
        assert list(each) == run.detectors
        np.testing.assert_array_equal(sum(each.values()), run.counts[c])
        np.testing.assert_array_equal(run.counts[c], counts_of(folder, c + 1))
        np.testing.assert_array_equal(run.time_tags[c], tags_of(folder, c + 1))
        channels = np.fromfile(folder / f"vdm_photon_channels_cycle_{c + 1}.dat", dtype="u1")
        np.testing.assert_array_equal(run.channels[c], channels)
        steps = run.time_tags[c] // ticks_per_step
        for d, name in enumerate(run.detectors):
            written = np.fromfile(folder / f"vdm_photon_data_cycle_{c + 1}_{name}.dat", dtype="<i4")
            np.testing.assert_array_equal(each[name], written)
            binned = np.bincount(steps[channels == d].astype(np.int64), minlength=written.size)
            np.testing.assert_array_equal(binned, written)
            assert written.sum() > 100
    # One detector without tables: the run of old, no detector arrays.
    plain = velkadrimonta.simulate({"total_steps": 100, "cycles": 1, "seed": 1, "species": [species()]})
    assert (plain.detectors, plain.detector_counts, plain.channels) == (None, None, None)


def test_a_fret_pairs_acceptor_fraction_is_its_efficiency():
    """Each photon goes to the acceptor with probability w_A / (w_A + w_D): E, or
    gamma E / ((1 - E) + gamma E) with gamma; the acceptor's photons are binomial given
    all of the species' photons. Every pair has channels of its own, so one run holds all."""
    pairs = [(0.1, 1.0), (0.3, 1.0), (0.8, 1.0), (0.4, 2.5)]
    detectors, kinds = [], []
    for k, (efficiency, gamma) in enumerate(pairs):
        detectors += [detector(f"d{k}", f"donor{k}"), detector(f"a{k}", f"acceptor{k}")]
        kinds.append(dict(species(10, 50.0, 5e6), fret={"efficiency": efficiency, "donor": f"donor{k}",
                                                        "acceptor": f"acceptor{k}", "gamma": gamma}))
    run = velkadrimonta.simulate({"total_steps": 600000, "cycles": 1, "seed": 11, "detectors": detectors,
                                  "species": kinds})
    each = run.detector_counts[0]
    for k, (efficiency, gamma) in enumerate(pairs):
        acceptor, donor = int(each[f"a{k}"].sum()), int(each[f"d{k}"].sum())
        n = acceptor + donor
        expected = gamma * efficiency / ((1 - efficiency) + gamma * efficiency)
        sigma = math.sqrt(n * expected * (1 - expected))
        assert n > 20000, n
        # 4 sigma of the binomial: a false alarm once in 16000 runs of each pair.
        assert abs(acceptor - n * expected) < 4 * sigma, (efficiency, gamma, acceptor / n, expected)


SPLIT = {"total_steps": 1000000, "cycles": 1, "seed": 21, "grid_scaling": 2.0,
         "species": [species(20, 100.0, 1e6)]}


@pytest.mark.parametrize("afterpulses", [0.0, 5.0])
def test_a_50_50_split_shares_the_one_detectors_photons(afterpulses):
    """The same seed with one detector gives the same photons. Without afterpulses the two
    detectors' counts sum to its counts step by step. With an afterpulse fraction p each
    detector's mean is (F / 2)(1 + p), F the one detector's photons per step: given the N
    photons, a detector's total has mean N/2 (1 + p) and variance N/4 (1 + p)^2 + N/2 p (1 - p);
    and the sum's distribution over steps is the one detector's with the same p (mean and
    variance within 4 sigma and 1 %)."""
    model = {"afterpulse_fraction_percent": afterpulses, "afterpulse_decay_s": 1e-6}
    one = velkadrimonta.simulate(SPLIT)
    photons = one.counts[0].astype(np.int64)
    n = int(photons.sum())
    run = velkadrimonta.simulate({**SPLIT, "detectors": [detector("a", "green", split=0.5, **model),
                                                         detector("b", "green", split=0.5, **model)]})
    a, b = (run.detector_counts[0][name].astype(np.int64) for name in ("a", "b"))
    if afterpulses == 0.0:
        np.testing.assert_array_equal(a + b, photons)
        return
    p = afterpulses / 100
    sigma = math.sqrt(n / 4 * (1 + p) ** 2 + n / 2 * p * (1 - p))
    for total in (a.sum(), b.sum()):
        assert abs(total - n / 2 * (1 + p)) < 4 * sigma, (total, n / 2 * (1 + p), sigma)
    single = velkadrimonta.simulate({**SPLIT, "ap_fraction_percent": afterpulses, "ap_decay_s": 1e-6})
    reference = single.counts[0].astype(np.int64)
    both = a + b
    # The two differ only by the afterpulses' draws: about sqrt(2 N p) counts in all.
    assert abs(both.sum() - reference.sum()) < 4 * math.sqrt(2 * n * p * (1 + p)), (both.sum(), reference.sum())
    assert both.var() == pytest.approx(reference.var(), rel=0.01)

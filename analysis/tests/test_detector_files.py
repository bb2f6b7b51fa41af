"""Files of several detectors and of pulsed excitation: the run's files exported to Photon-HDF5 and PTU
(T2, T3) and read back photon for photon, each format checked against its own documents (the Photon-HDF5
field table, PicoQuant's record layouts decoded by the test's own reader)."""

import os

import numpy as np
import pytest

from conftest import report_text, trailing_lines
from formats import check_against_field_table, read_ptu
from velkadrimonta_analyze.writing import export
from velkadrimonta_analyze.reading import inputs, ptu, report, timetags

STEPS = 20000
STEP_S = 1e-06
CLOCK_S = 1e-12
PER_STEP = 1000000  # ticks of a step
PERIOD = 25000  # ticks of 40 MHz
BIN = 16  # ticks of 16 ps: 1563 bins a period, the last one short


SPLIT = [("green1", "green", 0.5, 5e-08, 0, 5, 1e-06), ("green2", "green", 0.5, 5e-08, 0, 5, 1e-06)]
TWO_COLOURS = [("donor", "green", 1, 0, 2, 0, 0), ("acceptor", "red", 1, 0, 1, 0, 0)]


def write_run(path, detectors, time_tags=True, pulsed=False, fret=None, seed=4):
    """A run of several detectors as the simulator lays it out: the report with its trailing lines, each
    detector's count file and their sum; with time tags the merged tags and the channel file, with pulsed
    excitation the nanotime file (signal on the TCSPC grid of its pulse, background anywhere)."""
    rng = np.random.default_rng(seed)
    os.makedirs(path, exist_ok=True)
    n = len(detectors)
    channels_of = list(dict.fromkeys(d[1] for d in detectors))
    emission = {1: {channels_of[0]: 1.0}}
    routing = {1: [d[2] if d[1] == channels_of[0] else 0.0 for d in detectors]}
    if fret:
        emission[1] = {"green": 1 - fret, "red": fret}
        routing[1] = [emission[1].get(d[1], 0.0) * d[2] for d in detectors]
    lines = trailing_lines(detectors=detectors, emission=emission, routing=routing,
                           fret={1: (fret, "green", "red", 1, 0, 0)} if fret else None,
                           lifetimes={1: 4e-09} if pulsed else None,
                           dark={1: [(0.3, 8e-06, False), (0.1, 2e-04, True)]} if pulsed else None,
                           excitation=(4e7, 1e-10, BIN * CLOCK_S) if pulsed else None)
    head = report_text(cycles=1, steps=STEPS, time_step=STEP_S)
    if time_tags:
        head += "Detector model: continuous (time tags)\nClock: 1e-12 s\nTime step: 1e-06 s\n"
    with open(os.path.join(path, "vdm_photon_parameter.txt"), "w") as f:
        f.write(head + lines)
    photons = int(rng.poisson(3 * STEPS))
    if pulsed:
        signal = rng.random(photons) < 0.8
        pulse = rng.integers(0, STEPS * PER_STEP // PERIOD, size=photons)
        delay = np.minimum((rng.exponential(4000 / BIN, size=photons)).astype(np.int64), PERIOD // BIN)
        ticks = np.where(signal, pulse * PERIOD + delay * BIN, rng.integers(0, STEPS * PER_STEP, size=photons))
    else:
        ticks = rng.integers(0, STEPS * PER_STEP, size=photons)
    channels = rng.integers(0, n, size=photons).astype(np.uint8)
    ticks[:3] = ticks[3]  # equal ticks of different detectors: lower detector first
    channels[:4] = [1, 0, 1, 0][: 4] if n > 1 else 0
    order = np.lexsort((channels, ticks))
    ticks, channels = ticks[order], channels[order]
    steps = ticks // PER_STEP
    total = np.bincount(steps, minlength=STEPS).astype("<i4")
    total.tofile(os.path.join(path, "vdm_photon_data_cycle_1.dat"))
    for k, d in enumerate(detectors):
        np.bincount(steps[channels == k], minlength=STEPS).astype("<i4").tofile(
            os.path.join(path, f"vdm_photon_data_cycle_1_{d[0]}.dat"))
    nanotimes = ((ticks % PERIOD) // BIN).astype("<u2")
    if time_tags:
        ticks.astype("<i8").tofile(os.path.join(path, "vdm_photon_timetags_cycle_1.dat"))
        channels.tofile(os.path.join(path, "vdm_photon_channels_cycle_1.dat"))
        if pulsed:
            nanotimes.tofile(os.path.join(path, "vdm_photon_nanotimes_cycle_1.dat"))
    return path, ticks, channels, nanotimes


def exported(folder, kind, out):
    export.export([folder], kind, out=str(out), quiet=True)
    return os.path.join(str(out), "cycle_1" + export.FORMATS[kind][0])


def test_a_pulsed_run_of_two_detectors_reads_back_tag_channel_and_nanotime_in_both_formats(tmp_path):
    folder, ticks, channels, nanotimes = write_run(str(tmp_path / "run"), SPLIT, pulsed=True)
    from_run = inputs.read_photons(folder)
    np.testing.assert_array_equal(from_run.ticks, ticks)
    np.testing.assert_array_equal(from_run.channels, channels)
    np.testing.assert_array_equal(from_run.nanotimes, nanotimes)
    assert (from_run.unit, from_run.tcspc_unit, from_run.tcspc_num_bins) == (1e-12, 1.6e-11, 1563)
    assert from_run.detectors == ["green1", "green2"] and from_run.repetition_rate_hz == 4e7

    h5_path = exported(folder, "photon-hdf5", tmp_path / "h5")
    ptu_path = exported(folder, "ptu", tmp_path / "ptu")
    counts = np.fromfile(os.path.join(folder, "vdm_photon_data_cycle_1.dat"), dtype="<i4")
    for path in (h5_path, ptu_path):
        np.testing.assert_array_equal(inputs.load(path, STEPS), counts)  # a step is 40 whole periods
        back = inputs.read_photons(path)
        # T3 records hold a tag to its TCSPC bin: pulse x period + nanotime x bin, the run's tag for a signal
        # photon and the start of its bin for the others.
        grid = (ticks // PERIOD) * PERIOD + nanotimes.astype(np.int64) * BIN
        np.testing.assert_array_equal(back.ticks, grid if path == ptu_path else ticks)
        np.testing.assert_array_equal(back.channels, channels)
        np.testing.assert_array_equal(back.nanotimes, nanotimes)
        assert (back.unit, back.tcspc_unit, back.tcspc_num_bins) == pytest.approx((1e-12, 1.6e-11, 1563))
        assert back.detectors == ["green1", "green2"] and back.repetition_rate_hz == 4e7
        assert back.report.lifetimes == {1: 4e-09} and back.report.excitation.irf_fwhm_s == 1e-10

    # The PTU file by PicoQuant's HydraHarp V2 T3 layout, decoded record by record
    tags, photons, records = read_ptu(ptu_path)
    assert [p[0] for p in photons] == channels.tolist()
    assert [p[1] for p in photons] == (ticks // PERIOD).tolist()
    assert [p[2] for p in photons] == nanotimes.tolist()
    for name, pair in {
        "Measurement_Mode": ("Int8", 3), "TTResultFormat_TTTRRecType": ("Int8", 0x01010304),
        "TTResultFormat_BitsPerRecord": ("Int8", 32), "TTResult_NumberOfRecords": ("Int8", records.size),
        "TTResult_SyncRate": ("Int8", 40000000), "MeasDesc_GlobalResolution": ("Float8", PERIOD * CLOCK_S),
        "MeasDesc_Resolution": ("Float8", BIN * CLOCK_S), "HW_InpChannels": ("Int8", 3),
        "VDM_ticks_per_pulse": ("Int8", PERIOD), "VDM_ticks_per_tcspc_bin": ("Int8", BIN),
        "VDM_lifetime_s": {0: ("Float8", 4e-09)}, "VDM_irf_fwhm_s": ("Float8", 1e-10),
        "VDM_detector_names": {0: ("AnsiString", "green1"), 1: ("AnsiString", "green2")},
        "VDM_routing_species_1": {0: ("Float8", 0.5), 1: ("Float8", 0.5)},
        "VDM_dark_state_fraction": {0: ("Float8", 0.3), 1: ("Float8", 0.1)},
        "VDM_dark_state_driven": {0: ("Int8", 0), 1: ("Int8", 1)},
    }.items():
        assert tags[name] == pair, name
    overflows = records[(records >> 25) == 127]
    assert overflows.size and (records.size - overflows.size) == ticks.size

    # The Photon-HDF5 file: every node a field of the table with its TITLE, and the fields the format
    # requires of nanotimes and of split channels
    import h5py

    with h5py.File(h5_path, "r") as h5:
        seen = check_against_field_table(h5)
        for node in ("/photon_data/nanotimes", "/photon_data/nanotimes_specs/tcspc_unit",
                     "/photon_data/nanotimes_specs/tcspc_num_bins", "/photon_data/nanotimes_specs/tcspc_range",
                     "/photon_data/measurement_specs/laser_repetition_rate", "/setup/laser_repetition_rates",
                     "/photon_data/measurement_specs/detectors_specs/split_ch1",
                     "/photon_data/measurement_specs/detectors_specs/split_ch2", "/setup/detection_split_ch_ratios"):
            assert node in seen, node
        data, setup = h5["/photon_data"], h5["/setup"]
        assert data["nanotimes"].dtype == np.dtype("<u2") and data["detectors"].dtype == np.dtype("u1")
        assert data["nanotimes_specs/tcspc_unit"][()] == BIN * CLOCK_S
        assert data["nanotimes_specs/tcspc_num_bins"][()] == 1563
        assert data["nanotimes_specs/tcspc_range"][()] == 1563 * BIN * CLOCK_S
        assert data["measurement_specs/measurement_type"][()] == b"generic"
        assert data["measurement_specs/laser_repetition_rate"][()] == 4e7
        specs = data["measurement_specs/detectors_specs"]
        assert sorted(specs) == ["split_ch1", "split_ch2"]
        assert specs["split_ch1"][()].tolist() == [0] and specs["split_ch2"][()].tolist() == [1]
        assert [setup[k][()] for k in ("num_pixels", "num_spectral_ch", "num_split_ch", "num_polarization_ch")] == [
            2, 1, 2, 1]
        assert setup["lifetime"][()] and setup["excitation_cw"][()].tolist() == [False]
        assert setup["laser_repetition_rates"][()].tolist() == [4e7]
        assert setup["detection_split_ch_ratios"][()].tolist() == [0.5, 0.5]
        assert setup["detectors/id"][()].tolist() == [0, 1]
        assert setup["detectors/label"][()].tolist() == [b"green1", b"green2"]
        assert setup["detectors/counts"][()].tolist() == np.bincount(channels).tolist()
        assert setup["detectors/afterpulsing"][()].tolist() == [0.05, 0.05]
        truth = h5["/user/velkadrimonta"]
        assert truth["routing_species_1"][()].tolist() == [0.5, 0.5]
        assert truth["ticks_per_pulse"][()] == PERIOD and truth["tcspc_bin_s"][()] == 1.6e-11
        assert truth["dark_state_time_s"][()].tolist() == [8e-06, 2e-04] and truth["lifetime_s"][()].tolist() == [4e-9]


def test_a_fret_run_is_smfret_with_the_donor_in_the_first_spectral_channel_and_t2_channels(tmp_path):
    # The acceptor's detector comes first in the run file; the donor still leads the spectral channels.
    folder, ticks, channels, _ = write_run(str(tmp_path / "run"), TWO_COLOURS[::-1], fret=0.3)
    h5_path = exported(folder, "photon-hdf5", tmp_path / "h5")
    ptu_path = exported(folder, "ptu", tmp_path / "ptu")
    import h5py

    with h5py.File(h5_path, "r") as h5:
        check_against_field_table(h5)
        assert h5["/photon_data/measurement_specs/measurement_type"][()] == b"smFRET"
        specs = h5["/photon_data/measurement_specs/detectors_specs"]
        assert sorted(specs) == ["spectral_ch1", "spectral_ch2"]
        assert specs["spectral_ch1"][()].tolist() == [1] and specs["spectral_ch2"][()].tolist() == [0]
        assert [h5["/setup"][k][()] for k in ("num_pixels", "num_spectral_ch", "num_split_ch")] == [2, 2, 1]
        assert not h5["/setup/lifetime"][()] and "nanotimes" not in h5["/photon_data"]
        assert "laser_repetition_rates" not in h5["/setup"]
        assert h5["/setup/detectors/dcr"][()].tolist() == [1000.0, 2000.0]
        truth = h5["/user/velkadrimonta"]
        assert truth["fret_efficiency"][()].tolist() == [0.3]
        assert truth["fret_donor"][()].tolist() == [b"green"] and truth["emission_species_1"][()].tolist() == [0.3, 0.7]
        np.testing.assert_array_equal(h5["/photon_data/timestamps"][()], ticks)
        np.testing.assert_array_equal(h5["/photon_data/detectors"][()], channels)
    # Analysed as the run is: the photons of both detectors binned at the step are its count file.
    counts = np.fromfile(os.path.join(folder, "vdm_photon_data_cycle_1.dat"), dtype="<i4")
    for path in (h5_path, ptu_path):
        np.testing.assert_array_equal(inputs.load(path, STEPS), counts)
    tags, photons, _ = read_ptu(ptu_path)
    assert tags["Measurement_Mode"] == ("Int8", 2) and tags["TTResultFormat_TTTRRecType"] == ("Int8", 0x00010207)
    assert [c for c, _ in photons] == channels.tolist() and [t for _, t in photons] == ticks.tolist()
    back = inputs.read_photons(ptu_path)
    assert back.nanotimes is None and back.tcspc_unit is None
    assert back.detectors == ["acceptor", "donor"] and back.report.fret[1].efficiency == 0.3
    acceptor, _ = back.of_channel(0)
    np.testing.assert_array_equal(acceptor, ticks[channels == 0])


def test_a_run_without_time_tags_places_each_detector_from_its_own_count_file(tmp_path):
    folder, ticks, channels, _ = write_run(str(tmp_path / "run"), TWO_COLOURS, time_tags=False)
    run = timetags.read_run(folder)
    (cycle,) = timetags.cycles(run, seed=9)
    placed = inputs.read_photons(folder, seed=9)
    assert placed.placed and placed.nanotimes is None
    per_step = int(cycle.ticks_per_step)
    for k, d in enumerate(TWO_COLOURS):
        counts = np.fromfile(os.path.join(folder, f"vdm_photon_data_cycle_1_{d[0]}.dat"), dtype="<i4")
        mine = placed.ticks[placed.channels == k]
        np.testing.assert_array_equal(np.bincount(mine // per_step, minlength=STEPS), counts)
        # each detector from a generator of its own; the first as a run of one detector would place it
        alone = np.concatenate(list(timetags._placed_chunks(
            os.path.join(folder, f"vdm_photon_data_cycle_1_{d[0]}.dat"), STEPS, per_step, 9, 1, k)))
        np.testing.assert_array_equal(mine, alone)
    first = os.path.join(folder, "vdm_photon_data_cycle_1_donor.dat")
    np.testing.assert_array_equal(
        placed.ticks[placed.channels == 0],
        np.concatenate(list(timetags._placed_chunks(first, STEPS, per_step, 9, 1))))
    assert np.all(np.diff(placed.ticks) >= 0)
    h5_path = exported(folder, "photon-hdf5", tmp_path / "h5")
    back = inputs.read_photons(h5_path)
    np.testing.assert_array_equal(back.ticks, inputs.read_photons(folder).ticks)  # the run's seed, as exported
    np.testing.assert_array_equal(back.channels, inputs.read_photons(folder).channels)
    assert back.placed


@pytest.mark.parametrize("chunk", [1, 2, 5, 1000])
def test_merged_detectors_are_in_time_order_with_equal_ticks_lower_detector_first(chunk):
    rng = np.random.default_rng(chunk)
    streams = [np.sort(rng.integers(0, 50, size=n)) for n in (40, 0, 25, 60)]

    def chunks(a):
        return (a[i : i + chunk] for i in range(0, a.size, chunk))

    ticks, channels = (np.concatenate(x) for x in zip(*[(t, c) for t, c, _ in timetags.merge_detectors(
        [chunks(s) for s in streams])]))
    order = np.lexsort((np.concatenate([np.full(s.size, k) for k, s in enumerate(streams)]), np.concatenate(streams)))
    np.testing.assert_array_equal(ticks, np.concatenate(streams)[order])
    np.testing.assert_array_equal(channels, np.concatenate([np.full(s.size, k) for k, s in enumerate(streams)])[order])


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda f: open(os.path.join(f, "vdm_photon_channels_cycle_1.dat"), "ab").write(b"\0"), "longer than expected"),
        (lambda f: os.remove(os.path.join(f, "vdm_photon_nanotimes_cycle_1.dat")),
         "nanotime file of the cycle is missing"),
        (lambda f: os.remove(os.path.join(f, "vdm_photon_data_cycle_1_green2.dat")), "is missing"),
        (lambda f: np.zeros(STEPS, "<i4").tofile(os.path.join(f, "vdm_photon_data_cycle_1_green1.dat")),
         "but the detectors' count files"),
    ],
)
def test_damaged_detector_files_are_named(tmp_path, damage, message):
    folder, *_ = write_run(str(tmp_path / "run"), SPLIT, pulsed=True)
    damage(folder)
    with pytest.raises(Exception) as e:
        inputs.read_photons(folder)
    assert message in str(e.value) and folder in str(e.value)


def test_a_channel_beyond_the_detectors_is_named(tmp_path):
    folder, ticks, channels, _ = write_run(str(tmp_path / "run"), SPLIT)
    channels[7] = 2
    channels.tofile(os.path.join(folder, "vdm_photon_channels_cycle_1.dat"))
    with pytest.raises(Exception, match="tag 7 has channel 2, but the run has 2 detectors"):
        inputs.read_photons(folder)


def test_ptu_refuses_what_its_records_cannot_hold(tmp_path):
    path = str(tmp_path / "wide.ptu")
    meta = {"unit": 1e-12, "duration": 1.0, "description": "", "creation_unix": 0.0, "software_version": "1",
            "ground_truth": [], "report": "", "t3": {"period_ticks": 40000, "bin_ticks": 1, "rate_hz": 2.5e7}}
    ticks = np.array([5, 32767, 32768], dtype=np.int64)
    with pytest.raises(Exception, match="nanotime 32768 does not fit the 15 bits"):
        ptu.write(path, iter([(ticks, None, ticks.astype(np.uint16))]), meta)
    with pytest.raises(Exception, match="tag 32767 has nanotime 5, but lies in TCSPC bin 32767"):
        ptu.write(path, iter([(ticks, None, np.array([5, 5, 5], dtype=np.uint16))]), meta)
    with pytest.raises(Exception, match="65 detectors; a PTU record's 6 bits of channel hold 64"):
        ptu.write(path, iter([ticks]), dict(meta, t3=None, channels=65))


def test_a_measured_photon_hdf5_file_of_several_detectors_and_nanotimes_is_read(tmp_path):
    import h5py

    path = str(tmp_path / "measured.h5")
    stamps = np.array([10, 20, 20, 35, 90], dtype="<i8")
    with h5py.File(path, "w") as h5:
        h5.attrs["format_name"] = np.bytes_("Photon-HDF5")
        h5.attrs["format_version"] = np.bytes_("0.5")
        h5["/photon_data/timestamps"] = stamps
        h5["/photon_data/timestamps_specs/timestamps_unit"] = 5e-8
        h5["/photon_data/detectors"] = np.array([2, 4, 2, 4, 2], dtype="u1")
        h5["/photon_data/nanotimes"] = np.array([100, 7, 4095, 0, 12], dtype="<u2")
        h5["/photon_data/nanotimes_specs/tcspc_unit"] = 1.2e-11
        h5["/photon_data/nanotimes_specs/tcspc_num_bins"] = 4096
        h5["/photon_data/measurement_specs/laser_repetition_rate"] = 2e7
        h5["/setup/detectors/id"] = np.array([2, 4], dtype="u1")
        h5["/setup/detectors/label"] = np.array([b"D", b"A"])
    back = inputs.read_photons(path)
    assert back.ticks.tolist() == stamps.tolist() and back.channels.tolist() == [2, 4, 2, 4, 2]
    assert back.nanotimes.tolist() == [100, 7, 4095, 0, 12]
    assert (back.unit, back.tcspc_unit, back.tcspc_num_bins, back.repetition_rate_hz) == (5e-8, 1.2e-11, 4096, 2e7)
    assert back.detectors == ["0", "1", "D", "3", "A"] and back.report is None
    assert back.of_channel(4)[1].tolist() == [7, 0]


def test_a_run_of_one_detector_reads_back_as_its_export_and_its_count_file(tmp_path):
    from conftest import make_folder

    folder = make_folder(str(tmp_path / "run"), steps=STEPS)
    run = inputs.read_photons(folder)
    assert run.detectors == ["detector"] and not run.channels.any() and run.nanotimes is None and run.placed
    counts = np.fromfile(os.path.join(folder, "vdm_photon_data_cycle_1.dat"), dtype="<i4")
    per_step = timetags.placed_ticks_per_step(run.report.step)
    np.testing.assert_array_equal(np.bincount(run.ticks // per_step, minlength=STEPS), counts)
    for kind in ("photon-hdf5", "ptu"):
        back = inputs.read_photons(exported(folder, kind, tmp_path / kind))
        np.testing.assert_array_equal(back.ticks, run.ticks)
        assert back.detectors == ["detector"] and not back.channels.any() and back.nanotimes is None


def run_file(binary, where, text):
    """Runs the simulator on a run file in where; returns the run's folder."""
    import subprocess

    from velkadrimonta_analyze.reading.announcement import announced_folder

    (where / "run.toml").write_text(text, encoding="ascii")
    done = subprocess.run([binary, "--run", "run.toml"], capture_output=True, text=True, cwd=where, timeout=300)
    assert done.returncode == 0, done.stderr
    return announced_folder(done.stdout.split("\n", 1)[0])


SPECIES = ("[[species]]\nmolecules = 3\ndiffusion_um2_per_s = 50\nbrightness_photons_per_s = 2e5\n"
           "saturation_photons_per_s = 0\nbleach_limit_photons = 0\n")


def test_the_simulators_lifetime_and_excitation_lines_read_back(binary, tmp_path):
    folder = run_file(binary, tmp_path, "total_steps = 2000\ncycles = 1\nseed = 3\ntime_tags = true\n"
                      "[excitation]\npulsed = true\nrepetition_rate_hz = 40e6\nirf_fwhm_s = 100e-12\n"
                      "tcspc_bin_s = 16e-12\n" + SPECIES + SPECIES + "lifetime_s = 2.5e-9\n")
    rep = report.read_report(folder)
    assert rep.lifetimes == {2: 2.5e-09} and rep.excitation == report.Excitation(True, 4e7, 1e-10, 1.6e-11)
    assert rep.detectors == [] and rep.dark_states == {} and rep.pulsed


DETECTOR_TABLES = {
    "split beam": ('[[detectors]]\nname = "g1"\nchannel = "green"\nsplit = 0.5\nbackground_kcps = 20\n'
                   'afterpulse_fraction_percent = 2\nafterpulse_decay_s = 1e-6\n'
                   '[[detectors]]\nname = "g2"\nchannel = "green"\nsplit = 0.5\ndead_time_s = 5e-8\n', ""),
    "fret": ('[[detectors]]\nname = "acc"\nchannel = "red"\n[[detectors]]\nname = "don"\nchannel = "green"\n',
             'fret = { efficiency = 0.3, donor = "green", acceptor = "red" }\n'),
}


@pytest.mark.parametrize("time_tags", [True, False], ids=["time tags", "placed"])
@pytest.mark.parametrize("case", sorted(DETECTOR_TABLES))
def test_a_simulated_run_of_several_detectors_exports_and_reads_back_its_files(binary, tmp_path, case, time_tags):
    """The simulator's files of a split beam and of a FRET pair, with time tags or placed: each detector's
    photons bin to its count file, and both formats read back the run's tags and channels."""
    tables, emission = DETECTOR_TABLES[case]
    head = f"total_steps = 20000\ncycles = 1\nseed = 5\ntime_tags = {str(time_tags).lower()}\ngrid_scaling = 3\n"
    folder = run_file(binary, tmp_path, head + "min_step_size_um = 0.04\n" + tables
                      + SPECIES.replace("molecules = 3", "molecules = 20").replace("2e5", "1e6") + emission)
    rep = report.read_report(folder)
    names = [d.name for d in rep.detectors]
    run = inputs.read_photons(folder)
    assert run.detectors == names and run.placed != time_tags
    assert run.ticks.size > 5000 and set(np.unique(run.channels).tolist()) == {0, 1}
    if time_tags:
        for name, values, kind in (("timetags", run.ticks, "<i8"), ("channels", run.channels, "u1")):
            written = np.fromfile(os.path.join(folder, f"vdm_photon_{name}_cycle_1.dat"), kind)
            np.testing.assert_array_equal(values, written)
    per_step = rep.step / run.unit
    for k, name in enumerate(names):
        counts = np.fromfile(os.path.join(folder, f"vdm_photon_data_cycle_1_{name}.dat"), "<i4")
        np.testing.assert_array_equal(
            np.bincount(timetags.steps_of_ticks(run.of_channel(k)[0], per_step), minlength=counts.size), counts)
    for kind in ("photon-hdf5", "ptu"):
        back = inputs.read_photons(exported(folder, kind, tmp_path / kind))
        np.testing.assert_array_equal(back.ticks, run.ticks)
        np.testing.assert_array_equal(back.channels, run.channels)
        assert back.detectors == names
    import h5py

    with h5py.File(os.path.join(tmp_path / "photon-hdf5", "cycle_1.h5"), "r") as h5:
        check_against_field_table(h5)
        kind = h5["/photon_data/measurement_specs/measurement_type"][()]
        specs = {k: v[()].tolist() for k, v in h5["/photon_data/measurement_specs/detectors_specs"].items()}
        assert (kind, specs) == ((b"smFRET", {"spectral_ch1": [1], "spectral_ch2": [0]}) if case == "fret"
                                 else (b"generic", {"split_ch1": [0], "split_ch2": [1]}))


def detectors_of(*rows):
    return [report.Detector(k, name, channel, split, 0, 0, 0, 0) for k, (name, channel, split) in enumerate(rows, 1)]


@pytest.mark.parametrize(
    "detectors, spectral, expected, ratios",
    [
        (detectors_of(("a", "g", 1)), ["g"], [], None),
        (detectors_of(("a", "g", 0.5), ("b", "g", 0.5)), ["g"], [("split_ch1", [0]), ("split_ch2", [1])], [0.5, 0.5]),
        (detectors_of(("a", "r", 1), ("b", "g", 1)), ["g", "r"], [("spectral_ch1", [1]), ("spectral_ch2", [0])], None),
        # two colours, each split: every pixel in one spectral and one split channel
        (detectors_of(("g1", "g", 0.7), ("g2", "g", 0.3), ("r1", "r", 0.7), ("r2", "r", 0.3)), ["g", "r"],
         [("spectral_ch1", [0, 1]), ("spectral_ch2", [2, 3]), ("split_ch1", [0, 2]), ("split_ch2", [1, 3])],
         [0.7, 0.3]),
        # split unlike in the two colours: no one ratio per split channel
        (detectors_of(("g1", "g", 0.5), ("g2", "g", 0.5), ("r1", "r", 1)), ["g", "r"],
         [("spectral_ch1", [0, 1]), ("spectral_ch2", [2]), ("split_ch1", [0, 2]), ("split_ch2", [1])], None),
    ],
)
def test_detectors_specs_map_each_pixel_to_its_spectral_and_split_channel(detectors, spectral, expected, ratios):
    from velkadrimonta_analyze.reading import photon_hdf5

    found, split = photon_hdf5.channel_specs(detectors, spectral)
    assert found + split == expected
    assert photon_hdf5.split_ratios(detectors, split) == ratios


def test_t3_overflow_records_carry_every_wrap_of_1024_pulses(tmp_path):
    path = str(tmp_path / "wraps.ptu")
    meta = {"unit": 1e-12, "duration": 1.0, "description": "", "creation_unix": 0.0, "software_version": "1",
            "ground_truth": [], "report": "", "t3": {"period_ticks": 100, "bin_ticks": 10, "rate_hz": 1e10}}
    pulses = np.array([3, 1023, 1024, 1024, 5 * 1024 + 7, (5 + 1023 + 2) * 1024 + 1], dtype=np.int64)
    nanotimes = np.array([0, 9, 4, 4, 1, 2], dtype=np.uint16)
    ticks = pulses * 100 + nanotimes * 10
    # Written in two chunks, split inside the run of wraps.
    assert ptu.write(path, iter([(ticks[:3], None, nanotimes[:3]), (ticks[3:], None, nanotimes[3:])]), meta) == 6
    tags, photons, records = read_ptu(path)
    overflow = 0xFE000000
    assert records.tolist() == [
        3, (9 << 10) | 1023,
        overflow | 1, 4 << 10, 4 << 10,  # a pulse on the wrap has nsync 0
        overflow | 4, (1 << 10) | 7,
        overflow | 1023, overflow | 2, (2 << 10) | 1,  # 1025 wraps take two records
    ]
    assert [(s, d) for _, s, d in photons] == list(zip(pulses.tolist(), nanotimes.tolist()))
    assert tags["TTResult_NumberOfRecords"] == ("Int8", 10)


def test_a_simulated_pulsed_run_exports_t3_and_nanotimes_that_read_back(binary, tmp_path):
    """The simulator's nanotimes: each the TCSPC bin of its tag since the pulse; Photon-HDF5 keeps tags and
    nanotimes, PTU T3 records (decoded by the test's own reader) the pulse and the nanotime of each tag."""
    folder = run_file(binary, tmp_path, "total_steps = 20000\ncycles = 1\nseed = 6\ntime_tags = true\n"
                      "grid_scaling = 3\nmin_step_size_um = 0.04\n[excitation]\npulsed = true\n"
                      "repetition_rate_hz = 40e6\nirf_fwhm_s = 100e-12\ntcspc_bin_s = 16e-12\n"
                      + DETECTOR_TABLES["split beam"][0]
                      + SPECIES.replace("molecules = 3", "molecules = 20").replace("2e5", "1e6")
                      + "lifetime_s = 4e-9\n")
    tags = np.fromfile(os.path.join(folder, "vdm_photon_timetags_cycle_1.dat"), "<i8")
    nanos = np.fromfile(os.path.join(folder, "vdm_photon_nanotimes_cycle_1.dat"), "<u2")
    channels = np.fromfile(os.path.join(folder, "vdm_photon_channels_cycle_1.dat"), "u1")
    run = inputs.read_photons(folder)
    np.testing.assert_array_equal(run.channels, channels)
    assert set(np.unique(channels).tolist()) == {0, 1}
    assert tags.size > 5000 and run.unit == 1e-12 and (run.tcspc_unit, run.tcspc_num_bins) == (1.6e-11, 1563)
    np.testing.assert_array_equal(run.ticks, tags)
    np.testing.assert_array_equal(run.nanotimes, nanos)
    np.testing.assert_array_equal((tags % PERIOD) // BIN, nanos)
    h5 = inputs.read_photons(exported(folder, "photon-hdf5", tmp_path / "h5"))
    np.testing.assert_array_equal(h5.ticks, tags)
    np.testing.assert_array_equal(h5.nanotimes, nanos)
    np.testing.assert_array_equal(h5.channels, channels)
    ptu_path = exported(folder, "ptu", tmp_path / "ptu")
    _, photons, _ = read_ptu(ptu_path)
    assert [p[1] for p in photons] == (tags // PERIOD).tolist() and [p[2] for p in photons] == nanos.tolist()
    assert [p[0] for p in photons] == channels.tolist()
    np.testing.assert_array_equal(inputs.read_photons(ptu_path).ticks, tags // PERIOD * PERIOD + nanos * BIN)


def test_a_simulated_run_with_dark_states_carries_them_in_both_formats(binary, tmp_path):
    folder = run_file(binary, tmp_path, "total_steps = 2000\ncycles = 1\nseed = 2\n" + SPECIES + SPECIES
                      + "[[species.dark_states]]\nfraction = 0.25\ntime_s = 2e-5\n"
                      "[[species.dark_states]]\nfraction = 0.1\ntime_s = 3e-4\nexcitation_driven = true\n")
    import h5py

    with h5py.File(exported(folder, "photon-hdf5", tmp_path / "h5"), "r") as h5:
        truth = h5["/user/velkadrimonta"]
        names = ("dark_state_species", "dark_state_fraction", "dark_state_time_s", "dark_state_driven")
        rows = [truth[k][()].tolist() for k in names]
    assert rows == [[2, 2], [0.25, 0.1], [2e-5, 3e-4], [0, 1]]
    tags, _, _ = read_ptu(exported(folder, "ptu", tmp_path / "ptu"))
    assert tags["VDM_dark_state_fraction"] == {0: ("Float8", 0.25), 1: ("Float8", 0.1)}
    assert tags["VDM_dark_state_driven"] == {0: ("Int8", 0), 1: ("Int8", 1)}

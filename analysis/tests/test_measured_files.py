"""Measured files (--bin): their odd contents refused with a message naming the file, their stated
duration held against their photons, the options of the run analysis honoured or refused, the
figures of a run's analysis, and --blind: a file of ours analysed as a measured one."""

import json
import os
import subprocess

import h5py
import numpy as np
import pytest

from conftest import ANALYSIS, correlated_counts, load_fit_json, make_folder, run_launcher
from test_timetag_analysis import write_instrument_ptu
from velkadrimonta_analyze.reading import photon_hdf5

EXPORT = os.path.join(ANALYSIS, "velkadrimonta-export")
UNIT = 1e-12


def measured_ticks(steps=100000, mean=0.3, seed=4, width=1_000_000):
    """Photons of a correlated trace in bins of `width` ticks, at uniform ticks inside each bin."""
    counts = correlated_counts(steps, mean, 300, seed)
    rng = np.random.default_rng(seed)
    bins = np.repeat(np.arange(counts.size, dtype=np.int64), counts)
    return np.sort(bins * width + rng.integers(0, width, size=bins.size))


def measured_h5(path, ticks, duration, unit=UNIT, dtype="<i8"):
    """A Photon-HDF5 file as a measurement writes it: one detector, no Velkadrimonta run inside."""
    photon_hdf5.write(path, iter([np.asarray(ticks, dtype=np.int64)]), {
        "unit": unit, "duration": duration, "description": "measured", "creation_time": "", "filename": "m.h5",
        "source": {}, "software_version": "1", "ground_truth": [], "report": ""})
    with h5py.File(path, "r+") as h5:
        del h5["user"]
        if dtype != "<i8":
            del h5["photon_data/timestamps"]
            h5["photon_data/timestamps"] = np.asarray(ticks).astype(dtype)
    return path


def analyse(tmp_path, *args):
    return run_launcher("-q", *map(str, args), "--out", str(tmp_path / "out"))


def test_a_stated_duration_shorter_than_the_photons_is_refused(tmp_path):
    # 10^5 photons over 1 s, acquisition_duration 0.1 s: 90 % of them would be dropped without a word.
    ticks = np.sort(np.random.default_rng(1).integers(0, 10**12, size=100000))
    path = measured_h5(str(tmp_path / "short.h5"), ticks, 0.1)
    done = analyse(tmp_path, path, "--bin", "1e-5")
    assert done.returncode == 1
    assert done.stderr == (
        f"velkadrimonta-analyze: error: {path}: acquisition_duration says 0.1 s, but its last photon comes at "
        f"{ticks[-1] * UNIT:g} s; the file's duration or its time stamps are wrong\n"
    )
    assert not os.path.exists(tmp_path / "out")


def test_a_stated_duration_longer_than_the_photons_is_used_and_warned_about(tmp_path):
    # 1 s of photons at about 50 kHz in a PTU file whose MeasDesc_AcquisitionTime says 10 s.
    ticks = np.sort(np.random.default_rng(2).integers(0, 10**12, size=50000))
    path = str(tmp_path / "long.ptu")
    write_instrument_ptu(path, ticks, 10000)
    done = analyse(tmp_path, path, "--bin", "1e-4")
    assert done.returncode == 0, done.stderr
    warning = (
        f"warning: {path}: MeasDesc_AcquisitionTime says 10 s, 9 s more than its photons last (1 s); the analysis "
        "takes the stated duration, so the rate, N and the moments count that time without photons"
    )
    assert warning in done.stdout
    fit = load_fit_json(tmp_path / "out" / "fit.json")
    assert fit["warnings"] == [warning]
    assert fit["moments"]["estimate"]["mean_rate_khz"] == pytest.approx(5.0)  # over the stated 10 s
    # A measurement that ends with its photons says nothing.
    write_instrument_ptu(path, ticks, 1000)
    done = analyse(tmp_path, path, "--bin", "1e-4")
    assert done.returncode == 0 and "warning" not in done.stdout, done.stdout
    assert load_fit_json(tmp_path / "out" / "fit.json")["moments"]["estimate"]["mean_rate_khz"] == pytest.approx(50.0)


def _negative_records(path):
    write_instrument_ptu(path, measured_ticks(2000), 2)
    data = bytearray(open(path, "rb").read())
    at = data.index(b"TTResult_NumberOfRecords")
    data[at + 40 : at + 48] = (-5).to_bytes(8, "little", signed=True)
    open(path, "wb").write(bytes(data))


def _shuffled(path):
    ticks = measured_ticks(20000)
    np.random.default_rng(3).shuffle(ticks)
    measured_h5(path, ticks, 0.02)


@pytest.mark.parametrize(
    "name, make, args, message",
    [
        ("shuffled.h5", _shuffled, ["--bin", "1e-6"], "is earlier than the one before ("),
        ("negative.h5", lambda p: measured_h5(p, np.concatenate(([-7], measured_ticks(20000))), 0.02),
         ["--bin", "1e-6"], "time stamp 0 (-7) is negative; the file is damaged"),
        ("huge.h5", lambda p: measured_h5(p, np.array([5, 2**63 + 1], dtype=np.uint64), 0.02, dtype="<u8"),
         ["--bin", "1e-6"], "time stamp 1 (-9223372036854775807) is 2^63 or more, beyond the int64 ticks"),
        ("wide.h5", lambda p: measured_h5(p, measured_ticks(20000), 0.02), ["--bin", "1e300"],
         "--bin 1e+300 s is beyond any trace of ticks of 1e-12 s"),
        ("fine.h5", lambda p: measured_h5(p, measured_ticks(20000), 20.0), ["--bin", "2e-12"],
         "--bin 2e-12 s makes 1e+13 bins of its 20 s, more than the 2147483648 (8 GB of counts) a trace may have"),
        ("few.h5", lambda p: measured_h5(p, measured_ticks(20000), 0.02), ["--bin", "1e-3"],
         "20 bins are too few to correlate with -m 16 (need 32)"),
        ("records.ptu", _negative_records, ["--bin", "1e-6"],
         "TTResult_NumberOfRecords -5 is negative; the header is damaged"),
        # One photon in every bin: no fluctuation, G = 0.
        ("even.h5", lambda p: measured_h5(p, np.arange(20000, dtype=np.int64) * 10**6 + 5, 0.02), ["--bin", "1e-6"],
         "one component: the correlation curve has no positive amplitude to fit"),
    ],
)
def test_odd_measured_files_are_named_with_their_fault(tmp_path, name, make, args, message):
    path = str(tmp_path / name)
    make(path)
    done = analyse(tmp_path, path, *args)
    assert done.returncode == 1
    assert done.stderr.startswith(f"velkadrimonta-analyze: error: {path}") and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert not os.path.exists(tmp_path / "out")


def test_runs_of_different_clocks_are_refused_before_they_are_analysed(tmp_path):
    from test_export import write_time_tag_run

    a = write_time_tag_run(str(tmp_path / "a"), steps=20000, clock="1e-12")
    b = write_time_tag_run(str(tmp_path / "b"), steps=20000, clock="1e-10")
    done = run_launcher(a, b, "--out", str(tmp_path / "out"))
    assert done.returncode == 1
    assert done.stderr == (
        f"velkadrimonta-analyze: error: the runs differ in Clock: 1e-12 s in {a}, 1e-10 s in {b}; "
        "only runs of the same settings (but for the number of cycles) can be pooled\n"
    ), done.stderr
    assert "correlating" not in done.stderr


def three_measured_files(tmp_path):
    paths = []
    for k in range(3):
        paths.append(str(tmp_path / f"m{k}.ptu"))
        write_instrument_ptu(paths[-1], measured_ticks(100000, seed=20 + k), 100)
    return paths


def test_the_options_of_the_fit_are_honoured_with_bin(tmp_path):
    paths = three_measured_files(tmp_path)
    done = analyse(tmp_path, *paths, "--bin", "1e-6")
    assert done.returncode == 0, done.stderr
    default = load_fit_json(tmp_path / "out" / "fit.json")["fits"]["one_component"]
    # A tenth of the 0.1 s files: the lags beyond rest on fewer than ten stretches of a trace.
    assert default["fit_range_s"] == [1e-6, pytest.approx(0.01)] and "10 or more" in default["fit_range_rule"]
    assert "fitted lags 1e-06 to 0.01 s (lags up to a 10th of the shortest file" in done.stdout
    done = analyse(tmp_path, *paths, "--bin", "1e-6", "--fit-range", "1e-5", "1e-3", "--model", "1c+t,1c+apfree",
                   "--fix-s", "4")
    assert done.returncode == 0, done.stderr
    fits = load_fit_json(tmp_path / "out" / "fit.json")["fits"]
    assert list(fits) == ["one_component", "one_component_triplet", "one_component_afterpulse_free"]
    for fit in fits.values():
        assert fit["fit_range_s"] == [1e-5, 1e-3] and fit["fit_range_rule"] is None
        assert fit["values"]["S"] == 4.0 and fit["fixed"] == {"S": 4.0} and "S" not in fit["parameters"]
        assert fit["points"] < default["points"]
    assert ["T", "tauT"] == fits["one_component_triplet"]["parameters"][2:]
    assert "S     4 (fixed)" in done.stdout
    for args, message in [
        (["--model", "2c"], "--model 2c: two components take their brightness ratio from a run's report"),
        (["--model", "1c+ap"], "--model 1c+ap: +ap takes the afterpulses from a run's settings"),
    ]:
        done = analyse(tmp_path, *paths, "--bin", "1e-6", *args)
        assert done.returncode == 1 and message in done.stderr, done.stderr
    for args, message in [
        ([tmp_path / "m0.ptu", "--fix-s", "4"], "--fix-s is for files analysed with --bin"),
        ([tmp_path / "m0.ptu", "--bin", "1e-6", "--fix-s", "4", "--free-s"], "--fix-s and --free-s contradict"),
        ([tmp_path / "m0.ptu", "--blind"], "--blind analyses a file as a measured one, which needs its bin width"),
    ]:
        done = analyse(tmp_path, *args)
        assert done.returncode == 2 and message in done.stderr, done.stderr


def test_measured_figures_are_those_of_a_run(tmp_path):
    paths = three_measured_files(tmp_path)
    done = analyse(tmp_path, *paths, "--bin", "1e-6", "--title", "three files")
    assert done.returncode == 0, done.stderr
    names = set(os.listdir(tmp_path / "out"))
    assert {"acf.png", "acf.svg", "trace.png", "trace.svg", "acf_timetags.png", "acf_timetags.svg"} <= names
    assert "trace.png, trace.svg" in done.stdout and "acf_timetags.svg" in done.stdout


def test_blind_analyses_a_file_of_ours_as_measured_and_compares_at_the_end(tmp_path):
    folder = make_folder(str(tmp_path / "run"), cycles=3, steps=100000, time_step=1e-6)
    done = subprocess.run([EXPORT, folder, "--format", "photon-hdf5", "-q"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    files = [os.path.join(folder, "export", "photon-hdf5", f"cycle_{k}.h5") for k in (1, 2, 3)]
    done = analyse(tmp_path, *files, "--bin", "1e-6")
    assert done.returncode == 1 and "add --blind to analyse it as a measured file" in done.stderr
    done = analyse(tmp_path, *files, "--bin", "2e-6", "--blind")
    assert done.returncode == 0, done.stderr
    fit = load_fit_json(tmp_path / "out" / "fit.json")
    assert fit["ground_truth"] is False and fit["bin_s"] == 2e-6
    blind = fit["blind"]
    one = fit["fits"]["one_component"]
    assert blind["fitted"]["N"] == one["values"]["N"] and blind["errors"]["N"] == one["errors"]["N"]
    assert blind["set"]["S"] == 1.0 and blind["set"]["D"] == pytest.approx(100.0)
    assert blind["deviation_in_errors"]["N"] == pytest.approx(
        (one["values"]["N"] - blind["set"]["N"]) / one["errors"]["N"])
    lines = done.stdout.splitlines()
    start = lines.index("blind test against the files' run, read only now (errors: jackknife over 3 files)")
    assert [line.split()[0] for line in lines[start + 2 : start + 6]] == ["N", "tauD", "S", "D"]
    # Nothing of the run shows before the end.
    assert "set" not in "\n".join(lines[:start]).replace("no set values until the end", "")
    # A file without a run of ours has nothing to compare with.
    other = measured_h5(str(tmp_path / "measured.h5"), measured_ticks(50000), 0.05)
    done = analyse(tmp_path, other, "--bin", "1e-6", "--blind")
    assert done.returncode == 1 and "--blind compares with a Velkadrimonta run at the end, and no file carries one" \
        in done.stderr
    assert json.loads(json.dumps(blind))  # plain JSON

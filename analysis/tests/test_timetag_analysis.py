import os
import struct
import subprocess

import multipletau
import numpy as np
import pytest

from conftest import LAUNCHER, correlated_counts, load_fit_json, make_folder, run_launcher
from velkadrimonta_analyze.reading import ptu

EXPORT = os.path.join(os.path.dirname(LAUNCHER), "velkadrimonta-export")


def read_csv_rows(path):
    rows, trace = [], False
    for line in open(path):
        if line.startswith("# BEGIN TRACE"):
            trace = True
        if line.startswith("#") or not line.strip() or trace:
            continue
        rows.append([float(x) for x in line.split(",")])
    return np.array(rows)


def test_files_read_back_give_the_runs_correlation_fits_and_settings(tmp_path):
    folder = make_folder(str(tmp_path / "run"), cycles=3, steps=60000)
    for kind in ("ptu", "photon-hdf5"):
        done = subprocess.run(
            [EXPORT, folder, "--format", kind, "--out", str(tmp_path / kind), "-q"], capture_output=True, text=True
        )
        assert done.returncode == 0, done.stderr
    assert run_launcher("-q", folder, "--out", str(tmp_path / "a-run")).returncode == 0
    reference = read_csv_rows(str(tmp_path / "a-run" / "correlation.csv"))
    reference_fit = load_fit_json(tmp_path / "a-run" / "fit.json")
    for kind, ext in (("ptu", "ptu"), ("photon-hdf5", "h5")):
        files = [str(tmp_path / kind / f"cycle_{k}.{ext}") for k in (1, 2, 3)]
        out = tmp_path / f"a-{kind}"
        done = run_launcher("-q", *files, "--out", str(out))
        assert done.returncode == 0, done.stderr
        assert done.stdout.rstrip().endswith(
            f"written: {out}/correlation.csv, fit.json, acf.png, acf.svg, trace.png, trace.svg, "
            "timetag_correlation.csv, acf_timetags.png, acf_timetags.svg"
        )
        rows = read_csv_rows(str(out / "correlation.csv"))
        np.testing.assert_array_equal(rows, reference)  # every lag of one step or more, G, fit and SEM
        fit = load_fit_json(out / "fit.json")
        assert fit["fits"] == reference_fit["fits"]
        assert fit["moments"] == reference_fit["moments"]
        settings = {k: v for k, v in fit["run"].items() if k != "data_files"}
        assert settings == {k: v for k, v in reference_fit["run"].items() if k != "data_files"}
        sub = fit["time_tag_correlation"]
        assert sub["tick_s"] == pytest.approx(6.66667e-07 / 666667) and sub["lag_bins_ticks"][-1][1] == 666667
        assert "placement" in sub["note"]
    # A single file goes beside it.
    assert run_launcher("-q", str(tmp_path / "ptu" / "cycle_2.ptu")).returncode == 0
    assert os.path.isfile(tmp_path / "ptu" / "cycle_2_analysis" / "fit.json")


def write_instrument_ptu(path, ticks, acquisition_ms, channel=2, marker_every=5000):
    """A T2 file as a HydraHarp V2 writes it: photons on another channel, a marker record now and then,
    overflow records with their count, no Velkadrimonta tags."""
    def tag(name, code, value):
        raw = struct.pack("<d", value) if code == 0x20000008 else struct.pack("<q", value)
        return name.encode().ljust(32, b"\0") + struct.pack("<iI", -1, code) + raw

    head = b"PQTTTR\0\0" + b"1.0.00\0\0"
    head += tag("Measurement_Mode", 0x10000008, 2) + tag("Measurement_SubMode", 0x10000008, 0)
    head += tag("MeasDesc_GlobalResolution", 0x20000008, 1e-12) + tag("MeasDesc_Resolution", 0x20000008, 1e-12)
    head += tag("MeasDesc_AcquisitionTime", 0x10000008, acquisition_ms)
    words = []
    wraps = 0
    for k, t in enumerate(ticks.tolist()):
        w = t >> 25
        if w > wraps:
            words.append(0xFE000000 | (w - wraps))
            wraps = w
        if k % marker_every == 0:
            words.append(0x80000000 | (1 << 25) | (t & (2**25 - 1)))  # marker 1
        words.append((channel << 25) | (t & (2**25 - 1)))
    head += tag("TTResult_NumberOfRecords", 0x10000008, len(words))
    head += tag("TTResultFormat_TTTRRecType", 0x10000008, 0x01010204)
    head += tag("TTResultFormat_BitsPerRecord", 0x10000008, 32) + tag("Header_End", 0xFFFF0008, 0)
    with open(path, "wb") as f:
        f.write(head + np.array(words, dtype="<u4").tobytes())


def test_a_measured_file_without_ground_truth_is_analysed_at_its_bin(tmp_path):
    counts = correlated_counts(200000, 0.3, 300, seed=9)
    width = 1_000_000  # ticks of 1 ps: bins of 1 us
    rng = np.random.default_rng(2)
    steps = np.repeat(np.arange(counts.size, dtype=np.int64), counts)
    ticks = np.sort(steps * width + rng.integers(0, width, size=steps.size))
    path = str(tmp_path / "measured.ptu")
    write_instrument_ptu(path, ticks, 200)  # 200000 bins of 1 us
    done = run_launcher("-q", path)
    assert done.returncode == 1
    assert "no Velkadrimonta ground truth in it (a measured file): give the bin width with --bin SECONDS" in done.stderr
    done = run_launcher("-q", path, "--bin", "1e-6", "--out", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    assert "no set values" in done.stdout
    rows = read_csv_rows(str(tmp_path / "out" / "correlation.csv"))
    reference = multipletau.autocorrelate(counts.astype(float), m=16, normalize=True, deltat=1e-6)[1:]
    np.testing.assert_allclose(rows[:, 0], reference[:, 0], rtol=1e-12)
    np.testing.assert_allclose(rows[:, 1], reference[:, 1], rtol=1e-9)
    fit = load_fit_json(tmp_path / "out" / "fit.json")
    assert fit["ground_truth"] is False and fit["fits"]["one_component"]["values"]["tauD"] > 0
    assert len(fit["time_tag_correlation"]["tau_s"]) > 20


def test_measured_files_get_errors_from_a_jackknife_over_the_files(tmp_path, monkeypatch, capsys):
    from velkadrimonta_analyze.fitting import least_squares
    from velkadrimonta_analyze.cli import main
    from velkadrimonta_analyze.analysis_error import AnalysisError

    paths = []
    for k in range(3):
        counts = correlated_counts(50000, 0.3, 300, seed=30 + k)
        steps = np.repeat(np.arange(counts.size, dtype=np.int64), counts)
        ticks = np.sort(steps * 1_000_000 + np.random.default_rng(k).integers(0, 1_000_000, size=steps.size))
        paths.append(str(tmp_path / f"m{k}.ptu"))
        write_instrument_ptu(paths[-1], ticks, 50)
    assert main([*paths, "--bin", "1e-6", "--out", str(tmp_path / "out"), "-q"]) == 0
    one = load_fit_json(tmp_path / "out" / "fit.json")["fits"]["one_component"]
    assert one["errors_method"] == "jackknife over 3 files" and one["errors"]["tauD"] > 0
    assert "errors: jackknife over 3 files" in capsys.readouterr().out
    # a refit with one file left out that fails leaves the errors open, and says why
    real, calls = least_squares.fit_one_component, []

    def first_only(*args, **kwargs):
        calls.append(1)
        if len(calls) > 1:
            raise AnalysisError("one-component fit: the fit did not converge")
        return real(*args, **kwargs)

    monkeypatch.setattr(least_squares, "fit_one_component", first_only)
    assert main([*paths, "--bin", "1e-6", "--out", str(tmp_path / "out"), "-q"]) == 0
    one = load_fit_json(tmp_path / "out" / "fit.json")["fits"]["one_component"]
    assert one["errors_method"] == "none (a refit with one file left out did not converge)"
    assert one["errors"]["tauD"] is None and one["covariance_errors"]["tauD"] > 0


def _h5(path, build):
    import h5py

    with h5py.File(path, "w") as h5:
        build(h5)


@pytest.mark.parametrize(
    "name, make, message",
    [
        ("notes.txt", lambda p: open(p, "w").write("hello\n"), "not a file the analysis reads"),
        ("histogram.phu", lambda p: open(p, "wb").write(b"PQHISTO\0" + bytes(64)),
         "a PicoQuant file of another kind (PQHISTO)"),
        ("short.ptu", lambda p: open(p, "wb").write(b"PQTTTR\0\0" + b"1.0.00\0\0" + bytes(30)),
         "the header ends before Header_End"),
        ("t3.ptu", "t3", "Measurement_Mode 2 is not that of its T3 record type"),  # a T3 type in a T2 header
        ("cut.ptu", "cut", "truncated: "),
        ("other.h5", lambda p: _h5(p, lambda h5: h5.create_dataset("x", data=[1])), "not a Photon-HDF5 file"),
        # Two channels are analysed each and in pairs: these ten photons hold no correlation to fit.
        ("two.h5", "two detectors", "the correlation curve has no positive amplitude to fit"),
        ("bad.h5", lambda p: open(p, "wb").write(b"\x89HDF\r\n\x1a\n" + bytes(100)), "not an HDF5 file or damaged"),
    ],
)
def test_files_it_cannot_read_are_named_and_nothing_is_written(tmp_path, name, make, message):
    path = str(tmp_path / name)
    meta = {"unit": 1e-12, "duration": 1.0, "description": "", "creation_unix": 0.0, "software_version": "1",
            "ground_truth": [], "report": ""}
    if make == "t3":
        ptu.write(path, iter([np.arange(10, dtype=np.int64)]), meta)
        data = bytearray(open(path, "rb").read())
        at = data.index(b"TTResultFormat_TTTRRecType")
        data[at + 40 : at + 48] = struct.pack("<q", 0x00010304)
        open(path, "wb").write(bytes(data))
    elif make == "cut":
        ptu.write(path, iter([np.arange(100, dtype=np.int64)]), meta)
        os.truncate(path, os.path.getsize(path) - 4)
    elif make == "two detectors":
        from velkadrimonta_analyze.reading import photon_hdf5

        photon_hdf5.write(path, iter([np.arange(10, dtype=np.int64)]), {
            "unit": 1e-9, "duration": 1.0, "description": "", "creation_time": "", "filename": name,
            "source": {}, "software_version": "1", "ground_truth": [], "report": ""})
        import h5py

        with h5py.File(path, "r+") as h5:
            del h5["user"]
            h5["photon_data/detectors"][5:] = 1
    else:
        make(path)
    # Without our run inside, a file asks for --bin before its photons are read.
    for extra in ([["--bin", "1e-6"]] if make == "two detectors" else [[], ["--bin", "1e-6"]]):
        done = run_launcher("-q", path, *extra, "--out", str(tmp_path / "out"))
        assert done.returncode == 1
        assert done.stderr.startswith(f"velkadrimonta-analyze: error: {path}: ") and message in done.stderr, done.stderr
        assert "Traceback" not in done.stderr
        assert not os.path.exists(tmp_path / "out")

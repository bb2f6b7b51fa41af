import errno
import glob
import json
import os
import signal
import subprocess

import numpy as np
import pytest

from conftest import ANALYSIS, load_fit_json, make_folder, run_simulator
from formats import check_photon_hdf5, read_ptu
from velkadrimonta_analyze.writing import export, ground_truth
from velkadrimonta_analyze.reading import ptu, report, timetags

EXPORT = os.path.join(ANALYSIS, "velkadrimonta-export")


def run_export(*args):
    return subprocess.run([EXPORT, *args], capture_output=True, text=True, timeout=300)


def counts_of(folder, cycle):
    return np.fromfile(os.path.join(folder, f"vdm_photon_data_cycle_{cycle}.dat"), dtype="<i4")


def binned(ticks, ticks_per_step, steps):
    return np.bincount(np.asarray(ticks, dtype=np.int64) // ticks_per_step, minlength=steps)


# 100000 steps of 2.66667e-6 s (0.04 um, box 3), dead time 1e-6 s (2 counts a step at most), 3 % afterpulses
# of 2e-5 s, background 20 kcps; 100 molecules of 100 um^2/s at 3 MHz saturating at 2 MHz; 2 cycles.
DETECTOR_RUN = ["1", "100000", "2", "0.04", "3", "3", "7", "20", "8", "1e-6", "9", "3", "10", "2e-5", "n",
                "1", "100", "100", "3000000", "2000000", "0", "2"]


def test_both_formats_bin_back_to_the_count_files_with_the_run_inside(binary, tmp_path):
    folder = run_simulator(binary, str(tmp_path), DETECTOR_RUN, seed=5)
    rep = report.read_report(folder)
    text = open(os.path.join(folder, "vdm_photon_parameter.txt")).read()
    for kind in ("ptu", "photon-hdf5"):
        done = run_export(folder, "--format", kind, "--out", str(tmp_path / kind), "-q")
        assert done.returncode == 0, done.stderr
        assert done.stdout == f"written: {tmp_path / kind}\n"
    ticks_per_step = timetags.placed_ticks_per_step(rep.time_step)
    assert ticks_per_step == 2666670  # whole ticks of about 1 ps
    for cycle in (1, 2):
        counts = counts_of(folder, cycle)
        assert counts.max() >= 3  # the cap of 2, background and afterpulses all in the run

        tags, photons, records = read_ptu(str(tmp_path / "ptu" / f"cycle_{cycle}.ptu"))
        assert {c for c, _ in photons} == {0}
        ticks = [t for _, t in photons]
        assert np.all(np.diff(ticks) >= 0)
        np.testing.assert_array_equal(binned(ticks, ticks_per_step, rep.total_steps), counts)
        kinds = {name: kind for name, (kind, _) in ((n, v) for n, v in tags.items() if isinstance(v, tuple))}
        values = {name: value for name, (_, value) in ((n, v) for n, v in tags.items() if isinstance(v, tuple))}
        expected = {
            "Measurement_Mode": ("Int8", 2),
            "Measurement_SubMode": ("Int8", 0),
            "TTResultFormat_TTTRRecType": ("Int8", 0x00010207),
            "TTResultFormat_BitsPerRecord": ("Int8", 32),
            "TTResult_NumberOfRecords": ("Int8", records.size),
            "TTResult_SyncRate": ("Int8", 0),
            "MeasDesc_GlobalResolution": ("Float8", rep.time_step / ticks_per_step),
            "MeasDesc_Resolution": ("Float8", rep.time_step / ticks_per_step),
            "MeasDesc_AcquisitionTime": ("Int8", round(rep.total_steps * rep.time_step * 1000)),
            "CreatorSW_Name": ("AnsiString", "velkadrimonta-export"),
            "VDM_Report": ("AnsiString", text),
        }
        for name, pair in expected.items():
            assert (kinds[name], values[name]) == pair, name
        for name in ("File_GUID", "HW_Type", "CreatorSW_Version"):
            assert kinds[name] == "AnsiString" and values[name]
        assert kinds["File_CreatingTime"] == "TDateTime" and values["File_CreatingTime"] > 45000  # after 2023
        assert values["File_GUID"].startswith("{") and len(values["File_GUID"]) == 38
        assert values["VDM_time_step_s"] == rep.time_step and values["VDM_dead_time_s"] == rep.dead_time
        assert tags["VDM_species_D_um2_per_s"] == {0: ("Float8", 100.0)}
        assert "placed, not simulated" in values["File_Comment"]

        stamps, unit, h5 = check_photon_hdf5(str(tmp_path / "photon-hdf5" / f"cycle_{cycle}.h5"))
        np.testing.assert_array_equal(stamps, ticks)  # the same placement in both formats
        assert unit == rep.time_step / ticks_per_step
        assert h5["/acquisition_duration"][()] == rep.total_steps * rep.time_step
        assert b"placed, not simulated" in h5["/description"][()]
        source = os.path.join(os.path.abspath(folder), f"vdm_photon_data_cycle_{cycle}.dat")
        assert h5["/provenance/filename_full"][()].decode() == source
        truth = h5["/user/velkadrimonta"]
        assert truth["report"][()].decode() == text
        assert report.parse_report_text(truth["report"][()].decode()) == report.parse_report_text(text)
        for name, label, unit_text, _ in report.SETTINGS_ROWS:
            key, unit = ground_truth.SETTING_NAMES[name]
            assert truth[key][()] == getattr(rep, name), key
            assert truth[key].attrs["unit"].decode() == unit
        assert list(truth["species_brightness_kcps"][()]) == [3000.0]
        assert list(truth["species_saturation_kcps"][()]) == [2000.0]
        # The run names its seed in its report; the placed times take it.
        assert truth["seed"][()] == 5 and truth["placement_seed"][()] == 5
        assert truth["theory_tauD_s"][0] == pytest.approx(0.5**2 / 400)
        assert truth["cycle"][()] == cycle
        h5.close()


def _ptu_meta(unit=1e-12):
    return {"unit": unit, "duration": 1.0, "description": "test", "creation_unix": 0.0, "software_version": "1",
            "ground_truth": [], "report": ""}


def test_overflow_records_carry_every_wrap(tmp_path):
    wrap = 2**25
    ticks = np.array(
        [5, wrap - 1, wrap, wrap, wrap + 1, 4 * wrap + 7, 4 * wrap + 7, (4 + 2**25 + 3) * wrap], dtype=np.int64
    )
    path = str(tmp_path / "wraps.ptu")
    # Written in two chunks, split inside a run of wraps.
    assert ptu.write(path, iter([ticks[:5], ticks[5:]]), _ptu_meta()) == ticks.size
    tags, photons, records = read_ptu(path)
    overflow = 0xFE000000
    assert records.tolist() == [
        5, wrap - 1,
        overflow | 1, 0, 0, 1,  # a photon exactly on the wrap has timetag 0
        overflow | 3, 7, 7,
        overflow | (wrap - 1), overflow | 4, 0,  # 2^25 + 3 wraps take two records
    ]
    assert [t for _, t in photons] == ticks.tolist()
    assert tags["TTResult_NumberOfRecords"] == ("Int8", 12)
    reader = ptu.Reader(path)
    np.testing.assert_array_equal(np.concatenate(list(reader.chunks(size=3))), ticks)
    reader.close()


def test_the_same_seed_places_the_same_times_and_another_seed_others(tmp_path):
    folder = make_folder(str(tmp_path / "run"), cycles=1, steps=50000)
    outs = {}
    for name, seed in (("a", "5"), ("b", "5"), ("c", "6")):
        done = run_export(folder, "--format", "photon-hdf5", "--seed", seed, "--out", str(tmp_path / name), "-q")
        assert done.returncode == 0
        stamps, unit, h5 = check_photon_hdf5(str(tmp_path / name / "cycle_1.h5"))
        ticks_per_step = int(round(h5["/user/velkadrimonta/ticks_per_step"][()]))
        h5.close()
        np.testing.assert_array_equal(binned(stamps, ticks_per_step, 50000), counts_of(folder, 1))
        outs[name] = stamps
    np.testing.assert_array_equal(outs["a"], outs["b"])
    assert np.mean(outs["a"] != outs["c"]) > 0.99
    # A sweep's run.json gives the default seed.
    with open(os.path.join(folder, "run.json"), "w") as f:
        json.dump({"seed": 5}, f)
    assert run_export(folder, "--format", "photon-hdf5", "-q").returncode == 0
    stamps, _, h5 = check_photon_hdf5(os.path.join(folder, "export", "photon-hdf5", "cycle_1.h5"))
    assert h5["/user/velkadrimonta/seed"][()] == 5
    h5.close()
    np.testing.assert_array_equal(stamps, outs["a"])


def test_long_cycles_stream_in_chunks_and_a_step_larger_than_a_chunk_is_split(tmp_path, monkeypatch):
    folder = make_folder(str(tmp_path / "run"), cycles=1, steps=20000)
    counts = counts_of(folder, 1)
    counts[[0, 777, 19999]] = [2500, 10000, 3000]
    counts.tofile(os.path.join(folder, "vdm_photon_data_cycle_1.dat"))
    monkeypatch.setattr(timetags, "CHUNK_TAGS", 1000)
    monkeypatch.setattr(timetags, "CHUNK_STEPS", 4096)
    run = timetags.read_run(folder)
    (cycle,) = timetags.cycles(run, seed=3)
    chunks = list(cycle.chunks())
    assert max(c.size for c in chunks) <= 1000
    ticks = np.concatenate(chunks)
    assert np.all(np.diff(ticks) >= 0)
    np.testing.assert_array_equal(binned(ticks, int(cycle.ticks_per_step), 20000), counts)
    # Inside the large step the times are uniform over the whole step.
    inside = ticks[ticks // int(cycle.ticks_per_step) == 777] % int(cycle.ticks_per_step) / cycle.ticks_per_step
    assert abs(inside.mean() - 0.5) < 4 * np.sqrt(1 / 12 / inside.size)


def write_time_tag_run(path, steps=40000, cycles=1, clock="1e-12", seed=3, tail=None):
    """A --time-tags run as the simulator writes it: the report with its two lines, counts and tags."""
    make_folder(path, cycles=cycles, steps=steps, seed=seed, time_step=1e-06)
    text = open(os.path.join(path, "vdm_photon_parameter.txt")).read()
    lines = tail if tail is not None else ["Detector model: continuous (time tags)", f"Clock: {clock} s"]
    with open(os.path.join(path, "vdm_photon_parameter.txt"), "w") as f:
        f.write(text + "".join(line + "\n" for line in lines))
    rng = np.random.default_rng(seed)
    per_step = int(round(1e-06 / float(clock)))
    for k in range(1, cycles + 1):
        counts = counts_of(path, k)
        ticks = np.repeat(np.arange(steps, dtype=np.int64), counts) * per_step
        ticks = np.sort(ticks + rng.integers(0, per_step, size=ticks.size))
        ticks.astype("<i8").tofile(os.path.join(path, f"vdm_photon_timetags_cycle_{k}.dat"))
    return path


def test_a_time_tag_run_is_exported_tag_for_tag(tmp_path):
    folder = write_time_tag_run(str(tmp_path / "run"))
    tags = np.fromfile(os.path.join(folder, "vdm_photon_timetags_cycle_1.dat"), dtype="<i8")
    for kind, name in (("ptu", "cycle_1.ptu"), ("photon-hdf5", "cycle_1.h5")):
        done = run_export(folder, "--format", kind, "--out", str(tmp_path / kind), "-q")
        assert done.returncode == 0, done.stderr
    _, photons, _ = read_ptu(str(tmp_path / "ptu" / "cycle_1.ptu"))
    np.testing.assert_array_equal([t for _, t in photons], tags)
    stamps, unit, h5 = check_photon_hdf5(str(tmp_path / "photon-hdf5" / "cycle_1.h5"))
    np.testing.assert_array_equal(stamps, tags)
    assert unit == 1e-12
    assert b"simulator's own time tags" in h5["/description"][()]
    assert h5["/user/velkadrimonta/clock_s"][()] == 1e-12
    assert h5["/user/velkadrimonta/detector_model"][()] == b"continuous (time tags)"
    h5.close()


def _damage(kind):
    def damage(folder):
        if kind == "no report":
            os.remove(os.path.join(folder, "vdm_photon_parameter.txt"))
        elif kind == "missing count file":
            os.remove(os.path.join(folder, "vdm_photon_data_cycle_2.dat"))
        elif kind == "truncated count file":
            with open(os.path.join(folder, "vdm_photon_data_cycle_1.dat"), "r+b") as f:
                f.truncate(1000)
        elif kind == "missing time tags":
            os.remove(os.path.join(folder, "vdm_photon_timetags_cycle_2.dat"))
        elif kind == "truncated time tags":
            with open(os.path.join(folder, "vdm_photon_timetags_cycle_1.dat"), "r+b") as f:
                f.truncate(os.path.getsize(f.name) - 8)
        elif kind == "tags out of order":
            path = os.path.join(folder, "vdm_photon_timetags_cycle_1.dat")
            tags = np.fromfile(path, dtype="<i8")
            tags[[10, 11]] = tags[[11, 10]] if tags[10] != tags[11] else (tags[11] + 1, tags[11])
            tags.tofile(path)
        elif kind == "unknown report line":
            with open(os.path.join(folder, "vdm_photon_parameter.txt"), "a") as f:
                f.write("Something: else\n")
    return damage


@pytest.mark.parametrize(
    "kind, message",
    [
        ("no report", "vdm_photon_parameter.txt: no parameter report: the run has not finished"),
        ("missing count file", "vdm_photon_data_cycle_2.dat: photon count file listed in the report is missing"),
        ("truncated count file", "vdm_photon_data_cycle_1.dat: truncated: 1000 bytes"),
        ("missing time tags", "vdm_photon_timetags_cycle_2.dat: time-tag file of a --time-tags run is missing"),
        ("truncated time tags", "vdm_photon_timetags_cycle_1.dat: truncated"),
        ("tags out of order", "vdm_photon_timetags_cycle_1.dat: tag 11 is earlier than the one before"),
        ("unknown report line", "unexpected text after the computation time: 'Something: else'"),
    ],
)
def test_a_run_that_is_not_finished_or_damaged_is_named_and_nothing_is_left(tmp_path, kind, message):
    folder = write_time_tag_run(str(tmp_path / "run"), steps=20000, cycles=2)
    _damage(kind)(folder)
    done = run_export(folder, "--format", "ptu")
    assert done.returncode == 1
    assert done.stderr.startswith("velkadrimonta-export: error: ") and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert not os.path.exists(os.path.join(folder, "export"))
    assert not glob.glob(os.path.join(folder, ".export-*"))


def tree(folder):
    """Every path under folder with its bytes (a link as where it points), to see that nothing changed."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            found[rel] = ("link", os.readlink(path)) if os.path.islink(path) else (
                open(path, "rb").read() if os.path.isfile(path) else "folder"
            )
    return found


def test_each_format_has_its_own_default_folder_and_keeps_the_others_and_foreign_files(tmp_path):
    folder = make_folder(str(tmp_path / "run"), cycles=2, steps=20000)
    for kind in ("photon-hdf5", "ptu"):
        done = run_export(folder, "--format", kind, "-q")
        assert (done.returncode, done.stdout) == (0, f"written: {os.path.join(folder, 'export', kind)}\n")
    export_dir = os.path.join(folder, "export")
    assert sorted(os.listdir(export_dir)) == ["photon-hdf5", "ptu"]
    assert sorted(os.listdir(os.path.join(export_dir, "photon-hdf5"))) == ["cycle_1.h5", "cycle_2.h5", "export.json"]
    assert sorted(os.listdir(os.path.join(export_dir, "ptu"))) == ["cycle_1.ptu", "cycle_2.ptu", "export.json"]
    # A second export of one format replaces its own files only; what a user put beside them stays.
    with open(os.path.join(export_dir, "ptu", "notes.txt"), "w") as f:
        f.write("mine\n")
    hdf5 = tree(os.path.join(export_dir, "photon-hdf5"))
    done = run_export(folder, "--format", "ptu", "--seed", "9", "-q")
    assert done.returncode == 0, done.stderr
    target = os.path.join(export_dir, "ptu")
    assert done.stdout == f"note: {target}: left notes.txt there (not written by an export)\nwritten: {target}\n"
    assert sorted(os.listdir(target)) == ["cycle_1.ptu", "cycle_2.ptu", "export.json", "notes.txt"]
    assert json.load(open(os.path.join(target, "export.json")))["files"][0]["placement_seed"] == 9
    assert tree(os.path.join(export_dir, "photon-hdf5")) == hdf5
    # Into one --out, an export of the other format is refused: it would take the first one's place.
    out = tmp_path / "out"
    assert run_export(folder, "--format", "ptu", "--out", str(out), "-q").returncode == 0
    before = tree(out)
    done = run_export(folder, "--format", "photon-hdf5", "--out", str(out), "-q")
    assert done.returncode == 1
    assert done.stderr == (
        f"velkadrimonta-export: error: {out}: holds an earlier ptu export; a photon-hdf5 export does not replace it "
        "(give it another folder with --out)\n"
    )
    assert tree(out) == before
    assert sorted(os.listdir(tmp_path)) == ["out", "run"]


def _inputs_and_targets(tmp_path):
    """The issue's case: a run copied into S beside an export.json of '{}' and a user's notes."""
    s = tmp_path / "S"
    run = make_folder(str(s / "runA"), cycles=1, steps=20000)
    (s / "export.json").write_text("{}\n")
    (s / "notes.txt").write_text("x\n")
    return str(s), run


@pytest.mark.parametrize(
    "target, message",
    [
        ("S", "{S}: contains the input run {run}; the export would replace it"),
        ("S/runA", "{S}/runA: is the input run {run}; the export would replace it"),
        ("S/runA/mine", "{S}/runA/mine: lies inside the input run {run}; choose a folder outside it"),
        ("fake", "{fake}: exists and is not an earlier export (no export.json of one); not replaced"),
    ],
)
def test_a_target_that_is_holds_or_lies_inside_an_input_or_is_no_export_is_refused_and_nothing_changes(
    tmp_path, target, message
):
    s, run = _inputs_and_targets(tmp_path)
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "export.json").write_text("{}\n")
    (fake / "notes.txt").write_text("x\n")
    before = tree(tmp_path)
    path = str(fake) if target == "fake" else os.path.join(str(tmp_path), target)
    done = run_export(run, "--format", "ptu", "--out", path, "-q")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == "velkadrimonta-export: error: " + message.format(S=s, run=run, fake=fake) + "\n"
    assert tree(tmp_path) == before


def test_a_real_earlier_export_is_replaced_by_its_content_and_the_files_of_others_stay(tmp_path):
    _, run = _inputs_and_targets(tmp_path)
    out = tmp_path / "out"
    assert run_export(run, "--format", "ptu", "--out", str(out), "-q").returncode == 0
    (out / "notes.txt").write_text("x\n")
    (out / "cycle_1_analysis").mkdir()
    (out / "cycle_2.ptu").write_text("an earlier export's file it does not list: not its own\n")
    done = run_export(run, "--format", "ptu", "--out", str(out), "-q")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"note: {out}: left cycle_1_analysis, cycle_2.ptu, notes.txt there")
    assert sorted(os.listdir(out)) == ["cycle_1.ptu", "cycle_1_analysis", "cycle_2.ptu", "export.json", "notes.txt"]
    # Several runs: one subfolder each, and the folder is known as their export the next time.
    second = make_folder(str(tmp_path / "second"), cycles=2, steps=20000)
    many = tmp_path / "many"
    for _ in range(2):
        done = run_export(run, second, "--format", "ptu", "--out", str(many), "-q")
        assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(many)) == ["export.json", "runA", "second"]
    assert sorted(os.listdir(many / "second")) == ["cycle_1.ptu", "cycle_2.ptu", "export.json"]
    assert not glob.glob(str(tmp_path / ".*"))


def test_a_linked_out_folder_is_written_where_it_points_and_stays_a_link(tmp_path):
    run = make_folder(str(tmp_path / "run"), cycles=1, steps=20000)
    real = tmp_path / "scratch" / "ptu"
    real.mkdir(parents=True)
    link = tmp_path / "link"
    os.symlink(real, link)
    for _ in range(2):  # into an empty folder, then over the earlier export
        done = run_export(run, "--format", "ptu", "--out", str(link), "-q")
        assert (done.returncode, done.stdout) == (0, f"written: {link}\n"), done.stderr
        assert os.path.islink(link) and os.readlink(link) == str(real)
        assert sorted(os.listdir(real)) == ["cycle_1.ptu", "export.json"]
    assert sorted(os.listdir(tmp_path)) == ["link", "run", "scratch"]
    assert os.listdir(tmp_path / "scratch") == ["ptu"]


def test_a_second_export_into_a_target_being_written_is_refused(tmp_path, monkeypatch, capsys):
    run = make_folder(str(tmp_path / "run"), cycles=1, steps=20000)
    out = str(tmp_path / "out")
    real, second = ptu.write, []

    def while_writing(path, chunks, meta):
        second.append(export.main([run, "--format", "photon-hdf5", "--out", out, "-q"]))
        second.append(capsys.readouterr())
        return real(path, chunks, meta)

    monkeypatch.setattr(ptu, "write", while_writing)
    assert export.main([run, "--format", "ptu", "--out", out, "-q"]) == 0
    assert second[0] == 1
    assert second[1].err == (
        f"velkadrimonta-export: error: {out}: another export is writing into it; not written "
        "(try again when it has ended)\n"
    )
    assert sorted(os.listdir(out)) == ["cycle_1.ptu", "export.json"]
    assert sorted(os.listdir(tmp_path)) == ["out", "run"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: signal.Signals(s).name)
def test_a_stop_while_writing_leaves_no_temporary_folder_and_the_earlier_export_as_it_was(
    tmp_path, monkeypatch, capsys, signum
):
    run = make_folder(str(tmp_path / "run"), cycles=2, steps=20000)
    assert export.main([run, "--format", "ptu", "-q"]) == 0
    before = tree(run)
    real = ptu.write

    def stopped_while_writing(path, chunks, meta):
        with open(path, "wb") as f:
            f.write(b"PQTTTR\0\0")
        os.kill(os.getpid(), signum)
        return real(path, chunks, meta)

    class Escaped(Exception):
        pass

    def escaped(*_):
        raise Escaped(f"signal {signum} reached the caller")

    monkeypatch.setattr(ptu, "write", stopped_while_writing)
    previous = signal.signal(signum, escaped) if signum != signal.SIGINT else None
    capsys.readouterr()
    try:
        status = export.main([run, "--format", "ptu", "--seed", "3"])
    except (KeyboardInterrupt, Escaped) as e:
        pytest.fail(f"the stop escaped the command: {e!r}")
    finally:
        if previous is not None:
            assert signal.signal(signum, previous) == escaped  # the caller's handler is back
    assert status == 128 + signum
    assert capsys.readouterr().err == f"velkadrimonta-export: stopped by {signal.Signals(signum).name}\n"
    assert tree(run) == before and sorted(os.listdir(tmp_path)) == ["run"]


@pytest.mark.parametrize(
    "edit, message",
    [
        ("no Clock", "expected a row 'Clock:' ending in 's', found ''"),
        ("no Detector model", "unexpected text after the computation time: 'Clock: 1e-12 s'"),
        ("two Clock lines", "unexpected text after the computation time: 'Clock: 1e-12 s'"),
        ("neither", "no Clock line, but the run has time-tag files (vdm_photon_timetags_cycle_1.dat)"),
    ],
)
def test_a_time_tag_run_whose_report_lost_or_doubled_its_lines_is_refused_not_placed(tmp_path, edit, message):
    tail = {
        "no Clock": ["Detector model: continuous (time tags)"],
        "no Detector model": ["Clock: 1e-12 s"],
        "two Clock lines": ["Detector model: continuous (time tags)", "Clock: 1e-12 s", "Clock: 1e-12 s"],
        "neither": [],
    }[edit]
    folder = write_time_tag_run(str(tmp_path / "run"), steps=20000, tail=tail)
    done = run_export(folder, "--format", "ptu", "-q")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("velkadrimonta-export: error: ") and message in done.stderr, done.stderr
    assert done.stderr.count("\n") == 1
    assert sorted(os.listdir(folder)) == [
        "vdm_photon_data_cycle_1.dat", "vdm_photon_parameter.txt", "vdm_photon_timetags_cycle_1.dat"
    ]


def test_a_full_disk_names_the_file_and_leaves_nothing_that_looks_complete(tmp_path, monkeypatch, capsys):
    folder = make_folder(str(tmp_path / "run"), cycles=2, steps=20000)

    def full(path, chunks, meta):
        with open(path, "wb") as f:
            f.write(b"PQTTTR\0\0")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)

    monkeypatch.setattr(ptu, "write", full)
    assert export.main([folder, "--format", "ptu", "-q"]) == 1
    err = capsys.readouterr().err
    where = os.path.join(folder, "export", "ptu", "cycle_1.ptu")
    assert err == f"velkadrimonta-export: error: {where}: cannot write: No space left on device\n"
    assert sorted(os.listdir(folder)) == [
        "vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_2.dat", "vdm_photon_parameter.txt"
    ]


def test_a_time_tags_run_of_the_simulator_is_exported_and_bins_back(binary, tmp_path):
    done = subprocess.run([binary, "--help"], capture_output=True, text=True)
    if "--time-tags" not in done.stdout + done.stderr:
        pytest.skip("this simulator has no --time-tags")
    answers = DETECTOR_RUN[:-1] + ["1"]
    done = subprocess.run([binary, "--seed", "3", "--time-tags"], input="".join(a + "\n" for a in answers),
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    folder = done.stdout.split('"')[1]
    run = timetags.read_run(folder)
    assert run.time_tags and run.detector_model == "continuous (time tags)"
    tags = np.fromfile(os.path.join(folder, "vdm_photon_timetags_cycle_1.dat"), dtype="<i8")
    counts = counts_of(folder, 1)
    # The report's six digits of the step drift over the cycle; the exporter's ticks per step do not.
    (cycle,) = timetags.cycles(run)
    assert abs(cycle.ticks_per_step / (run.report.time_step / run.clock) - 1) < 5e-6  # six digits
    np.testing.assert_array_equal(np.bincount(timetags.steps_of_ticks(tags, cycle.ticks_per_step),
                                              minlength=counts.size), counts)
    for kind in ("ptu", "photon-hdf5"):
        assert run_export(folder, "--format", kind, "--out", str(tmp_path / kind), "-q").returncode == 0
    _, photons, _ = read_ptu(str(tmp_path / "ptu" / "cycle_1.ptu"))
    np.testing.assert_array_equal([t for _, t in photons], tags)
    stamps, unit, h5 = check_photon_hdf5(str(tmp_path / "photon-hdf5" / "cycle_1.h5"))
    np.testing.assert_array_equal(stamps, tags)
    assert unit == run.clock and h5["/user/velkadrimonta/placed"][()] == b"no"
    h5.close()
    # No two counts closer than the dead time: the time-tag correlation is -1 below it.
    done = subprocess.run([os.path.join(ANALYSIS, "velkadrimonta-analyze"), "-q", str(tmp_path / "ptu" / "cycle_1.ptu"),
                           "--out", str(tmp_path / "a")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    sub = load_fit_json(tmp_path / "a" / "fit.json")["time_tag_correlation"]
    below = [g for (lo, hi), g in zip(sub["lag_bins_ticks"], sub["G"]) if hi * run.clock <= 1e-6]
    assert below and all(g == -1.0 for g in below)
    assert sub["theory"][0] == -1.0


def test_pytables_the_library_of_the_formats_reference_reader_reads_every_field(tmp_path):
    tables = pytest.importorskip("tables")
    from formats import PHOTON_HDF5_MANDATORY

    folder = make_folder(str(tmp_path / "run"), cycles=1, steps=20000)
    assert run_export(folder, "--format", "photon-hdf5", "-q").returncode == 0
    path = os.path.join(folder, "export", "photon-hdf5", "cycle_1.h5")
    stamps, _, h5 = check_photon_hdf5(path)
    h5.close()
    with tables.open_file(path) as f:
        assert f.root._v_attrs.format_name == b"Photon-HDF5" and f.root._v_title
        for node_path, kind in PHOTON_HDF5_MANDATORY:
            node = f.get_node(node_path)
            assert node._v_title, node_path
            if kind == "string":
                assert node._v_attrs.FLAVOR == "python" and isinstance(node.read(), bytes), node_path
        np.testing.assert_array_equal(f.root.photon_data.timestamps.read(), stamps)
        assert f.root.photon_data.measurement_specs.measurement_type.read() == b"generic"


def test_tags_of_a_step_the_report_rounds_still_bin_into_the_count_file(tmp_path):
    # The simulator's step is 1.0000004e-06 s; the report shows 1e-06 s, which drifts by 0.4 ticks a step.
    folder = str(tmp_path / "run")
    make_folder(folder, cycles=1, steps=200000, time_step=1e-06)
    with open(os.path.join(folder, "vdm_photon_parameter.txt"), "a") as f:
        f.write("Detector model: continuous (time tags)\nClock: 1e-12 s\n")
    true_per_step = 1e-06 * (1 + 4e-7) / 1e-12
    counts = counts_of(folder, 1)
    rng = np.random.default_rng(5)
    steps = np.repeat(np.arange(counts.size), counts)
    first = np.ceil(np.arange(counts.size + 1) * true_per_step).astype(np.int64)
    ticks = np.sort(first[steps] + (rng.random(steps.size) * (first[steps + 1] - first[steps])).astype(np.int64))
    np.testing.assert_array_equal(ticks // true_per_step, steps)
    assert not np.array_equal(ticks // 1e6, steps)  # the report's step would move tags into other steps
    ticks.astype("<i8").tofile(os.path.join(folder, "vdm_photon_timetags_cycle_1.dat"))
    assert run_export(folder, "--format", "ptu", "--out", str(tmp_path / "out"), "-q").returncode == 0
    tags, photons, _ = read_ptu(str(tmp_path / "out" / "cycle_1.ptu"))
    per_step = tags["VDM_ticks_per_step"][1]
    assert abs(per_step / true_per_step - 1) < 1e-9
    np.testing.assert_array_equal(binned([t for _, t in photons] // np.float64(per_step), 1, counts.size), counts)


def test_every_node_of_every_kind_of_photon_hdf5_file_follows_the_formats_field_table(tmp_path):
    from formats import check_against_field_table

    placed = make_folder(str(tmp_path / "placed"), cycles=1, steps=20000)
    tagged = write_time_tag_run(str(tmp_path / "tagged"), steps=20000)
    empty = make_folder(str(tmp_path / "empty"), cycles=1, steps=2000)
    np.zeros(2000, dtype="<i4").tofile(os.path.join(empty, "vdm_photon_data_cycle_1.dat"))
    written = set()
    for folder in (placed, tagged, empty):
        done = run_export(folder, "--format", "photon-hdf5", "-q")
        assert done.returncode == 0, done.stderr
        stamps, _, h5 = check_photon_hdf5(os.path.join(folder, "export", "photon-hdf5", "cycle_1.h5"))
        written.update(check_against_field_table(h5))
        h5.close()
    assert {"/setup/detectors/counts", "/setup/detectors/id", "/provenance/filename_full"} <= written


@pytest.mark.parametrize("kind, name", [("photon-hdf5", "cycle_1.h5"), ("ptu", "cycle_1.ptu")])
def test_a_write_that_fails_inside_the_file_is_one_line_naming_it_and_nothing_is_left(tmp_path, kind, name):
    import resource
    import signal

    folder = make_folder(str(tmp_path / "run"), cycles=2, steps=1_000_000)

    def small_files():
        # Files stop growing at 100 kB: each write past it fails as on a full disk (EFBIG for ENOSPC).
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

    out = tmp_path / "out"
    done = subprocess.run([EXPORT, folder, "--format", kind, "--out", str(out), "-q"], capture_output=True,
                          text=True, timeout=300, preexec_fn=small_files)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"velkadrimonta-export: error: {out / name}: cannot write: File too large\n"
    assert sorted(os.listdir(tmp_path)) == ["run"]

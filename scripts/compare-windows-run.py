#!/usr/bin/env python3
"""One scripted run by the Linux build and one by the Windows build under Wine,
same dialogue and seed, each in a folder of its own; their files must agree (and the same for
a run file of several detectors with time tags).

usage: compare-windows-run.py LINUX_BINARY WINDOWS_EXE

Counts: the same bytes (same seed, same draws). Report, trace files and the
console: the same text once CR LF is read as LF, but for the folder's path in
the first line (backslashes, drive Z:) and the computation seconds. The
analysis reads the Windows run's folder (CR LF report) as it reads the Linux
run's: the same correlation.csv.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "analysis"))
from velkadrimonta_analyze.reading import facts  # noqa: E402
from velkadrimonta_analyze.reading.announcement import announced_folder  # noqa: E402

# 20000 steps; transmission, background, dead time and afterpulses on; trace
# files; two species (one bleaching); two cycles.
DIALOGUE = ("1\n20000\n6\n80\n7\n50\n8\n5e-8\n9\n2\n10\n1e-6\n11\non\nn\n"
            "2\n5\n10\n200000\n0\n0\n3\n20\n50000\n50000\n1000\n2\n")
SEED = "20261222"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(command, work, extra=()):
    os.makedirs(work)
    start = time.monotonic()
    result = subprocess.run(command + ["--seed", SEED, *extra], input=DIALOGUE.encode(), cwd=work,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                            env=dict(os.environ, OMP_NUM_THREADS="4"))
    print(f"{' '.join(command)}: status {result.returncode}, {time.monotonic() - start:.1f} s")
    check(result.returncode == 0, f"{command[-1]} ended with {result.returncode}: "
                                  f"{result.stderr.decode(errors='replace')}")
    check(result.stderr == b"", f"{command[-1]} wrote on standard error")
    return result.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lf(text):
    return text.replace(b"\r\n", b"\n")


def without_seconds(text):
    return re.sub(rb"Computation time: \d+ s", b"Computation time: N s", text)


def main():
    linux_binary, windows_exe = (os.path.abspath(p) for p in sys.argv[1:3])
    with tempfile.TemporaryDirectory(prefix="vdm-windows-run-") as root:
        linux_dir = os.path.join(root, "linux")
        windows_dir = os.path.join(root, "windows")
        linux_out = run([linux_binary], linux_dir)
        windows_out = run(["wine", windows_exe], windows_dir)

        # The first line: the folder's absolute path, as Wine shows it to Windows.
        linux_first, linux_rest = linux_out.split(b"\n", 1)
        windows_first, windows_rest = windows_out.split(b"\r\n", 1)
        linux_path = announced_folder(linux_first.decode("utf-8", "replace")) or ""
        windows_path = announced_folder(windows_first.decode("utf-8", "replace")) or ""
        name = re.fullmatch(r"/.*/([0-9A-Za-z]{15})", linux_path)
        wname = re.fullmatch(re.escape("Z:" + windows_dir.replace("/", "\\") + "\\") + r"([0-9A-Za-z]{15})",
                             windows_path)
        check(name is not None, f"Linux folder line: {linux_first!r}")
        check(wname is not None, f"Windows folder line: {windows_first!r}")
        if name is None or wname is None:
            return
        check(b"\n" not in windows_rest.replace(b"\r\n", b""), "a bare LF on the Windows console")
        check(without_seconds(lf(windows_rest)) == without_seconds(linux_rest),
              "console transcripts differ beyond line ends and seconds")

        linux_folder = os.path.join(linux_dir, name.group(1))
        windows_folder = os.path.join(windows_dir, wname.group(1))
        files = sorted(os.listdir(linux_folder))
        check(files == sorted(os.listdir(windows_folder)), "the output folders hold other files")
        check(files == [facts.file_name("count", cycle=1), facts.file_name("count", cycle=2),
                        facts.FILES["report"]], f"output folder: {files}")
        for f in files:
            a = read(os.path.join(linux_folder, f))
            b = read(os.path.join(windows_folder, f))
            if f.endswith(".dat"):
                check(len(a) == 4 * 20000 and len(b) == len(a), f"{f}: {len(a)} / {len(b)} bytes")
                check(a == b, f"{f}: counts differ")
            else:
                check(b"\n" not in b.replace(b"\r\n", b""), f"{f}: a bare LF on Windows")
                check(without_seconds(lf(b)) == without_seconds(a), f"{f}: reports differ")

        analyze = os.path.join(REPO, "analysis", "velkadrimonta-analyze")
        for folder in (linux_folder, windows_folder):
            done = subprocess.run([analyze, folder], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=300)
            check(done.returncode == 0, f"analysis of {folder}: {done.stderr.decode()[-500:]}")
        # Beyond the line that names the folder.
        csv = [re.sub(rb"# Velkadrimonta run .*\n", b"", read(os.path.join(f, "analysis", "correlation.csv")))
               for f in (linux_folder, windows_folder)]
        check(csv[0] == csv[1] and len(csv[0]) > 1000, "the analyses of the two runs differ")

        trace = facts.name_pattern("trace")
        traces = sorted(f for f in os.listdir(linux_dir) if trace.match(f))
        check(len(traces) == 2 * 8, f"{len(traces)} trace files")
        check(traces == sorted(f for f in os.listdir(windows_dir) if trace.match(f)),
              "the trace files differ in name")
        for f in traces:
            a = read(os.path.join(linux_dir, f))
            b = read(os.path.join(windows_dir, f))
            check(a.count(b"\n") == 20000, f"{f}: {a.count(chr(10).encode())} lines")
            check(b.count(b"\r\n") == 20000 and lf(b) == a, f"{f}: traces differ")
        compare_time_tags(linux_binary, windows_exe, root)
        compare_pulsed(linux_binary, windows_exe, root)
        compare_several_detectors(linux_binary, windows_exe, root)
    print("Windows run: " + ("the same files as the Linux run" if not failures
                             else f"{len(failures)} differences"))
    sys.exit(1 if failures else 0)


def compare_time_tags(linux_binary, windows_exe, root):
    """The same dialogue with --time-tags: the same counts and time tags, byte for byte."""
    folders = []
    for command, work in (([linux_binary], "linux-tags"), (["wine", windows_exe], "windows-tags")):
        work = os.path.join(root, work)
        run(command, work, ["--time-tags"])
        folders.append(only_folder(work))
    compare_run_folders(folders, "time-tag", [facts.file_name("time_tags", cycle=2)])


def run_file(command, work, name, text):
    """The program run on a run file of this text in a fresh work folder; returns the folder it wrote."""
    os.makedirs(work)
    with open(os.path.join(work, name), "w", newline="\n", encoding="ascii") as f:
        f.write(text)
    done = subprocess.run(command + ["--run", name], cwd=work, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=300, env=dict(os.environ, OMP_NUM_THREADS="4"))
    check(done.returncode == 0, f"{command[-1]} --run {name}: {done.stderr.decode(errors='replace')}")
    return only_folder(work)


def only_folder(work):
    """The one folder a run made in its work folder (None, and a failure, where there is not one)."""
    inside = [d for d in os.listdir(work) if os.path.isdir(os.path.join(work, d))]
    check(len(inside) == 1, f"{work}: {inside}")
    return os.path.join(work, inside[0]) if len(inside) == 1 else None


def compare_run_folders(folders, kind, expected):
    """The two runs' folders (Linux, Windows) hold the same files, the expected ones among them: binary
    files the same bytes, texts the same once CR LF is read as LF, but for the seconds."""
    if None in folders:
        return
    files = sorted(os.listdir(folders[0]))
    check(files == sorted(os.listdir(folders[1])), f"the {kind} runs' folders hold other files")
    check(all(name in files for name in expected), f"{kind} run folder: {files}")
    for f in files:
        a, b = (read(os.path.join(folder, f)) for folder in folders)
        if f.endswith(".dat"):
            check(a == b and len(a) > 0, f"{f} of the {kind} run: {len(a)} / {len(b)} bytes, differ")
        else:
            check(without_seconds(lf(b)) == without_seconds(a), f"{f} of the {kind} run: texts differ")


# Pulsed excitation, lifetimes, IRF, transmission, dead time, background and afterpulses: the
# placed photons' draws (their logarithm, their normal jitter) are the same on both platforms.
PULSED_RUN = """total_steps = 20000
cycles = 2
seed = 20261222
time_tags = true
transmission_percent = 80.0
shot_noise_kcps = 50.0
dead_time_s = 5e-08
ap_fraction_percent = 2.0
ap_decay_s = 1e-06

[excitation]
pulsed = true
repetition_rate_hz = 80000000.0
irf_fwhm_s = 2e-10
tcspc_bin_s = 8e-12

[[species]]
molecules = 5
diffusion_um2_per_s = 10.0
brightness_photons_per_s = 3000000.0
saturation_photons_per_s = 0.0
bleach_limit_photons = 0
lifetime_s = 4e-09

[[species]]
molecules = 3
diffusion_um2_per_s = 20.0
brightness_photons_per_s = 1000000.0
saturation_photons_per_s = 0.0
bleach_limit_photons = 0
lifetime_s = 1e-09
"""


def compare_pulsed(linux_binary, windows_exe, root):
    """A pulsed run file: the same counts, time tags and nanotimes, byte for byte."""
    folders = [run_file(command, os.path.join(root, work), "pulsed.toml", PULSED_RUN)
               for command, work in (([linux_binary], "linux-pulsed"), (["wine", windows_exe], "windows-pulsed"))]
    compare_run_folders(folders, "pulsed", [facts.file_name("nanotimes", cycle=2)])


# Three detectors (a split channel and a second colour, each with its own model) behind a
# transmission test, a FRET pair beside a two-colour species, with time tags.
SEVERAL_DETECTORS = """total_steps = 20000
transmission_percent = 80
cycles = 2
seed = 20261223
time_tags = true

[[detectors]]
name = "g1"
channel = "green"
split = 0.5
dead_time_s = 5e-8
afterpulse_fraction_percent = 2
afterpulse_decay_s = 1e-6

[[detectors]]
name = "g2"
channel = "green"
split = 0.5
background_kcps = 50

[[detectors]]
name = "r"
channel = "red"

[[species]]
molecules = 5
diffusion_um2_per_s = 10
brightness_photons_per_s = 2000000
saturation_photons_per_s = 0
bleach_limit_photons = 0
emission = { green = 0.9, red = 0.1 }

[[species]]
molecules = 3
diffusion_um2_per_s = 20
brightness_photons_per_s = 2000000
saturation_photons_per_s = 0
bleach_limit_photons = 0
fret = { efficiency = 0.4, donor = "green", acceptor = "red", gamma = 1.5 }
"""


def compare_several_detectors(linux_binary, windows_exe, root):
    """A run file of several detectors: the same per-detector count files, merged tags and
    channel file, byte for byte; the same report and run.toml but for line ends."""
    folders = [run_file(command, os.path.join(root, work), "several.toml", SEVERAL_DETECTORS)
               for command, work in (([linux_binary], "linux-detectors"),
                                     (["wine", windows_exe], "windows-detectors"))]
    expected = [facts.file_name("channels", cycle=2), facts.file_name("detector_count", cycle=2, detector="g2")]
    compare_run_folders(folders, "several-detector", expected)


if __name__ == "__main__":
    main()

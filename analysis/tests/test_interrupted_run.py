"""A run stopped by SIGINT in its second cycle: the analysis reads the finished cycle."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import dialogue, load_fit_json
from velkadrimonta_analyze import cli
from velkadrimonta_analyze.reading.announcement import announced_folder


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_the_finished_cycles_of_an_interrupted_run_are_analysed(binary, tmp_path, capsys):
    # 1000 molecules x 300000 steps: a cycle of about a second on two threads.
    answers = dialogue(300000, [(1000, 10, 100000)], 3)
    out_path = tmp_path / "stdout"
    with open(out_path, "w") as out:
        run = subprocess.Popen([binary, "--seed", "7"], stdin=subprocess.PIPE, stdout=out,
                               stderr=subprocess.PIPE, cwd=tmp_path, text=True,
                               env={**os.environ, "OMP_NUM_THREADS": "2"})
        run.stdin.write("".join(f"{a}\n" for a in answers))
        run.stdin.close()
        deadline = time.monotonic() + 120
        while "Running Cycle: 2\n" not in out_path.read_text() and time.monotonic() < deadline:
            time.sleep(0.01)
        run.send_signal(signal.SIGINT)
        err = run.stderr.read()
        assert run.wait(timeout=120) == 130
    assert err == "interrupted in cycle 2 of 3; the report lists the 1 finished cycle\n"
    folder = announced_folder(out_path.read_text().split("\n", 1)[0])
    assert sorted(os.listdir(folder)) == ["vdm_photon_data_cycle_1.dat", "vdm_photon_parameter.txt"]

    assert cli.main([folder, "-q"]) == 0
    result = load_fit_json(os.path.join(folder, "analysis", "fit.json"))
    assert result["cycles"] == 1
    assert result["fits"]["one_component"]["values"]["N"] == pytest.approx(25.8, rel=0.3)

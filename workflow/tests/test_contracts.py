"""The simulator's first line as the sweep reads it (tests/contracts/first-line.txt, which
tests/test_contracts.cpp holds the real program to)."""

import simulate
from vdm_testing import first_line


def test_the_sweep_finds_the_folder_the_first_line_names(tmp_path):
    log = tmp_path / "stdout.log"
    log.write_text(first_line("linux", str(tmp_path), "7QmX2bT9kLp0aZr") + "\nmenu\n", encoding="utf-8")
    assert simulate._announced_folder(log) == tmp_path / 'run "A"\\x' / "7QmX2bT9kLp0aZr"
    log.write_text("velkadrimonta: cannot write\n", encoding="utf-8")
    assert simulate._announced_folder(log) is None

"""Test support shared by the Python suites (analysis/tests and workflow/tests load it as a
pytest plugin): the simulator binary a suite was given and the texts in tests/contracts/
that the program and the Python tools must agree on."""

import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CONTRACTS = REPO / "tests" / "contracts"


@pytest.fixture(scope="session")
def binary():
    """The simulator binary run-tests was given (VDM_BINARY); a test or fixture that needs it skips without it."""
    path = os.environ.get("VDM_BINARY")
    if not path:
        pytest.skip("VDM_BINARY not set: run-tests was given no simulator binary")
    assert os.access(path, os.X_OK), f"VDM_BINARY={path} is not executable"
    return path


def contract_text(name):
    """A text of tests/contracts/ as the program writes it on Linux (LF line ends)."""
    return (CONTRACTS / name).read_bytes().decode("utf-8")


def first_line(system, folder_above, name):
    """The first line that tests/contracts/first-line.txt gives for `system` (linux or windows):
    a run in `folder_above` (as the line writes it) that created the folder `name`."""
    mark = f"{system}: "
    for line in contract_text("first-line.txt").splitlines():
        if line.startswith(mark):
            return line[len(mark):].replace("{DIR}", folder_above).replace("{NAME}", name)
    raise AssertionError(f"tests/contracts/first-line.txt has no line marked {mark!r}")

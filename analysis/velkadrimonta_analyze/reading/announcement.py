"""The simulator's console lines that the tools read.

A run's first line announces the output folder it created, in the quoted form of C++'s
std::quoted: `create_directory() = "PATH"`, with a backslash put before every backslash and
every double quote of PATH (so on Windows each separator shows doubled). The sweep finds each
run's folder by it, as do the tests that drive the simulator.
"""

import re

ANNOUNCEMENT = "create_directory() = "
_QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
_ESCAPED = re.compile(r"\\(.)", re.DOTALL)


def announced_folder(line):
    """The folder that a run's first line names, as a str; None for any other line.

    The line may still end in its LF or CR LF."""
    line = line.rstrip("\n").removesuffix("\r")
    if not line.startswith(ANNOUNCEMENT):
        return None
    quoted = _QUOTED.fullmatch(line, len(ANNOUNCEMENT))
    if quoted is None:
        return None
    return _ESCAPED.sub(r"\1", quoted.group(1))

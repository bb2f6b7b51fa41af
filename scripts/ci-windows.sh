#!/usr/bin/env bash
# The Windows build under Wine: cross-build with MinGW-w64, the unit tests,
# then one whole scripted run compared with the Linux build's run of the same
# dialogue and seed (needs build/release, which scripts/test.sh makes).
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64
# A Wine prefix of the build's own; no Mono or Gecko installer is wanted.
export WINEPREFIX="$PWD/build/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -d "$WINEPREFIX" ]; then
    wineboot --init >/dev/null 2>&1
fi
cmake --workflow --preset windows
python3 scripts/compare-windows-run.py build/release/velkadrimonta build/windows/velkadrimonta.exe

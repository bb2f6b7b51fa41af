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
# One wineserver for the whole stage: by default it exits a few seconds after
# its last client, and a test started just then can fail before it runs (no
# output, 0.00 s) on a loaded machine. Wine's own services start here, away
# from the tests' pipes, which they would otherwise hold open. CTest also
# retries a failed test once under Wine; a real fault fails both times.
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
cmake --workflow --preset windows
# Linked statically: the .exe may import only DLLs that every Windows has.
dlls=$(x86_64-w64-mingw32-objdump -p build/windows/velkadrimonta.exe | sed -n 's/^\s*DLL Name: //p')
for dll in $dlls; do
    case "${dll,,}" in
        kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll) ;;
        *) echo "velkadrimonta.exe needs $dll" >&2; exit 1 ;;
    esac
done
echo "velkadrimonta.exe imports:" $dlls
python3 scripts/compare-windows-run.py build/release/velkadrimonta build/windows/velkadrimonta.exe

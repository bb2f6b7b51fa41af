#!/usr/bin/env bash
# The Windows build under Wine: cross-build with MinGW-w64, the unit tests,
# then one whole scripted run compared with the Linux build's run of the same
# dialogue and seed (needs build/release, which scripts/test.sh makes).
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64
# The set-up by hand (docs/windows.md) on a fresh prefix: Wine then runs a program at once.
fresh=$(mktemp -d)
(
    export WINEPREFIX=$fresh/prefix
    . scripts/wine-env.sh && [ "$(wine cmd /c echo ready </dev/null 2>/dev/null | tr -d '\r')" = ready ]
    status=$?
    wineserver -k 2>/dev/null
    exit "$status"
) || { echo "scripts/wine-env.sh does not work on a fresh Wine prefix" >&2; exit 1; }
rm -rf "$fresh"
# The same for the build's own prefix, one wineserver for the whole stage. CTest also retries a
# failed test once under Wine; a real fault fails both times.
export WINEPREFIX="$PWD/build/wine"
. scripts/wine-env.sh
trap 'wineserver -k 2>/dev/null || true' EXIT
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
# The .exe chooses its step kernel at run time: on this machine a vector one.
kernel=$(wine build/windows/velkadrimonta.exe --version </dev/null | tr -d '\r' | sed -n 's/^Step kernel: //p')
case "$kernel" in
    avx2 | avx512) echo "velkadrimonta.exe runs the $kernel kernel" ;;
    *) echo "velkadrimonta.exe runs the '$kernel' kernel, not a vector one" >&2; exit 1 ;;
esac
python3 scripts/compare-windows-run.py build/release/velkadrimonta build/windows/velkadrimonta.exe

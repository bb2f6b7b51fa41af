#!/usr/bin/env bash
# Builds the simulator (Release) and starts it in the current folder. The build's progress goes
# to standard error, one line per step, and it reads nothing: standard input and output are the
# simulator's dialogue, so a scripted run (printf ... | scripts/run.sh) is the same as without.
set -eu -o pipefail
here=$(pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
(
    cd "$top"
    scripts/install-deps.sh
    if [ ! -x build/release/velkadrimonta ]; then
        echo "run.sh: building the simulator once (Release preset, about 20 s)"
    fi
    [ -f build/release/CMakeCache.txt ] || cmake --preset release | sed -u 's/^/run.sh: /'
    # A built simulator starts at once; a changed source shows what is compiled.
    cmake --build --preset release --target velkadrimonta | sed -u '/Built target/d'
) </dev/null >&2
cd "$here"
exec "$top/build/release/velkadrimonta" "$@"

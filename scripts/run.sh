#!/usr/bin/env bash
# Builds the simulator (Release) and starts it in the current folder.
set -eu
here=$(pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
(cd "$top" && scripts/install-deps.sh && cmake --workflow --preset release >/dev/null)
cd "$here"
exec "$top/build/release/velkadrimonta"

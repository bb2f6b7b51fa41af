#!/usr/bin/env bash
# Builds (Release) and runs every test: the C++ unit tests, the tests that
# drive the real program, and the analysis tests.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset test

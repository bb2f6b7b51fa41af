#!/usr/bin/env bash
# The README's install command, tested: the module and the analysis installed offline into a
# scratch venv of Debian's Python from a copy of the tree (as a fresh clone has it), then
# imported and run once outside the tree. VDM_BUILD_JOBS: the compiler jobs (default 2).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tree"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    xargs -0 cp --parents -t "$scratch/tree")

cd "$scratch/tree"
export VDM_BUILD_JOBS=${VDM_BUILD_JOBS:-2}
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/pip" install -q --no-build-isolation --no-index . ./analysis

cd "$scratch"
"$scratch/venv/bin/python" - "$scratch/venv" <<'PY'
import sys
from pathlib import Path

import numpy as np

import velkadrimonta
import velkadrimonta_analyze

venv = Path(sys.argv[1])
for module in (velkadrimonta, velkadrimonta_analyze):
    assert Path(module.__file__).is_relative_to(venv), module.__file__
run = velkadrimonta.simulate({"total_steps": 20000, "cycles": 1, "species": [
    {"molecules": 50, "diffusion_um2_per_s": 10.0, "brightness_photons_per_s": 1e6,
     "saturation_photons_per_s": 0.0, "bleach_limit_photons": 0}]}, seed=1)
assert run.counts[0].dtype == np.int32 and run.counts[0].size == 20000 and run.counts[0].sum() > 0
assert (Path(velkadrimonta.__file__).parent / "py.typed").exists()
# The report reader takes its labels and file names from the facts.json installed with the package.
from velkadrimonta_analyze.reading import report
assert report.parse_report_text(run.report).total_steps == 20000
assert (venv / "bin" / "velkadrimonta-analyze").exists()
print(f"installed: velkadrimonta {velkadrimonta.__version__} and velkadrimonta_analyze "
      f"{velkadrimonta_analyze.__version__} in {venv}")
PY

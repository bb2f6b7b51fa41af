# The sweep from the config: checked before any job, with a message that names the key.
import os
import sys
from pathlib import Path

from snakemake.exceptions import WorkflowError
from snakemake.utils import min_version

min_version("7.21")

sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
import marks as vdm_marks  # noqa: E402
import sweep as vdm_sweep  # noqa: E402

REPO = Path(workflow.basedir).parent

# --configfile replaces the example instead of being merged into it key by key.
CONFIG_FILES = workflow.overwrite_configfiles or ["config/config.yaml"]
try:
    # Read once more, strictly: Snakemake's reading keeps the last of a key given twice.
    for path in CONFIG_FILES:
        vdm_sweep.load_config(path)
except vdm_sweep.ConfigError as e:
    raise WorkflowError(f"config: {e}") from None
if not workflow.overwrite_configfiles:
    workflow.configfile("config/config.yaml")

# The one check of the config: against workflow/schemas/config.schema.yaml with its defaults
# filled in, and the rules beyond the schema. The rules read the config from SWEEP only.
try:
    SWEEP = vdm_sweep.check_config(config, base_dir=os.getcwd())
except vdm_sweep.ConfigError as e:
    raise WorkflowError(f"config: {e}") from None
# A stopped snakemake leaves whole outputs marked unfinished; a re-run does only what is missing.
vdm_marks.clear_stale(os.getcwd())

SIMULATOR = os.path.abspath(SWEEP.simulator) if SWEEP.simulator else str(REPO / "build" / "release" / "velkadrimonta")
ANALYZER = str(REPO / "analysis" / "velkadrimonta-analyze")
POINTS = [p.name for p in SWEEP.points]


wildcard_constraints:
    point="[A-Za-z0-9._-]+",
    repeat="[0-9]+",


def run_dirs(point):
    return [f"results/runs/{point}/{repeat}" for repeat in range(1, SWEEP.repeats + 1)]

"""The pooled analysis of one point: velkadrimonta-analyze over all its runs.

The analysis writes into a temporary folder beside the target, renamed when it is complete;
a failed analysis fails the job with the analysis' own message.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import checkout  # noqa: F401 (the analysis package, for its defaults)
import jobrun
from velkadrimonta_analyze import defaults


class AnalysisFailed(Exception):
    pass


def analyse(analyzer, runs, target, log, threads=1, options=()):
    target = Path(target)
    temporary = target.parent / f".{target.name}.tmp"
    if temporary.exists():
        shutil.rmtree(temporary)
    if target.exists():
        shutil.rmtree(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    Path(log).parent.mkdir(parents=True, exist_ok=True)
    # The plots are titled with the point's name, the name of its folder.
    command = [str(analyzer), "-q", *map(str, runs), "--out", str(temporary), "--title", target.name, *options]
    try:
        # The numerical libraries keep to the job's CPUs.
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
        try:
            ended = jobrun.run(command, log, stdin=subprocess.DEVNULL, env=env, merge_stdout=True)
        except OSError as e:
            raise AnalysisFailed(f"cannot start {command[0]}: {e.strerror}") from None
        if ended.status != 0:
            raise AnalysisFailed(ended.message("velkadrimonta-analyze", log))
        if not (temporary / defaults.FIT_FILE).is_file():
            raise AnalysisFailed(f"velkadrimonta-analyze wrote no {defaults.FIT_FILE} (see {log})")
        os.replace(temporary, target)
    finally:
        shutil.rmtree(temporary, ignore_errors=True)


def main(smk):
    try:
        analyse(smk.params.analyzer, smk.input.runs, smk.output[0], smk.log[0], smk.threads,
                list(getattr(smk.params, "options", None) or []))
    except AnalysisFailed as e:
        print(f"error: analyze {smk.wildcards.point}: {e}", file=sys.stderr)
        sys.exit(1)


if "snakemake" in globals():
    main(snakemake)  # noqa: F821

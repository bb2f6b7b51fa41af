"""Puts this checkout's analysis package (analysis/velkadrimonta_analyze) on the import path of
the workflow's scripts: they read the simulator's texts with its readers."""

import sys
from pathlib import Path

ANALYSIS = Path(__file__).resolve().parents[2] / "analysis"
if str(ANALYSIS) not in sys.path:
    sys.path.insert(0, str(ANALYSIS))

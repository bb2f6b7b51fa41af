# The repeats of one point pooled into one correlation curve, fit and theory comparison.


def analysis_options():
    """velkadrimonta-analyze's options from the config's analysis block."""
    chosen = SWEEP.analysis
    options = ["--model", ",".join(chosen["models"])] if chosen.get("models") else []
    if chosen.get("fit_range_s"):
        options += ["--fit-range", *(str(v).strip() for v in chosen["fit_range_s"])]
    return options


rule analyze:
    input:
        runs=lambda wc: run_dirs(wc.point),
    output:
        directory("results/analysis/{point}"),
    log:
        "logs/analyze/{point}.log",
    params:
        analyzer=ANALYZER,
        options=analysis_options(),
    script:
        "../scripts/analyze.py"

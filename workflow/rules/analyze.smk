# The repeats of one point pooled into one correlation curve, fit and theory comparison.


rule analyze:
    input:
        runs=lambda wc: run_dirs(wc.point),
    output:
        directory("results/analysis/{point}"),
    log:
        "logs/analyze/{point}.log",
    params:
        analyzer=ANALYZER,
        options=SWEEP.analyzer_options(),
    script:
        "../scripts/analyze.py"

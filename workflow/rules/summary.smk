# One table row and one plotted point per point of the sweep.


localrules:
    summary,


rule summary:
    input:
        analyses=expand("results/analysis/{point}", point=POINTS),
        runs=[run for point in POINTS for run in run_dirs(point)],
    output:
        csv="results/summary.csv",
        png="results/summary.png",
    log:
        "logs/summary.log",
    params:
        points=[{"name": p.name, "varied": p.varied} for p in SWEEP.points],
        varied_keys=SWEEP.varied_keys,
    script:
        "../scripts/summary.py"

# results/points.csv: the table from each point's folder name to its varied settings.


localrules:
    points,


rule points:
    output:
        "results/points.csv",
    log:
        "logs/points.log",
    params:
        points=[{"name": p.name, "varied": p.varied} for p in SWEEP.points],
        varied_keys=SWEEP.varied_keys,
    script:
        "../scripts/points.py"

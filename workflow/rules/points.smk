# results/points.csv: the table from each point's folder name to its varied settings.


localrules:
    points,


rule points:
    output:
        "results/points.csv",
    params:
        points=[{"name": p.name, "varied": p.varied} for p in SWEEP.points],
        varied_keys=SWEEP.varied_keys,
    run:
        vdm_sweep.write_points_table(params.points, params.varied_keys, output[0])

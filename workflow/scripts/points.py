"""results/points.csv: each point's folder name with its varied settings (the points rule)."""

from sweep import write_points_table

if "snakemake" in globals():
    smk = snakemake  # noqa: F821
    write_points_table(smk.params.points, smk.params.varied_keys, smk.output[0], smk.log[0])

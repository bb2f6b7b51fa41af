# With `export:` in the config, every run in each of its formats (velkadrimonta-export, which
# writes into a temporary folder and renames it when complete).

EXPORTER = str(REPO / "analysis" / "velkadrimonta-export")
EXPORTS = [
    f"results/export/{fmt}/{point}/{repeat}" for fmt in SWEEP.export for point in POINTS for repeat in range(1, SWEEP.repeats + 1)
]


rule export:
    input:
        run="results/runs/{point}/{repeat}",
    output:
        directory("results/export/{format}/{point}/{repeat}"),
    log:
        "logs/export/{format}/{point}/{repeat}.log",
    wildcard_constraints:
        format="photon-hdf5|ptu",
    params:
        exporter=EXPORTER,
    shell:
        "{params.exporter:q} -q {input.run:q} --format {wildcards.format} --out {output:q} > {log:q} 2>&1"

# Without `simulator:` in the config the workflow builds the project's Release preset once;
# a newer binary does not redo finished runs (each run.json names the binary it ran). A
# simulator the config names is never built.

if not SWEEP.simulator:

    localrules:
        build,

    rule build:
        output:
            SIMULATOR,
        log:
            "logs/build.log",
        params:
            # The binary is build/release/velkadrimonta of the checkout it is built from.
            repo=lambda wildcards, output: Path(output[0]).parents[2],
        shell:
            "(cd {params.repo:q} && cmake --preset release -DVDM_NATIVE=OFF && cmake --build --preset release --target velkadrimonta) > {log:q} 2>&1"

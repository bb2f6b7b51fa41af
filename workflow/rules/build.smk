# Without `simulator:` in the config the workflow builds the project's Release preset once;
# a newer binary does not redo finished runs (each run.json names the binary it ran).


localrules:
    build,


rule build:
    output:
        SIMULATOR,
    log:
        "logs/build.log",
    params:
        repo=str(REPO),
    shell:
        "(cd {params.repo:q} && cmake --preset release -DVDM_NATIVE=OFF && cmake --build --preset release --target velkadrimonta) > {log:q} 2>&1"

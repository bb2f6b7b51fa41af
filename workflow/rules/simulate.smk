# One run per (point, repeat): a run file of its settings and seed, `velkadrimonta --run FILE`,
# and its output folder moved to results/runs/{point}/{repeat} once the run has succeeded.


rule simulate:
    input:
        simulator=ancient(SIMULATOR),
    output:
        directory("results/runs/{point}/{repeat}"),
    log:
        stdout="logs/simulate/{point}/{repeat}.stdout.log",
        stderr="logs/simulate/{point}/{repeat}.stderr.log",
    params:
        settings=lambda wc: SWEEP.point(wc.point).settings,
        seed=lambda wc: vdm_sweep.run_seed(SWEEP.seed, SWEEP.point(wc.point).seed_text, int(wc.repeat)),
        time_tags=SWEEP.time_tags,
        clock_s=SWEEP.clock_s,
    threads: SWEEP.threads
    script:
        "../scripts/simulate.py"

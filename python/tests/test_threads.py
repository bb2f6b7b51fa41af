"""The engine runs without the GIL: Python threads go on while a cycle runs."""

import threading
import time

import velkadrimonta
from conftest import species


def test_python_runs_while_a_cycle_runs():
    # A cycle of seconds on one thread; the main thread's work below takes milliseconds.
    settings = {"total_steps": 3 * 10**6, "cycles": 1, "seed": 1, "species": [species(300)]}
    starting, finished = threading.Event(), threading.Event()
    stream = velkadrimonta.cycles(settings, threads=1)

    def run():
        starting.set()
        next(stream)
        finished.set()

    worker = threading.Thread(target=run)
    worker.start()
    assert starting.wait(60)
    time.sleep(0.2)  # into the cycle; with the GIL held there, this would not return before its end
    total = sum(range(10**6))
    ran_during_the_cycle = not finished.is_set()
    worker.join(300)
    stream.close()
    assert total == 499999500000 and ran_during_the_cycle


def test_a_run_too_large_for_memory_is_refused_before_its_folder(tmp_path):
    # More steps than a vector can hold: refused wherever memory is overcommitted.
    settings = {"total_steps": 2**62, "cycles": 1, "seed": 1, "species": [species()]}
    try:
        velkadrimonta.simulate(settings, out=tmp_path)
    except MemoryError as e:
        assert str(e) == (f"settings: total_steps: {2**62}: the counts of one cycle (4 bytes a step) "
                          "do not fit in memory")
    else:
        raise AssertionError("no MemoryError")
    assert list(tmp_path.iterdir()) == []

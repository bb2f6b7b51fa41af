"""How the command ends when it is stopped, and what becomes of numerical warnings.

Ctrl-C, SIGTERM and SIGHUP end the command with one line on stderr and the status
128 + the signal's number; they arrive as exceptions, so that a half-written
result folder is removed on the way out. RuntimeWarnings of numpy and scipy
become the tool's own warning lines instead of reaching stderr with their source.
"""

import signal
import sys
import warnings

STOP_SIGNALS = [getattr(signal, n) for n in ("SIGTERM", "SIGHUP") if hasattr(signal, n)]


class Stopped(BaseException):
    """A stop signal arrived (a BaseException, so that no `except Exception` takes it)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _raise(signum, frame):
    raise Stopped(signum)


def _catch():
    previous = {}
    for signum in STOP_SIGNALS:
        try:
            previous[signum] = signal.signal(signum, _raise)
        except ValueError:  # not the main thread: the caller handles signals
            pass
    return previous


def _restore(previous):
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def run(command, argv, name="velkadrimonta-analyze"):
    """command(argv) -> exit status, with the stop signals and numerical warnings handled."""
    previous = _catch()
    signum = None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            status = command(argv)
    except KeyboardInterrupt:
        signum = signal.SIGINT
    except Stopped as e:
        signum = e.signum
    finally:
        _restore(previous)
    if signum is not None:
        print(f"{name}: stopped by {signal.Signals(signum).name}", file=sys.stderr, flush=True)
        return 128 + signum
    numerical = []
    for w in caught:
        if issubclass(w.category, RuntimeWarning):
            if status == 0 and str(w.message) not in numerical:
                numerical.append(str(w.message))
        else:
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
    for text in numerical:
        print(f"warning: a numerical step of the analysis gave '{text}'; the values above may be affected")
    return status

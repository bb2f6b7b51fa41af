"""A job's program run so that its failure can always be told.

Its stderr goes to the job's log through this process, which keeps the last lines in memory:
a log that cannot be written (a full disk) still leaves the message, and a death by a signal
is named.
"""

import signal
import subprocess
import threading
from dataclasses import dataclass

TAIL_BYTES = 16384
TAIL_LINES = 20


@dataclass
class Ended:
    status: int  # exit status; minus the signal number for a program killed by a signal
    tail: str  # the last lines of its stderr
    log_error: str = None  # why the log could not be written, if it could not

    def message(self, name, log):
        """`name ended with exit status 1:` or `name was killed by SIGKILL (signal 9):`, then the tail."""
        if self.status >= 0:
            text = f"{name} ended with exit status {self.status}"
        else:
            try:
                text = f"{name} was killed by {signal.Signals(-self.status).name} (signal {-self.status})"
            except ValueError:
                text = f"{name} was killed by signal {-self.status}"
        text += f":\n{self.tail}" if self.tail else " and wrote nothing on stderr"
        if self.log_error:
            text += f"\n(the log {log} could not be written: {self.log_error}; these are the last lines kept)"
        return text


class _Tail:
    def __init__(self):
        self.data = bytearray()
        self.cut = False

    def add(self, chunk):
        self.data += chunk
        if len(self.data) > TAIL_BYTES:
            del self.data[: len(self.data) - TAIL_BYTES]
            self.cut = True

    def text(self):
        lines = self.data.decode("utf-8", errors="replace").rstrip().split("\n")
        if self.cut:
            lines = lines[1:]  # its start was cut off
        return "\n".join(lines[-TAIL_LINES:]) if lines != [""] else ""


def run(command, log, stdin=None, stdout=None, cwd=None, env=None, merge_stdout=False):
    """Runs `command` with its stderr (and stdout with merge_stdout) written to `log`.

    Returns Ended; raises OSError when the command cannot be started.
    """
    tail = _Tail()
    log_error = None
    try:
        out = open(log, "wb")
    except OSError as e:
        out, log_error = None, e.strerror
    try:
        proc = subprocess.Popen(
            command, stdin=stdin, stdout=subprocess.PIPE if merge_stdout else stdout,
            stderr=subprocess.STDOUT if merge_stdout else subprocess.PIPE, cwd=cwd, env=env,
        )
    except OSError:
        if out:
            out.close()
        raise

    def copy():
        nonlocal log_error
        pipe = proc.stdout if merge_stdout else proc.stderr
        with pipe:
            for chunk in iter(lambda: pipe.read1(65536), b""):
                tail.add(chunk)
                if out and not log_error:
                    try:
                        out.write(chunk)
                        out.flush()
                    except (OSError, ValueError) as e:  # ValueError: closed after the wait below
                        log_error = getattr(e, "strerror", None) or str(e)

    # A thread, so that a child it leaves behind holding the pipe open cannot stall the job.
    reader = threading.Thread(target=copy, daemon=True)
    reader.start()
    status = proc.wait()
    reader.join(10)
    if out:
        try:
            out.close()
        except OSError as e:
            log_error = log_error or e.strerror
    return Ended(status, tail.text(), log_error)

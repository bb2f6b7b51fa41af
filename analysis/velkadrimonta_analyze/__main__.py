import os
import sys


def launch():
    """velkadrimonta-analyze as a program: the command, and the two ways it ends outside it."""
    try:
        from .cli import main
    except KeyboardInterrupt:  # Ctrl-C while numpy and matplotlib load
        print("velkadrimonta-analyze: stopped by SIGINT", file=sys.stderr)
        sys.exit(130)

    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader of the console table went away (e.g. "| head"); the files are written.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 0
    sys.exit(status)


if __name__ == "__main__":
    launch()

class AnalysisError(Exception):
    """An input the analysis cannot use; the message names the file and the reason."""


class CheckedFile:
    """A reader of one input file: _open() opens it and _check() reads and checks its header, which
    ends in AnalysisError naming the file (through _fail); a file that fails the check is closed again."""

    def __init__(self, path):
        self.path = path
        self._open()
        try:
            self._check()
        except Exception:
            self.close()
            raise

    def _fail(self, what):
        raise AnalysisError(f"{self.path}: {what}")

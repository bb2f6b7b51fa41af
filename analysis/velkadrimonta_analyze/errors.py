class AnalysisError(Exception):
    """An input the analysis cannot use; the message names the file and the reason."""

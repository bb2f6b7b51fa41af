"""Analysis of Velkadrimonta output folders: correlation, theory, fits, moments, plots."""

__version__ = "1.0"

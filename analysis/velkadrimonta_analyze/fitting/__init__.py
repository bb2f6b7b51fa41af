"""Fits to the measured curves and what they are worth: least squares, the fit models and the choice
among them, the jackknife errors over pieces of the data, the fits' quality and the model's limits,
lifetime fits and FLCS."""

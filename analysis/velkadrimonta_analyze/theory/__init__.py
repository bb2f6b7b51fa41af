"""What a run's settings predict: the formulas of the correlation and the moments, a run's predicted
values from its report, the detector (per step and in continuous time), dark states and pile-up."""

"""What the counts and arrival times give before any theory: the multiple-tau correlation of the count
traces, the correlation of the arrival times below one step, the moments and the photon counting
histogram of the step counts."""

"""The count-rate trace of the counts per step: trace.png and the CSV's trace, binned to a few hundred points."""


TRACE_BINS_PER_CYCLE = 400  # bins of the count-rate trace of one cycle (trace.png, the CSV's trace)


def binned_rate(values, steps_s, bins):
    """The count rate in kHz of `bins` equal bins of the counts per step (steps of steps_s seconds;
    the remainder of the steps is dropped), and the bin's width in steps."""
    width = max(1, values.size // bins)
    used = (values.size // width) * width
    rate = values[:used].reshape(-1, width).sum(axis=1) / (width * steps_s) / 1000.0
    return rate, width

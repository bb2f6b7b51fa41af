"""Reading what the analysis takes: a run folder's report, count, time-tag, channel and nanotime files,
the simulator's console announcement, and time-tag files exported or measured (Photon-HDF5, PTU)."""

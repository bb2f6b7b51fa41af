"""Writing the results: FOLDER/analysis/'s files, figures and console table, the folder they go to and
its swap, fit.json's schema, and the export of a run's photons to Photon-HDF5 and PTU."""

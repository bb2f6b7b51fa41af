"""Photon-HDF5 0.5 files: one spot; one detector or several; measurement type "generic" or "smFRET".

With several detectors /photon_data/detectors holds each photon's detector
(its index in the run file's order, the pixel ID), detectors_specs maps the IDs
to spectral and beam-split channels as the format's definition says (spectral
bands in order, the FRET donor first); with pulsed excitation /photon_data/nanotimes
holds each photon's TCSPC bin with nanotimes_specs, and /setup says so.

Every official node carries a TITLE attribute with its description from the
format's table of fields, scalar strings are stored as fixed-length byte
strings with FLAVOR "python" (as the format's reference reader writes them),
and the time stamps stream into resizable chunked datasets, so memory follows
the chunk. The run's ground truth lies under /user/velkadrimonta/.
"""

import errno

import numpy as np

from ..analysis_error import AnalysisError, CheckedFile

FORMAT_VERSION = "0.5"
FORMAT_URL = "http://photon-hdf5.org"
DATA_CHUNK = 1 << 16  # elements per HDF5 chunk of the photon arrays

# The descriptions of the format's published table of fields (photon-hdf5_specs.json of its reference
# implementation), which its validator holds every TITLE to, for the nodes written here.
TITLES = {
    "/": "A file format for photon-counting detector based single-molecule spectroscopy experiments.",
    "/acquisition_duration": "Measurement duration in seconds.",
    "/description": "A user-defined comment describing the data file.",
    "/photon_data": "Group containing arrays of photon-data.",
    "/photon_data/timestamps": (
        "Array of photon timestamps. Units specified in timestamps_units (defined in timestamps_specs/)."
    ),
    "/photon_data/detectors": "Array of pixel IDs for each timestamp.",
    "/photon_data/nanotimes": (
        "TCSPC photon arrival time (nanotimes). Units and other specifications are in nanotimes_specs group."
    ),
    "/photon_data/nanotimes_specs": "Group for nanotime-specific data.",
    "/photon_data/nanotimes_specs/tcspc_unit": "Value of 1-unit nanotime-increment in seconds (TCSPC bin size).",
    "/photon_data/nanotimes_specs/tcspc_num_bins": "Number of TCSPC bins.",
    "/photon_data/nanotimes_specs/tcspc_range": "TCSPC full-scale range in seconds.",
    "/photon_data/measurement_specs/laser_repetition_rate": (
        "Repetition rate of the pulsed excitation laser (in Hertz)."
    ),
    "/photon_data/timestamps_specs": "Specifications for timestamps.",
    "/photon_data/timestamps_specs/timestamps_unit": "Value of 1-unit timestamp-increment in seconds.",
    "/photon_data/measurement_specs": "Metadata necessary for interpretation of the particular type of measurement.",
    "/photon_data/measurement_specs/measurement_type": "Name of the measurement the data represents.",
    "/photon_data/measurement_specs/detectors_specs": "Mapping between the pixel IDs and the detection channels.",
    "/photon_data/measurement_specs/detectors_specs/spectral_ch1": (
        "Pixel IDs for the first spectral channel (i.e. donor in a 2-color smFRET measurement)."
    ),
    "/photon_data/measurement_specs/detectors_specs/spectral_ch2": (
        "Pixel IDs for the second spectral channel (i.e. acceptor in a 2-color smFRET measurement)."
    ),
    "/photon_data/measurement_specs/detectors_specs/spectral_ch3": (
        "Pixel IDs for the third spectral detection channel."
    ),
    "/photon_data/measurement_specs/detectors_specs/spectral_ch4": (
        "Pixel IDs for the fourth spectral detection channel."
    ),
    "/photon_data/measurement_specs/detectors_specs/polarization_ch1": "Pixel IDs for the first polarization channel.",
    "/photon_data/measurement_specs/detectors_specs/polarization_ch2": "Pixel IDs for the second polarization channel.",
    "/photon_data/measurement_specs/detectors_specs/split_ch1": (
        "Pixel IDs for the first channel split through a non-polarizing beam splitter."
    ),
    "/photon_data/measurement_specs/detectors_specs/split_ch2": (
        "Pixel IDs for the second channel split through a non-polarizing beam splitter."
    ),
    "/setup": "Information about the experimental setup.",
    "/setup/num_pixels": "Total number of detector pixels.",
    "/setup/num_spots": 'Number of excitation (or detection) "spots" in the sample.',
    "/setup/num_spectral_ch": "Number of distinct spectral bands which are acquired.",
    "/setup/num_polarization_ch": "Number of distinct polarization states which are acquired.",
    "/setup/num_split_ch": "Number of distinct detection channels detecting the same spectral band and polarization. "
    "This value is > 1 when using a non-polarizing beam splitter.",
    "/setup/modulated_excitation": "True (i.e. 1) if there is any form of excitation modulation of excitation "
    "wavelength (as in us-ALEX or PAX) or polarization. This field is also True for pulse-interleaved excitation "
    "(PIE) or ns-ALEX measurements.",
    "/setup/excitation_alternated": "New in version 0.5. Indicates whether each excitation source is alternated "
    "(True, or 1) or not alternated (False, or 0).",
    "/setup/lifetime": "True (i.e. 1) if the measurement includes a nanotimes array of photon arrival times with "
    "respect to a laser pulse (as in TCSPC measurements).",
    "/setup/excitation_cw": "For each excitation source, this field indicates whether excitation is continuous "
    "wave (CW), True (i.e. 1), or pulsed, False (i.e. 0).",
    "/setup/laser_repetition_rates": "Repetition rates in Hz for each laser. CW lasers have a value of 0.",
    "/setup/detection_split_ch_ratios": 'Power fraction detected by each "beam-split" channel (i.e. independent '
    "detection channels obtained through a non-polarizing beam splitter).",
    "/setup/detectors": "Metadata relative to each detector's pixel. Each field is an array with size equal to "
    "the number of the detectors.",
    "/setup/detectors/id": "Detector IDs as they appear on /photon_data/detectors.",
    "/setup/detectors/counts": "Total number of counts detected by each detector.",
    "/setup/detectors/label": "Labels (strings) describing each detector.",
    "/setup/detectors/dcr": "Dark counts (cps) for each pixel.",
    "/setup/detectors/afterpulsing": "Afterpulsing probability for each pixel.",
    "/identity": "Information about the Photon-HDF5 data file.",
    "/identity/filename": "Original file name of the current Photon-HDF5 file (i.e. file name at creation time).",
    "/identity/creation_time": "Creation time of the current Photon-HDF5 file.",
    "/identity/software": "Name of the software used to create the current Photon-HDF5 file.",
    "/identity/software_version": "Version of the software used to create current the Photon-HDF5 file.",
    "/identity/format_name": "Name of the file format.",
    "/identity/format_version": "Version for the Photon-HDF5 format.",
    "/identity/format_url": "Official URL for the Photon-HDF5 format.",
    "/provenance": "Information about the original data file.",
    "/provenance/filename": "File name of the original data file before conversion to Photon-HDF5.",
    "/provenance/filename_full": (
        "File name (with full path) of the original data file before conversion to Photon-HDF5."
    ),
    "/provenance/creation_time": "Creation time of the original data file.",
    "/provenance/software": "Software used to save the original data file.",
    "/provenance/software_version": "Version of the software used to save the original data file.",
}


class _FirstFailureKept:
    """The file HDF5 writes through. The first failed write is kept and later writes are dropped, so that
    the library never meets one: after a failed write it can neither close the file nor end cleanly
    (a RuntimeError, then a crash at exit); the writer raises the kept error once the file is closed."""

    def __init__(self, path):
        self.file = open(path, "w+b", buffering=0)
        self.error = None

    def _keep(self, error):
        if self.error is None:
            self.error = error

    def write(self, data):
        view = memoryview(data).cast("B")
        size = view.nbytes
        if self.error is None:
            try:
                while view.nbytes:
                    written = self.file.write(view)
                    if not written:
                        raise OSError(errno.ENOSPC, "No space left on device")
                    view = view[written:]
                return size
            except OSError as e:
                self._keep(e)
        self.file.seek(view.nbytes, 1)
        return size

    def read(self, size=-1):
        return self.file.read(size)

    def readinto(self, buffer):
        return self.file.readinto(buffer)

    def seek(self, offset, whence=0):
        return self.file.seek(offset, whence)

    def tell(self):
        return self.file.tell()

    def truncate(self, size=None):
        if self.error is None:
            try:
                return self.file.truncate(size)
            except OSError as e:
                self._keep(e)
        return size

    def flush(self):
        pass  # unbuffered

    def close(self):
        try:
            self.file.close()
        except OSError as e:
            self._keep(e)


def _h5py():
    try:
        import h5py
    except ImportError:
        raise AnalysisError("Photon-HDF5 files need h5py (Debian: sudo apt-get install python3-h5py)") from None
    return h5py


def _title(node, path):
    node.attrs["TITLE"] = np.bytes_(TITLES[path])


def _string(group, path, text):
    node = group.file.create_dataset(path, data=np.bytes_(text.encode("utf-8")))
    node.attrs["FLAVOR"] = np.bytes_("python")
    _title(node, path)


def _scalar(group, path, value):
    _title(group.file.create_dataset(path, data=value), path)


def _group(h5, path):
    group = h5.create_group(path)
    _title(group, path)
    return group


def _user_value(group, name, value, unit, description):
    if isinstance(value, str):
        node = group.create_dataset(name, data=np.bytes_(value.encode("utf-8")))
    elif isinstance(value, list) and value and all(isinstance(v, str) for v in value):
        node = group.create_dataset(name, data=np.array([v.encode("utf-8") for v in value]))
    elif isinstance(value, list):
        kind = np.int64 if all(isinstance(v, int) for v in value) else np.float64
        node = group.create_dataset(name, data=np.asarray(value, dtype=kind))
    else:
        if isinstance(value, int):
            data = np.int64(value) if value < 1 << 63 else np.uint64(value)  # seeds take all 64 bits
        else:
            data = np.float64(value)
        node = group.create_dataset(name, data=data)
    node.attrs["unit"] = np.bytes_(unit)
    node.attrs["description"] = np.bytes_(description)


def _triples(chunks):
    for chunk in chunks:
        yield chunk if isinstance(chunk, tuple) else (chunk, None, None)


# The format's table has fields for four spectral and two beam-split channels.
SPECTRAL_FIELDS = 4
SPLIT_FIELDS = 2


def channel_specs(detectors, spectral):
    """The detectors_specs of several detectors: ([("spectral_chK", ids)], [("split_chK", ids)]).

    spectral_chK: the IDs behind the K-th spectral channel (the channels in the order given: the FRET donor
    first, as the definition has the donor in spectral_ch1), written when there are two or more;
    split_chK: the K-th detector of each spectral channel, written when a channel is split. Channels or
    splits beyond the table's fields are left to /setup/detectors/label and the user group."""
    if not detectors:
        return [], []
    ids = {c: [d.index for d in detectors if d.channel == c] for c in spectral}
    out = [(f"spectral_ch{k}", ids[c]) for k, c in enumerate(spectral[:SPECTRAL_FIELDS], start=1)]
    splits = max(len(v) for v in ids.values())
    split = [
        (f"split_ch{k}", [v[k - 1] for v in ids.values() if len(v) >= k])
        for k in range(1, min(splits, SPLIT_FIELDS) + 1)
    ] if splits > 1 else []
    return (out if len(spectral) > 1 else []), split


def split_ratios(detectors, split):
    """detection_split_ch_ratios: the split of each beam-split channel, where every spectral channel is split
    alike (else there is no one ratio per split channel)."""
    if not split:
        return None
    by_index = {d.index: d.split for d in detectors}
    ratios = []
    for _, ids in split:
        values = {by_index[i] for i in ids}
        if len(values) != 1:
            return None
        ratios.append(values.pop())
    return ratios


def write(path, chunks, meta):
    """Writes one cycle; chunks: int64 tick arrays in time order. Returns the number of photons.

    meta: unit (s per tick), duration (s), description, creation_time,
    filename, source (provenance: filename, filename_full, creation_time,
    software, software_version), software_version, ground_truth rows and
    the report text; with several detectors "detectors" (a Detector of the
    report each, in channel order), "spectral" (the spectral channels in the
    file's order) and "fret" (a donor/acceptor run); with pulsed excitation
    "nanotimes" (tcspc_unit s, tcspc_num_bins, rate_hz). Chunks may be
    (ticks, channels, nanotimes).
    """
    h5py = _h5py()
    target = _FirstFailureKept(path)
    try:
        total = _write(h5py, target, chunks, meta)
    except Exception:
        if target.error is None:
            raise
        total = None
    finally:
        target.close()
    if target.error is not None:
        e = target.error
        raise OSError(e.errno, e.strerror or str(e), path) from None
    return total


def _write(h5py, target, chunks, meta):
    with h5py.File(target, "w") as h5:
        h5.attrs["format_name"] = np.bytes_("Photon-HDF5")
        h5.attrs["format_version"] = np.bytes_(FORMAT_VERSION)
        _title(h5, "/")
        _scalar(h5, "/acquisition_duration", np.float64(meta["duration"]))
        _string(h5, "/description", meta["description"])

        photon = _group(h5, "/photon_data")
        stamps = photon.create_dataset("timestamps", shape=(0,), maxshape=(None,), dtype="<i8", chunks=(DATA_CHUNK,))
        _title(stamps, "/photon_data/timestamps")
        detectors = photon.create_dataset("detectors", shape=(0,), maxshape=(None,), dtype="u1", chunks=(DATA_CHUNK,))
        _title(detectors, "/photon_data/detectors")
        pulsed = meta.get("nanotimes")
        if pulsed:
            nanotimes = photon.create_dataset(
                "nanotimes", shape=(0,), maxshape=(None,), dtype="<u2", chunks=(DATA_CHUNK,))
            _title(nanotimes, "/photon_data/nanotimes")
        _group(h5, "/photon_data/timestamps_specs")
        _scalar(h5, "/photon_data/timestamps_specs/timestamps_unit", np.float64(meta["unit"]))
        if pulsed:
            _group(h5, "/photon_data/nanotimes_specs")
            _scalar(h5, "/photon_data/nanotimes_specs/tcspc_unit", np.float64(pulsed["tcspc_unit"]))
            _scalar(h5, "/photon_data/nanotimes_specs/tcspc_num_bins", np.int64(pulsed["tcspc_num_bins"]))
            _scalar(h5, "/photon_data/nanotimes_specs/tcspc_range",
                    np.float64(pulsed["tcspc_num_bins"] * pulsed["tcspc_unit"]))
        several = meta.get("detectors") or []
        _group(h5, "/photon_data/measurement_specs")
        _string(h5, "/photon_data/measurement_specs/measurement_type", "smFRET" if meta.get("fret") else "generic")
        if pulsed:
            _scalar(h5, "/photon_data/measurement_specs/laser_repetition_rate", np.float64(pulsed["rate_hz"]))
        _group(h5, "/photon_data/measurement_specs/detectors_specs")
        spectral, split = channel_specs(several, meta.get("spectral") or [])
        for name, ids in spectral + split:
            _scalar(h5, f"/photon_data/measurement_specs/detectors_specs/{name}", np.array(ids, dtype="u1"))

        zeros = np.zeros(0, dtype="u1")
        total = 0
        per_detector = np.zeros(max(1, len(several)), dtype=np.int64)
        for block, channels, times in _triples(chunks):
            n = block.size
            if not n:
                continue
            if zeros.size < n:
                zeros = np.zeros(n, dtype="u1")
            stamps.resize((total + n,))
            stamps[total : total + n] = block
            detectors.resize((total + n,))
            detectors[total : total + n] = zeros[:n] if channels is None else channels
            if pulsed:
                nanotimes.resize((total + n,))
                nanotimes[total : total + n] = times
            if several:
                per_detector += np.bincount(channels, minlength=per_detector.size)[: per_detector.size]
            total += n

        _group(h5, "/setup")
        behind = [sum(d.channel == c for d in several) for c in meta.get("spectral") or []]
        counts = {"num_pixels": len(several) or 1, "num_spectral_ch": max(1, len(behind)),
                  "num_split_ch": max(behind, default=1)}
        for name in ("num_pixels", "num_spots", "num_spectral_ch", "num_polarization_ch", "num_split_ch"):
            _scalar(h5, f"/setup/{name}", np.int64(counts.get(name, 1)))
        _scalar(h5, "/setup/modulated_excitation", np.bool_(False))
        _scalar(h5, "/setup/lifetime", np.bool_(bool(pulsed)))
        _scalar(h5, "/setup/excitation_alternated", np.array([False]))
        _scalar(h5, "/setup/excitation_cw", np.array([not pulsed]))
        if pulsed:
            _scalar(h5, "/setup/laser_repetition_rates", np.array([pulsed["rate_hz"]], dtype="<f8"))
        ratios = split_ratios(several, split)
        if ratios:
            _scalar(h5, "/setup/detection_split_ch_ratios", np.array(ratios, dtype="<f8"))
        _group(h5, "/setup/detectors")
        if several:
            _scalar(h5, "/setup/detectors/id", np.arange(len(several), dtype="u1"))
            _scalar(h5, "/setup/detectors/counts", per_detector)
            _scalar(h5, "/setup/detectors/label", np.array([d.name.encode("ascii") for d in several]))
            _scalar(h5, "/setup/detectors/dcr", np.array([d.background_kcps * 1000.0 for d in several]))
            _scalar(h5, "/setup/detectors/afterpulsing",
                    np.array([d.afterpulse_fraction_percent / 100.0 for d in several]))
        else:
            _scalar(h5, "/setup/detectors/id", np.array([0], dtype="u1"))
            _scalar(h5, "/setup/detectors/counts", np.array([total], dtype="<i8"))

        _group(h5, "/identity")
        _string(h5, "/identity/filename", meta["filename"])
        _string(h5, "/identity/creation_time", meta["creation_time"])
        _string(h5, "/identity/software", "velkadrimonta-export")
        _string(h5, "/identity/software_version", meta["software_version"])
        _string(h5, "/identity/format_name", "Photon-HDF5")
        _string(h5, "/identity/format_version", FORMAT_VERSION)
        _string(h5, "/identity/format_url", FORMAT_URL)

        _group(h5, "/provenance")
        for name, value in meta["source"].items():
            if value:
                _string(h5, f"/provenance/{name}", value)

        user = h5.create_group("/user/velkadrimonta")
        for row in meta["ground_truth"]:
            _user_value(user, *row)
        report = user.create_dataset("report", data=np.bytes_(meta["report"].encode("ascii")))
        report.attrs["description"] = np.bytes_("the run's vdm_photon_parameter.txt, byte for byte")
    return total


def _text(value):
    if isinstance(value, np.ndarray):
        value = value[()]
    return value.decode("utf-8") if isinstance(value, (bytes, np.bytes_)) else str(value)


class Reader(CheckedFile):
    """One detector's time stamps of a Photon-HDF5 file, read in chunks."""

    def _open(self):
        h5py = _h5py()
        try:
            self.h5 = h5py.File(self.path, "r")
        except OSError as e:
            raise AnalysisError(f"{self.path}: not an HDF5 file or damaged ({e})") from None

    def _check(self):
        h5 = self.h5
        name = _text(h5.attrs.get("format_name", b""))
        if name != "Photon-HDF5":
            self._fail("not a Photon-HDF5 file (no format_name 'Photon-HDF5' at the root)")
        self.version = _text(h5.attrs.get("format_version", b""))
        if "photon_data" not in h5:
            self._fail("no /photon_data (several spots are not read)")
        data = h5["photon_data"]
        if "timestamps" not in data or "timestamps_specs/timestamps_unit" not in data:
            self._fail("no /photon_data/timestamps with timestamps_specs/timestamps_unit")
        self.stamps = data["timestamps"]
        if self.stamps.ndim != 1 or self.stamps.dtype.kind not in "iu":
            self._fail(f"/photon_data/timestamps is {self.stamps.dtype} of shape {self.stamps.shape}, not integers")
        self.unit = float(data["timestamps_specs/timestamps_unit"][()])
        if not (np.isfinite(self.unit) and self.unit > 0):
            self._fail(f"timestamps_unit {self.unit} is not a positive time")
        self.detectors = data["detectors"] if "detectors" in data else None
        if self.detectors is not None and self.detectors.shape != self.stamps.shape:
            self._fail("/photon_data/detectors and /photon_data/timestamps differ in length")
        self.nanotimes = data["nanotimes"] if "nanotimes" in data else None
        self.tcspc_unit = self.tcspc_num_bins = self.repetition_rate_hz = None
        if self.nanotimes is not None:
            if self.nanotimes.shape != self.stamps.shape or self.nanotimes.dtype.kind not in "iu":
                self._fail("/photon_data/nanotimes are not integers, one per time stamp")
            if "nanotimes_specs/tcspc_unit" not in data:
                self._fail("/photon_data/nanotimes without nanotimes_specs/tcspc_unit")
            self.tcspc_unit = float(data["nanotimes_specs/tcspc_unit"][()])
            if not (np.isfinite(self.tcspc_unit) and self.tcspc_unit > 0):
                self._fail(f"tcspc_unit {self.tcspc_unit} is not a positive time")
            if "nanotimes_specs/tcspc_num_bins" in data:
                self.tcspc_num_bins = int(data["nanotimes_specs/tcspc_num_bins"][()])
        for where in ("measurement_specs/laser_repetition_rate",):
            if where in data:
                self.repetition_rate_hz = float(data[where][()])
        if self.repetition_rate_hz is None and "setup/laser_repetition_rates" in h5:
            rates = np.atleast_1d(h5["setup/laser_repetition_rates"][()])
            self.repetition_rate_hz = float(rates[0]) if rates.size and rates[0] > 0 else None
        self.labels = {}
        if "setup/detectors/id" in h5 and "setup/detectors/label" in h5:
            ids, labels = np.atleast_1d(h5["setup/detectors/id"][()]), np.atleast_1d(h5["setup/detectors/label"][()])
            if ids.shape == labels.shape:
                self.labels = {int(i): _text(label) for i, label in zip(ids, labels)}
        self.duration = float(h5["acquisition_duration"][()]) if "acquisition_duration" in h5 else None
        self.report_text = None
        self.ground_truth = {}
        if "user/velkadrimonta/report" in h5:
            group = h5["user/velkadrimonta"]
            self.report_text = _text(group["report"][()])
            for key, node in group.items():
                if key != "report":
                    value = node[()]
                    self.ground_truth[key] = _text(value) if isinstance(value, bytes) else value
        self.photons = int(self.stamps.shape[0])

    def photon_chunks(self, size=1 << 18):
        """(time stamps, detector ids, nanotimes or None) in chunks."""
        for start in range(0, self.photons, size):
            stamps = np.asarray(self.stamps[start : start + size], dtype=np.int64)
            ids = (np.zeros(stamps.size, dtype=np.uint8) if self.detectors is None
                   else np.asarray(self.detectors[start : start + size]))
            times = None if self.nanotimes is None else np.asarray(self.nanotimes[start : start + size])
            yield stamps, ids, times

    def chunks(self, size=1 << 18):
        """Time stamps in chunks; the detector ids seen are collected in self.seen_detectors."""
        self.seen_detectors = set()
        for start in range(0, self.photons, size):
            if self.detectors is not None:
                ids = self.detectors[start : start + size]
                low, high = int(ids.min()), int(ids.max())
                self.seen_detectors.update(np.unique(ids).tolist() if low != high else [low])
            yield np.asarray(self.stamps[start : start + size], dtype=np.int64)

    def close(self):
        self.h5.close()

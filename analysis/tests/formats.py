"""Readers of Photon-HDF5 and PTU written from the formats' documents, apart from the package's own."""

import json
import os
import struct

import numpy as np

# Rows of the format's published field table (photon-hdf5_specs.json of the reference implementation,
# phconvert): {path: [description, kind]}; every official node's TITLE is its description.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "photon-hdf5_fields.json")) as _f:
    PHOTON_HDF5_FIELDS = json.load(_f)

# Photon-HDF5 0.5, the fields a single-spot, one-detector file must have: (path, kind).
# kind: group, scalar (number), string (scalar text), array.
PHOTON_HDF5_MANDATORY = [
    ("/acquisition_duration", "scalar"),
    ("/description", "string"),
    ("/photon_data", "group"),
    ("/photon_data/timestamps", "array"),
    ("/photon_data/detectors", "array"),
    ("/photon_data/timestamps_specs", "group"),
    ("/photon_data/timestamps_specs/timestamps_unit", "scalar"),
    ("/photon_data/measurement_specs", "group"),
    ("/photon_data/measurement_specs/measurement_type", "string"),
    ("/photon_data/measurement_specs/detectors_specs", "group"),
    ("/setup", "group"),
    ("/setup/num_pixels", "scalar"),
    ("/setup/num_spots", "scalar"),
    ("/setup/num_spectral_ch", "scalar"),
    ("/setup/num_polarization_ch", "scalar"),
    ("/setup/num_split_ch", "scalar"),
    ("/setup/modulated_excitation", "scalar"),
    ("/setup/lifetime", "scalar"),
    ("/setup/excitation_alternated", "array"),
    ("/setup/excitation_cw", "array"),
    ("/setup/detectors", "group"),
    ("/setup/detectors/id", "array"),
    ("/identity", "group"),
    ("/identity/software", "string"),
    ("/identity/software_version", "string"),
    ("/identity/creation_time", "string"),
    ("/identity/format_name", "string"),
    ("/identity/format_version", "string"),
    ("/provenance", "group"),
    ("/provenance/filename_full", "string"),
]


def check_photon_hdf5(path):
    """Fails on the first field that does not follow the documents; returns (timestamps, unit, file)."""
    import h5py

    h5 = h5py.File(path, "r")
    assert h5.attrs["format_name"] == b"Photon-HDF5"
    assert h5.attrs["format_version"] == b"0.5"
    assert h5.attrs["TITLE"] == (
        b"A file format for photon-counting detector based single-molecule spectroscopy experiments."
    )
    for node_path, kind in PHOTON_HDF5_MANDATORY:
        assert node_path in h5, node_path
        node = h5[node_path]
        title = node.attrs.get("TITLE")
        assert isinstance(title, bytes) and title, f"{node_path}: no TITLE"
        if kind == "group":
            assert isinstance(node, h5py.Group), node_path
            continue
        assert isinstance(node, h5py.Dataset), node_path
        if kind == "string":
            assert node.shape == () and node.dtype.kind == "S", node_path
            assert node.attrs["FLAVOR"] == b"python", node_path
        elif kind == "scalar":
            assert node.shape == () and node.dtype.kind in "iufb", node_path
        else:
            assert node.ndim == 1 and node.dtype.kind in "iub", node_path
    assert h5["/photon_data/timestamps"].attrs["TITLE"] == (
        b"Array of photon timestamps. Units specified in timestamps_units (defined in timestamps_specs/)."
    )
    assert h5["/photon_data/timestamps_specs/timestamps_unit"].attrs["TITLE"] == (
        b"Value of 1-unit timestamp-increment in seconds."
    )
    assert h5["/photon_data/timestamps"].dtype == np.dtype("<i8")
    assert h5["/photon_data/detectors"].dtype == np.dtype("u1")
    assert h5["/photon_data/measurement_specs/measurement_type"][()] == b"generic"
    for name in ("num_pixels", "num_spots", "num_spectral_ch", "num_polarization_ch", "num_split_ch"):
        assert h5["/setup"][name][()] == 1, name
    assert not h5["/setup/modulated_excitation"][()] and not h5["/setup/lifetime"][()]
    assert list(h5["/setup/excitation_cw"][()]) == [True]
    assert list(h5["/setup/excitation_alternated"][()]) == [False]
    detectors = h5["/photon_data/detectors"][()]
    assert list(h5["/setup/detectors/id"][()]) == [0] and not np.any(detectors)
    stamps = h5["/photon_data/timestamps"][()]
    assert stamps.shape == detectors.shape and np.all(np.diff(stamps) >= 0)
    return stamps, float(h5["/photon_data/timestamps_specs/timestamps_unit"][()]), h5


def check_against_field_table(h5):
    """Every node outside /user: a field of the table, with its TITLE and of its kind. Returns the paths seen."""
    import h5py

    seen = []

    def check(path, node):
        if path == "user" or path.startswith("user/"):
            return
        path = "/" + path
        assert path in PHOTON_HDF5_FIELDS, f"{path}: not a field of the format"
        title, kind = PHOTON_HDF5_FIELDS[path]
        assert node.attrs.get("TITLE") == title.encode(), f"{path}: TITLE {node.attrs.get('TITLE')!r}"
        if kind == "group":
            assert isinstance(node, h5py.Group), path
        elif kind == "array":
            assert isinstance(node, h5py.Dataset) and node.ndim == 1, path
        elif kind == "string":
            assert isinstance(node, h5py.Dataset) and node.shape == () and node.dtype.kind == "S", path
        else:
            assert isinstance(node, h5py.Dataset) and node.shape == () and node.dtype.kind in "iufb", path
        seen.append(path)

    assert h5.attrs["TITLE"] == PHOTON_HDF5_FIELDS["/"][0].encode()
    h5.visititems(check)
    return ["/"] + seen


PTU_TYPES = {  # type code: (name, enhanced by a sized payload)
    0xFFFF0008: ("Empty8", False),
    0x00000008: ("Bool8", False),
    0x10000008: ("Int8", False),
    0x11000008: ("BitSet64", False),
    0x12000008: ("Color8", False),
    0x20000008: ("Float8", False),
    0x21000008: ("TDateTime", False),
    0x2001FFFF: ("Float8Array", True),
    0x4001FFFF: ("AnsiString", True),
    0x4002FFFF: ("WideString", True),
    0xFFFFFFFF: ("BinaryBlob", True),
}


def read_ptu(path):
    """(tags {name: (type name, value) or {index: ...}}, photons, records) by the documents: photons are
    [(channel, global tick)] of T2 records, [(channel, sync, dtime)] of HydraHarp V2 T3 records."""
    data = open(path, "rb").read()
    assert data[:8] == b"PQTTTR\0\0"
    assert data[8:16] in (b"1.0.00\0\0", b"00.0.1\0\0")
    at, tags = 16, {}
    while True:
        assert at % 8 == 0, "tags start on multiples of 8"
        ident = data[at : at + 32]
        assert b"\0" in ident
        name = ident.split(b"\0")[0].decode("ascii")
        assert ident[len(name) :] == b"\0" * (32 - len(name))
        index, code = struct.unpack_from("<iI", data, at + 32)
        kind, enhanced = PTU_TYPES[code]
        at += 48
        if enhanced:
            size = struct.unpack_from("<q", data, at - 8)[0]
            assert size % 8 == 0
            payload = data[at : at + size]
            at += size
            value = payload.split(b"\0")[0].decode("latin-1") if kind == "AnsiString" else payload
            if kind == "AnsiString":
                assert b"\0" in payload
        elif kind in ("Float8", "TDateTime"):
            value = struct.unpack_from("<d", data, at - 8)[0]
        elif kind == "BitSet64":
            value = struct.unpack_from("<Q", data, at - 8)[0]
        else:
            value = struct.unpack_from("<q", data, at - 8)[0]
        if index == -1:
            assert name not in tags, name
            tags[name] = (kind, value)
        else:
            tags.setdefault(name, {})[index] = (kind, value)
        if name == "Header_End":
            assert kind == "Empty8"
            break
    records = np.frombuffer(data[at:], dtype="<u4")
    photons, overflows = [], 0
    if tags["TTResultFormat_TTTRRecType"][1] == 0x01010304:
        # special (1) | channel (6) | dtime (15) | nsync (10); an overflow (channel 63) counts nsync wraps of 1024
        for word in records.tolist():
            special, channel, dtime, nsync = word >> 31, (word >> 25) & 63, (word >> 10) & 0x7FFF, word & 0x3FF
            if special and channel == 63:
                overflows += nsync or 1
            elif not special:
                photons.append((channel, overflows * 1024 + nsync, dtime))
        return tags, photons, records
    for word in records.tolist():
        special, channel, timetag = word >> 31, (word >> 25) & 63, word & (2**25 - 1)
        if special and channel == 63:
            overflows += timetag
        elif not special:
            photons.append((channel, overflows * 2**25 + timetag))
    return tags, photons, records

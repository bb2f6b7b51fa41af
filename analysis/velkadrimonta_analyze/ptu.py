"""PicoQuant PTU files in T2 mode, generic record type 0x00010207.

A PTU file is the magic "PQTTTR" and the tag format version, each 8 bytes
filled with NULs, then tags of 48 bytes (32-byte NUL-padded name, int32
index, uint32 type, 8-byte value; strings follow their tag, padded to a
multiple of 8 bytes, the value giving their size), ended by "Header_End",
then the records. A generic T2 record is 32 bits, little-endian: special (1)
| channel (6) | timetag (25). A special record of channel 63 is an overflow:
its timetag is the number of wraps of 2^25 since the record before. A photon
of detector channel c (counted from 0) is a plain record with channel c.
"""

import struct
import uuid

import numpy as np

from .errors import CheckedFile

MAGIC = b"PQTTTR\0\0"
VERSION = b"1.0.00\0\0"

TY_EMPTY8 = 0xFFFF0008
TY_BOOL8 = 0x00000008
TY_INT8 = 0x10000008
TY_BITSET64 = 0x11000008
TY_COLOR8 = 0x12000008
TY_FLOAT8 = 0x20000008
TY_TDATETIME = 0x21000008
TY_FLOAT8_ARRAY = 0x2001FFFF
TY_ANSI_STRING = 0x4001FFFF
TY_WIDE_STRING = 0x4002FFFF
TY_BINARY_BLOB = 0xFFFFFFFF
_SIZED = (TY_FLOAT8_ARRAY, TY_ANSI_STRING, TY_WIDE_STRING, TY_BINARY_BLOB)

REC_GENERIC_T2 = 0x00010207
WRAP_BITS = 25
WRAP = 1 << WRAP_BITS
TIMETAG_MASK = WRAP - 1
OVERFLOW = np.uint32(0xFE000000)  # special bit and channel 63
MAX_WRAPS = TIMETAG_MASK  # wraps one overflow record can carry

# T2 record types the reader knows (PicoQuant's list of record types): name, layout, overflow period in ticks.
T2_TYPES = {
    0x00010203: ("PicoHarp T2", "picoharp", 210698240),
    0x00010204: ("HydraHarp V1 T2", "hydraharp_v1", 33552000),
    0x01010204: ("HydraHarp V2 T2", "hydraharp", WRAP),
    0x00010205: ("TimeHarp 260N T2", "hydraharp", WRAP),
    0x00010206: ("TimeHarp 260P T2", "hydraharp", WRAP),
    REC_GENERIC_T2: ("generic (MultiHarp) T2", "hydraharp", WRAP),
}
OTHER_TYPES = {
    0x00010303: "PicoHarp T3",
    0x00010304: "HydraHarp V1 T3",
    0x01010304: "HydraHarp V2 T3",
    0x00010305: "TimeHarp 260N T3",
    0x00010306: "TimeHarp 260P T3",
    0x00010307: "generic (MultiHarp) T3",
}
DELPHI_EPOCH_DAYS = 25569.0  # days from 1899-12-30 to 1970-01-01


def tdatetime(unix_seconds):
    """A TDateTime: days since 1899-12-30 as a double."""
    return unix_seconds / 86400.0 + DELPHI_EPOCH_DAYS


class _Header:
    def __init__(self):
        self.parts = [MAGIC, VERSION]
        self.size = 16

    def tag(self, name, type_code, value=0, index=-1, extra=b""):
        ident = name.encode("ascii")
        assert len(ident) < 32, name
        if type_code == TY_FLOAT8 or type_code == TY_TDATETIME:
            raw = struct.pack("<d", value)
        elif type_code == TY_BITSET64:
            raw = struct.pack("<Q", value)
        else:
            raw = struct.pack("<q", value)
        self.parts.append(ident.ljust(32, b"\0") + struct.pack("<iI", index, type_code) + raw + extra)
        offset = self.size + 40
        self.size += 48 + len(extra)
        return offset  # of the value field

    def string(self, name, text, index=-1):
        data = text.encode("latin-1", "replace") + b"\0"
        data = data.ljust((len(data) + 7) // 8 * 8, b"\0")
        return self.tag(name, TY_ANSI_STRING, len(data), index, data)

    def value(self, name, value, index=-1):
        if isinstance(value, bool):
            return self.tag(name, TY_BOOL8, int(value), index)
        if isinstance(value, int):
            # Int8 is signed: a seed of 2^63 or more keeps its 64 bits as a bit set.
            return self.tag(name, TY_INT8 if value < 1 << 63 else TY_BITSET64, value, index)
        if isinstance(value, str):
            return self.string(name, value, index)
        return self.tag(name, TY_FLOAT8, float(value), index)

    def bytes(self):
        return b"".join(self.parts)


def encode(ticks, wraps_before):
    """Records of ticks in time order; wraps_before: the wraps already written. Returns (records, wraps)."""
    if not ticks.size:
        return np.empty(0, dtype="<u4"), wraps_before
    wraps = ticks >> WRAP_BITS
    steps = np.empty_like(wraps)
    steps[0] = wraps[0] - wraps_before
    np.subtract(wraps[1:], wraps[:-1], out=steps[1:])
    # Each photon is preceded by overflow records for the wraps since the record before.
    where = np.flatnonzero(steps)
    low = ticks.astype("<u4") & np.uint32(TIMETAG_MASK)
    gaps = steps[where]
    if not gaps.size or gaps.max() <= MAX_WRAPS:
        return np.insert(low, where, OVERFLOW | gaps.astype("<u4")), int(wraps[-1])
    # A gap of more than 2^25 - 1 wraps (rare): as many records as it needs.
    records = []
    for i, gap in zip(where.tolist(), gaps.tolist()):
        while gap:
            take = min(gap, MAX_WRAPS)
            records.append((i, take))
            gap -= take
    places, counts = zip(*records)
    return np.insert(low, list(places), OVERFLOW | np.array(counts, dtype="<u4")), int(wraps[-1])


def write(path, chunks, meta):
    """Writes one cycle; chunks: int64 ticks in time order. Returns the number of photons.

    meta: unit (s per tick), duration (s), description, creation_unix (s),
    software_version, ground_truth rows, report text.
    """
    head = _Header()
    head.string("File_GUID", "{" + str(uuid.uuid4()).upper() + "}")
    head.tag("File_CreatingTime", TY_TDATETIME, tdatetime(meta["creation_unix"]))
    head.string("File_Comment", meta["description"])
    head.string("CreatorSW_Name", "velkadrimonta-export")
    head.string("CreatorSW_Version", meta["software_version"])
    head.string("HW_Type", "Velkadrimonta simulation")
    head.tag("Measurement_Mode", TY_INT8, 2)
    head.tag("Measurement_SubMode", TY_INT8, 0)
    head.tag("MeasDesc_GlobalResolution", TY_FLOAT8, meta["unit"])
    head.tag("MeasDesc_Resolution", TY_FLOAT8, meta["unit"])
    head.tag("MeasDesc_AcquisitionTime", TY_INT8, int(round(meta["duration"] * 1000.0)))
    # Continuous excitation: no sync signal.
    head.tag("TTResult_SyncRate", TY_INT8, 0)
    records_at = head.tag("TTResult_NumberOfRecords", TY_INT8, 0)
    head.tag("TTResultFormat_TTTRRecType", TY_INT8, REC_GENERIC_T2)
    head.tag("TTResultFormat_BitsPerRecord", TY_INT8, 32)
    for name, value, unit, _ in meta["ground_truth"]:
        tag = "VDM_" + name
        if isinstance(value, list):
            for k, item in enumerate(value):
                head.value(tag, item, k)
        else:
            head.value(tag, value)
    head.string("VDM_Report", meta["report"])
    head.tag("Header_End", TY_EMPTY8, 0)
    records = photons = wraps = 0
    with open(path, "wb") as f:
        f.write(head.bytes())
        for block in chunks:
            if not block.size:
                continue
            out, wraps = encode(block, wraps)
            f.write(out.tobytes())
            records += out.size
            photons += block.size
        f.seek(records_at)
        f.write(struct.pack("<q", records))
    return photons


class Reader(CheckedFile):
    """The photons of a T2 PTU file, read in chunks."""

    def _open(self):
        self.f = open(self.path, "rb")

    def _check(self):
        f = self.f
        start = f.read(16)
        if len(start) < 16 or start[:8] != MAGIC:
            self._fail("not a PTU file (no 'PQTTTR' at its start)")
        self.tags = {}
        while True:
            raw = f.read(48)
            if len(raw) < 48:
                self._fail("the header ends before Header_End; the file is damaged")
            ident = raw[:32].split(b"\0", 1)[0].decode("ascii", "replace")
            index, type_code = struct.unpack("<iI", raw[32:40])
            if type_code in (TY_FLOAT8, TY_TDATETIME):
                value = struct.unpack("<d", raw[40:])[0]
            elif type_code in _SIZED:
                size = struct.unpack("<q", raw[40:])[0]
                if size < 0 or size > 1 << 30:
                    self._fail(f"tag {ident} has a size of {size} bytes; the header is damaged")
                data = f.read(size)
                if len(data) < size:
                    self._fail(f"the header ends inside tag {ident}; the file is damaged")
                if type_code == TY_ANSI_STRING:
                    value = data.split(b"\0", 1)[0].decode("latin-1")
                elif type_code == TY_WIDE_STRING:
                    value = data.decode("utf-16-le", "replace").split("\0", 1)[0]
                elif type_code == TY_FLOAT8_ARRAY:
                    value = np.frombuffer(data[: size // 8 * 8], dtype="<f8")
                else:
                    value = data
            elif type_code in (TY_EMPTY8, TY_BOOL8, TY_INT8, TY_COLOR8):
                value = struct.unpack("<q", raw[40:])[0]
            elif type_code == TY_BITSET64:
                value = struct.unpack("<Q", raw[40:])[0]
            else:
                self._fail(f"tag {ident} has the unknown type 0x{type_code:08X}; the header is damaged")
            if index >= 0:
                self.tags.setdefault(ident, {})[index] = value
            else:
                self.tags[ident] = value
            if ident == "Header_End":
                break
        self.data_start = f.tell()
        tags = self.tags
        for name in ("TTResultFormat_TTTRRecType", "MeasDesc_GlobalResolution", "TTResult_NumberOfRecords"):
            if name not in tags:
                self._fail(f"the header has no {name}")
        rec_type = int(tags["TTResultFormat_TTTRRecType"])
        mode = tags.get("Measurement_Mode")
        if rec_type not in T2_TYPES:
            name = OTHER_TYPES.get(rec_type, "a hardware record type")
            self._fail(f"record type 0x{rec_type:08X} ({name}) is not read; only T2 records are")
        if mode is not None and int(mode) != 2:
            self._fail(f"Measurement_Mode {mode} is not T2 (2); only T2 files are read")
        bits = tags.get("TTResultFormat_BitsPerRecord", 32)
        if int(bits) != 32:
            self._fail(f"TTResultFormat_BitsPerRecord {bits} is not 32")
        self.type_name, self.layout, self.wrap = T2_TYPES[rec_type]
        self.unit = float(tags["MeasDesc_GlobalResolution"])
        if not (np.isfinite(self.unit) and self.unit > 0):
            self._fail(f"MeasDesc_GlobalResolution {self.unit} is not a positive time")
        self.records = int(tags["TTResult_NumberOfRecords"])
        if self.records < 0:
            self._fail(f"TTResult_NumberOfRecords {self.records} is negative; the header is damaged")
        f.seek(0, 2)
        size = f.tell() - self.data_start
        if size < 4 * self.records:
            self._fail(
                f"truncated: {size} bytes of records, but TTResult_NumberOfRecords {self.records} "
                f"needs {4 * self.records}"
            )
        acquisition = tags.get("MeasDesc_AcquisitionTime")
        self.duration = None if acquisition is None else float(acquisition) / 1000.0
        self.report_text = tags.get("VDM_Report")
        self.ground_truth = {k: v for k, v in tags.items() if k.startswith("VDM_") and k != "VDM_Report"}

    def _decode(self, records, wraps):
        """Photon ticks of a block of records; wraps: overflows before it.

        Returns (ticks, channels or None when every photon has the channel low, low, high, wraps).
        Overflow records come every few photons at 1 ps ticks, so the wraps are found from the
        few special records alone and spread over the photons by one cumulative sum.
        """
        picoharp = self.layout == "picoharp"
        shift, mask = (28, np.uint32(0x0FFFFFFF)) if picoharp else (25, np.uint32(TIMETAG_MASK))
        top = records >> shift  # the channel; for the others also the special bit
        if picoharp:
            special = np.flatnonzero(top == 15)  # photons have channels 0 to 14
            is_overflow = (records[special] & np.uint32(0xF)) == 0
        else:
            special = np.flatnonzero(top >= 64)
            is_overflow = top[special] == 127
        rank = np.flatnonzero(is_overflow)  # of each overflow record among the special ones
        places = special[rank]
        if self.layout == "hydraharp":
            # An overflow record with timetag 0 counts once, as old files write it.
            steps = np.maximum(records[places] & mask, 1).astype(np.int64)
        else:
            steps = np.ones(places.size, dtype=np.int64)
        photons = records.size - special.size
        # The photons before each overflow record, and the wraps in force from there on.
        before = places - rank
        after = wraps + np.cumsum(steps)
        if before.size:
            last = np.flatnonzero(np.diff(before, append=photons + 1))  # of several at one place, the last
            before, after = before[last], after[last]
        levels = np.zeros(photons + 1, dtype=np.int64)
        levels[0] = wraps
        levels[before] = np.diff(after, prepend=wraps) + (before == 0) * wraps
        np.cumsum(levels, out=levels)
        ticks = levels[:photons]
        ticks *= self.wrap
        if special.size:
            keep = np.ones(records.size, dtype=bool)
            keep[special] = False
            records = records[keep]
        ticks += records & mask
        top = records >> shift
        low = int(top.min()) if photons else 0
        high = int(top.max()) if photons else 0
        channels = top if low != high else None
        return ticks, channels, low, high, int(after[-1]) if after.size else wraps

    def chunks(self, size=1 << 18, channels=None):
        """Photon ticks in chunks; channels: the record channels to keep (default all).

        The channels seen are collected in self.seen_channels as the records are read.
        """
        self.f.seek(self.data_start)
        wraps = 0
        self.seen_channels = set()
        for start in range(0, self.records, size):
            count = min(size, self.records - start)
            records = np.fromfile(self.f, dtype="<u4", count=count)
            if records.size < count:
                self._fail(f"truncated at record {start + records.size}")
            ticks, channel, low, high, wraps = self._decode(records, wraps)
            if ticks.size:
                self.seen_channels.update(np.unique(channel).tolist() if channel is not None else [low])
                if channels is not None and channel is not None:
                    ticks = ticks[np.isin(channel, channels)]
                elif channels is not None and low not in channels:
                    ticks = ticks[:0]
            yield ticks

    def photon_channels(self):
        for _ in self.chunks():
            pass
        return sorted(self.seen_channels)

    def close(self):
        self.f.close()

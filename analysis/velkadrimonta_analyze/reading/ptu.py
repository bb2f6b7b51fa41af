"""PicoQuant PTU files: T2 in the generic record type 0x00010207, T3 in HydraHarp V2's 0x01010304.

A PTU file is the magic "PQTTTR" and the tag format version, each 8 bytes
filled with NULs, then tags of 48 bytes (32-byte NUL-padded name, int32
index, uint32 type, 8-byte value; strings follow their tag, padded to a
multiple of 8 bytes, the value giving their size), ended by "Header_End",
then the records. A generic T2 record is 32 bits, little-endian: special (1)
| channel (6) | timetag (25). A special record of channel 63 is an overflow:
its timetag is the number of wraps of 2^25 since the record before. A photon
of detector channel c (counted from 0) is a plain record with channel c.

T3 (pulsed excitation), as PicoQuant's record type definitions and demo
readers lay out HydraHarp V2 T3: special (1) | channel (6) | dtime (15) |
nsync (10); nsync counts laser pulses (syncs) modulo 2^10, dtime is the TCSPC
bin since the pulse; an overflow is a special record of channel 63 whose nsync
holds the number of wraps of 2^10 syncs (0 meaning one, as old files write).
MeasDesc_GlobalResolution is then the sync period, MeasDesc_Resolution the
TCSPC bin. The reader also reads the T3 records of the PicoHarp (channel (4) |
dtime (12) | nsync (16), overflow: channel 15 with dtime 0), HydraHarp V1,
TimeHarp 260 and generic (MultiHarp) types.
"""

import struct
import uuid

import numpy as np

from ..analysis_error import AnalysisError, CheckedFile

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
CHANNEL_SHIFT = 25
MAX_CHANNEL = 63  # the 6 bits of a record's channel

REC_HYDRAHARP2_T3 = 0x01010304
T3_WRAP_BITS = 10
T3_NSYNC_MASK = (1 << T3_WRAP_BITS) - 1
T3_DTIME_SHIFT = 10
T3_MAX_DTIME = (1 << 15) - 1

# T2 record types the reader knows (PicoQuant's list of record types): name, layout, overflow period in ticks.
T2_TYPES = {
    0x00010203: ("PicoHarp T2", "picoharp", 210698240),
    0x00010204: ("HydraHarp V1 T2", "hydraharp_v1", 33552000),
    0x01010204: ("HydraHarp V2 T2", "hydraharp", WRAP),
    0x00010205: ("TimeHarp 260N T2", "hydraharp", WRAP),
    0x00010206: ("TimeHarp 260P T2", "hydraharp", WRAP),
    REC_GENERIC_T2: ("generic (MultiHarp) T2", "hydraharp", WRAP),
}
# T3 record types: name, layout, overflow period in syncs.
T3_TYPES = {
    0x00010303: ("PicoHarp T3", "picoharp_t3", 65536),
    0x00010304: ("HydraHarp V1 T3", "hydraharp_v1_t3", 1024),
    REC_HYDRAHARP2_T3: ("HydraHarp V2 T3", "hydraharp_t3", 1024),
    0x00010305: ("TimeHarp 260N T3", "hydraharp_t3", 1024),
    0x00010306: ("TimeHarp 260P T3", "hydraharp_t3", 1024),
    0x00010307: ("generic (MultiHarp) T3", "hydraharp_t3", 1024),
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


def encode(ticks, wraps_before, payload=None, wrap_bits=WRAP_BITS):
    """Records of ticks in time order; wraps_before: the wraps already written. Returns (records, wraps).

    payload: the bits of each photon record above its time (channel, dtime); wrap_bits: the width of the
    record's time (25 for T2 ticks, 10 for T3 syncs), which is also the most wraps an overflow record holds.
    """
    if not ticks.size:
        return np.empty(0, dtype="<u4"), wraps_before
    most = (1 << wrap_bits) - 1
    wraps = ticks >> wrap_bits
    steps = np.empty_like(wraps)
    steps[0] = wraps[0] - wraps_before
    np.subtract(wraps[1:], wraps[:-1], out=steps[1:])
    # Each photon is preceded by overflow records for the wraps since the record before.
    where = np.flatnonzero(steps)
    low = ticks.astype("<u4") & np.uint32(most)
    if payload is not None:
        low |= payload
    gaps = steps[where]
    if not gaps.size or gaps.max() <= most:
        return np.insert(low, where, OVERFLOW | gaps.astype("<u4")), int(wraps[-1])
    # A gap of more wraps than one record holds (rare): as many records as it needs.
    records = []
    for i, gap in zip(where.tolist(), gaps.tolist()):
        while gap:
            take = min(gap, most)
            records.append((i, take))
            gap -= take
    places, counts = zip(*records)
    return np.insert(low, list(places), OVERFLOW | np.array(counts, dtype="<u4")), int(wraps[-1])


def photon_triples(chunks):
    """Chunks of (ticks, channels, nanotimes), from chunks of ticks alone or of such triples."""
    for chunk in chunks:
        yield chunk if isinstance(chunk, tuple) else (chunk, None, None)


def _t2_records(ticks, channels, nanotimes, wraps):
    payload = None if channels is None else channels.astype("<u4") << np.uint32(CHANNEL_SHIFT)
    return encode(ticks, wraps, payload)


def _t3_records(t3, path):
    """The encoder of T3 records: the sync of a tag is its pulse, tick // period; its dtime the nanotime."""
    period, width = t3["period_ticks"], t3["bin_ticks"]

    def records(ticks, channels, nanotimes, wraps):
        syncs = ticks // period
        if nanotimes is None or nanotimes.size != ticks.size:
            raise AnalysisError(f"{path}: T3 records need a nanotime for every tag")
        since = (ticks - syncs * period) // width
        if not np.array_equal(since, nanotimes):
            i = int(np.argmax(since != nanotimes))
            raise AnalysisError(
                f"{path}: tag {int(ticks[i])} has nanotime {int(nanotimes[i])}, but lies in TCSPC bin {int(since[i])} "
                "of its pulse; the nanotimes are not of these tags"
            )
        if nanotimes.size and int(nanotimes.max()) > T3_MAX_DTIME:
            raise AnalysisError(
                f"{path}: nanotime {int(nanotimes.max())} does not fit the 15 bits of a T3 record's dtime "
                f"(at most {T3_MAX_DTIME}); export the run as Photon-HDF5, whose nanotimes have 16 bits"
            )
        payload = nanotimes.astype("<u4") << np.uint32(T3_DTIME_SHIFT)
        if channels is not None:
            payload |= channels.astype("<u4") << np.uint32(CHANNEL_SHIFT)
        return encode(syncs, wraps, payload, T3_WRAP_BITS)

    return records


def write(path, chunks, meta):
    """Writes one cycle; chunks: int64 ticks in time order. Returns the number of photons.

    meta: unit (s per tick), duration (s), description, creation_unix (s),
    software_version, ground_truth rows, report text; channels (several detectors: their number);
    t3 (pulsed excitation: period_ticks, bin_ticks and rate_hz), which makes the file T3.
    Chunks may be (ticks, channels, nanotimes).
    """
    t3 = meta.get("t3")
    channels = meta.get("channels")
    if channels and channels > MAX_CHANNEL + 1:
        raise AnalysisError(f"{path}: {channels} detectors; a PTU record's 6 bits of channel hold {MAX_CHANNEL + 1}")
    head = _Header()
    head.string("File_GUID", "{" + str(uuid.uuid4()).upper() + "}")
    head.tag("File_CreatingTime", TY_TDATETIME, tdatetime(meta["creation_unix"]))
    head.string("File_Comment", meta["description"])
    head.string("CreatorSW_Name", "velkadrimonta-export")
    head.string("CreatorSW_Version", meta["software_version"])
    head.string("HW_Type", "Velkadrimonta simulation")
    head.tag("Measurement_Mode", TY_INT8, 3 if t3 else 2)
    head.tag("Measurement_SubMode", TY_INT8, 0)
    if t3:
        # The sync period as the macro time's unit, the TCSPC bin as the dtime's.
        head.tag("MeasDesc_GlobalResolution", TY_FLOAT8, t3["period_ticks"] * meta["unit"])
        head.tag("MeasDesc_Resolution", TY_FLOAT8, t3["bin_ticks"] * meta["unit"])
        head.tag("MeasDesc_BinningFactor", TY_INT8, 1)
        head.tag("HWSync_Divider", TY_INT8, 1)
    else:
        head.tag("MeasDesc_GlobalResolution", TY_FLOAT8, meta["unit"])
        head.tag("MeasDesc_Resolution", TY_FLOAT8, meta["unit"])
    head.tag("MeasDesc_AcquisitionTime", TY_INT8, int(round(meta["duration"] * 1000.0)))
    if channels or t3:
        head.tag("HW_InpChannels", TY_INT8, (channels or 1) + 1)  # the inputs and the sync, as the hardware counts
    # Continuous excitation has no sync signal.
    head.tag("TTResult_SyncRate", TY_INT8, int(round(t3["rate_hz"])) if t3 else 0)
    records_at = head.tag("TTResult_NumberOfRecords", TY_INT8, 0)
    head.tag("TTResultFormat_TTTRRecType", TY_INT8, REC_HYDRAHARP2_T3 if t3 else REC_GENERIC_T2)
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
    encoder = _t3_records(t3, path) if t3 else _t2_records
    records = photons = wraps = 0
    with open(path, "wb") as f:
        f.write(head.bytes())
        for block, block_channels, nanotimes in photon_triples(chunks):
            if not block.size:
                continue
            out, wraps = encoder(block, block_channels, nanotimes, wraps)
            f.write(out.tobytes())
            records += out.size
            photons += block.size
        f.seek(records_at)
        f.write(struct.pack("<q", records))
    return photons


# Per record layout: shift of the channel (with the special bit above it), mask of the time (T2 ticks, T3
# syncs), whether an overflow record counts its wraps, and the shift and mask of the T3 dtime.
LAYOUTS = {
    "picoharp": (28, 0x0FFFFFFF, False, None),
    "hydraharp_v1": (25, TIMETAG_MASK, False, None),
    "hydraharp": (25, TIMETAG_MASK, True, None),
    "picoharp_t3": (28, 0xFFFF, False, (16, 0xFFF)),
    "hydraharp_v1_t3": (25, T3_NSYNC_MASK, False, (T3_DTIME_SHIFT, T3_MAX_DTIME)),
    "hydraharp_t3": (25, T3_NSYNC_MASK, True, (T3_DTIME_SHIFT, T3_MAX_DTIME)),
}


class Reader(CheckedFile):
    """The photons of a T2 or T3 PTU file, read in chunks.

    T2: ticks of MeasDesc_GlobalResolution. T3: a file of ours (its VDM_ticks_per_pulse and
    VDM_ticks_per_tcspc_bin) gives the simulator's ticks, pulse x period + nanotime x bin, in ticks of its
    clock; any other T3 file its sync counter, in ticks of the sync period (MeasDesc_GlobalResolution).
    The nanotimes (dtime, in TCSPC bins of MeasDesc_Resolution) come with photon_chunks."""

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
        self.t3 = rec_type in T3_TYPES
        if rec_type not in T2_TYPES and not self.t3:
            self._fail(f"record type 0x{rec_type:08X} (a hardware record type) is not read; T2 and T3 records are")
        if mode is not None and int(mode) != (3 if self.t3 else 2):
            self._fail(f"Measurement_Mode {mode} is not that of its {'T3' if self.t3 else 'T2'} record type")
        bits = tags.get("TTResultFormat_BitsPerRecord", 32)
        if int(bits) != 32:
            self._fail(f"TTResultFormat_BitsPerRecord {bits} is not 32")
        self.type_name, self.layout, self.wrap = (T3_TYPES if self.t3 else T2_TYPES)[rec_type]
        self.unit = float(tags["MeasDesc_GlobalResolution"])
        if not (np.isfinite(self.unit) and self.unit > 0):
            self._fail(f"MeasDesc_GlobalResolution {self.unit} is not a positive time")
        self.tcspc_unit = self.per_pulse = self.per_bin = None
        if self.t3:
            self.tcspc_unit = float(tags.get("MeasDesc_Resolution", 0.0))
            if not (np.isfinite(self.tcspc_unit) and self.tcspc_unit > 0):
                self._fail(f"MeasDesc_Resolution {self.tcspc_unit} is not a positive time (the TCSPC bin of T3)")
            per_pulse, per_bin = tags.get("VDM_ticks_per_pulse"), tags.get("VDM_ticks_per_tcspc_bin")
            if isinstance(per_pulse, int) and isinstance(per_bin, int) and per_pulse > 0 and per_bin > 0:
                self.per_pulse, self.per_bin = per_pulse, per_bin
                self.unit = self.unit / per_pulse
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

        Returns (ticks, channels or None when every photon has the channel low, low, high, wraps, dtimes or
        None for T2). Overflow records come every few photons at 1 ps ticks, so the wraps are found from
        the few special records alone and spread over the photons by one cumulative sum.
        """
        shift, mask, counted, dtime = LAYOUTS[self.layout]
        mask = np.uint32(mask)
        top = records >> shift  # the channel; for the others also the special bit
        if shift == 28:
            special = np.flatnonzero(top == 15)  # photons have channels 0 to 14
            # T2: the markers in the low 4 bits; T3: in the dtime
            marks = np.uint32(0xF) if dtime is None else np.uint32(0xFFF << 16)
            is_overflow = (records[special] & marks) == 0
        else:
            special = np.flatnonzero(top >= 64)
            is_overflow = top[special] == 127
        rank = np.flatnonzero(is_overflow)  # of each overflow record among the special ones
        places = special[rank]
        if counted:
            # An overflow record with time 0 counts once, as old files write it.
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
        dtimes = None if dtime is None else ((records >> np.uint32(dtime[0])) & np.uint32(dtime[1])).astype(np.uint16)
        if dtimes is not None and self.per_pulse is not None:
            ticks *= self.per_pulse
            ticks += dtimes.astype(np.int64) * self.per_bin
        return ticks, channels, low, high, int(after[-1]) if after.size else wraps, dtimes

    def photon_chunks(self, size=1 << 18):
        """(ticks, channels, nanotimes) in chunks: channels the record's channel (uint8), nanotimes the T3
        dtime (uint16; None for T2)."""
        for ticks, channel, low, dtimes in self._decoded(size):
            yield ticks, np.full(ticks.size, low, np.uint8) if channel is None else channel.astype(np.uint8), dtimes

    def _decoded(self, size):
        """(ticks, channels or None when all are low, low, dtimes) per block; the channels seen are collected in
        self.seen_channels."""
        self.f.seek(self.data_start)
        wraps = 0
        self.seen_channels = set()
        for start in range(0, self.records, size):
            count = min(size, self.records - start)
            records = np.fromfile(self.f, dtype="<u4", count=count)
            if records.size < count:
                self._fail(f"truncated at record {start + records.size}")
            ticks, channel, low, high, wraps, dtimes = self._decode(records, wraps)
            if ticks.size:
                self.seen_channels.update(np.unique(channel).tolist() if channel is not None else [low])
            yield ticks, channel, low, dtimes

    def chunks(self, size=1 << 18, channels=None):
        """Photon ticks in chunks; channels: the record channels to keep (default all)."""
        for ticks, channel, low, _ in self._decoded(size):
            if ticks.size:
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

"""The PTU reader's record decoding against a record-by-record decoder written from PicoQuant's
record layouts, for every T2 and T3 record type it reads, and a type it names but does not read."""

import struct

import numpy as np
import pytest

from velkadrimonta_analyze.reading import ptu
from velkadrimonta_analyze.analysis_error import AnalysisError

# T2 record types of PicoQuant's public list: (layout, overflow period in ticks).
PICOHARP = ("picoharp", 210698240)
HYDRAHARP_V1 = ("hydraharp v1", 33552000)
COUNTED = ("counted overflows", 2**25)  # HydraHarp V2, TimeHarp 260 N and P, MultiHarp / generic
T2_TYPES = {
    0x00010203: PICOHARP,
    0x00010204: HYDRAHARP_V1,
    0x01010204: COUNTED,
    0x00010205: COUNTED,  # TimeHarp 260 N
    0x00010206: COUNTED,  # TimeHarp 260 P
    0x00010207: COUNTED,
}


# T3 record types (PicoQuant's list; layouts of its demo readers): (layout, overflow period in syncs).
T3_TYPES = {
    0x00010303: ("picoharp t3", 65536),
    0x00010304: ("hydraharp v1 t3", 1024),
    0x01010304: ("counted t3", 1024),  # HydraHarp V2
    0x00010305: ("counted t3", 1024),  # TimeHarp 260 N
    0x00010306: ("counted t3", 1024),  # TimeHarp 260 P
    0x00010307: ("counted t3", 1024),  # generic (MultiHarp)
}


def write_ptu(path, rec_type, words, t3=False):
    def tag(name, code, value):
        raw = struct.pack("<d", value) if code == 0x20000008 else struct.pack("<q", value)
        return name.encode().ljust(32, b"\0") + struct.pack("<iI", -1, code) + raw

    head = b"PQTTTR\0\0" + b"1.0.00\0\0" + tag("Measurement_Mode", 0x10000008, 3 if t3 else 2)
    head += tag("MeasDesc_GlobalResolution", 0x20000008, 25e-9 if t3 else 1e-12)
    if t3:
        head += tag("MeasDesc_Resolution", 0x20000008, 4e-12) + tag("TTResult_SyncRate", 0x10000008, 40000000)
    head += tag("TTResult_NumberOfRecords", 0x10000008, len(words))
    head += tag("TTResultFormat_TTTRRecType", 0x10000008, rec_type)
    head += tag("TTResultFormat_BitsPerRecord", 0x10000008, 32) + tag("Header_End", 0xFFFF0008, 0)
    with open(path, "wb") as f:
        f.write(head + np.asarray(words, dtype="<u4").tobytes())


def reference_decode(layout, wrap, words):
    """(channel, tick) of every photon, one record at a time."""
    photons, overflow = [], 0
    for word in words:
        if layout == "picoharp":
            channel, time = word >> 28, word & 0x0FFFFFFF
            if channel == 15:
                overflow += wrap if time & 0xF == 0 else 0  # else a marker
            else:
                photons.append((channel, overflow + time))
            continue
        special, channel, time = word >> 31, (word >> 25) & 63, word & (2**25 - 1)
        if special and channel == 63:
            overflow += wrap * (1 if layout == "hydraharp v1" or time == 0 else time)
        elif not special:
            photons.append((channel, overflow + time))
    return photons


def random_words(layout, n, rng, channels):
    """Photons on the channels, markers, and overflow records alone, in runs and at the very start and end."""
    words = []
    for k in range(n):
        kind = rng.choice(["photon", "overflow", "marker"], p=[0.75, 0.2, 0.05])
        if k in (0, 1, n - 1):
            kind = "overflow"
        if layout == "picoharp":
            time = int(rng.integers(0, 2**28))
            if kind == "photon":
                words.append((int(rng.choice(channels)) << 28) | time)
            elif kind == "overflow":
                words.append((15 << 28) | (time & ~0xF))
            else:
                words.append((15 << 28) | (time & ~0xF) | int(rng.integers(1, 16)))
        else:
            time = int(rng.integers(0, 2**25))
            if kind == "photon":
                words.append((int(rng.choice(channels)) << 25) | time)
            elif kind == "overflow":
                count = int(rng.choice([0, 1, 2, 2**25 - 1, rng.integers(0, 2**25)]))
                words.append(0xFE000000 | count)
            else:
                words.append(0x80000000 | (int(rng.integers(1, 16)) << 25) | time)
    return words


@pytest.mark.parametrize("rec_type", sorted(T2_TYPES), ids=lambda t: f"0x{t:08X}")
@pytest.mark.parametrize("channels", [[0], [1, 3]], ids=["one channel", "two channels"])
def test_every_t2_record_type_decodes_as_its_records_say_in_chunks_of_any_size(tmp_path, rec_type, channels):
    layout, wrap = T2_TYPES[rec_type]
    rng = np.random.default_rng(rec_type + len(channels))
    words = random_words(layout, 3000, rng, channels)
    path = str(tmp_path / "file.ptu")
    write_ptu(path, rec_type, words)
    expected = reference_decode(layout, wrap, words)
    reader = ptu.Reader(path)
    for size in (1, 2, 7, 1000, 1 << 18):
        ticks = np.concatenate(list(reader.chunks(size=size)))
        assert ticks.tolist() == [t for _, t in expected], size
        assert reader.seen_channels == set(channels)
        kept = np.concatenate(list(reader.chunks(size=size, channels=[channels[-1]])))
        assert kept.tolist() == [t for c, t in expected if c == channels[-1]], size
        assert np.concatenate(list(reader.chunks(size=size, channels=[5]))).size == 0
    reader.close()


@pytest.mark.parametrize(
    "rec_type, name",
    [(0x00010205, "TimeHarp 260N T2"), (0x00010206, "TimeHarp 260P T2")],
)
def test_timeharp_260_t2_files_are_read_by_their_record_types(tmp_path, rec_type, name):
    path = str(tmp_path / "th260.ptu")
    write_ptu(path, rec_type, [5, 0xFE000001, 7])
    reader = ptu.Reader(path)
    assert reader.type_name == name
    assert np.concatenate(list(reader.chunks())).tolist() == [5, 2**25 + 7]
    reader.close()


def reference_decode_t3(layout, wrap, words):
    """(channel, sync, dtime) of every photon, one record at a time."""
    photons, overflow = [], 0
    for word in words:
        if layout == "picoharp t3":
            channel, dtime, nsync = word >> 28, (word >> 16) & 0xFFF, word & 0xFFFF
            if channel == 15:
                overflow += wrap if dtime == 0 else 0  # else a marker
            else:
                photons.append((channel, overflow + nsync, dtime))
            continue
        special, channel, dtime, nsync = word >> 31, (word >> 25) & 63, (word >> 10) & 0x7FFF, word & 0x3FF
        if special and channel == 63:
            overflow += wrap * (1 if layout == "hydraharp v1 t3" or nsync == 0 else nsync)
        elif not special:
            photons.append((channel, overflow + nsync, dtime))
    return photons


def random_t3_words(layout, n, rng, channels):
    """T3 photons in time order with their dtimes, markers, and overflow records alone and in runs, at the start
    and end."""
    words, nsync = [], 0
    top = 2**16 if layout == "picoharp t3" else 2**10
    for k in range(n):
        kind = "overflow" if k in (0, 1, n - 1) else rng.choice(["photon", "overflow", "marker"], p=[0.75, 0.2, 0.05])
        if kind == "overflow":
            nsync = 0
        else:
            nsync = min(top - 1, nsync + int(rng.integers(0, top // 8)))
        if layout == "picoharp t3":
            dtime = int(rng.integers(1, 2**12))
            words.append({"photon": (int(rng.choice(channels)) << 28) | (dtime << 16) | nsync,
                          "overflow": (15 << 28) | int(rng.integers(0, top)),
                          "marker": (15 << 28) | (int(rng.integers(1, 16)) << 16) | nsync}[kind])
        else:
            dtime = int(rng.integers(0, 2**15))
            count = int(rng.choice([0, 1, 2, 2**10 - 1, rng.integers(0, 2**10)]))
            words.append({"photon": (int(rng.choice(channels)) << 25) | (dtime << 10) | nsync,
                          "overflow": 0xFE000000 | count,
                          "marker": 0x80000000 | (int(rng.integers(1, 16)) << 25) | nsync}[kind])
    return words


@pytest.mark.parametrize("rec_type", sorted(T3_TYPES), ids=lambda t: f"0x{t:08X}")
def test_every_t3_record_type_decodes_syncs_channels_and_dtimes_as_its_records_say(tmp_path, rec_type):
    from velkadrimonta_analyze.reading import inputs

    layout, wrap = T3_TYPES[rec_type]
    channels = [1, 2] if layout == "picoharp t3" else [0, 3]
    words = random_t3_words(layout, 3000, np.random.default_rng(rec_type), channels)
    path = str(tmp_path / "measured_t3.ptu")
    write_ptu(path, rec_type, words, t3=True)
    expected = np.array(reference_decode_t3(layout, wrap, words)).T
    reader = ptu.Reader(path)
    assert reader.t3 and reader.unit == 25e-9 and reader.tcspc_unit == 4e-12
    for size in (1, 7, 1000, 1 << 18):
        ticks, chans, dtimes = (np.concatenate(part) for part in zip(*reader.photon_chunks(size=size)))
        assert chans.tolist() == expected[0].tolist() and ticks.tolist() == expected[1].tolist(), size
        assert dtimes.tolist() == expected[2].tolist(), size
    reader.close()
    photons = inputs.read_photons(path)  # a measured file: syncs in ticks of the sync period
    assert photons.ticks.tolist() == expected[1].tolist() and photons.nanotimes.tolist() == expected[2].tolist()
    assert photons.channels.tolist() == expected[0].tolist() and photons.report is None
    assert (photons.unit, photons.tcspc_unit, photons.repetition_rate_hz) == (25e-9, 4e-12, 40000000)
    assert photons.tcspc_num_bins == 6250  # the sync period in bins


def test_record_types_it_does_not_read_are_named(tmp_path):
    path = str(tmp_path / "other.ptu")
    write_ptu(path, 0x01010205, [5])
    with pytest.raises(AnalysisError, match="record type 0x01010205 \\(a hardware record type\\) is not read"):
        ptu.Reader(path)

"""Hypothesis strategies for random WD1 and WD2 files (both WD2 layouts), valid and damaged: each
valid file comes with the events a reader must give back and where each event ends; damage is
truncation, bit flips and splices of the file's own bytes. Besides the short files of every
layout (LAYOUTS), long ones: thousands of events with skewed sizes (LONG_LAYOUTS). Shared by the
damaged-file tests of tarn and the differential tests of tarnkit."""

from __future__ import annotations

import random
from dataclasses import dataclass

from hypothesis import strategies as st

import struct

from support.environment import stress_scale
from support.event_files import (
    SKEWED_SHAPES,
    WD2_MULTI_HEADER,
    WD2_SINGLE_HEADER,
    Wd1Event,
    Wd2Event,
    float_bits,
    skewed_sample_counts,
    wd1_header,
    wd2_bytes,
)

# ---- Valid files ---------------------------------------------------------------------------------


@dataclass
class ValidFile:
    reader_type: str
    content: bytes
    events: list  # the events as the reader must give them back (plain dicts)
    ends: list  # offset behind each event
    probe_end: int  # bytes the WD2 channel probe reads (0 for WD1)


int32s = st.integers(-(2**31), 2**31 - 1)
u32s = st.integers(0, 2**32 - 1)
u64s = st.integers(0, 2**64 - 1)
sample_counts = st.integers(0, 12) | st.integers(0, 2500)  # mostly small; now and then above 8 KiB


def random_words(draw, count: int, bits: int) -> list[int]:
    """`count` random `bits`-bit values: drawn one by one when few, from a drawn seed when many (too
    many for Hypothesis to draw singly)."""
    if count <= 16:
        return draw(st.lists(st.integers(0, 2**bits - 1), min_size=count, max_size=count))
    rng = random.Random(draw(st.integers(0, 2**32)))
    return [rng.getrandbits(bits) for _ in range(count)]


@st.composite
def wd1_files(draw) -> ValidFile:
    events, content, ends = [], b"", []
    for _ in range(draw(st.integers(1, 8))):
        samples = random_words(draw, draw(sample_counts), 16)
        words = [draw(int32s) for _ in range(5)]
        content += Wd1Event(samples, *words).to_bytes()
        ends.append(len(content))
        keys = ("board_id", "pattern", "board_channel", "event_counter", "timestamp")
        events.append({"event_size": 24 + 2 * len(samples), **dict(zip(keys, words)), "data": samples})
    return ValidFile("WD1", content, events, ends, 0)


@st.composite
def wd2_files(draw, layout: str) -> ValidFile:
    channels = draw(st.integers(2, 4)) if layout == "multi" else 1
    counter, samples, period = draw(u32s), draw(st.integers(1, 12)), draw(u64s)
    written, events = [], []
    for index in range(draw(st.integers(2, 8))):
        if index < 2:  # the probe's pair: consecutive counters, equal sample counts and periods
            header = ((counter + index) % 2**32, samples, period, channels)
        else:
            header = (draw(u32s), draw(sample_counts), draw(u64s), draw(int32s))
        bits = random_words(draw, header[1] * channels, 32)
        if index == 0 and layout == "single":
            # A first sample as recorded samples are (not a tiny denormal): read as a channel count it
            # claims an impossible first payload, which is how single-channel files are recognised.
            bits[0] = draw(st.integers(0x2000_0000, 2**32 - 1))
        timestamp = draw(u64s)
        written.append(
            Wd2Event(
                event_counter=header[0],
                timestamp=timestamp,
                samples=header[1],
                sampling_period=header[2],
                channels=header[3],
                raw_payload=float_bits(bits),
            )
        )
        # The single-channel layout has no channel field: there `channels` is the file's count, 1.
        keys = ("event_counter", "timestamp", "samples", "sampling_period", "channels", "data")
        values = (header[0], timestamp, header[1], header[2], header[3] if channels >= 2 else 1, bits)
        events.append(dict(zip(keys, values)))
    content, ends = b"", []
    for event in written:
        content += wd2_bytes([event], channels)
        ends.append(len(content))
    header_size = (WD2_MULTI_HEADER if channels >= 2 else WD2_SINGLE_HEADER).size
    return ValidFile("WD2", content, events, ends, ends[0] + header_size)


LAYOUTS = {"WD1": wd1_files(), "WD2-multi": wd2_files("multi"), "WD2-single": wd2_files("single")}


# Events per long file: thousands, tens of thousands under `make stress`.
LONG_EVENT_COUNTS = (1000, stress_scale(2000, 20000))


@st.composite
def long_files(draw, layout: str, shape: str) -> ValidFile:
    """A file of thousands of events of the layout ("WD1", "WD2-single", "WD2-multi") whose sample
    counts have one of the skewed shapes. Built from a drawn seed: too many values for Hypothesis
    to draw one by one. Headers of WD2 events after the probe's pair hold random values."""
    rng = random.Random(draw(st.integers(0, 2**32)))
    count = draw(st.integers(*LONG_EVENT_COUNTS))
    channels = {"WD1": 0, "WD2-single": 1, "WD2-multi": draw(st.integers(2, 4))}[layout]
    counts = skewed_sample_counts(shape, count, rng, equal_pair=channels > 0)
    content, events, ends = bytearray(), [], []
    if layout == "WD1":
        for samples in counts:
            payload = rng.randbytes(2 * samples)
            words = [rng.getrandbits(32) - 2**31 for _ in range(5)]
            content += wd1_header(24 + len(payload), *words) + payload
            ends.append(len(content))
            keys = ("board_id", "pattern", "board_channel", "event_counter", "timestamp")
            data = list(struct.unpack(f"<{samples}H", payload))
            events.append({"event_size": 24 + len(payload), **dict(zip(keys, words)), "data": data})
        return ValidFile("WD1", bytes(content), events, ends, 0)
    counter, period = rng.getrandbits(32), rng.getrandbits(64)
    for index, samples in enumerate(counts):
        if index < 2:  # the probe's pair: consecutive counters, equal sample counts and periods
            header = ((counter + index) % 2**32, period, channels)
        else:
            header = (rng.getrandbits(32), rng.getrandbits(64), rng.getrandbits(32) - 2**31)
        bits = list(struct.unpack(f"<{samples * channels}I", rng.randbytes(4 * samples * channels)))
        if index == 0 and channels == 1:
            bits[0] |= 0x4000_0000  # as recorded samples are: see wd2_files
        timestamp = rng.getrandbits(64)
        event = Wd2Event(event_counter=header[0], timestamp=timestamp, samples=samples, sampling_period=header[1],
                         channels=header[2], raw_payload=float_bits(bits))
        content += wd2_bytes([event], channels)
        ends.append(len(content))
        values = (header[0], timestamp, samples, header[1], header[2] if channels >= 2 else 1, bits)
        events.append(dict(zip(("event_counter", "timestamp", "samples", "sampling_period", "channels", "data"), values)))
    header_size = (WD2_MULTI_HEADER if channels >= 2 else WD2_SINGLE_HEADER).size
    return ValidFile("WD2", bytes(content), events, ends, ends[0] + header_size)


LONG_LAYOUTS = {f"{layout}-{shape}": long_files(layout, shape) for layout in LAYOUTS for shape in SKEWED_SHAPES}


# ---- Damage --------------------------------------------------------------------------------------


def offset(draw, valid: ValidFile, limit: int) -> int:
    """An offset up to `limit` in one of the file's events. Hypothesis favours small numbers, which
    as plain offsets would mostly cut files down to nothing; counted from either end of the file and
    of an event, they land on first and last events and on both edges of events alike."""

    def either_end(size: int) -> int:
        step = draw(st.integers(0, size))
        return size - step if draw(st.booleans()) else step

    index = either_end(len(valid.ends) - 1)
    start = valid.ends[index - 1] if index else 0
    return min(start + either_end(valid.ends[index] - start), limit)


@st.composite
def damaged(draw, files) -> tuple[ValidFile, bytes, int]:
    """A valid file, its damaged bytes, and the offset of the first damaged byte."""
    valid = draw(files)
    data = bytearray(valid.content)
    first_damage = len(data)
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(st.sampled_from(["flip", "splice", "truncate"]))
        if kind == "truncate":
            at = offset(draw, valid, len(data))
            del data[at:]
        elif kind == "flip" and data:
            at = offset(draw, valid, len(data) - 1)
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif kind == "splice":
            # Replace a range with a piece of the file itself (repeated, moved, cut out or inserted).
            start = offset(draw, valid, len(data))
            end = draw(st.integers(start, min(len(data), start + 64)))
            source = offset(draw, valid, len(valid.content))
            piece = valid.content[source : source + draw(st.integers(0, 64))]
            at = start if data[start:end] != piece else len(data)
            data[start:end] = piece
        else:
            continue
        first_damage = min(first_damage, at)
    return valid, bytes(data), first_damage

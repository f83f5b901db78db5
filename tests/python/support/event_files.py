"""The WD1 and WD2 file formats, written once for all the Python code around tarn: the tests, the
reference decoding, the benchmarks' data and peer reader, the examples, the package smoke test and
the fuzzers' seeds. Standard library only, so any interpreter can import it.

It is part of the tests' support package; code outside tests/python imports it after putting
tests/python first on sys.path:

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
    from support.event_files import ...

The API, from whole files down to single bytes:

- Files of events: `wd1_bytes([Wd1Event(...), ...])`, `wd2_bytes([Wd2Event(...), ...], channel_count)`
  (single-channel layout when channel_count < 2, multi-channel layout otherwise).
- Single headers: `wd1_header(event_size, board_id, pattern, board_channel, event_counter, timestamp)`,
  `wd2_header(event_counter, timestamp, samples, sampling_period, channels=None)` (None: the 24-byte
  single-channel header, else the 28-byte multi-channel one).
- Payloads: `wd1_samples(counts)`, `wd2_values(floats)`, `float_bits(words)` (exact float32 bit
  patterns: NaN payloads, signalling NaNs, subnormals).
- The layouts themselves: `WD1_HEADER`, `WD2_SINGLE_HEADER`, `WD2_MULTI_HEADER` (`HeaderLayout`:
  field names, struct, NumPy field types) and the sample types `WD1_SAMPLE`, `WD2_SAMPLE`.
- Damaged files are byte strings: cut or join the bytes above, or pass out-of-range header values,
  which wrap to their field's width as the C types would (-1 in an unsigned field is 0xFFFFFFFF).
- Sample counts skewed as real runs have them: `skewed_sample_counts(shape, count, rng)`.
- `write(path, content)` and `append(path, content)` for the file on disk.
"""

from __future__ import annotations

import random
import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence


@dataclass(frozen=True)
class HeaderLayout:
    """A packed little-endian header: (field name, struct code) pairs in file order."""

    fields: tuple[tuple[str, str], ...]
    struct: struct.Struct = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "struct", struct.Struct("<" + "".join(code for _, code in self.fields)))

    @property
    def keys(self) -> tuple[str, ...]:
        """The field names: also the event dict's header keys, in the same order."""
        return tuple(name for name, _ in self.fields)

    @property
    def size(self) -> int:
        return self.struct.size

    @property
    def numpy_fields(self) -> list[tuple[str, str]]:
        """The layout as NumPy structured-dtype fields, e.g. [("event_counter", "<u4"), ...]."""
        return [(name, f"<{'i' if code.islower() else 'u'}{struct.calcsize(code)}") for name, code in self.fields]

    def pack(self, *values: int) -> bytes:
        """The header's bytes; each value wraps to its field's width and signedness."""
        return self.struct.pack(*(_wrap(code, value) for (_, code), value in zip(self.fields, values, strict=True)))

    def unpack_from(self, data: bytes, at: int = 0) -> tuple[int, ...]:
        return self.struct.unpack_from(data, at)


def _wrap(code: str, value: int) -> int:
    bits = 8 * struct.calcsize(code)
    value &= (1 << bits) - 1
    return value - (1 << bits) if code.islower() and value >> (bits - 1) else value


# WD1: six signed 32-bit words (event_size counts the header too), then uint16 samples.
WD1_HEADER = HeaderLayout(tuple(
    (name, "i") for name in ("event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp")
))
# WD2: the single-channel header, and the multi-channel one with its signed channel field; then float32 values.
WD2_SINGLE_HEADER = HeaderLayout(
    (("event_counter", "I"), ("timestamp", "Q"), ("samples", "I"), ("sampling_period", "Q"))
)
WD2_MULTI_HEADER = HeaderLayout(WD2_SINGLE_HEADER.fields + (("channels", "i"),))
WD1_SAMPLE = "<u2"
WD2_SAMPLE = "<f4"


def wd1_header(
    event_size: int, board_id: int, pattern: int, board_channel: int, event_counter: int, timestamp: int
) -> bytes:
    return WD1_HEADER.pack(event_size, board_id, pattern, board_channel, event_counter, timestamp)


def wd2_header(
    event_counter: int, timestamp: int, samples: int, sampling_period: int, channels: int | None = None
) -> bytes:
    """The single-channel header when `channels` is None, else the multi-channel header."""
    if channels is None:
        return WD2_SINGLE_HEADER.pack(event_counter, timestamp, samples, sampling_period)
    return WD2_MULTI_HEADER.pack(event_counter, timestamp, samples, sampling_period, channels)


def wd1_samples(counts: Sequence[int]) -> bytes:
    return struct.pack(f"<{len(counts)}H", *counts)


def wd2_values(values: Sequence[float]) -> bytes:
    return struct.pack(f"<{len(values)}f", *values)


def float_bits(words: Sequence[int]) -> bytes:
    """float32 samples given by their bit patterns, for values no Python float round-trips exactly."""
    return struct.pack(f"<{len(words)}I", *words)


@dataclass
class Wd1Event:
    samples: Sequence[int] = ()
    board_id: int = 1
    pattern: int = 0
    board_channel: int = 0
    event_counter: int = 0
    timestamp: int = 0
    # The header's size word; None means the true size (24 + 2 per sample).
    event_size: int | None = None

    def to_bytes(self) -> bytes:
        size = WD1_HEADER.size + 2 * len(self.samples) if self.event_size is None else self.event_size
        header = wd1_header(size, self.board_id, self.pattern, self.board_channel, self.event_counter, self.timestamp)
        return header + wd1_samples(self.samples)


@dataclass
class Wd2Event:
    values: Sequence[float] = ()
    event_counter: int = 0
    timestamp: int = 0
    samples: int | None = None  # None: len(values) // channel_count, set by the writer
    sampling_period: int = 1000
    channels: int | None = None  # the event's own channel field (multi-channel layout only)
    raw_payload: bytes | None = None  # exact payload bytes, for NaN payloads and other bit patterns

    def payload(self) -> bytes:
        return wd2_values(self.values) if self.raw_payload is None else self.raw_payload


def wd1_bytes(events: Iterable[Wd1Event]) -> bytes:
    return b"".join(event.to_bytes() for event in events)


def wd2_bytes(events: Iterable[Wd2Event], channel_count: int) -> bytes:
    """A WD2 file in the multi-channel layout when channel_count >= 2, else the single-channel layout."""
    out = bytearray()
    for event in events:
        payload = event.payload()
        samples = event.samples if event.samples is not None else len(payload) // 4 // max(channel_count, 1)
        channels = None
        if channel_count >= 2:
            channels = channel_count if event.channels is None else event.channels
        out += wd2_header(event.event_counter, event.timestamp, samples, event.sampling_period, channels)
        out += payload
    return bytes(out)


# ---- Sample counts as real runs skew them -----------------------------------------------------

# A first event far longer than the rest (a reader sizing its buffers from it over-reserves, one
# sizing from the average under-reserves); zero-suppressed readout (most events empty, a few with
# 1,024 samples); one huge event among small ones.
SKEWED_SHAPES = ("first-longest", "zero-suppressed", "one-huge")


def skewed_sample_counts(shape: str, count: int, rng: random.Random, *, equal_pair: bool = False) -> list[int]:
    """`count` sample counts of one of SKEWED_SHAPES. `equal_pair`: the first two are equal and not
    zero (the pair a WD2 reader's layout probe compares)."""
    if shape == "first-longest":
        first = rng.randint(1024, 4096)
        counts = [first] + [rng.randint(0, first // 16) for _ in range(count - 1)]
    elif shape == "zero-suppressed":
        triggered = rng.choice([0.01, 0.05, 0.2])
        counts = [1024 if rng.random() < triggered else 0 for _ in range(count)]
        if equal_pair:
            counts[0] = 1024  # the pair a triggered first event starts
    elif shape == "one-huge":
        counts = [rng.randint(0, 16) for _ in range(count)]
        counts[rng.randrange(2 if equal_pair else 0, count)] = rng.randint(1 << 16, 1 << 18)
    else:
        raise ValueError(shape)
    if equal_pair:
        counts[0] = counts[1] = max(counts[0], 1)
    return counts


def write(path: Path, content: bytes) -> str:
    path.write_bytes(content)
    return str(path)


def append(path: Path, content: bytes) -> None:
    """Grows a file in place, as an instrument still writing it would."""
    with path.open("ab") as handle:
        handle.write(content)

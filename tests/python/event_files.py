"""Writers of WD1 and WD2 event files for the tests: every fixture is built here, byte by byte."""

from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Sequence

WD1_HEADER = struct.Struct("<6i")
WD2_SINGLE_HEADER = struct.Struct("<IQIQ")
WD2_MULTI_HEADER = struct.Struct("<IQIQi")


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
        size = 24 + 2 * len(self.samples) if self.event_size is None else self.event_size
        header = WD1_HEADER.pack(size, self.board_id, self.pattern, self.board_channel, self.event_counter, self.timestamp)
        return header + struct.pack(f"<{len(self.samples)}H", *self.samples)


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
        if self.raw_payload is not None:
            return self.raw_payload
        return struct.pack(f"<{len(self.values)}f", *self.values)


def wd1_bytes(events: Iterable[Wd1Event]) -> bytes:
    return b"".join(event.to_bytes() for event in events)


def wd2_bytes(events: Iterable[Wd2Event], channel_count: int) -> bytes:
    """A WD2 file in the multi-channel layout when channel_count >= 2, else the single-channel layout."""
    out = bytearray()
    for event in events:
        payload = event.payload()
        samples = event.samples if event.samples is not None else len(payload) // 4 // max(channel_count, 1)
        if channel_count >= 2:
            channels = channel_count if event.channels is None else event.channels
            out += WD2_MULTI_HEADER.pack(event.event_counter, event.timestamp, samples, event.sampling_period, channels)
        else:
            out += WD2_SINGLE_HEADER.pack(event.event_counter, event.timestamp, samples, event.sampling_period)
        out += payload
    return bytes(out)


def write(path: Path, content: bytes) -> str:
    path.write_bytes(content)
    return str(path)


def append(path: Path, content: bytes) -> None:
    """Grows a file in place, as an instrument still writing it would."""
    with path.open("ab") as handle:
        handle.write(content)

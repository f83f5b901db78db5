"""What each format's events look like as columns: header keys in the order of EventReader's
dicts, the NumPy type of each, and the type of the samples."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

import numpy as np

from tarnkit import _bulk

# The format names, as tarnkit gives them; it takes them in either case ("wd1").
FormatName = Literal["WD1", "WD2"]

# What one unit of WD2's `sampling_period` is, in nanoseconds. The files do not say; digitizers
# write picoseconds (2000 for 500 MS/s), the default wherever tarnkit turns it into time.
PeriodUnit = Literal["ps", "ns", "fs"]
PERIOD_UNITS_NS: dict[str, float] = {"ps": 1e-3, "ns": 1.0, "fs": 1e-6}


@dataclass(frozen=True)
class EventFormat:
    """`header_bytes`: the header every event has; `channel_field_bytes`: the field that WD2's
    multi-channel layout (two channels or more) adds to it."""

    name: FormatName
    keys: tuple[str, ...]
    header_dtypes: tuple[np.dtype, ...]
    value_dtype: np.dtype
    header_bytes: int
    channel_field_bytes: int = 0

    def header_size(self, channel_count: int) -> int:
        """Bytes of one event header in a file of `channel_count` channels."""
        return self.header_bytes + (self.channel_field_bytes if multi_channel(channel_count) else 0)


def multi_channel(channel_count: int) -> bool:
    """Whether a WD2 file of `channel_count` channels has the multi-channel layout (the compiled
    module's rule)."""
    return channel_count >= _bulk.WD2_MULTI_CHANNEL_FROM


FORMATS: dict[str, EventFormat] = {
    "WD1": EventFormat(
        "WD1",
        ("event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp"),
        (np.dtype(np.int32),) * 6,
        np.dtype(np.uint16),
        header_bytes=_bulk.WD1_HEADER_BYTES,
    ),
    "WD2": EventFormat(
        "WD2",
        ("event_counter", "timestamp", "samples", "sampling_period", "channels"),
        tuple(np.dtype(t) for t in (np.uint32, np.uint64, np.uint32, np.uint64, np.int32)),
        np.dtype(np.float32),
        header_bytes=_bulk.WD2_HEADER_BYTES,
        channel_field_bytes=_bulk.WD2_CHANNEL_FIELD_BYTES,
    ),
}


def event_format(reader_type: object) -> EventFormat:
    """The format named `reader_type` in either case ("wd1" is "WD1"); other names are refused as
    EventReader refuses them."""
    if not isinstance(reader_type, str):
        raise TypeError(f"reader_type must be str, not {type(reader_type).__name__}")
    try:
        return FORMATS[reader_type.upper()]
    except KeyError:
        raise ValueError(f"unknown reader type '{reader_type}', expected 'WD1' or 'WD2'") from None


def format_name(reader_type: object) -> FormatName:
    """The format's name as the C++ readers take it: in capitals."""
    return event_format(reader_type).name

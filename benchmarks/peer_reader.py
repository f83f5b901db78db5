"""The reader a user would write without tarn: struct for the header, f.read for the payload and
np.frombuffer(...).copy() for the samples, so that every array is independent and writeable like
tarn's. It yields the same dictionaries as tarn (keys, order, values, dtypes) and is the honest
peer of the benchmark."""

from __future__ import annotations

from typing import Iterator

import numpy as np
from support.event_files import WD1_HEADER, WD1_SAMPLE, WD2_MULTI_HEADER, WD2_SAMPLE, WD2_SINGLE_HEADER

# The user's own struct.Struct objects, taken from the shared layouts.
WD1_STRUCT = WD1_HEADER.struct
WD2_SINGLE_STRUCT = WD2_SINGLE_HEADER.struct
WD2_MULTI_STRUCT = WD2_MULTI_HEADER.struct


def read_wd1(path: str) -> Iterator[dict]:
    with open(path, "rb") as f:
        while True:
            header = f.read(WD1_STRUCT.size)
            if len(header) < WD1_STRUCT.size:
                return
            event_size, board_id, pattern, board_channel, event_counter, timestamp = WD1_STRUCT.unpack(header)
            # Odd sizes drop their last byte, like tarn; a negative payload is a damaged file.
            payload_bytes = int((event_size - WD1_STRUCT.size) / 2) * 2
            if payload_bytes < 0:
                raise ValueError(f"damaged WD1 header: event_size {event_size}")
            payload = f.read(payload_bytes)
            if len(payload) < payload_bytes:
                return
            yield {
                "event_size": event_size,
                "board_id": board_id,
                "pattern": pattern,
                "board_channel": board_channel,
                "event_counter": event_counter,
                "timestamp": timestamp,
                "data": np.frombuffer(payload, dtype=WD1_SAMPLE).copy(),
            }


def wd2_channel_count(f) -> int:
    """The layout test on the first two headers: a channel count when both read as consecutive
    multi-channel events with the same shape, else 1. Leaves the file rewound."""
    try:
        first = f.read(WD2_MULTI_STRUCT.size)
        if len(first) < WD2_MULTI_STRUCT.size:
            raise OSError("failed to fill whole buffer")
        counter, _, samples, period, channels = WD2_MULTI_STRUCT.unpack(first)
        payload_bytes = samples * channels * 4
        if payload_bytes >= 1 << 31:
            return 1
        f.seek(payload_bytes, 1)
        second = f.read(WD2_MULTI_STRUCT.size)
        if len(second) < WD2_MULTI_STRUCT.size:
            return 1
        counter2, _, samples2, period2, channels2 = WD2_MULTI_STRUCT.unpack(second)
        follows = counter2 == (counter + 1) % (1 << 32) and (samples2, period2, channels2) == (samples, period, channels)
        return int(np.int32(np.uint32(channels))) if follows else 1
    finally:
        f.seek(0)


def read_wd2(path: str) -> Iterator[dict]:
    with open(path, "rb") as f:
        channel_count = wd2_channel_count(f)
        multi = channel_count >= 2
        header_struct = WD2_MULTI_STRUCT if multi else WD2_SINGLE_STRUCT
        header_size = header_struct.size
        while True:
            header = f.read(header_size)
            if len(header) < header_size:
                return
            if multi:
                event_counter, timestamp, samples, sampling_period, channels = header_struct.unpack(header)
            else:
                event_counter, timestamp, samples, sampling_period = header_struct.unpack(header)
                channels = channel_count
            payload_bytes = samples * channel_count * 4
            payload = f.read(payload_bytes)
            if len(payload) < payload_bytes:
                return
            yield {
                "event_counter": event_counter,
                "timestamp": timestamp,
                "samples": samples,
                "sampling_period": sampling_period,
                "channels": channels,
                "data": np.frombuffer(payload, dtype=WD2_SAMPLE).copy(),
            }


READERS = {"WD1": read_wd1, "WD2": read_wd2}

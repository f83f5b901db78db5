"""What `tarnkit info` tells about one file, gathered in one streaming pass over its events."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from dataclasses import asdict, dataclass
from typing import Any

import numpy as np

import tarnkit
from tarnkit._source import Source, classify
from tarnkit.errors import Damage
from tarnkit.formats import event_format, multi_channel
from tarnkit.sizes import DEFAULT_STEP_SIZE
from tarnkit.table import EventTable

# The command's steps: the package's default, a name of its own so that tests can make them small.
STEP_SIZE: int | str = DEFAULT_STEP_SIZE

# Event counters count modulo 2^32 in both formats (WD1 stores them as signed 32-bit words), so a
# counter that wraps around is no gap.
COUNTER_MODULUS = 1 << 32


@dataclass
class CounterGap:
    """The first place where the event counter does not go up by one."""

    event_index: int  # the event after the gap
    previous: int
    counter: int


@dataclass
class FileSummary:
    path: str
    format: str
    format_guessed: bool
    size: int
    events: int = 0
    # WD2 only: the layout the file's first two headers settle, and its channel count.
    layout: str | None = None
    channels: int | None = None
    # Samples per event: WD1 the sample count, WD2 the `samples` header (per channel).
    samples_min: int | None = None
    samples_max: int | None = None
    first_counter: int | None = None
    last_counter: int | None = None
    first_timestamp: int | None = None
    last_timestamp: int | None = None
    counter_gaps: int = 0
    first_gap: CounterGap | None = None
    trailing_bytes: int = 0
    damage: Damage | None = None

    def to_json(self) -> dict[str, Any]:
        return asdict(self)


def header_bytes(reader_type: str, channels: int | None) -> int:
    """Bytes of one event header, the multi-channel layout's channel field included."""
    return event_format(reader_type).header_size(channels or 1)


def summarize(path: str, reader_type: str, *, format_guessed: bool = False,
              tables: Iterable[EventTable] | None = None, progress: Callable[[int], None] | None = None,
              source: Source | None = None) -> FileSummary:
    """Reads the whole file once, step by step, and sums up what it holds. `source`, when given,
    is read instead of `path` (standard input for "-"); a stream's size is the bytes it held."""
    source = classify(path) if source is None else source
    streamed = source.read_once
    summary = FileSummary(path=path, format=reader_type, format_guessed=format_guessed,
                          size=0 if streamed else os.path.getsize(path))
    steps = tables if tables is not None else tarnkit.iterate_events(source, reader_type, step_size=STEP_SIZE,
                                                                     errors="stop")
    previous: int | None = None
    for table in steps:
        count = len(table)
        if count:
            previous = _add_step(summary, table, count, previous)
        summary.trailing_bytes = int(table.trailing_bytes)
        if table.damage is not None:
            summary.damage = table.damage
        read = count * header_bytes(reader_type, summary.channels) + int(table.values.nbytes)
        if streamed:
            summary.size += read + int(table.trailing_bytes)
        if progress is not None:
            progress(read)
    return summary


def _add_step(summary: FileSummary, table: EventTable, count: int, previous: int | None) -> int:
    counters = np.asarray(table["event_counter"]).astype(np.int64) % COUNTER_MODULUS
    timestamps = table["timestamp"]
    if summary.format == "WD2":
        samples = np.asarray(table["samples"])
        if summary.channels is None:
            # The first event's channel value is the file's channel count in either layout: the
            # layout probe takes the multi-channel layout only when that field repeats.
            summary.channels = int(table["channels"][0])
            summary.layout = "multi-channel" if multi_channel(summary.channels) else "single-channel"
    else:
        samples = np.diff(table.offsets)
    low, high = int(samples.min()), int(samples.max())
    summary.samples_min = low if summary.samples_min is None else min(summary.samples_min, low)
    summary.samples_max = high if summary.samples_max is None else max(summary.samples_max, high)

    if summary.first_counter is None:
        summary.first_counter = int(table["event_counter"][0])
        summary.first_timestamp = int(timestamps[0])
    summary.last_counter = int(table["event_counter"][-1])
    summary.last_timestamp = int(timestamps[-1])

    joined = counters if previous is None else np.concatenate(([previous], counters))
    breaks = np.flatnonzero((joined[1:] - joined[:-1]) % COUNTER_MODULUS != 1)
    if len(breaks) and summary.first_gap is None:
        at = int(breaks[0])
        # Positions in `joined` are one ahead of the step's own when the previous step's last
        # counter leads it.
        step_index = at + 1 if previous is None else at
        summary.first_gap = CounterGap(event_index=summary.events + step_index,
                                       previous=_signed_like(summary, int(joined[at])),
                                       counter=_signed_like(summary, int(joined[at + 1])))
    summary.counter_gaps += len(breaks)
    summary.events += count
    return int(counters[-1])


def _signed_like(summary: FileSummary, counter: int) -> int:
    """A counter as the file's own type shows it (WD1's are signed 32-bit)."""
    if summary.format == "WD1" and counter >= 1 << 31:
        return counter - COUNTER_MODULUS
    return counter

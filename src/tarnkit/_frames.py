"""Where a file's events lie, and decoding from any of them on: the compiled bulk reader seen
from the companion modules (many files, Dask partitions, live files, open). Every framing and
decoding decision is the compiled reader's; this module only carries its answers."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# ADAPT (phase B): bind to the compiled module's reader once it has landed.
from . import _bulk  # type: ignore[attr-defined]
from ._table import DamagedFileError, EventTable  # type: ignore[attr-defined]

FORMATS = ("WD1", "WD2")


def check_reader_type(reader_type: object) -> str:
    if reader_type not in FORMATS:
        raise ValueError(f"reader_type must be 'WD1' or 'WD2', not {reader_type!r}")
    return reader_type  # type: ignore[return-value]


@dataclass(frozen=True)
class Stop:
    """Why a read or scan stopped: where the next event starts, the bytes from there to the end of
    the data when that cut an event short, and the damage that stopped it, if any."""

    next_offset: int
    trailing_bytes: int
    damage: DamagedFileError | None


def channel_count(path: str, reader_type: str) -> int:
    """The file's layout as EventReader settles it: WD2's probed channel count, 1 for WD1."""
    return _bulk.probe_layout(path, reader_type)


class Cursor:
    """An open file positioned at one event, read on in file order by each call."""

    def __init__(self, path: str, reader_type: str, channels: int, offset: int = 0, event_index: int = 0) -> None:
        self.path = path
        self.reader_type = reader_type
        self._reader = _bulk.BulkReader(path, reader_type, channels, offset, event_index)

    @property
    def offset(self) -> int:
        return self._reader.offset

    @property
    def event_index(self) -> int:
        return self._reader.event_index

    def limit_to(self, size: int) -> None:
        """Bytes from `size` on count as not written yet: an event reaching past it is left for later."""
        self._reader.set_byte_limit(size)

    def read(self, max_events: int | None = None, max_bytes: int | None = None) -> tuple[EventTable, Stop]:
        return self._reader.decode(max_events, max_bytes)

    def scan(self, max_events: int | None = None) -> tuple[np.ndarray, np.ndarray, Stop]:
        """Byte offsets and value counts of the complete events, from the headers alone."""
        return self._reader.scan(max_events)

    def close(self) -> None:
        self._reader.close()


def probe_extent(path: str, size: int) -> int | None:
    """How many bytes from the start the WD2 layout probe reads for this file, known from the first
    header once the file's first `size` bytes hold it; None before."""
    return _bulk.probe_extent(path, size)

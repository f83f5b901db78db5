"""The bulk decoder of the C++ reader core (tarnkit._bulk) behind a small typed surface, for the
public functions of this package and for building more on them (ranges of a file decoded
separately, files still being written). Internal: names here may change between versions.

- probe_channel_count(path, reader_type): the layout decision EventReader makes (WD1: 1).
- FileReader(path, reader_type, channel_count=..., offset=..., event_index=...): decodes from a byte
  offset on, with the layout already known, so a file split into event ranges can be decoded range
  by range. `decode(...)` returns (EventTable, Stop); `scan(max_events)` reads only headers and
  returns per-event byte offsets and value counts; `set_byte_limit(n)` makes bytes from n on count
  as not written yet, so only events lying wholly below n are decoded and Stop.next_offset tells
  where the next incomplete event starts.
- Reader: what FileReader and streams.StreamReader both are to the reading functions.
- decode_files(paths, reader_type, threads, decode_after_failure): every file's complete events in
  one set of columns (see decode_files).
- thread_count(threads): the `threads=` argument of the public functions, checked (None: the
  machine's cores, at most MAX_DEFAULT_THREADS).
"""

from __future__ import annotations

import operator
import os
from dataclasses import dataclass
from typing import Any, Protocol, Union

import numpy as np
import numpy.typing as npt

from tarnkit import _bulk
from tarnkit.errors import Damage, DamagedFileError
from tarnkit.formats import event_format
from tarnkit.table import EventTable, UniformOffsets

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
UNLIMITED = 2**64 - 1
# Decoding one file runs into the memory's bandwidth long before a large machine's cores run out.
MAX_DEFAULT_THREADS = 8
# Far more threads than cores decode no faster: a larger count asked for is taken as this one.
MAX_THREADS = _bulk.MAX_THREADS
# The fewest bytes of events a thread is given (below, fewer threads or one); the tests lower it
# to split files of a few events.
MIN_RANGE_BYTES = _bulk.MIN_RANGE_BYTES


def default_threads() -> int:
    """The cores this process may run on, at most MAX_DEFAULT_THREADS."""
    count = getattr(os, "process_cpu_count", None)  # Python 3.13
    cores = count() if count is not None else len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    return max(1, min(cores or os.cpu_count() or 1, MAX_DEFAULT_THREADS))


def thread_count(threads: object) -> int:
    """`threads` as the number of threads a decode may use: a positive int (at most MAX_THREADS
    taken), or None for default_threads(). Anything else raises TypeError; zero or less, ValueError."""
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not hasattr(type(threads), "__index__"):
        raise TypeError(f"threads must be a positive int or None, not {type(threads).__name__}")
    count = operator.index(threads)  # type: ignore[arg-type]
    if count < 1:
        raise ValueError(f"threads must be at least 1, got {count}")
    return min(count, MAX_THREADS)


@dataclass(frozen=True)
class Stop:
    """Why a decode or scan call stopped, and where the reader now is.

    reason: "end" (end of the data; `trailing_bytes` from `next_offset` on are a torn event, read
    again by the next call), "events" (the event limit), "bytes" (the byte budget) or "damage"
    (`damage` says where; the reader stays at the damaged header).
    """

    reason: str
    next_offset: int
    trailing_bytes: int
    damage: Damage | None


def stop_of(raw: tuple[str, int, int, tuple[int, int, str] | None]) -> Stop:
    """The compiled module's stop tuple as a Stop."""
    reason, next_offset, trailing, damage = raw
    return Stop(reason, next_offset, trailing, Damage(*damage) if damage is not None else None)


def event_table(reader_type: str, columns: tuple[tuple[Any, ...], Any, Any], first_event: int, stop: Stop) -> EventTable:
    """The compiled module's (headers, values, offsets) as an EventTable that ended at `stop`."""
    headers, values, offsets = columns
    if stop.damage is not None:
        first_event = min(first_event, stop.damage.event_index)
    form = event_format(reader_type)
    header_columns = {key: np.frombuffer(column, dtype) for key, column, dtype in zip(form.keys, headers, form.header_dtypes)}
    return EventTable(
        form.name,
        header_columns,
        np.frombuffer(values, form.value_dtype),
        offsets_of(offsets, header_columns),
        first_event=first_event,
        trailing_bytes=stop.trailing_bytes,
        damage=stop.damage,
    )


def offsets_of(offsets: Any, columns: dict[str, npt.NDArray[Any]]) -> npt.NDArray[np.int64] | UniformOffsets:
    """The compiled module's offsets: a buffer of them, or the int every event's value count is
    when they are uniform (the header columns tell how many events there are)."""
    if isinstance(offsets, int):
        return UniformOffsets(len(next(iter(columns.values()))), offsets)
    return np.frombuffer(offsets, np.int64)


def file_paths(path: PathArg) -> tuple[bytes, str | bytes]:
    """The path as the system takes it, and as errors show it."""
    shown = os.fspath(path)
    if not isinstance(shown, (str, bytes)):
        raise TypeError(f"path must be str, bytes or os.PathLike, not {type(path).__name__}")
    return os.fsencode(shown), shown


def probe_layout(path: PathArg, reader_type: str) -> tuple[int, Damage | None]:
    """The file's channel count as EventReader settles it (WD2's channel probe; 1 for WD1), or the
    damage of a first header whose payload length is impossible (channel count then 1). I/O errors
    raise OSError naming the file, as do WD2 files too short for the probe."""
    name = event_format(reader_type).name
    fs_path, shown = file_paths(path)
    channel_count, damage = _bulk.probe(fs_path, shown, name)
    if damage is not None or channel_count is None:
        return 1, Damage(*damage) if damage is not None else None
    return channel_count, None


def probe_channel_count(path: PathArg, reader_type: str) -> int:
    """probe_layout, with damage raised as DamagedFileError."""
    channel_count, damage = probe_layout(path, reader_type)
    if damage is not None:
        raise damage.error(path)
    return channel_count


class Reader(Protocol):
    """What the reading functions ask of a reader, of a file (FileReader) or of a stream
    (streams.StreamReader): decode on from where the last call stopped, in file order."""

    @property
    def reader_type(self) -> str: ...

    @property
    def path(self) -> PathArg:
        """What errors name the source by."""
        ...

    @property
    def event_index(self) -> int:
        """Index of the next event."""
        ...

    def decode(self, *, max_events: int = UNLIMITED, max_bytes: int = UNLIMITED,
               skip_events: int = 0, threads: int = 1) -> tuple[EventTable, Stop]: ...

    def close(self) -> None: ...

    def __enter__(self) -> Reader: ...

    def __exit__(self, *exc_info: object) -> None: ...


class FileReader:
    """Decodes one file in file order from `offset` (the start of event `event_index`) on, with the
    given layout; each call continues where the last stopped. The file stays open until the reader
    is dropped or closed. Calls release the interpreter lock while reading; one call at a time."""

    def __init__(self, path: PathArg, reader_type: str, *, channel_count: int = 1, offset: int = 0,
                 event_index: int = 0) -> None:
        self.reader_type = event_format(reader_type).name
        self.path = path
        fs_path, shown = file_paths(path)
        self._reader: _bulk.Reader | None = _bulk.Reader(fs_path, shown, self.reader_type, channel_count, offset,
                                                         event_index)

    def _open(self) -> _bulk.Reader:
        if self._reader is None:
            raise ValueError("the reader is closed")
        return self._reader

    @property
    def offset(self) -> int:
        """File offset of the next event."""
        return self._open().offset

    @property
    def event_index(self) -> int:
        """Index in the file of the next event."""
        return self._open().event_index

    @property
    def channel_count(self) -> int:
        return self._open().channel_count

    def set_byte_limit(self, limit: int | None) -> None:
        """Bytes from `limit` on count as not there (None: read to the end of the file)."""
        self._open().set_byte_limit(limit)

    def decode(self, *, max_events: int = UNLIMITED, max_bytes: int = UNLIMITED,
               skip_events: int = 0, threads: int = 1) -> tuple[EventTable, Stop]:
        """The next events as a table: first `skip_events` are passed over (framed and checked, not
        kept), then at most `max_events` are kept, and no event that would take the table past
        `max_bytes` (header columns, offsets and samples) unless it is the first. The table's
        trailing_bytes and damage come from the Stop. Up to `threads` threads decode at once (a
        positive int, see thread_count); the table and the Stop are the same for every count."""
        reader = self._open()
        first_event = reader.event_index + skip_events
        headers, values, offsets, raw_stop = reader.decode(skip_events, max_events, max_bytes, threads,
                                                                MIN_RANGE_BYTES)
        stop = stop_of(raw_stop)
        return event_table(self.reader_type, (headers, values, offsets), first_event, stop), stop

    def scan(self, max_events: int = UNLIMITED) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], Stop]:
        """Reads headers only (payloads are passed over by seeking) for at most `max_events` complete
        events: the byte offset of each and its number of sample values."""
        byte_offsets, value_counts, raw_stop = self._open().scan(max_events)
        return np.frombuffer(byte_offsets, np.int64), np.frombuffer(value_counts, np.int64), stop_of(raw_stop)

    def close(self) -> None:
        self._reader = None

    def __enter__(self) -> FileReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


@dataclass(frozen=True)
class FileEnd:
    """How one file of decode_files ended: its events, or the error or damage that failed it."""

    events: int
    trailing_bytes: int
    damage: Damage | None
    error: OSError | None


def decode_files(paths: list[str], reader_type: str, threads: int, *, decode_after_failure: bool = True
                 ) -> tuple[dict[str, npt.NDArray[Any]], npt.NDArray[Any], npt.NDArray[np.int64] | UniformOffsets,
                            list[FileEnd]] | None:
    """The events of every file that does not fail, in file order, as one table, and each file's end:
    scanned (headers only) and then decoded straight into its slice of columns sized once, files and
    ranges of large files spread over `threads` threads. A file's events and end are those
    read_events would give; a file that grows meanwhile is taken as its scan found it. None when a
    file held other bytes at its decode than at its scan. A failed file adds no events; with
    decode_after_failure off, a failure leaves the columns empty. Returns header columns, values,
    offsets and the ends."""
    form = event_format(reader_type)
    shown = [file_paths(path) for path in paths]
    done = _bulk.read_many(tuple(fs for fs, _ in shown), tuple(name for _, name in shown), form.name, threads,
                           MIN_RANGE_BYTES, decode_after_failure)
    if done is None:
        return None
    headers, values, offsets, raw_ends = done
    ends = [FileEnd(events, trailing, Damage(*damage) if damage is not None else None, error)
            for events, trailing, damage, error in raw_ends]
    columns = {key: np.frombuffer(column, dtype) for key, column, dtype in zip(form.keys, headers, form.header_dtypes)}
    return columns, np.frombuffer(values, form.value_dtype), offsets_of(offsets, columns), ends


def open_reader(path: PathArg, reader_type: str) -> tuple[FileReader | None, Damage | None]:
    """A reader at the start of the file with the layout EventReader would use; no reader but the
    damage when the first header is already damaged."""
    channel_count, damage = probe_layout(path, reader_type)
    if damage is not None:
        return None, damage
    return FileReader(path, reader_type, channel_count=channel_count), None

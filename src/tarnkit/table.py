"""EventTable: a run of events as columns, one array per header key plus all samples in one block."""

from __future__ import annotations

import html
import os
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Self, overload

import numpy as np
import numpy.typing as npt

from tarnkit._bulk import arrow_schema, arrow_stream
from tarnkit.errors import Damage
from tarnkit.formats import PERIOD_UNITS_NS, EventFormat, FormatName, PeriodUnit, event_format

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, unused-ignore]


# Taken only the first time a table's unwritten offsets are asked for.
_MAKING_OFFSETS = threading.Lock()


def _new_lock_after_fork() -> None:
    """A child forked while another thread made offsets inherits the lock held by a thread it does
    not have: nothing would ever release it, and its first table to make offsets would wait
    forever. The child's tables are its own, so a fresh lock serves it."""
    global _MAKING_OFFSETS
    _MAKING_OFFSETS = threading.Lock()


if hasattr(os, "register_at_fork"):  # not on Windows, which has no fork
    os.register_at_fork(after_in_child=_new_lock_after_fork)


@dataclass(frozen=True, slots=True)
class UniformOffsets:
    """The offsets of `events` events of `width` values each, not written out: event i's values
    start at i * width."""

    events: int
    width: int

    def start(self, row: int) -> int:
        return row * self.width


class EventTable:
    """Events `first_event` to `first_event + len(table) - 1` of one file.

    ``table[key]`` is one array per header key (``keys()``, in the order of EventReader's dicts),
    ``values`` every sample of every event in file order, and ``offsets`` (int64, one more than
    events) where each event's samples start: event i holds ``values[offsets[i]:offsets[i + 1]]``.
    ``trailing_bytes`` counts the bytes after the last complete event when the end of the file was
    reached (a torn last event); ``damage`` says where and why reading stopped early, if it did.
    ``table[10:20]`` is a table of those events over the same memory (see __getitem__).

    When every event has the same number of values, the table may hold just that number
    (UniformOffsets): ``offsets`` is then made on first access and kept.
    """

    __slots__ = ("_format", "_columns", "_values", "_offsets", "_uniform", "_first_event", "_trailing_bytes",
                 "_damage")

    def __init__(
        self,
        reader_type: str,
        columns: dict[str, npt.NDArray[Any]],
        values: npt.NDArray[Any],
        offsets: npt.NDArray[np.int64] | UniformOffsets,
        *,
        first_event: int = 0,
        trailing_bytes: int = 0,
        damage: Damage | None = None,
    ) -> None:
        self._format: EventFormat = event_format(reader_type)
        self._columns = columns
        self._values = values
        # Either the offsets, or their uniform form and (once asked for) the offsets made from it.
        self._uniform: UniformOffsets | None = None
        self._offsets: npt.NDArray[np.int64] | None = None
        if isinstance(offsets, UniformOffsets):
            self._uniform = offsets
        else:
            self._offsets = offsets
        self._first_event = first_event
        self._trailing_bytes = trailing_bytes
        self._damage = damage

    @classmethod
    def empty(cls, reader_type: str, **details: Any) -> EventTable:
        """A table of no events, with the columns and types of the format."""
        form = event_format(reader_type)
        columns = {key: np.empty(0, dtype) for key, dtype in zip(form.keys, form.header_dtypes)}
        return cls(reader_type, columns, np.empty(0, form.value_dtype), np.zeros(1, np.int64), **details)

    # --- the columns -------------------------------------------------------------------------

    def __len__(self) -> int:
        if self._uniform is not None:
            return self._uniform.events
        return len(self.offsets) - 1

    def _start(self, row: int) -> int:
        """Where event `row`'s values start in `values`."""
        if self._uniform is not None:
            return self._uniform.start(row)
        return int(self.offsets[row])

    @property
    def offset_form(self) -> npt.NDArray[np.int64] | UniformOffsets:
        """The offsets as the table holds them, for a table over the same events: their uniform form
        when it has one (nothing is made), else the offsets."""
        return self._uniform if self._uniform is not None else self.offsets

    @property
    def reader_type(self) -> FormatName:
        """The format the events were read as: "WD1" or "WD2", in capitals whatever was passed."""
        return self._format.name

    def keys(self) -> tuple[str, ...]:
        """The header keys, in the order of EventReader's dicts (without "data")."""
        return self._format.keys

    @overload
    def __getitem__(self, key: str) -> npt.NDArray[Any]: ...
    @overload
    def __getitem__(self, key: slice) -> Self: ...

    def __getitem__(self, key: str | slice) -> npt.NDArray[Any] | Self:
        """``table[key]``: the column of a header key. ``table[start:stop]``: a table of those events
        (negative bounds count from the end, as for lists) whose columns and ``values`` are views of
        this table's, nothing copied but ``offsets``, which start again at 0 so that every table's
        event i holds values[offsets[i]:offsets[i + 1]]. The slice keeps ``trailing_bytes`` and
        ``damage`` only when it reaches this table's last event: they tell what follows that event,
        as the last step of iterate_events carries them. A step other than 1 is refused: its events
        lie apart in ``values`` and would need a copy (take ``table[key][::step]`` per column)."""
        if isinstance(key, slice):
            return self._slice(key)
        try:
            return self._columns[key]
        except KeyError:
            hint = " (samples are in .values/.offsets, or .data)" if key == "data" else ""
            if isinstance(key, int):
                hint = " (an event is table.event(i); a range of events table[i:j])"
            raise KeyError(f"{key!r} is not a {self.reader_type} header key{hint}; keys: {self.keys()}") from None

    def _slice(self, rows: slice) -> Self:
        if rows.step not in (None, 1):
            raise ValueError(f"a table slice takes every event in its range, not a step of {rows.step}: "
                             "a step would copy the samples (slice the columns instead)")
        start, stop, _ = rows.indices(len(self))
        stop = max(start, stop)
        columns = {key: column[start:stop] for key, column in self._columns.items()}
        begin, end = self._start(start), self._start(stop)
        # The samples stay a view; the offsets are rebased, a copy of 8 bytes per event, so that
        # offsets[0] is 0 in every table and `values` holds exactly the slice's samples. Uniform
        # offsets stay uniform.
        offsets: npt.NDArray[np.int64] | UniformOffsets
        if self._uniform is not None:
            offsets = UniformOffsets(stop - start, self._uniform.width)
        else:
            offsets = self.offsets[start : stop + 1] - begin
        at_end = stop == len(self)
        return self._with_rows(columns, self._values[begin:end], offsets, first_event=self._first_event + start,
                               trailing_bytes=self._trailing_bytes if at_end else 0,
                               damage=self._damage if at_end else None)

    def _with_rows(self, columns: dict[str, npt.NDArray[Any]], values: npt.NDArray[Any],
                   offsets: npt.NDArray[np.int64] | UniformOffsets, *, first_event: int, trailing_bytes: int,
                   damage: Damage | None) -> Self:
        """A table of the same kind over other rows (a subclass keeps what describes its files)."""
        return type(self)(self.reader_type, columns, values, offsets, first_event=first_event,
                          trailing_bytes=trailing_bytes, damage=damage)

    def __contains__(self, key: object) -> bool:
        return key in self._columns

    @property
    def values(self) -> npt.NDArray[Any]:
        """Every event's samples, concatenated in file order (uint16 for WD1, float32 for WD2)."""
        return self._values

    @property
    def offsets(self) -> npt.NDArray[np.int64]:
        """Where each event's samples start in `values` (int64, one more than events, the first 0):
        event i holds values[offsets[i]:offsets[i + 1]]."""
        made = self._offsets
        if made is None:
            # Made once under a lock, so that threads asking at once all get the one array the
            # table keeps (writable, as written offsets are), never one of their own.
            with _MAKING_OFFSETS:
                made = self._offsets
                if made is None:
                    uniform = self._uniform
                    assert uniform is not None
                    made = np.arange(uniform.events + 1, dtype=np.int64) * uniform.width
                    self._offsets = made
        return made

    @property
    def data(self) -> npt.NDArray[Any]:
        """The samples as a 2-D view, one row per event, when every event has the same number."""
        count = len(self)
        if count == 0:
            return self._values.reshape(0, 0)
        if self._uniform is not None:
            return self._values.reshape(count, self._uniform.width)
        offsets = self.offsets
        width = int(offsets[1] - offsets[0])
        other = first_other_length(offsets, width)
        if other is not None:
            raise ValueError(
                f"events differ in length, so there is no 2-D data: event {self._first_event} has {width} values, "
                f"event {self._first_event + other[0]} has {other[1]} (use .values and .offsets)"
            )
        return self._values.reshape(count, width)

    @property
    def first_event(self) -> int:
        """Index in the file of the table's first event."""
        return self._first_event

    @property
    def trailing_bytes(self) -> int:
        """Bytes after the last complete event when reading reached the end of the file: a torn
        last event, left out (0 when the file ends with a whole event, or reading stopped earlier)."""
        return self._trailing_bytes

    @property
    def damage(self) -> Damage | None:
        """Where reading stopped on a damaged header and why (errors="stop"), or None."""
        return self._damage

    # --- multi-channel samples and time ------------------------------------------------------

    @property
    def channel_data(self) -> npt.NDArray[Any]:
        """The samples as a 3-D view (events, channels, samples per channel), when every event has
        the same number of samples per channel and of channels: a multi-channel WD2 event holds its
        channels one after the other, as in the file. WD1 events are one channel each. Otherwise
        ValueError names the first event that differs."""
        block = self.data
        count, width = block.shape
        if self._format.name == "WD1" or count == 0:
            return block.reshape(count, 1 if count else 0, width)
        samples = self._columns["samples"]
        other = np.flatnonzero(samples != samples[0])
        if other.size:
            row = int(other[0])
            raise ValueError(f"events differ in samples per channel, so there is no 3-D channel data: event "
                             f"{self._first_event} has {int(samples[0])}, event {self._first_event + row} has "
                             f"{int(samples[row])} (use .event(i) per event)")
        per_channel = int(samples[0])
        # The payload holds `samples` values for each of the file's channels; with no samples the
        # channel count shows only in the first header (the file's count in either layout).
        channels = width // per_channel if per_channel else max(1, int(self._columns["channels"][0]))
        return block.reshape(count, channels, per_channel)

    def time_axis(self, period_unit: PeriodUnit = "ps") -> npt.NDArray[np.float64]:
        """The time of each sample of a channel from the event's start, in nanoseconds (float64, one
        per sample), from WD2's `sampling_period`. The files do not say its unit: `period_unit` does
        ("ps", the digitizers' picoseconds, by default; "ns" or "fs"). Every event must share one
        sampling period and sample count, else ValueError; WD1 has no sampling period (TypeError)."""
        if self._format.name != "WD2":
            raise TypeError("WD1 events have no sampling period: their samples are numbered, not timed")
        if period_unit not in PERIOD_UNITS_NS:
            raise ValueError(f"period_unit must be one of {', '.join(PERIOD_UNITS_NS)}, not {period_unit!r}")
        if len(self) == 0:
            return np.empty(0, np.float64)
        for key in ("sampling_period", "samples"):
            column = self._columns[key]
            other = np.flatnonzero(column != column[0])
            if other.size:
                row = int(other[0])
                raise ValueError(f"events differ in {key}, so there is no one time axis: event {self._first_event} "
                                 f"has {int(column[0])}, event {self._first_event + row} has {int(column[row])}")
        step = float(self._columns["sampling_period"][0]) * PERIOD_UNITS_NS[period_unit]
        return np.arange(int(self._columns["samples"][0]), dtype=np.float64) * step

    # --- events one at a time ----------------------------------------------------------------

    def event(self, index: int) -> dict[str, Any]:
        """Event `index` of the table (negative counts from the end) as EventReader's dict: the header
        values as ints in the same key order, then "data", a view of its samples."""
        count = len(self)
        position = index + count if index < 0 else index
        if not 0 <= position < count:
            raise IndexError(f"event index {index} out of range for a table of {count} events")
        event: dict[str, Any] = {key: int(self._columns[key][position]) for key in self._format.keys}
        event["data"] = self._values[self._start(position) : self._start(position + 1)]
        return event

    def __iter__(self) -> Iterator[dict[str, Any]]:
        """The events as EventReader's dicts, in file order."""
        for index in range(len(self)):
            yield self.event(index)

    def __repr__(self) -> str:
        details = f", trailing_bytes={self._trailing_bytes}" if self._trailing_bytes else ""
        if self._damage is not None:
            details += f", damage={self._damage}"
        return (f"<EventTable {self.reader_type}: {len(self)} events from {self._first_event}, "
                f"{len(self._values)} values{details}>")

    def _repr_html_(self) -> str:
        """The table in a notebook: events, keys and their types, samples, trailing bytes, damage."""
        body = "".join(f"<tr><th style=\"text-align:left\">{html.escape(name)}</th><td style=\"text-align:left\">"
                       f"{html.escape(value)}</td></tr>" for name, value in self._html_rows())
        return f"<table><caption>{html.escape(type(self).__name__)} {self.reader_type}</caption>{body}</table>"

    def _html_rows(self) -> list[tuple[str, str]]:
        """The (name, text) rows of _repr_html_; a subclass adds what describes its files."""
        return [("events", f"{len(self)} (file events {self._first_event} to {self._first_event + len(self) - 1})"
                 if len(self) else "0"),
                *((key, str(self._columns[key].dtype)) for key in self.keys()),
                ("values", f"{len(self._values)} {self._values.dtype} samples in .values / .offsets"),
                ("trailing bytes", str(self._trailing_bytes)),
                ("damage", "none" if self._damage is None else
                 f"reading stopped at event {self._damage.event_index}, byte offset {self._damage.byte_offset}: "
                 f"{self._damage.reason}")]

    # --- conversions (optional dependencies, imported on first use) ---------------------------

    def to_pandas(self, *, expand_data: bool = False) -> pandas.DataFrame:
        """A DataFrame indexed by event index in the file: one column per header key, then "data" as
        one array per event, or with `expand_data` the 2-D samples as columns data_0, data_1, ..."""
        from tarnkit.conversions import table_to_pandas

        return table_to_pandas(self, expand_data=expand_data)

    def to_arrow(self) -> pyarrow.Table:
        """A pyarrow Table: the header columns, and "data" as a large list column over `values` and
        `offsets` (without copying the samples)."""
        from tarnkit.conversions import table_to_arrow

        return table_to_arrow(self)

    # --- the Arrow PyCapsule interface (no pyarrow needed) -------------------------------------

    def _arrow_fields(self) -> list[tuple[str, Any]]:
        """The columns in to_arrow's order: the format's header keys, "data" as a large list over
        `values` and `offsets`, then any columns a subclass adds to keys()."""
        header = self._format.keys
        fields: list[tuple[str, Any]] = [(key, self._columns[key]) for key in header]
        fields.append(("data", (self._values, self.offsets)))
        fields.extend((key, self._columns[key]) for key in self.keys()[len(header):])
        return fields

    def __arrow_c_schema__(self) -> Any:
        """The Arrow schema of `__arrow_c_stream__`, as a PyCapsule named "arrow_schema"."""
        return arrow_schema(self._arrow_fields())

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        """The table as an Arrow C stream of one record batch (a PyCapsule named "arrow_array_stream"),
        with the schema of to_arrow; its buffers are the table's arrays, not copies, kept alive until
        the consumer releases the stream. A `requested_schema` is not cast to: the stream comes in its
        own schema, which the consumer checks, as the interface allows."""
        return arrow_stream(self._arrow_fields())


def first_other_length(offsets: npt.NDArray[np.int64], width: int) -> tuple[int, int] | None:
    """The first event (its index in the table and its value count) whose length is not `width`,
    or None when every event has `width` values."""
    lengths = np.diff(offsets)
    differing = np.flatnonzero(lengths != width)
    if not differing.size:
        return None
    row = int(differing[0])
    return row, int(lengths[row])

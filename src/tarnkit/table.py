"""EventTable: a run of events as columns, one array per header key plus all samples in one block."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from tarnkit._bulk import arrow_schema, arrow_stream
from tarnkit.errors import Damage
from tarnkit.formats import EventFormat, event_format

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, unused-ignore]


class EventTable:
    """Events `first_event` to `first_event + len(table) - 1` of one file.

    ``table[key]`` is one array per header key (``keys()``, in the order of EventReader's dicts),
    ``values`` every sample of every event in file order, and ``offsets`` (int64, one more than
    events) where each event's samples start: event i holds ``values[offsets[i]:offsets[i + 1]]``.
    ``trailing_bytes`` counts the bytes after the last complete event when the end of the file was
    reached (a torn last event); ``damage`` says where and why reading stopped early, if it did.
    """

    __slots__ = ("_format", "_columns", "_values", "_offsets", "_first_event", "_trailing_bytes", "_damage")

    def __init__(
        self,
        reader_type: str,
        columns: dict[str, npt.NDArray[Any]],
        values: npt.NDArray[Any],
        offsets: npt.NDArray[np.int64],
        *,
        first_event: int = 0,
        trailing_bytes: int = 0,
        damage: Damage | None = None,
    ) -> None:
        self._format: EventFormat = event_format(reader_type)
        self._columns = columns
        self._values = values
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
        return len(self._offsets) - 1

    @property
    def reader_type(self) -> str:
        return self._format.name

    def keys(self) -> tuple[str, ...]:
        """The header keys, in the order of EventReader's dicts (without "data")."""
        return self._format.keys

    def __getitem__(self, key: str) -> npt.NDArray[Any]:
        try:
            return self._columns[key]
        except KeyError:
            hint = " (samples are in .values/.offsets, or .data)" if key == "data" else ""
            raise KeyError(f"{key!r} is not a {self.reader_type} header key{hint}; keys: {self.keys()}") from None

    def __contains__(self, key: object) -> bool:
        return key in self._columns

    @property
    def values(self) -> npt.NDArray[Any]:
        """Every event's samples, concatenated in file order (uint16 for WD1, float32 for WD2)."""
        return self._values

    @property
    def offsets(self) -> npt.NDArray[np.int64]:
        return self._offsets

    @property
    def data(self) -> npt.NDArray[Any]:
        """The samples as a 2-D view, one row per event, when every event has the same number."""
        count = len(self)
        if count == 0:
            return self._values.reshape(0, 0)
        width = int(self._offsets[1] - self._offsets[0])
        other = first_other_length(self._offsets, width)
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
        return self._trailing_bytes

    @property
    def damage(self) -> Damage | None:
        return self._damage

    # --- events one at a time ----------------------------------------------------------------

    def event(self, index: int) -> dict[str, Any]:
        """Event `index` of the table (negative counts from the end) as EventReader's dict: the header
        values as ints in the same key order, then "data", a view of its samples."""
        count = len(self)
        position = index + count if index < 0 else index
        if not 0 <= position < count:
            raise IndexError(f"event index {index} out of range for a table of {count} events")
        event: dict[str, Any] = {key: int(self._columns[key][position]) for key in self._format.keys}
        event["data"] = self._values[self._offsets[position] : self._offsets[position + 1]]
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
        fields.append(("data", (self._values, self._offsets)))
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

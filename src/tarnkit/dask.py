"""Dask collections over many run files: a dataframe of the header columns and an array of the
samples, one partition per file or per range of events, nothing read until they are computed.

Needs the optional extra: pip install 'tarn[dask]' (Dask with its dataframe and array parts, and
`distributed` for clusters)."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from ._frames import Cursor, channel_count, check_reader_type
from ._table import EventTable, header_dtypes, parse_step_size, read_events  # type: ignore[attr-defined]
from .many import FILE_COLUMNS, PathsArgument, expand_paths

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd
except ImportError as error:  # the extra is optional; say which one brings it
    raise ImportError(
        f"tarnkit.dask needs Dask, which is not installed ({error}); install it with: pip install 'tarn[dask]'"
    ) from error

if TYPE_CHECKING:
    import dask.array
    import dask.dataframe

__all__ = ["events_dataframe", "samples_array"]

FILE_COLUMN_DTYPES = {"file": np.dtype(np.int32), "event_index": np.dtype(np.int64)}


@dataclass(frozen=True)
class Part:
    """One partition: events [first_event, first_event + count) of one file, starting at byte
    `offset`, or the whole file when `count` is None (then nothing is known of it before reading)."""

    file: int
    path: str
    first_event: int = 0
    count: int | None = None
    offset: int = 0
    channels: int = 1


def read_part(part: Part, reader_type: str) -> EventTable:
    if part.count is None:
        return read_events(part.path, reader_type)
    cursor = Cursor(part.path, reader_type, part.channels, part.offset, part.first_event)
    try:
        table, stop = cursor.read(max_events=part.count)
    finally:
        cursor.close()
    if stop.damage is not None:
        raise stop.damage
    if len(table) != part.count:
        # The file has changed since its headers were scanned.
        raise RuntimeError(
            f"{part.path}: {part.count} events were found at offset {part.offset} when the partitions were "
            f"planned, {len(table)} now"
        )
    return table


class FrameLoader:
    """Reads one partition into a pandas DataFrame. A plain picklable object: Dask ships it to the
    workers with each task."""

    def __init__(self, reader_type: str, columns: list[str]) -> None:
        self.reader_type = reader_type
        self.columns = columns

    def __call__(self, part: Part) -> pd.DataFrame:
        table = read_part(part, self.reader_type)
        data: dict[str, np.ndarray] = {}
        for key in self.columns:
            if key == "file":
                data[key] = np.full(len(table), part.file, dtype=np.int32)
            elif key == "event_index":
                data[key] = np.arange(part.first_event, part.first_event + len(table), dtype=np.int64)
            else:
                data[key] = table[key]
        return pd.DataFrame(data, columns=self.columns)


def frame_meta(reader_type: str, columns: list[str]) -> pd.DataFrame:
    dtypes = {**header_dtypes(reader_type), **FILE_COLUMN_DTYPES}
    return pd.DataFrame({key: np.empty(0, dtype=dtypes[key]) for key in columns}, columns=columns)


def choose_columns(reader_type: str, columns: Sequence[str] | None) -> list[str]:
    keys = list(header_dtypes(reader_type))
    if columns is None:
        return keys + list(FILE_COLUMNS)
    unknown = [key for key in columns if key not in keys and key not in FILE_COLUMNS]
    if unknown:
        raise ValueError(f"no column {unknown[0]!r} in {reader_type} events; there are {', '.join(keys)}")
    # The file columns always come along: they say where each row came from.
    return [key for key in columns if key not in FILE_COLUMNS] + list(FILE_COLUMNS)


@dataclass(frozen=True)
class FilePlan:
    """What a scan of one file's headers found: its layout, and each complete event's byte offset
    and value count."""

    channels: int
    offsets: np.ndarray
    value_counts: np.ndarray
    end: int  # where the last complete event ends


def plan_file(path: str, reader_type: str) -> FilePlan:
    channels = channel_count(path, reader_type)
    cursor = Cursor(path, reader_type, channels)
    try:
        offsets, value_counts, stop = cursor.scan()
    finally:
        cursor.close()
    if stop.damage is not None:
        raise stop.damage
    return FilePlan(channels, offsets, value_counts, stop.next_offset)


def plan_files(paths: list[str], reader_type: str) -> list[FilePlan]:
    """Scans the files' headers as Dask tasks: on a cluster the workers scan, in parallel."""
    return list(dask.compute(*[dask.delayed(plan_file, pure=False)(path, reader_type) for path in paths]))


def split(plan: FilePlan, file: int, path: str, step_size: int | str) -> list[Part]:
    """The file's events in consecutive ranges of `step_size` events or about that many bytes."""
    count = len(plan.value_counts)
    if isinstance(step_size, int):
        starts = list(range(0, count, step_size))
    else:
        budget = parse_step_size(step_size)
        event_bytes = np.diff(np.append(plan.offsets, plan.end))
        starts, taken = [0] if count else [], 0
        for i, size in enumerate(event_bytes):
            if taken and taken + size > budget:
                starts.append(i)
                taken = 0
            taken += int(size)
    bounds = starts + [count]
    return [
        Part(file, path, start, stop - start, int(plan.offsets[start]), plan.channels)
        for start, stop in zip(bounds, bounds[1:])
    ]


def events_dataframe(
    paths: PathsArgument,
    reader_type: str,
    *,
    columns: Sequence[str] | None = None,
    step_size: int | str | None = None,
) -> dask.dataframe.DataFrame:
    """The header columns of every event (all, or `columns` in that order) with `file` (index into
    the list of paths) and `event_index` (within its file) last. One partition per file; with
    `step_size` (an event count, or a size such as "100 MB") files are split into event ranges,
    found by a scan of their headers when this is called. Without step_size nothing is read before
    the dataframe is computed. A damaged file fails its partition with DamagedFileError."""
    check_reader_type(reader_type)
    files = expand_paths(paths)
    chosen = choose_columns(reader_type, columns)
    if step_size is None:
        parts = [Part(file, path) for file, path in enumerate(files)]
    else:
        if isinstance(step_size, int) and step_size < 1:
            raise ValueError(f"step_size must be at least 1, not {step_size}")
        plans = plan_files(files, reader_type)
        parts = [part for file, (path, plan) in enumerate(zip(files, plans)) for part in split(plan, file, path, step_size)]
    if not parts:
        return dd.from_pandas(frame_meta(reader_type, chosen), npartitions=1)
    return dd.from_map(
        FrameLoader(reader_type, chosen),
        parts,
        meta=frame_meta(reader_type, chosen),
        divisions=None,
        label=f"tarnkit-{reader_type.lower()}-events",
        enforce_metadata=False,
    )


def read_block(part: Part, reader_type: str, width: int) -> np.ndarray:
    table = read_part(part, reader_type)
    lengths = np.diff(table.offsets)
    differing = np.flatnonzero(lengths != width)
    if len(differing):
        row = int(differing[0])
        raise ValueError(
            f"events differ in length: {part.path} event {part.first_event + row} has {lengths[row]} values, "
            f"not {width}"
        )
    return table.values.reshape(len(table), width)


def samples_array(paths: PathsArgument, reader_type: str, *, width: int | None = None) -> dask.array.Array:
    """Every event's samples as one (events, k) array, one block per file, when every event of
    every file holds k values; ValueError naming the first event that differs otherwise.

    Without `width`, the files' headers are scanned when this is called (as Dask tasks, so on a
    cluster the workers scan), which gives the array its exact shape and refuses differing events
    at once; no sample is read until the array is computed. With `width` (k, known beforehand)
    nothing is read until then: the blocks' lengths are unknown (NaN) and an event of another
    length fails its block's computation."""
    check_reader_type(reader_type)
    files = expand_paths(paths)
    dtype = np.dtype(np.uint16 if reader_type == "WD1" else np.float32)
    if width is not None:
        if width < 0:
            raise ValueError(f"width must not be negative, not {width}")
        blocks = [
            da.from_delayed(
                dask.delayed(read_block, pure=True)(Part(file, path), reader_type, width),
                shape=(np.nan, width),
                dtype=dtype,
            )
            for file, path in enumerate(files)
        ]
        return da.concatenate(blocks, axis=0) if blocks else da.empty((0, width), dtype=dtype)
    plans = plan_files(files, reader_type)
    width = None
    first = ("", 0)
    scanned: list[Any] = []
    for file, (path, plan) in enumerate(zip(files, plans)):
        if not len(plan.value_counts):
            continue
        if width is None:
            width, first = int(plan.value_counts[0]), (path, 0)
        differing = np.flatnonzero(plan.value_counts != width)
        if len(differing):
            raise ValueError(
                f"events differ in length: {first[0]} event {first[1]} has {width} values, "
                f"{path} event {differing[0]} has {plan.value_counts[differing[0]]}"
            )
        count = len(plan.value_counts)
        part = Part(file, path, 0, count, 0, plan.channels)
        block = dask.delayed(read_block, pure=True)(part, reader_type, width)
        scanned.append(da.from_delayed(block, shape=(count, width), dtype=dtype))
    if not scanned:
        return da.empty((0, 0), dtype=dtype)
    return da.concatenate(scanned, axis=0)

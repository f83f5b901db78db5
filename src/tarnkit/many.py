"""Many run files as one table: read_many reads each file and joins them with two columns telling
where each event came from; concatenate joins tables already read."""

from __future__ import annotations

import glob
import os
from collections.abc import Iterable, Sequence

import numpy as np

from ._frames import check_reader_type
from ._table import EventTable, read_events  # type: ignore[attr-defined]

# Columns that a many-file table adds after the header columns: the file's index in `files`, and
# the event's index within its file.
FILE_COLUMNS = ("file", "event_index")

PathsArgument = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]


def expand_paths(paths: PathsArgument) -> list[str]:
    """A list of paths as given, or the sorted matches of one glob pattern (a str or PathLike with
    wildcards); a pattern matching nothing raises FileNotFoundError naming it."""
    if isinstance(paths, (str, os.PathLike)):
        pattern = os.fspath(paths)
        if not glob.has_magic(pattern):
            return [pattern]
        matches = sorted(glob.glob(pattern))
        if not matches:
            raise FileNotFoundError(2, "no file matches the pattern", pattern)
        return matches
    return [os.fspath(path) for path in paths]


def read_many(paths: PathsArgument, reader_type: str) -> EventTable:
    """The events of every file, in the order of `paths`, as one table with the extra columns
    `file` (int32, an index into `t.files`) and `event_index` (int64, within its file). A damaged
    file raises DamagedFileError naming it, as read_events does."""
    check_reader_type(reader_type)
    files = expand_paths(paths)
    tables = [read_events(path, reader_type) for path in files]
    if not tables:
        return EventTable.empty(reader_type).with_files([], np.empty(0, np.int32), np.empty(0, np.int64))
    file_index = np.repeat(np.arange(len(tables), dtype=np.int32), [len(table) for table in tables])
    event_index = np.concatenate([np.arange(len(table), dtype=np.int64) for table in tables])
    return join(tables).with_files(files, file_index, event_index)


def concatenate(tables: Sequence[EventTable]) -> EventTable:
    """The events of every table, in order. Tables of many files keep their columns, with the file
    indices renumbered into the joined `files`; tables of one file each give a table without them."""
    tables = list(tables)
    if not tables:
        raise ValueError("concatenate needs at least one table")
    formats = sorted({table.reader_type for table in tables})
    if len(formats) > 1:
        raise ValueError(f"cannot concatenate {' and '.join(formats)} tables")
    with_files = [table.files is not None for table in tables]
    if not any(with_files):
        return join(tables)
    if not all(with_files):
        raise ValueError("cannot concatenate tables with and without file columns")
    files: list[str] = []
    file_index = []
    for table in tables:
        file_index.append(table["file"] + np.int32(len(files)))
        files.extend(table.files)
    event_index = np.concatenate([table["event_index"] for table in tables])
    return join(tables).with_files(files, np.concatenate(file_index).astype(np.int32), event_index)


def join(tables: Sequence[EventTable]) -> EventTable:
    """Header columns, values and offsets of the tables end to end (file columns dropped)."""
    first = tables[0]
    columns = {key: np.concatenate([table[key] for table in tables]) for key in first.header_keys()}
    values = np.concatenate([table.values for table in tables])
    starts = np.cumsum([0] + [len(table.values) for table in tables[:-1]], dtype=np.int64)
    offsets = np.concatenate([[0]] + [table.offsets[1:] + start for table, start in zip(tables, starts)]).astype(np.int64)
    return EventTable.from_columns(first.reader_type, columns, values, offsets)

"""Many run files as one table: read_many reads each file and joins them with two columns telling
where each event came from, or leaves out the files it cannot read (errors="skip"); concatenate
joins tables already read."""

from __future__ import annotations

import glob
import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Self

import numpy as np
import numpy.typing as npt

from tarnkit._extras import import_extra
from tarnkit._lowlevel import decode_files, thread_count
from tarnkit._remote import remote_faults
from tarnkit._source import Source, classify
from tarnkit.errors import Damage, DamagedFileError, SkippedFile
from tarnkit.formats import event_format
from tarnkit.reading import named_damage, read_events, torn_start_hint
from tarnkit.table import EventTable, UniformOffsets

if TYPE_CHECKING:
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

# Columns that a many-file table has after the header columns: the file's index in `files`
# (int32), and the event's index within its file (int64).
FILE_COLUMNS = ("file", "event_index")

PathsArgument = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]

ERRORS = ("raise", "skip")

# The files a notebook's view of a many-file table names before it says how many more there are.
HTML_FILES_SHOWN = 5


class ManyFileTable(EventTable):
    """An EventTable of events from several files: `files` lists them, and the columns `file` (an
    index into `files`) and `event_index` (within that file) follow the header columns in keys().
    `event(i)` is still EventReader's dict; `trailing_bytes` adds up the files' torn tails.
    `skipped` lists the files read_many(errors="skip") left out, which stay in `files` with no events."""

    __slots__ = ("_files", "_skipped")

    def __init__(
        self,
        reader_type: str,
        columns: dict[str, npt.NDArray[Any]],
        values: npt.NDArray[Any],
        offsets: npt.NDArray[np.int64] | UniformOffsets,
        *,
        files: list[str],
        trailing_bytes: int = 0,
        skipped: tuple[SkippedFile, ...] = (),
    ) -> None:
        super().__init__(reader_type, columns, values, offsets, trailing_bytes=trailing_bytes)
        self._files = files
        self._skipped = skipped

    @property
    def files(self) -> list[str]:
        """Every file given, in order, the skipped ones too: the `file` column indexes this list."""
        return self._files

    @property
    def skipped(self) -> tuple[SkippedFile, ...]:
        """The files left out by read_many(errors="skip"), in file order, each with the error reading
        it raised; empty when every file was read."""
        return self._skipped

    def keys(self) -> tuple[str, ...]:
        """The header keys in the order of EventReader's dicts, then "file" and "event_index"."""
        return super().keys() + FILE_COLUMNS

    def _with_rows(self, columns: dict[str, npt.NDArray[Any]], values: npt.NDArray[Any],
                   offsets: npt.NDArray[np.int64] | UniformOffsets, *, first_event: int, trailing_bytes: int,
                   damage: Damage | None) -> Self:
        # `files` and `skipped` stay whole, so the `file` column still indexes `files`; the torn
        # tails added up stay with the slice that reaches the end, as with one file.
        return type(self)(self.reader_type, columns, values, offsets, files=self._files,
                          trailing_bytes=trailing_bytes, skipped=self._skipped)

    def to_arrow(self) -> pyarrow.Table:
        """As EventTable.to_arrow, with the file columns after "data" (never null, as the others)."""
        table = super().to_arrow()
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]  # there: the call above needs it

        for key in FILE_COLUMNS:
            field = pa.field(key, pa.from_numpy_dtype(self[key].dtype), nullable=False)
            table = table.append_column(field, [self[key]])
        return table

    def _html_rows(self) -> list[tuple[str, str]]:
        """EventTable's rows, then the files (the first few of many) and those skipped, each named
        with its index, which the `file` column holds."""
        rows = super()._html_rows()
        files = [f"{index}: {path}" for index, path in enumerate(self._files[:HTML_FILES_SHOWN])]
        rows.append((f"files ({len(self._files)})", _first_few(files, len(self._files))))
        if self._skipped:
            skipped = [f"{record.path}: {type(record.error).__name__}" for record in self._skipped[:HTML_FILES_SHOWN]]
            rows.append((f"skipped ({len(self._skipped)})", _first_few(skipped, len(self._skipped))))
        return rows

    def __repr__(self) -> str:
        left_out = f", {len(self._skipped)} skipped" if self._skipped else ""
        return f"<ManyFileTable {self.reader_type}: {len(self)} events from {len(self._files)} files{left_out}>"


def _first_few(shown: list[str], count: int) -> str:
    """The first few of `count` texts, joined, and how many more there are."""
    more = [f"... and {count - len(shown)} more"] if count > len(shown) else []
    return "; ".join(shown + more) or "none"


def expand_paths(paths: PathsArgument) -> list[str]:
    """A list of paths as given, or the sorted matches of one glob pattern (a str or PathLike with
    wildcards); a pattern matching nothing raises FileNotFoundError naming it. A path that exists
    is taken as it is, wildcard characters and all ("run[1].wd1" names that file)."""
    if isinstance(paths, (str, os.PathLike)):
        pattern = os.fspath(paths)
        if not glob.has_magic(pattern) or os.path.lexists(pattern):
            return [pattern]
        matches = sorted(glob.glob(pattern))
        if not matches:
            raise FileNotFoundError(2, "no file matches the pattern", pattern)
        return matches
    return [os.fspath(path) for path in paths]


def expand_sources(paths: PathsArgument, storage_options: dict[str, Any] | None) -> list[Source]:
    """The sources `paths` names: expand_paths's, or, for one URL, its matches on its own
    filesystem (expand_urls)."""
    if isinstance(paths, str):
        pattern = classify(paths)
        if pattern.kind == "url":
            return [classify(url) for url in expand_urls(paths, storage_options)]
    return [classify(path) for path in expand_paths(paths)]


def expand_urls(pattern: str, storage_options: dict[str, Any] | None) -> list[str]:
    """The sorted matches of a glob pattern on a remote filesystem, as URLs, through fsspec; a URL
    without wildcards is taken as it is."""
    if not glob.has_magic(pattern):
        return [pattern]
    fsspec = import_extra("fsspec", "remote", "reading URLs")
    with remote_faults(pattern):
        filesystem, path = fsspec.core.url_to_fs(pattern, **(storage_options or {}))
        matches = sorted(filesystem.unstrip_protocol(match) for match in filesystem.glob(path))
    if not matches:
        raise FileNotFoundError(2, "no file matches the pattern", pattern)
    return matches


def read_many(paths: PathsArgument, reader_type: str, *, errors: str = "raise",
              threads: int | None = None, storage_options: dict[str, Any] | None = None) -> ManyFileTable:
    """The events of every file, in the order of `paths` (a list of paths, or a glob pattern whose
    matches are taken in sorted order), as one table with the columns `file` and `event_index`.

    A file that cannot be read (an OSError: missing, unreadable, a WD2 file too short for its
    layout probe, a URL whose transfer fails) or holds damage anywhere: errors="raise" raises that
    error, which names the file (`filename`, or DamagedFileError's `path`); errors="skip" leaves
    the whole file out, even the events before its damage (read_events(path, errors="stop") gives
    those), reads the rest, and lists it in the table's `skipped` with its error. Each file is
    decoded by up to `threads` threads, as in read_events.

    URLs ("s3://bucket/runs/*.wd2") are read one after another as streams through fsspec (the
    extra `remote`), a pattern expanded on their filesystem; `storage_options` go to fsspec."""
    event_format(reader_type)
    if errors not in ERRORS:
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    workers = thread_count(threads)
    sources = expand_sources(paths, storage_options)
    if any(source.read_once for source in sources):
        return _read_one_by_one(sources, reader_type, errors, workers, storage_options)
    files = [source.given for source in sources]
    # Straight into one set of columns: no table per file, no second copy joining them.
    decoded = decode_files(files, reader_type, workers, decode_after_failure=errors == "skip")
    if decoded is None:
        # A file was rewritten while it was read: one by one, each file is read as it is now.
        return _read_one_by_one(sources, reader_type, errors, workers)
    columns, values, offsets, ends = decoded
    if any(end.damage is None and end.error is None and end.trailing_bytes
           and torn_start_hint(source, reader_type, end.events) for source, end in zip(sources, ends)):
        # A file of another format, or text, torn among its first events: damage (see
        # torn_start_hint), which read_events reports with where it lies.
        return _read_one_by_one(sources, reader_type, errors, workers)
    skipped: list[SkippedFile] = []
    for source, end in zip(sources, ends):
        error: BaseException | None = (named_damage(end.damage, source, reader_type).error(source.given)
                                       if end.damage is not None else end.error)
        if error is None:
            continue
        if errors == "raise" or not isinstance(error, (OSError, DamagedFileError)):
            raise error
        skipped.append(SkippedFile(source.given, error))
    # A skipped file is in the columns with no events and no torn tail.
    counts = np.array([0 if end.damage or end.error else end.events for end in ends], np.int64)
    starts = np.cumsum(counts) - counts
    columns["file"] = np.repeat(np.arange(len(files), dtype=np.int32), counts)
    columns["event_index"] = np.arange(int(counts.sum()), dtype=np.int64) - np.repeat(starts, counts)
    trailing = sum(end.trailing_bytes for end in ends if end.damage is None and end.error is None)
    return ManyFileTable(reader_type, columns, values, offsets, files=files, trailing_bytes=trailing,
                         skipped=tuple(skipped))


def _read_one_by_one(sources: list[Source], reader_type: str, errors: str, workers: int,
                     storage_options: dict[str, Any] | None = None) -> ManyFileTable:
    """read_many by read_events on each file in turn, the tables joined."""
    files = [source.given for source in sources]
    tables: list[EventTable] = []
    skipped: list[SkippedFile] = []
    for path, source in zip(files, sources):
        try:
            tables.append(read_events(source, reader_type, threads=workers, storage_options=storage_options))
        except (OSError, DamagedFileError) as error:
            if errors == "raise":
                raise
            # A damaged file goes whole: part of a run would pass for all of it in per-file counts.
            # The traceback goes too: its frames hold this call's tables, which would outlive it;
            # and so does the error a remote fault was made from, whose frames hold the reader.
            error.__cause__ = error.__context__ = None
            skipped.append(SkippedFile(path, error.with_traceback(None)))
            tables.append(EventTable.empty(reader_type))
    file_index = np.repeat(np.arange(len(tables), dtype=np.int32), [len(table) for table in tables])
    event_index = np.concatenate([np.empty(0, np.int64)] + [np.arange(len(table), dtype=np.int64) for table in tables])
    return _joined(reader_type, tables, files, file_index, event_index, tuple(skipped))


def concatenate(tables: Sequence[EventTable]) -> EventTable:
    """The events of every table, in order. Tables of many files (read_many) give one with their
    files and skipped files joined and the `file` column renumbered; other tables give a plain
    EventTable."""
    tables = list(tables)
    if not tables:
        raise ValueError("concatenate needs at least one table")
    formats = sorted({table.reader_type for table in tables})
    if len(formats) > 1:
        raise ValueError(f"cannot concatenate {' and '.join(formats)} tables")
    reader_type = formats[0]
    many = [isinstance(table, ManyFileTable) for table in tables]
    if not any(many):
        columns, values, offsets = _join_columns(reader_type, tables)
        return EventTable(reader_type, columns, values, offsets, trailing_bytes=tables[-1].trailing_bytes)
    if not all(many):
        raise ValueError("cannot concatenate tables of many files with tables of one")
    files: list[str] = []
    file_index = []
    for table in tables:
        assert isinstance(table, ManyFileTable)
        file_index.append(table["file"] + np.int32(len(files)))
        files.extend(table.files)
    event_index = np.concatenate([table["event_index"] for table in tables])
    skipped = tuple(record for table in tables if isinstance(table, ManyFileTable) for record in table.skipped)
    return _joined(reader_type, tables, files, np.concatenate(file_index).astype(np.int32), event_index, skipped)


def _joined(reader_type: str, tables: Sequence[EventTable], files: list[str], file_index: npt.NDArray[np.int32],
            event_index: npt.NDArray[np.int64], skipped: tuple[SkippedFile, ...]) -> ManyFileTable:
    columns, values, offsets = _join_columns(reader_type, tables)
    columns.update(file=file_index, event_index=event_index)
    trailing = sum(table.trailing_bytes for table in tables)
    return ManyFileTable(reader_type, columns, values, offsets, files=files, trailing_bytes=trailing, skipped=skipped)


def _join_columns(
    reader_type: str, tables: Sequence[EventTable]
) -> tuple[dict[str, npt.NDArray[Any]], npt.NDArray[Any], npt.NDArray[np.int64] | UniformOffsets]:
    """Header columns, values and offsets of the tables end to end; the offsets stay unwritten
    when every table with events holds them uniform, of one width."""
    form = event_format(reader_type)
    columns = {
        key: np.concatenate([np.empty(0, dtype)] + [table[key] for table in tables])
        for key, dtype in zip(form.keys, form.header_dtypes)
    }
    held = [table.offset_form for table in tables if len(table)]
    widths = {offsets.width for offsets in held if isinstance(offsets, UniformOffsets)}
    if len(widths) <= 1 and all(isinstance(offsets, UniformOffsets) for offsets in held):
        values = np.concatenate([np.empty(0, form.value_dtype)] + [table.values for table in tables])
        return columns, values, UniformOffsets(sum(len(table) for table in tables), widths.pop() if widths else 0)
    values = np.concatenate(
        [np.empty(0, form.value_dtype)] + [table.values[table.offsets[0] : table.offsets[-1]] for table in tables]
    )
    offsets = [np.zeros(1, np.int64)]
    start = 0
    for table in tables:
        offsets.append(table.offsets[1:] - table.offsets[0] + start)
        start += int(table.offsets[-1] - table.offsets[0])
    return columns, values, np.concatenate(offsets)

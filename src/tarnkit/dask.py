"""Dask collections over many run files: a dataframe of the header columns and an array of the
samples, one partition per file or per step of its events, nothing read until they are computed.

A file that cannot be read fails its partition (or, for collections planned from a scan of the
headers, the call) with the error naming it: DamagedFileError (`path`), OSError (`filename`),
FileChangedError (`path`); these survive the trip from a worker to the client. There is no
errors="skip" as in read_many: a bad file shows up on a worker at compute time, where a skipped
file has nowhere to be reported, and a dataframe quietly short of a file's events passes for the
whole campaign: the error names the file to leave out of the paths.

Files may be fsspec URLs ("s3://bucket/run*.wd2", a glob expanded on its filesystem, or a list of
URLs) with `storage_options` for fsspec: the workers read them as streams, each file whole, front
to back (the extra `remote`).

Needs the optional extra: pip install "tarnkit[dask]" (Dask with its dataframe and array parts, and
`distributed` for clusters)."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from tarnkit._extras import import_extra
from tarnkit._lowlevel import FileReader, probe_channel_count
from tarnkit.errors import FileChangedError
from tarnkit.formats import event_format
from tarnkit._source import Source
from tarnkit.many import FILE_COLUMNS, PathsArgument, expand_sources
from tarnkit.reading import iterate_events, read_events
from tarnkit.sizes import parse_step_size
from tarnkit.table import EventTable, first_other_length

if TYPE_CHECKING:
    import dask.array
    import dask.dataframe
    import pandas  # type: ignore[import-untyped, unused-ignore]


_dask = import_extra("dask", "dask", "tarnkit.dask")
_da = import_extra("dask.array", "dask", "tarnkit.dask")
_dd = import_extra("dask.dataframe", "dask", "tarnkit.dask")
_pd = import_extra("pandas", "dask", "tarnkit.dask")

__all__ = ["events_dataframe", "samples_array"]

_FILE_COLUMN_DTYPES = {"file": np.dtype(np.int32), "event_index": np.dtype(np.int64)}

# What a remote file's planning read holds of it at a time.
_REMOTE_PLAN_STEP = "64 MB"

StorageOptions = dict[str, Any] | None


@dataclass(frozen=True)
class _Partition:
    """One partition: `count` events of one file from event `first_event` on, which starts at byte
    `offset`; the whole file when `count` is None (then nothing is known of it before reading)."""

    file: int
    source: Source
    first_event: int = 0
    count: int | None = None
    offset: int = 0
    channel_count: int = 1

    @property
    def path(self) -> str:
        return str(self.source.given)


def _read_partition(partition: _Partition, reader_type: str, storage_options: StorageOptions) -> EventTable:
    """The partition's events; a damaged file raises DamagedFileError naming it."""
    if partition.count is None or partition.source.kind == "url":
        # A remote file is always one partition (see _plan_remote): read whole, through fsspec.
        table = read_events(partition.source, reader_type, storage_options=storage_options)
        if partition.count is not None and len(table) != partition.count:
            raise FileChangedError(
                f"{partition.path}: {partition.count} events were planned from its headers, "
                f"{len(table)} are there now "
                "(the file changed)",
                partition.path,
            )
        return table
    with FileReader(partition.path, reader_type, channel_count=partition.channel_count, offset=partition.offset,
                    event_index=partition.first_event) as reader:
        table, stop = reader.decode(max_events=partition.count)
    if stop.damage is not None:
        raise stop.damage.error(partition.path)
    if len(table) != partition.count:
        raise FileChangedError(
            f"{partition.path}: {partition.count} events from byte offset {partition.offset} were planned from "
            "its headers, "
            f"{len(table)} are there now (the file changed)",
            partition.path,
        )
    return table


class _FrameLoader:
    """Reads one partition into a pandas DataFrame. A plain picklable object: Dask ships it to the
    workers with the tasks."""

    def __init__(self, reader_type: str, columns: list[str], storage_options: StorageOptions) -> None:
        self.reader_type = reader_type
        self.columns = columns
        self.storage_options = storage_options

    def __call__(self, partition: _Partition) -> pandas.DataFrame:
        table = _read_partition(partition, self.reader_type, self.storage_options)
        data: dict[str, npt.NDArray[Any]] = {}
        for key in self.columns:
            if key == "file":
                data[key] = np.full(len(table), partition.file, dtype=np.int32)
            elif key == "event_index":
                data[key] = np.arange(partition.first_event, partition.first_event + len(table), dtype=np.int64)
            else:
                data[key] = table[key]
        return _pd.DataFrame(data, columns=self.columns)


def _frame_meta(reader_type: str, columns: list[str]) -> pandas.DataFrame:
    """The dataframe's columns and types, given to Dask up front so that nothing is read for them."""
    form = event_format(reader_type)
    dtypes = {**dict(zip(form.keys, form.header_dtypes)), **_FILE_COLUMN_DTYPES}
    return _pd.DataFrame({key: np.empty(0, dtype=dtypes[key]) for key in columns}, columns=columns)


def _choose_columns(reader_type: str, columns: Sequence[str] | None) -> list[str]:
    keys = list(event_format(reader_type).keys)
    if columns is None:
        return keys + list(FILE_COLUMNS)
    if isinstance(columns, str):
        raise TypeError("columns must be a list of column names, not a str")
    unknown = [key for key in columns if key not in keys and key not in FILE_COLUMNS]
    if unknown:
        raise ValueError(f"{unknown[0]!r} is not a {reader_type} header key; keys: {tuple(keys)}")
    # The file columns always come along, last: they say where each row came from.
    return [key for key in columns if key not in FILE_COLUMNS] + list(FILE_COLUMNS)


@dataclass(frozen=True)
class _FilePlan:
    """What a scan of one file's headers found: its layout, each complete event's byte offset and
    value count, and where the last complete event ends."""

    channel_count: int
    byte_offsets: npt.NDArray[np.int64]
    value_counts: npt.NDArray[np.int64]
    end: int


def _plan_file(path: str, reader_type: str) -> _FilePlan:
    channel_count = probe_channel_count(path, reader_type)
    with FileReader(path, reader_type, channel_count=channel_count) as reader:
        byte_offsets, value_counts, stop = reader.scan()
    if stop.damage is not None:
        raise stop.damage.error(path)
    # Copies: the scan's buffers are small, and plans travel between processes.
    return _FilePlan(channel_count, np.array(byte_offsets), np.array(value_counts), stop.next_offset)


def _plan_remote(url: str, reader_type: str, storage_options: StorageOptions) -> _FilePlan:
    """The value counts of a remote file's events, from a read of the whole file. Its headers are
    not scanned as a local file's are: that passes over payloads by seeking, which over fsspec
    fetches most of a file of small events anyway, and a range read from the middle of a WD2 file
    would settle its layout anew from events there. So a remote file is never split, and is read
    twice when a plan is needed (samples_array without `width`). Nothing seeks in it, so its
    byte offsets and layout are left at zero and one: its partition reads it anew, whole."""
    counts = [np.diff(step.offsets) for step in iterate_events(
        url, reader_type, step_size=_REMOTE_PLAN_STEP, threads=1, storage_options=storage_options)]
    value_counts = np.concatenate(counts)
    return _FilePlan(1, np.zeros(len(value_counts), np.int64), value_counts, 0)


def _plan_files(sources: list[Source], reader_type: str, storage_options: StorageOptions) -> list[_FilePlan]:
    """Scans the files' headers as Dask tasks: on a cluster the workers scan, in parallel."""
    return list(_dask.compute(*[
        _dask.delayed(_plan_remote, pure=False)(source.given, reader_type, storage_options)
        if source.kind == "url" else _dask.delayed(_plan_file, pure=False)(source.given, reader_type)
        for source in sources
    ]))


def _split(plan: _FilePlan, file: int, source: Source, step_size: int | str) -> list[_Partition]:
    """The file's events in consecutive steps of `step_size` events, or of about that many bytes
    of the file (at least one event each)."""
    count = len(plan.value_counts)
    max_events, max_bytes = parse_step_size(step_size)
    if max_events is not None:
        starts = list(range(0, count, max_events))
    else:
        assert max_bytes is not None
        sizes = np.diff(np.append(plan.byte_offsets, plan.end))
        starts, taken = ([0] if count else []), 0
        for index, size in enumerate(sizes.tolist()):
            if taken and taken + size > max_bytes:
                starts.append(index)
                taken = 0
            taken += size
    bounds = starts + [count]
    return [
        _Partition(file, source, start, stop - start, int(plan.byte_offsets[start]), plan.channel_count)
        for start, stop in zip(bounds, bounds[1:])
    ]


def events_dataframe(
    paths: PathsArgument,
    reader_type: str,
    *,
    columns: Sequence[str] | None = None,
    step_size: int | str | None = None,
    storage_options: dict[str, Any] | None = None,
) -> dask.dataframe.DataFrame:
    """The header columns of every event (all, or `columns` in that order) with `file` (an index
    into the list of paths) and `event_index` (within its file) last.

    One partition per file, and nothing is read before the dataframe is computed. With
    `step_size` (an event count, or a size such as "100 MB") files are split into steps found
    by a scan of their headers, run when this is called (as Dask tasks, so on a cluster
    the workers scan). A damaged file fails its partition with DamagedFileError naming it, an
    unreadable one with its OSError.

    URLs are read through fsspec with `storage_options`, each file in one partition whatever the
    step_size: splitting a file needs its headers scanned and its events read from the middle,
    which a remote file does not allow (see _plan_remote)."""
    event_format(reader_type)
    files = expand_sources(paths, storage_options)
    chosen = _choose_columns(reader_type, columns)
    meta = _frame_meta(reader_type, chosen)
    if step_size is None:
        partitions = [_Partition(file, source) for file, source in enumerate(files)]
    else:
        parse_step_size(step_size)  # refused before any scan
        local = [source for source in files if source.kind != "url"]
        plans = dict(zip(local, _plan_files(local, reader_type, storage_options)))
        partitions = [partition for file, source in enumerate(files)
                      for partition in (_split(plans[source], file, source, step_size) if source in plans
                                        else [_Partition(file, source)])]
    if not partitions:
        return cast("dask.dataframe.DataFrame", _dd.from_pandas(meta, npartitions=1))
    return cast("dask.dataframe.DataFrame", _dd.from_map(
        _FrameLoader(reader_type, chosen, storage_options),
        partitions,
        meta=meta,
        divisions=None,
        label=f"tarnkit-{reader_type.lower()}-events",
        enforce_metadata=False,
    ))


def _read_block(partition: _Partition, reader_type: str, width: int, storage_options: StorageOptions
                ) -> npt.NDArray[Any]:
    """The partition's samples as an (events, width) array; ValueError naming the first event of
    another length."""
    table = _read_partition(partition, reader_type, storage_options)
    other = first_other_length(table.offsets, width)
    if other is not None:
        raise ValueError(
            f"events differ in length: {partition.path} event {partition.first_event + other[0]} has "
            f"{other[1]} values, "
            f"not {width}"
        )
    return table.values.reshape(len(table), width)


def samples_array(paths: PathsArgument, reader_type: str, *, width: int | None = None,
                  storage_options: dict[str, Any] | None = None) -> dask.array.Array:
    """Every event's samples as one (events, k) array, one block per file, when every event of
    every file holds k values; ValueError naming the first event that differs otherwise.

    Without `width`, the files' headers are scanned when this is called (as Dask tasks, so on a
    cluster the workers scan): the array gets its exact shape and differing events are refused at
    once; no sample is read until the array is computed. With `width` (k, known beforehand)
    nothing is read until then: the blocks' lengths are unknown (NaN) and an event of another
    length fails the computation of its block.

    URLs are read through fsspec with `storage_options`. Without `width`, the plan reads each
    remote file whole (its headers cannot be scanned alone), so its bytes cross the network twice:
    give `width` when it is known."""
    form = event_format(reader_type)
    files = expand_sources(paths, storage_options)
    if width is not None:
        if width < 0:
            raise ValueError(f"width must not be negative, not {width}")
        blocks = [
            _da.from_delayed(_dask.delayed(_read_block, pure=True)(_Partition(file, source), reader_type, width,
                                                                   storage_options),
                             shape=(np.nan, width), dtype=form.value_dtype)
            for file, source in enumerate(files)
        ]
        lazy = _da.concatenate(blocks, axis=0) if blocks else _da.empty((0, width), dtype=form.value_dtype)
        return cast("dask.array.Array", lazy)
    plans = _plan_files(files, reader_type, storage_options)
    first: tuple[str, int] | None = None
    scanned = []
    for file, (source, plan) in enumerate(zip(files, plans)):
        path = str(source.given)
        count = len(plan.value_counts)
        if not count:
            continue
        if first is None:
            first, width = (path, int(plan.value_counts[0])), int(plan.value_counts[0])
        differing = np.flatnonzero(plan.value_counts != width)
        if differing.size:
            row = int(differing[0])
            raise ValueError(
                f"events differ in length: {first[0]} event 0 has {width} values, "
                f"{path} event {row} has {plan.value_counts[row]}"
            )
        partition = _Partition(file, source, 0, count, 0, plan.channel_count)
        scanned.append(_da.from_delayed(_dask.delayed(_read_block, pure=True)(partition, reader_type, width,
                                                                              storage_options),
                                        shape=(count, width), dtype=form.value_dtype))
    if not scanned:
        return cast("dask.array.Array", _da.empty((0, 0), dtype=form.value_dtype))
    return cast("dask.array.Array", _da.concatenate(scanned, axis=0))

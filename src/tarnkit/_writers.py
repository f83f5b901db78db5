"""Output files of the events, each written step by step so memory stays bounded by one step: the
one Arrow/Parquet writer of to_parquet and `tarnkit convert`, and the command's .npz and CSV."""

from __future__ import annotations

import csv
import io
import os
import tempfile
import zipfile
from collections.abc import Callable, Iterable
from functools import partial
from typing import IO, Any, BinaryIO, Protocol

import numpy as np

from tarnkit._distribution import VERSION
from tarnkit._extras import import_extra
from tarnkit._output import InputArg, OutPath, naming_output, replacing
from tarnkit.conversions import arrow_schema
from tarnkit.formats import multi_channel
from tarnkit.table import EventTable

# NumPy's .npy header writer has no type annotations.
npy_format: Any = np.lib.format

# Parquet's compression unless the caller names another (pyarrow's own default).
PARQUET_COMPRESSION = "snappy"


def file_metadata(first: EventTable) -> dict[str, str]:
    """The key-value metadata of every Parquet and Arrow IPC file written, from the file's first
    step: which tarnkit wrote it, the source format and, for WD2, the layout and channel count
    (absent when no event was read: nothing then tells the layout)."""
    metadata = {"tarnkit_version": VERSION, "source_format": first.reader_type}
    if first.reader_type == "WD2" and len(first):
        # The first event's channel value is the file's channel count in either layout.
        channels = int(first["channels"][0])
        metadata["wd2_layout"] = "multi-channel" if multi_channel(channels) else "single-channel"
        metadata["wd2_channels"] = str(max(channels, 1))
    return metadata


class Sink(Protocol):
    """finish() completes the file; close() lets go of what the sink holds, finished or not."""

    def write(self, table: EventTable) -> None: ...
    def finish(self) -> None: ...
    def close(self) -> None: ...


class ArrowSink:
    """Parquet or Arrow IPC with the format's schema (arrow_schema) and file_metadata: each step
    becomes one row group / record batch of `table.to_arrow()` (whose schema carries no metadata;
    both writers compare schemas without it). The file is begun at the first step, which tells
    the metadata; write_events always writes one."""

    def __init__(self, handle: BinaryIO, reader_type: str, kind: str, compression: str = PARQUET_COMPRESSION) -> None:
        self._writer: Any = None
        self._begin: Callable[[Any], Any]
        if kind == "Parquet":
            parquet = import_extra("pyarrow.parquet", "arrow", "writing Parquet")
            self._begin = partial(parquet.ParquetWriter, handle, compression=compression)
        else:
            pyarrow = import_extra("pyarrow", "arrow", f"writing {kind}")
            self._begin = partial(pyarrow.ipc.new_file, handle)
        self._schema = arrow_schema(reader_type)

    def write(self, table: EventTable) -> None:
        if self._writer is None:
            self._writer = self._begin(self._schema.with_metadata(file_metadata(table)))
        self._writer.write_table(table.to_arrow())

    def finish(self) -> None:
        self.close()

    def close(self) -> None:
        if self._writer is not None:
            writer, self._writer = self._writer, None
            writer.close()


class CsvSink:
    """One row per event: the header values. The samples have no place in a CSV table."""

    def __init__(self, handle: BinaryIO) -> None:
        self._text = io.TextIOWrapper(handle, encoding="utf-8", newline="")
        self._writer = csv.writer(self._text)
        self._started = False
        self._attached = True

    def write(self, table: EventTable) -> None:
        keys = list(table.keys())
        if not self._started:
            self._writer.writerow(keys)
            self._started = True
        self._writer.writerows(zip(*(table[key].tolist() for key in keys)))

    def finish(self) -> None:
        self._text.flush()

    def close(self) -> None:
        if self._attached:
            self._attached = False
            self._text.detach()  # the binary file stays open for its owner to flush and rename


class NpzSink:
    """`np.load(out)` gives one array per header key plus `values` and `offsets` (event i's samples
    are values[offsets[i]:offsets[i+1]]). The event count is known only at the end, so each column
    goes to a scratch file first and is copied into the archive behind its .npy header then. The
    scratch files have no name (TemporaryFile): nothing of them outlives the process."""

    def __init__(self, handle: BinaryIO, folder: str) -> None:
        self._handle = handle
        self._folder = folder
        self._columns: dict[str, tuple[np.dtype[Any], int, IO[bytes]]] = {}
        self._values_seen = 0
        self._append("offsets", np.zeros(1, dtype=np.int64))

    def _append(self, name: str, array: np.ndarray[Any, Any]) -> None:
        if name not in self._columns:
            self._columns[name] = (array.dtype, 0, tempfile.TemporaryFile(dir=self._folder))
        dtype, count, scratch = self._columns[name]
        scratch.write(np.ascontiguousarray(array, dtype=dtype).tobytes())
        self._columns[name] = (dtype, count + len(array), scratch)

    def write(self, table: EventTable) -> None:
        for key in table.keys():
            self._append(key, np.asarray(table[key]))
        self._append("values", np.asarray(table.values))
        offsets = np.asarray(table.offsets, dtype=np.int64)
        self._append("offsets", offsets[1:] - offsets[0] + self._values_seen)
        self._values_seen += int(offsets[-1] - offsets[0])

    def finish(self) -> None:
        with zipfile.ZipFile(self._handle, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name, (dtype, count, scratch) in self._columns.items():
                with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                    header = {"descr": npy_format.dtype_to_descr(dtype), "fortran_order": False, "shape": (count,)}
                    npy_format.write_array_header_2_0(member, header)
                    scratch.seek(0)
                    while block := scratch.read(1 << 22):
                        member.write(block)

    def close(self) -> None:
        for _, _, scratch in self._columns.values():
            scratch.close()


SUFFIXES = {".parquet": "Parquet", ".arrow": "Arrow IPC", ".feather": "Arrow IPC", ".ipc": "Arrow IPC",
            ".npz": "NumPy .npz", ".csv": "CSV"}


def output_kind(out: OutPath) -> str:
    """The format that `out`'s suffix names; ValueError for any other name."""
    name = os.path.basename(os.fspath(out))
    suffix = os.path.splitext(name)[1].lower()
    if suffix not in SUFFIXES:
        raise ValueError(f"cannot tell the output format from {name!r}: name it "
                         + ", ".join(f"*{suffix}" for suffix in SUFFIXES))
    return SUFFIXES[suffix]


def write_events(out: OutPath, source: InputArg, steps: Iterable[EventTable], reader_type: str, kind: str, *,
                 compression: str = PARQUET_COMPRESSION, written: Callable[[EventTable], object] | None = None) -> int:
    """Writes the steps' events to `out` in the format `kind` (see SUFFIXES) through a temporary file
    that replaces `out` only once complete; `source` is the input, never to be overwritten. Each
    step goes to `written` once in the file. Returns the number of events written.

    What fails while writing raises OSError naming `out`; what fails while reading the steps is
    raised as the steps raise it, so that a message blames the file at fault."""
    shown = os.fspath(out)
    with replacing(out, source) as handle:
        sink: Sink
        with naming_output(shown):
            if kind in ("Parquet", "Arrow IPC"):
                sink = ArrowSink(handle, reader_type, kind, compression)
            elif kind == "CSV":
                sink = CsvSink(handle)
            else:
                sink = NpzSink(handle, os.path.dirname(os.path.abspath(shown)))
        try:
            count, first = 0, True
            for table in steps:
                # A file without events still gets its columns: the first (empty) step is written.
                if len(table) or first:
                    with naming_output(shown):
                        sink.write(table)
                    first = False
                count += len(table)
                if written is not None:
                    written(table)
            with naming_output(shown):
                sink.finish()
        finally:
            with naming_output(shown):
                sink.close()
    return count

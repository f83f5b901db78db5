"""Output files of `tarnkit convert`, each written step by step so memory stays bounded by one step."""

from __future__ import annotations

import csv
import importlib
import os
import tempfile
import zipfile
from pathlib import Path
from types import ModuleType
from typing import Any, Protocol

import numpy as np

# NumPy's .npy header writer has no type annotations.
npy_format: Any = np.lib.format


class MissingExtraError(Exception):
    """An optional dependency a command needs is not installed."""

    def __init__(self, module: str, extra: str, purpose: str) -> None:
        super().__init__(f"{purpose} needs {module}: pip install 'tarn[{extra}]'")


def optional_module(name: str, extra: str, purpose: str) -> ModuleType:
    try:
        return importlib.import_module(name)
    except ImportError:
        raise MissingExtraError(name.partition(".")[0], extra, purpose) from None


class Sink(Protocol):
    def write(self, table: Any) -> None: ...
    def close(self) -> None: ...


class ArrowSink:
    """Parquet or Arrow IPC: each step becomes one row group / record batch of `table.to_arrow()`."""

    def __init__(self, path: Path, kind: str) -> None:
        self._path = path
        self._kind = kind
        self._writer: Any = None
        self._pyarrow = optional_module("pyarrow", "arrow", f"writing {kind}")

    def write(self, table: Any) -> None:
        arrow = table.to_arrow()
        if self._writer is None:
            if self._kind == "Parquet":
                parquet = optional_module("pyarrow.parquet", "arrow", "writing Parquet")
                self._writer = parquet.ParquetWriter(self._path, arrow.schema)
            else:
                self._writer = self._pyarrow.ipc.new_file(self._path, arrow.schema)
        self._writer.write_table(arrow)

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()


class CsvSink:
    """One row per event: the header values. The samples have no place in a CSV table."""

    def __init__(self, path: Path) -> None:
        self._handle = path.open("w", newline="")
        self._writer = csv.writer(self._handle)
        self._started = False

    def write(self, table: Any) -> None:
        keys = list(table.keys())
        if not self._started:
            self._writer.writerow(keys)
            self._started = True
        self._writer.writerows(zip(*(table[key].tolist() for key in keys)))

    def close(self) -> None:
        self._handle.close()


class NpzSink:
    """`np.load(out)` gives one array per header key plus `values` and `offsets` (event i's samples
    are values[offsets[i]:offsets[i+1]]). The event count is known only at the end, so each column
    goes to a scratch file first and is copied into the archive behind its .npy header then."""

    def __init__(self, path: Path) -> None:
        self._path = path
        self._scratch = tempfile.TemporaryDirectory(prefix="tarnkit-npz-", dir=path.parent)
        self._columns: dict[str, tuple[np.dtype[Any], int]] = {}
        self._values_seen = 0
        self._append("offsets", np.zeros(1, dtype=np.int64))

    def _append(self, name: str, array: np.ndarray[Any, Any]) -> None:
        dtype, count = self._columns.get(name, (array.dtype, 0))
        with open(os.path.join(self._scratch.name, name), "ab") as handle:
            handle.write(np.ascontiguousarray(array, dtype=dtype).tobytes())
        self._columns[name] = (dtype, count + len(array))

    def write(self, table: Any) -> None:
        for key in table.keys():
            self._append(key, np.asarray(table[key]))
        self._append("values", np.asarray(table.values))
        offsets = np.asarray(table.offsets, dtype=np.int64)
        self._append("offsets", offsets[1:] - offsets[0] + self._values_seen)
        self._values_seen += int(offsets[-1] - offsets[0])

    def close(self) -> None:
        try:
            with zipfile.ZipFile(self._path, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as archive:
                for name, (dtype, count) in self._columns.items():
                    with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                        header = {"descr": npy_format.dtype_to_descr(dtype), "fortran_order": False,
                                  "shape": (count,)}
                        npy_format.write_array_header_2_0(member, header)
                        with open(os.path.join(self._scratch.name, name), "rb") as column:
                            while block := column.read(1 << 22):
                                member.write(block)
        finally:
            self._scratch.cleanup()


SUFFIXES = {".parquet": "Parquet", ".arrow": "Arrow IPC", ".feather": "Arrow IPC", ".ipc": "Arrow IPC",
            ".npz": "NumPy .npz", ".csv": "CSV"}


def open_sink(out: Path, path: Path) -> Sink:
    """A writer of the format that `out`'s suffix names, writing to `path`."""
    kind = SUFFIXES.get(out.suffix.lower())
    if kind is None:
        raise ValueError(f"cannot tell the output format from {out.name!r}: name it "
                         + ", ".join(f"*{suffix}" for suffix in SUFFIXES))
    if kind in ("Parquet", "Arrow IPC"):
        return ArrowSink(path, kind)
    if kind == "CSV":
        return CsvSink(path)
    return NpzSink(path)

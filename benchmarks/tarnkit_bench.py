"""tarnkit's contenders in `make bench`, through its public functions only:

  read_events           the whole file as one EventTable, with a given `threads`
  EventReader stacked   for ev in EventReader(...): collect each key and data, then one array per
                        key (the file's own types), the samples concatenated, offsets cumulated
  read_many             many files as one table, against a loop of np.fromfile keeping each array
  Dask                  the sum of every sample of many files, on a LocalCluster against one
                        process's read_many
and the peak memory of read_events and iterate_events, each in a fresh interpreter.
"""

from __future__ import annotations

import gc
import subprocess
import sys
from collections.abc import Callable

import numpy as np
from event_data import DataFile
from support.io_counts import requested_bytes


def read_events(data_file: DataFile, threads: int | None) -> None:
    import tarnkit

    table = tarnkit.read_events(data_file.path, data_file.reader_type, threads=threads)
    if len(table) != data_file.events:
        raise SystemExit(f"read_events read {len(table)} events of {data_file.path}, expected {data_file.events}")


def run_stacked(data_file: DataFile) -> None:
    import tarn
    from tarnkit.formats import event_format

    columns: dict[str, list[int]] = {}
    data: list[np.ndarray] = []
    for ev in tarn.EventReader(str(data_file.path), data_file.reader_type):
        for key, value in ev.items():
            if key == "data":
                data.append(value)
            else:
                columns.setdefault(key, []).append(value)
    form = event_format(data_file.reader_type)
    stacked = {key: np.array(columns[key], dtype) for key, dtype in zip(form.keys, form.header_dtypes)}
    values = np.concatenate(data) if data else np.empty(0, form.value_dtype)
    offsets = np.zeros(len(data) + 1, np.int64)
    np.cumsum([len(d) for d in data], out=offsets[1:])
    if len(stacked[form.keys[0]]) != data_file.events or offsets[-1] != len(values):
        raise SystemExit(f"stacking read {len(data)} events of {data_file.path}")


def cross_check(data_file: DataFile, threads: int) -> None:
    """read_events against np.fromfile, every field of every event."""
    import tarnkit

    table = tarnkit.read_events(data_file.path, data_file.reader_type, threads=threads)
    bulk = np.fromfile(data_file.path, dtype=data_file.event_dtype)
    for name, _ in data_file.header_dtype:
        if not np.array_equal(table[name], bulk[name]):
            raise SystemExit(f"{data_file.label}: read_events and np.fromfile differ in {name}")
    if data_file.reader_type == "WD2" and data_file.channels < 2 and not (table["channels"] == 1).all():
        raise SystemExit(f"{data_file.label}: single-channel events without channels 1")
    values = bulk["data"].reshape(-1) if "data" in bulk.dtype.names else np.empty(0)
    if table.values.tobytes() != np.ascontiguousarray(values).astype(table.values.dtype).tobytes():
        raise SystemExit(f"{data_file.label}: read_events and np.fromfile differ in the samples")


# --- many files ---------------------------------------------------------------------------------

def read_many(files: list[DataFile], threads: int | None) -> None:
    import tarnkit

    table = tarnkit.read_many([str(f.path) for f in files], files[0].reader_type, threads=threads)
    if len(table) != sum(f.events for f in files):
        raise SystemExit(f"read_many read {len(table)} events of {len(files)} files")


def fromfile_loop(files: list[DataFile]) -> None:
    """What a user without tarnkit writes for fixed-size events: one structured array per file, kept."""
    arrays = [np.fromfile(f.path, dtype=f.event_dtype) for f in files]
    if sum(len(a) for a in arrays) != sum(f.events for f in files):
        raise SystemExit(f"np.fromfile read {sum(len(a) for a in arrays)} events of {len(files)} files")


def samples_sum_in_process(files: list[DataFile]) -> int:
    import tarnkit

    return int(tarnkit.read_many([str(f.path) for f in files], files[0].reader_type).values.sum(dtype=np.int64))


def samples_sum_on_dask(client, files: list[DataFile]) -> int:
    from tarnkit.dask import samples_array

    width = files[0].samples * files[0].channels
    lazy = samples_array([str(f.path) for f in files], files[0].reader_type, width=width)
    return int(client.compute(lazy.sum(dtype=np.int64)).result())


# --- bytes read -----------------------------------------------------------------------------------

def _steps(step_size: int | str, threads: int | None) -> Callable[[str, str], object]:
    def read(path: str, reader_type: str) -> object:
        import tarnkit

        return sum(len(step) for step in tarnkit.iterate_events(path, reader_type, step_size=step_size, threads=threads))
    return read


def _whole(threads: int | None, start: int = 0) -> Callable[[str, str], object]:
    def read(path: str, reader_type: str) -> object:
        import tarnkit

        return tarnkit.read_events(path, reader_type, start=start, threads=threads)
    return read


def _many(threads: int | None) -> Callable[[str, str], object]:
    def read(path: str, reader_type: str) -> object:
        import tarnkit

        return tarnkit.read_many([path], reader_type, threads=threads)
    return read


# Each reading path over one file; bytes read ÷ the file's size is 1.00 when each byte is read once.
BYTES_READ_PATHS: dict[str, Callable[[str, str], object]] = {
    "read_events threads=1": _whole(1),
    "read_events threads=4": _whole(4),
    "read_events threads default": _whole(None),
    "read_events start=1000 threads=1": _whole(1, 1000),
    "read_events start=1000 threads default": _whole(None, 1000),
    "iterate_events 10 events threads=1": _steps(10, 1),
    "iterate_events 10 events threads default": _steps(10, None),
    "iterate_events 100 MB threads=1": _steps("100 MB", 1),
    "iterate_events 100 MB threads default": _steps("100 MB", None),
    "read_many (this file) threads=1": _many(1),
    "read_many (this file) threads default": _many(None),
}


def bytes_read(method: str, path: str, reader_type: str) -> int:
    """The bytes one pass of a BYTES_READ_PATHS method asks the system for."""
    before = requested_bytes()
    BYTES_READ_PATHS[method](path, reader_type)
    return requested_bytes() - before


# --- peak memory ----------------------------------------------------------------------------------

def peak_child(method: str, path: str, reader_type: str, resident_kib) -> None:
    """Fresh interpreter: peak RSS of one read_events (with the result's size) or of iterate_events
    in steps of 100,000 events, above the interpreter with NumPy and tarnkit imported."""
    import tarnkit

    tarnkit.read_events(path, reader_type, stop=1)  # the extension loaded, one call made
    gc.collect()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    baseline = resident_kib("VmRSS")
    if method == "read_events":
        table = tarnkit.read_events(path, reader_type)
        result = table.values.nbytes + table.offsets.nbytes + sum(table[key].nbytes for key in table.keys())
    else:
        result = 0
        for step in tarnkit.iterate_events(path, reader_type, step_size=100_000):
            result = max(result, step.values.nbytes + step.offsets.nbytes + sum(step[k].nbytes for k in step.keys()))
            # Dropped here, or the loop variable would hold this step while the next one is decoded:
            # the peak would be two steps, the caller's choice, not the iterator's.
            del step
    print(resident_kib("VmHWM") - baseline, result // 1024)


def peak(script: str, method: str, data_file: DataFile) -> tuple[float, float]:
    output = subprocess.run([sys.executable, script, "--tarnkit-peak", method, str(data_file.path),
                             data_file.reader_type], check=True, capture_output=True, text=True).stdout
    peak_kib, result_kib = output.split()[-2:]
    return int(peak_kib) / 1024, int(result_kib) / 1024

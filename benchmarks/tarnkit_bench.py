"""tarnkit's rows of `make bench`: read_events against np.fromfile, against a loop over EventReader
that stacks the same arrays, and against raw reads; and its peak memory.

  tarnkit.read_events   the whole file as one EventTable
  EventReader stacked   for ev in EventReader(...): collect each key and data, then one array per
                        key (the file's own types), the samples concatenated, offsets cumulated
"""

from __future__ import annotations

import gc
import subprocess
import sys

import numpy as np
from event_data import DataFile

READ_EVENTS = "tarnkit.read_events"
STACKED = "EventReader stacked"
METHOD_NAMES = (READ_EVENTS, STACKED)


def run_read_events(data_file: DataFile) -> None:
    import tarnkit

    table = tarnkit.read_events(data_file.path, data_file.reader_type)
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


def cross_check(data_file: DataFile) -> None:
    """read_events against np.fromfile, every field of every event."""
    import tarnkit

    table = tarnkit.read_events(data_file.path, data_file.reader_type)
    bulk = np.fromfile(data_file.path, dtype=data_file.event_dtype)
    for name, _ in data_file.header_dtype:
        if not np.array_equal(table[name], bulk[name]):
            raise SystemExit(f"{data_file.label}: read_events and np.fromfile differ in {name}")
    if data_file.reader_type == "WD2" and data_file.channels < 2 and not (table["channels"] == 1).all():
        raise SystemExit(f"{data_file.label}: single-channel events without channels 1")
    values = bulk["data"].reshape(-1) if "data" in bulk.dtype.names else np.empty(0)
    if table.values.tobytes() != np.ascontiguousarray(values).astype(table.values.dtype).tobytes():
        raise SystemExit(f"{data_file.label}: read_events and np.fromfile differ in the samples")


def ratio_rows(files: list[DataFile], times: dict[str, dict[str, list[float]]], spread) -> list[str]:
    def ratio(data_file: DataFile, slower: str) -> str:
        pair = times[data_file.label]
        if slower not in pair or READ_EVENTS not in pair:
            return "n/a"
        return spread([b / a for a, b in zip(pair[READ_EVENTS], pair[slower])])

    rows = ["| file | ÷ np.fromfile (fresh pages) | ÷ readinto (reused array) | ÷ EventReader stacked"
            " | MB/s ÷ raw read MB/s |", "|---|---:|---:|---:|---:|"]
    for data_file in files:
        rows.append(f"| {data_file.label} | {ratio(data_file, 'np.fromfile (fresh pages)')} | "
                    f"{ratio(data_file, 'readinto (reused array)')} | {ratio(data_file, STACKED)} | "
                    f"{ratio(data_file, 'raw read 1 MiB')} |")
    return rows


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
    print(resident_kib("VmHWM") - baseline, result // 1024)


def peak(script: str, method: str, data_file: DataFile) -> tuple[float, float]:
    output = subprocess.run([sys.executable, script, "--tarnkit-peak", method, str(data_file.path),
                             data_file.reader_type], check=True, capture_output=True, text=True).stdout
    peak_kib, result_kib = output.split()[-2:]
    return int(peak_kib) / 1024, int(result_kib) / 1024

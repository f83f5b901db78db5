"""`make bench`: tarn against the alternatives a user has, measured side by side in one run.

For each data file, each repeat times in turn (the order rotating between repeats):
  tarn          for ev in EventReader(path, fmt): pass
  tarn data[0]  the same loop touching ev["data"][0]
  peer          the same dicts from struct + f.read + np.frombuffer(...).copy() (peer_reader.py)
  np.fromfile   the whole file as one structured array (events here are fixed-size), in a new array
                each time: the time includes the kernel handing out and zeroing fresh pages, which
                on some VMs costs more than the copy out of the page cache
  readinto      the same structured array, read with one readinto into an array allocated and
                touched once beforehand: the bulk copy alone, without fresh pages
  raw read      readinto a reused 1 MiB buffer: the page cache's own speed
  tarnkit.read_events, EventReader stacked: the whole file as columns (tarnkit_bench.py)
Ratios are taken per repeat between runs of the same repeat, then summarised as min / median / max.

Environment: TARN_BENCH_SCALE (default 1; e.g. 0.05 for a quick run) scales every file,
TARN_BENCH_REPEATS (default 5) sets the repeats, and TARN_CORE_BENCH names the core_bench binary
(core_bench.cpp) that adds the C++ reader core alone as a row.
"""

from __future__ import annotations

import gc
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable

# NumPy's BLAS threads spin for a while after start-up; nothing here uses them, and on a machine
# with few cores they would compete with the loops being timed.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

# This folder, and the shared writer of the file formats (tests/python/support/event_files.py).
sys.path[:0] = [str(Path(__file__).resolve().parent), str(Path(__file__).resolve().parents[1] / "tests" / "python")]

import event_data  # noqa: E402
import peer_reader  # noqa: E402
import tarnkit_bench  # noqa: E402
from event_data import DataFile  # noqa: E402

MB = 1e6
CROSS_CHECK_EVENTS = 1000


def throughput_files(scale: float) -> list[DataFile]:
    """Small events get at least 10^6 events (scaled), large ones a few hundred MB."""
    small = max(1000, int(1_000_000 * scale))
    large_bytes = 400e6 * scale
    files = [
        DataFile("WD1 0 samples", "WD1", 0, 1, small),
        DataFile("WD1 64 samples", "WD1", 64, 1, small),
        DataFile("WD1 1024 samples", "WD1", 1024, 1, 0),
        DataFile("WD1 16384 samples", "WD1", 16384, 1, 0),
        DataFile("WD2 1 x 64", "WD2", 64, 1, small),
        DataFile("WD2 8 x 1024", "WD2", 1024, 8, 0),
    ]
    sized = []
    for data_file in files:
        if data_file.events == 0:
            target = large_bytes if data_file.samples * data_file.channels >= 8192 else large_bytes / 2
            data_file = DataFile(data_file.label, data_file.reader_type, data_file.samples, data_file.channels,
                            event_data.events_for(target, data_file.event_bytes, 100))
        sized.append(data_file)
    return sized


def scaling_files(scale: float) -> list[DataFile]:
    """WD1 events without samples, 10^4 up to 10^7 events (fewer sizes for a scaled-down run)."""
    top = max(10**5, int(10**7 * scale))
    return [DataFile(f"WD1 0 samples, 10^{k}", "WD1", 0, 1, 10**k) for k in range(4, 8) if 10**k <= top]


# --- the contenders -------------------------------------------------------------------------------

def run_tarn(data_file: DataFile) -> None:
    for ev in tarn.EventReader(str(data_file.path), data_file.reader_type):
        pass


def run_tarn_touch(data_file: DataFile) -> None:
    for ev in tarn.EventReader(str(data_file.path), data_file.reader_type):
        ev["data"][0]


def run_peer(data_file: DataFile) -> None:
    for ev in peer_reader.READERS[data_file.reader_type](str(data_file.path)):
        pass


def run_bulk(data_file: DataFile) -> None:
    events = np.fromfile(data_file.path, dtype=data_file.event_dtype)
    if len(events) != data_file.events:
        raise SystemExit(f"np.fromfile read {len(events)} events of {data_file.path}, expected {data_file.events}")


# One block, allocated and touched once before any timing, that every file's reused-array read
# views with its own dtype.
_reused_block = np.empty(0, dtype=np.uint8)


def reserve_reused_block(files: list[DataFile]) -> None:
    global _reused_block
    _reused_block = np.ones(max(data_file.size_bytes for data_file in files), dtype=np.uint8)


def run_bulk_reused(data_file: DataFile) -> None:
    events = _reused_block[: data_file.size_bytes].view(data_file.event_dtype)
    target = events.view(np.uint8)
    filled = 0
    with open(data_file.path, "rb", buffering=0) as f:
        while filled < len(target) and (count := f.readinto(target[filled:])):
            filled += count
    if filled != data_file.size_bytes:
        raise SystemExit(f"readinto read {filled} bytes of {data_file.path}, expected {data_file.size_bytes}")


def run_raw(data_file: DataFile) -> None:
    buffer = bytearray(1 << 20)
    with open(data_file.path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


CORE_BENCH = os.environ.get("TARN_CORE_BENCH", "")


def run_core(data_file: DataFile) -> float:
    """The C++ reader core alone (core_bench.cpp), timed by itself: returns seconds for one pass."""
    output = subprocess.run([CORE_BENCH, str(data_file.path), data_file.reader_type], check=True, capture_output=True,
                            text=True).stdout
    events, ns_per_event = re.match(r"(\d+) events, ([\d.]+) ns/event", output).groups()
    if int(events) != data_file.events:
        raise SystemExit(f"core_bench read {events} events of {data_file.path}, expected {data_file.events}")
    return float(ns_per_event) * data_file.events / 1e9


METHODS: dict[str, Callable[[DataFile], float | None]] = {
    "tarn": run_tarn,
    "tarn data[0]": run_tarn_touch,
    "peer (struct+numpy)": run_peer,
    "np.fromfile (fresh pages)": run_bulk,
    "readinto (reused array)": run_bulk_reused,
    "raw read 1 MiB": run_raw,
    "reader core alone (C++)": run_core,
    tarnkit_bench.READ_EVENTS: tarnkit_bench.run_read_events,
    tarnkit_bench.STACKED: tarnkit_bench.run_stacked,
}
TARN_METHODS = ("tarn", "tarn data[0]", *tarnkit_bench.METHOD_NAMES)


def methods_for(data_file: DataFile, with_tarn: bool) -> list[str]:
    names = []
    for name in METHODS:
        if name in TARN_METHODS and not with_tarn:
            continue
        if name == "reader core alone (C++)" and not CORE_BENCH:
            continue
        if name == "tarn data[0]" and data_file.samples == 0:
            continue  # no element 0 to touch
        names.append(name)
    return names


def timed(function: Callable[[DataFile], float | None], data_file: DataFile, passes: int = 1) -> float:
    """Wall time of `passes` runs, or the sum of the times that the runs measured themselves."""
    start = time.perf_counter_ns()
    own = [function(data_file) for _ in range(passes)]
    if own[0] is not None:
        return sum(own)
    return (time.perf_counter_ns() - start) / 1e9


# --- availability and correctness -----------------------------------------------------------------

tarn = None


def load_tarn(probe_file: DataFile) -> str | None:
    """Imports tarn; returns why it cannot be measured yet, or None when it yields arrays."""
    global tarn
    try:
        import tarn as module
    except ImportError as error:
        return f"tarn does not import: {error}"
    if not hasattr(module, "EventReader"):
        return "tarn has no EventReader yet"
    first = next(iter(module.EventReader(str(probe_file.path), probe_file.reader_type)), None)
    if not isinstance(first, dict) or not isinstance(first.get("data"), np.ndarray):
        return "tarn's events carry no 'data' array yet"
    tarn = module
    return None


def same_event(mine: dict, theirs: dict) -> str | None:
    if list(mine) != list(theirs):
        return f"keys {list(mine)} != {list(theirs)}"
    for key, value in theirs.items():
        if key == "data":
            got = mine[key]
            if got.dtype != value.dtype or got.shape != value.shape:
                return f"data {got.dtype}{got.shape} != {value.dtype}{value.shape}"
            if got.tobytes() != value.tobytes():  # bitwise, so NaNs compare too
                return "data values differ"
        elif type(mine[key]) is not int or mine[key] != value:
            return f"{key} {mine[key]!r} != {value!r}"
    return None


def cross_check(data_file: DataFile) -> None:
    """The peer against tarn on the first events; tarn against np.fromfile on a sample spread over
    the whole file, and tarn's event count against the file's. Fails the run on any difference."""
    path = str(data_file.path)
    checked = 0
    for mine, theirs in zip(tarn.EventReader(path, data_file.reader_type),
                            peer_reader.READERS[data_file.reader_type](path)):
        if problem := same_event(mine, theirs):
            raise SystemExit(f"{data_file.label}: event {checked}: tarn and the peer differ: {problem}")
        checked += 1
        if checked == CROSS_CHECK_EVENTS:
            break
    bulk = np.fromfile(data_file.path, dtype=data_file.event_dtype)
    stride = max(1, data_file.events // 997)
    count = 0
    for index, ev in enumerate(tarn.EventReader(path, data_file.reader_type)):
        count += 1
        if index % stride and index != data_file.events - 1:
            continue
        record = bulk[index]
        expected = {name: int(record[name]) for name, _ in data_file.header_dtype}
        if data_file.reader_type == "WD2" and data_file.channels < 2:
            expected["channels"] = 1
        values = record["data"] if "data" in bulk.dtype.names else np.empty(0, data_file.sample_type)
        expected["data"] = np.ascontiguousarray(values).astype(data_file.sample_type.replace("<", "="))
        if problem := same_event(ev, expected):
            raise SystemExit(f"{data_file.label}: event {index}: tarn and np.fromfile differ: {problem}")
    if count != data_file.events:
        raise SystemExit(f"{data_file.label}: tarn yielded {count} events, the file holds {data_file.events}")


# --- peak memory ----------------------------------------------------------------------------------

def resident_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_rss_child(method: str, path: str, reader_type: str, samples: int) -> None:
    """Run in a fresh interpreter: peak RSS while reading, above the interpreter with NumPy (and the
    reader) imported. The kernel's peak is reset after the imports, so their transients do not count."""
    import tarn as module  # noqa: F401  (imported before the baseline like numpy)

    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # resets VmHWM to the current RSS
        baseline = resident_kib("VmRSS")
    except OSError:
        baseline = resident_kib("VmHWM")
    events = module.EventReader(path, reader_type) if method == "tarn" else peer_reader.READERS[reader_type](path)
    for ev in events:
        if samples:
            ev["data"][0]
    print(resident_kib("VmHWM") - baseline)


def peak_rss(method: str, data_file: DataFile) -> float:
    output = subprocess.run(
        [sys.executable, __file__, "--peak-rss", method, str(data_file.path), data_file.reader_type, str(data_file.samples)],
        check=True, capture_output=True, text=True).stdout
    return int(output.split()[-1]) / 1024


# --- reporting ------------------------------------------------------------------------------------

def spread(values: list[float], digits: int = 2) -> str:
    return " / ".join(f"{v:.{digits}f}" for v in (min(values), statistics.median(values), max(values)))


def human_rate(value: float) -> str:
    for unit, size in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= size:
            return f"{value / size:.2f} {unit}"
    return f"{value:.0f}"


def machine_description() -> str:
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    try:
        revision = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                  cwd=Path(__file__).parent).stdout.strip() or "?"
    except OSError:
        revision = "?"
    return (f"{model}, {usable} CPUs usable, Linux {platform.release()}; Python {platform.python_version()}, "
            f"NumPy {np.__version__}; tarn at {revision}")


def print_throughput(files: list[DataFile], times: dict[str, dict[str, list[float]]], repeats: int) -> None:
    print(f"\n## Throughput (page cache warm; {repeats} repeats, alternating; min / median / max)\n")
    print("| file | events | MB | method | events/s (median) | MB/s (median) | ns/event (min / med / max) |")
    print("|---|---:|---:|---|---:|---:|---:|")
    for data_file in files:
        first = True
        for method, seconds in times[data_file.label].items():
            ns = [s * 1e9 / data_file.events for s in seconds]
            median = statistics.median(seconds)
            cells = (f"{data_file.label} | {data_file.events:,} | {data_file.size_bytes / MB:.0f}" if first else " | | ")
            print(f"| {cells} | {method} | {human_rate(data_file.events / median)} | "
                  f"{data_file.size_bytes / MB / median:,.0f} | {spread(ns, 0)} |")
            first = False

    def ratio(data_file: DataFile, slower: str, faster: str) -> str:
        pair = times[data_file.label]
        if slower not in pair or faster not in pair:
            return "n/a"
        return spread([b / a for a, b in zip(pair[faster], pair[slower])])

    print("\n## Ratios per repeat pair (min / median / max; above 1 means tarn is faster)\n")
    print("| file | tarn ÷ peer | tarn data[0] ÷ peer | tarn ÷ np.fromfile (fresh pages) | tarn ÷ readinto (reused array)"
          " | tarn MB/s ÷ raw read MB/s |")
    print("|---|---:|---:|---:|---:|---:|")
    for data_file in files:
        print(f"| {data_file.label} | {ratio(data_file, 'peer (struct+numpy)', 'tarn')} | "
              f"{ratio(data_file, 'peer (struct+numpy)', 'tarn data[0]')} | "
              f"{ratio(data_file, 'np.fromfile (fresh pages)', 'tarn')} | "
              f"{ratio(data_file, 'readinto (reused array)', 'tarn')} | {ratio(data_file, 'raw read 1 MiB', 'tarn')} |")


def print_scaling(series: list[DataFile], times: dict[str, list[float]], passes: dict[str, int]) -> None:
    print("\n## Cost per event against file length (tarn, WD1 events without samples)\n")
    reference = next((s for s in series if s.events == 10**5), series[0])
    print(f"| events | passes | ns/event (min / med / max) | ÷ ns/event at {reference.events:,} (min / med / max) |")
    print("|---:|---:|---:|---:|")
    for data_file in series:
        ns = [t * 1e9 / (data_file.events * passes[data_file.label]) for t in times[data_file.label]]
        base = [t * 1e9 / (reference.events * passes[reference.label]) for t in times[reference.label]]
        print(f"| {data_file.events:,} | {passes[data_file.label]} | {spread(ns, 0)} | "
              f"{spread([a / b for a, b in zip(ns, base)])} |")


# --- the run --------------------------------------------------------------------------------------

def progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def main() -> int:
    scale = float(os.environ.get("TARN_BENCH_SCALE", "1"))
    repeats = max(1, int(os.environ.get("TARN_BENCH_REPEATS", "5")))
    files = throughput_files(scale)
    series = scaling_files(scale)

    for data_file in files + series:
        if not data_file.path.exists() or data_file.path.stat().st_size != data_file.size_bytes:
            progress(f"generating {data_file.path.name} ({data_file.size_bytes / MB:.0f} MB)")
        event_data.ensure(data_file)
    for data_file in files + series:
        event_data.warm(data_file.path)
    reserve_reused_block(files)

    unavailable = load_tarn(files[1])
    if unavailable:
        progress(f"tarn not measured: {unavailable}")
    else:
        for data_file in files:
            progress(f"cross-checking {data_file.label}")
            cross_check(data_file)
            tarnkit_bench.cross_check(data_file)

    times: dict[str, dict[str, list[float]]] = {data_file.label: {} for data_file in files}
    for repeat in range(repeats):
        progress(f"throughput, repeat {repeat + 1} of {repeats}")
        for data_file in files:
            names = methods_for(data_file, tarn is not None)
            shift = repeat % len(names)
            for name in names[shift:] + names[:shift]:
                times[data_file.label].setdefault(name, []).append(timed(METHODS[name], data_file))
    for data_file in files:  # table order, whatever order the runs took
        times[data_file.label] = {name: times[data_file.label][name] for name in METHODS if name in times[data_file.label]}

    print(f"# tarn benchmark\n\nMachine: {machine_description()}")
    print(f"Scale {scale:g} (TARN_BENCH_SCALE), data in {event_data.DATA_DIR}")
    print_throughput(files, times, repeats)
    if tarn is not None:
        print("\n## tarnkit.read_events, ratios per repeat pair (min / median / max; above 1 means read_events is faster)\n")
        print("\n".join(tarnkit_bench.ratio_rows(files, times, spread)))

    if tarn is not None:
        passes = {data_file.label: max(1, 10**6 // data_file.events) for data_file in series}
        scaling: dict[str, list[float]] = {data_file.label: [] for data_file in series}
        for repeat in range(repeats):
            progress(f"cost per event against length, repeat {repeat + 1} of {repeats}")
            ordered = series if repeat % 2 == 0 else series[::-1]
            for data_file in ordered:
                scaling[data_file.label].append(timed(run_tarn, data_file, passes[data_file.label]))
        print_scaling(series, scaling, passes)

        largest = max(files, key=lambda data_file: data_file.size_bytes)
        progress("peak memory")
        print("\n## Peak RSS above the interpreter with NumPy and tarn imported (fresh process each)\n")
        print("| reading | file | MB read | peak RSS above baseline (MiB) |")
        print("|---|---|---:|---:|")
        for method, data_file in (("tarn", largest), ("peer", largest), ("tarn", series[-1])):
            print(f"| {method} | {data_file.label} | {data_file.size_bytes / MB:.0f} | {peak_rss(method, data_file):.2f} |")
        print("\n## tarnkit peak RSS above the interpreter with NumPy and tarnkit imported (fresh process each)\n")
        print("| reading | file | MB read | result (MiB) | peak RSS above baseline (MiB) | peak - result (MiB) |")
        print("|---|---|---:|---:|---:|---:|")
        runs = [("read_events", data_file) for data_file in files] + [("iterate_events", s) for s in series]
        for method, data_file in runs:
            grown, result = tarnkit_bench.peak(__file__, method, data_file)
            shown = "largest step " if method == "iterate_events" else ""
            print(f"| {method} | {data_file.label} | {data_file.size_bytes / MB:.0f} | {shown}{result:.1f} | "
                  f"{grown:.1f} | {grown - result:.1f} |")
    else:
        print(f"\ntarn was not measured: {unavailable}")
    return 0 if tarn is not None else 1


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--tarnkit-peak":
        tarnkit_bench.peak_child(sys.argv[2], sys.argv[3], sys.argv[4], resident_kib)
    elif len(sys.argv) == 6 and sys.argv[1] == "--peak-rss":
        peak_rss_child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit(main())

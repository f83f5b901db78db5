"""`make bench`: tarn and tarnkit against the alternatives a user has, side by side in one run.

Every section times its methods in a fresh random order each repeat, in two memory states (warm and
idle, see timing.py), and reports ratios taken between calls of the same repeat as
min / median / max; above 1 means tarn or tarnkit is faster.

  read_events, one file    threads=1, 4 and the default, against np.fromfile (a new structured
                           array), raw 1 MiB reads into one reused buffer, and EventReader stacked
  read_many, many files    against a loop of np.fromfile keeping each file's array
  Dask                     the sum of every sample of the many files on a LocalCluster of worker
                           processes, against read_many in one process
  EventReader, small events  for ev in EventReader(...): pass against the pure-Python peer
  bytes read               bytes each reading path asks the system for, divided by the file's size
  peak memory              read_events and iterate_events, each in a fresh interpreter

The report goes to standard output and, with --tables FILE, to FILE as well (what `make
bench-readme` puts into README.md).

Environment: TARN_BENCH_SCALE (default 1; e.g. 0.05 for a quick run) scales every file,
TARN_BENCH_REPEATS (default 5) and TARN_BENCH_IDLE_REPEATS (default 3) the repeats per state,
TARN_BENCH_IDLE_SECONDS (default 3) the idle pause, TARN_BENCH_SEED the order's seed,
TARN_BENCH_NOTE a sentence on what else the machine was doing, put into the report, and
TARN_CORE_BENCH names the core_bench binary (core_bench.cpp) that adds the C++ reader core alone.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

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
import timing  # noqa: E402
from event_data import DataFile  # noqa: E402
from timing import Plan, median_of, ratios, spread  # noqa: E402

MB = 1e6
CROSS_CHECK_EVENTS = 1000
# The EventReader loop that stacks arrays takes seconds per call on small events: warm only, this many repeats.
STACKED_REPEATS = 2
MANY_FILES = 64
DASK_WORKERS = 4
# Output of a call is at most about this many times its file (WD1 without samples: 24-byte events
# become 32 bytes of columns and 8 of offsets); the warm state touches that much before each call.
OUTPUT_PER_FILE_BYTE = 1.7


def bulk_files(scale: float) -> list[DataFile]:
    """About 300 MB each at scale 1."""
    shapes = [("WD1 0 samples", "WD1", 0, 1), ("WD1 64 samples", "WD1", 64, 1),
              ("WD1 1024 samples", "WD1", 1024, 1), ("WD2 8 x 1024", "WD2", 1024, 8)]
    files = []
    for label, reader_type, samples, channels in shapes:
        shape = DataFile(label, reader_type, samples, channels, 1)
        files.append(DataFile(label, reader_type, samples, channels, event_data.events_for(300e6 * scale, shape.event_bytes, 100)))
    return files


def many_files(scale: float) -> list[DataFile]:
    """MANY_FILES files of WD1 events with 64 samples, about 30 MB each at scale 1."""
    events = event_data.events_for(30e6 * scale, DataFile("", "WD1", 64, 1, 1).event_bytes, 100)
    return [DataFile(f"WD1 64 samples, file {copy}", "WD1", 64, 1, events, copy) for copy in range(MANY_FILES)]


def small_event_files(scale: float) -> list[DataFile]:
    many = max(1000, int(1_000_000 * scale))
    fewer = max(1000, int(300_000 * scale))
    return [DataFile("WD1 0 samples", "WD1", 0, 1, many), DataFile("WD1 64 samples", "WD1", 64, 1, fewer),
            DataFile("WD2 1 x 64", "WD2", 64, 1, fewer)]


# --- the contenders -------------------------------------------------------------------------------

def run_tarn(data_file: DataFile) -> None:
    for ev in tarn.EventReader(str(data_file.path), data_file.reader_type):
        pass


def run_peer(data_file: DataFile) -> None:
    for ev in peer_reader.READERS[data_file.reader_type](str(data_file.path)):
        pass


def run_bulk(data_file: DataFile) -> None:
    events = np.fromfile(data_file.path, dtype=data_file.event_dtype)
    if len(events) != data_file.events:
        raise SystemExit(f"np.fromfile read {len(events)} events of {data_file.path}, expected {data_file.events}")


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


# --- correctness ----------------------------------------------------------------------------------

tarn = None


def load_tarn() -> None:
    global tarn
    import tarn as module

    tarn = module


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


def cross_check_peer(data_file: DataFile) -> None:
    """The peer against tarn on the first events: the two loops timed must do the same work."""
    path = str(data_file.path)
    pairs = zip(tarn.EventReader(path, data_file.reader_type), peer_reader.READERS[data_file.reader_type](path))
    for index, (mine, theirs) in enumerate(pairs):
        if problem := same_event(mine, theirs):
            raise SystemExit(f"{data_file.label}: event {index}: tarn and the peer differ: {problem}")
        if index + 1 == CROSS_CHECK_EVENTS:
            break


# --- the sections ---------------------------------------------------------------------------------

def threads_label(threads: int | None) -> str:
    return f"read_events threads={threads}" if threads else "read_events threads default"


THREADS = (1, 4, None)


def bulk_section(files: list[DataFile], plan: Plan, out: list[str]) -> None:
    rows = []
    speeds = []
    for data_file in files:
        progress(f"read_events: {data_file.label}")
        methods: dict[str, Callable[[], object]] = {
            threads_label(t): (lambda t=t: tarnkit_bench.read_events(data_file, t)) for t in THREADS}
        methods |= {"np.fromfile": lambda: run_bulk(data_file), "raw read 1 MiB": lambda: run_raw(data_file),
                    "EventReader stacked": lambda: tarnkit_bench.run_stacked(data_file)}
        times = timing.measure(methods, plan, int(data_file.size_bytes * OUTPUT_PER_FILE_BYTE),
                               only_warm=["EventReader stacked"], only_first={"EventReader stacked": STACKED_REPEATS})
        size = f"{data_file.size_bytes / MB:.0f}"
        for threads in THREADS:
            mine = threads_label(threads)
            cells = [spread(ratios(times[state], mine, theirs)) for theirs in ("np.fromfile", "raw read 1 MiB")
                     for state in timing.STATES]
            stacked = spread(ratios(times["warm"], mine, "EventReader stacked"))
            rate = " / ".join(mb_per_s(data_file.size_bytes, median_of(times[state][mine])) for state in timing.STATES)
            rows.append(f"| {data_file.label} | {size} | {threads or 'default'} | {rate} | {' | '.join(cells)} | {stacked} |")
        rates = [mb_per_s(data_file.size_bytes, median_of(times[state][name]))
                 for name in ("np.fromfile", "raw read 1 MiB") for state in timing.STATES]
        speeds.append(f"| {data_file.label} | {size} | {' | '.join(rates)} | "
                      f"{mb_per_s(data_file.size_bytes, median_of(times['warm']['EventReader stacked']))} |")
    out += ["#### read_events on one file", "",
            f"Ratios per repeat (warm: {plan.warm_repeats} repeats; idle: {plan.idle_repeats}; EventReader stacked: "
            f"warm only, {STACKED_REPEATS} repeats), min / median / max; above 1 means read_events is faster. threads"
            " default: the usable cores, at most 8.", "",
            "| file | MB | threads | read_events MB/s, median (warm / idle) | ÷ np.fromfile warm | ÷ np.fromfile idle"
            " | ÷ raw 1 MiB warm | ÷ raw 1 MiB idle | ÷ EventReader stacked warm |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|", *rows, "",
            "The others' own speeds, MB/s, medians:", "",
            "| file | MB | np.fromfile warm | np.fromfile idle | raw 1 MiB warm | raw 1 MiB idle | EventReader stacked warm |",
            "|---|---:|---:|---:|---:|---:|---:|", *speeds, ""]


def many_section(files: list[DataFile], plan: Plan, out: list[str]) -> None:
    progress(f"read_many over {len(files)} files")
    total = sum(f.size_bytes for f in files)
    methods: dict[str, Callable[[], object]] = {
        "read_many threads=1": lambda: tarnkit_bench.read_many(files, 1),
        "read_many threads default": lambda: tarnkit_bench.read_many(files, None),
        "np.fromfile loop": lambda: tarnkit_bench.fromfile_loop(files)}
    times = timing.measure(methods, plan, int(total * OUTPUT_PER_FILE_BYTE))
    out += [f"#### read_many over {len(files)} files of {files[0].size_bytes / MB:.3g} MB (WD1, 64 samples)", "",
            "Ratios per repeat against a loop of np.fromfile that keeps each file's array, min / median / max.", "",
            "| threads | read_many MB/s, median (warm / idle) | ÷ np.fromfile loop warm | ÷ np.fromfile loop idle |",
            "|---:|---:|---:|---:|"]
    for label, threads in (("read_many threads=1", "1"), ("read_many threads default", "default")):
        rate = " / ".join(mb_per_s(total, median_of(times[state][label])) for state in timing.STATES)
        cells = " | ".join(spread(ratios(times[state], label, "np.fromfile loop")) for state in timing.STATES)
        out.append(f"| {threads} | {rate} | {cells} |")
    out.append("")


def dask_section(files: list[DataFile], plan: Plan, out: list[str]) -> None:
    progress(f"Dask LocalCluster of {DASK_WORKERS} worker processes")
    try:
        from distributed import Client, LocalCluster
    except ImportError as error:
        out += ["#### Dask", "", f"Not measured: {error}.", ""]
        return
    total = sum(f.size_bytes for f in files)
    with LocalCluster(n_workers=DASK_WORKERS, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        expected = tarnkit_bench.samples_sum_in_process(files)
        if tarnkit_bench.samples_sum_on_dask(client, files) != expected:  # also the workers' imports, untimed
            raise SystemExit("Dask and read_many differ in the sum of the samples")
        methods: dict[str, Callable[[], object]] = {
            "dask": lambda: tarnkit_bench.samples_sum_on_dask(client, files),
            "read_many": lambda: tarnkit_bench.samples_sum_in_process(files)}
        times = timing.measure(methods, plan, int(total * OUTPUT_PER_FILE_BYTE))
    out += [f"#### Dask: the sum of every sample of the {len(files)} files", "",
            f"tarnkit.dask.samples_array(...).sum() on a LocalCluster of {DASK_WORKERS} worker processes (one Dask"
            " thread each, tarnkit's default threads within a task; the cluster started beforehand), against"
            " read_many(...).values.sum() in this process; ratios per repeat, min / median / max, above 1 means"
            " Dask is faster.", "",
            "| Dask s, median (warm / idle) | read_many s, median (warm / idle) | Dask ÷ read_many warm | Dask ÷ read_many idle |",
            "|---:|---:|---:|---:|"]
    seconds = [" / ".join(f"{median_of(times[state][name]):.2f}" for state in timing.STATES) for name in ("dask", "read_many")]
    cells = " | ".join(spread(ratios(times[state], "dask", "read_many")) for state in timing.STATES)
    out += [f"| {seconds[0]} | {seconds[1]} | {cells} |", ""]


def small_events_section(files: list[DataFile], plan: Plan, out: list[str]) -> None:
    rows = []
    for data_file in files:
        progress(f"EventReader against the peer: {data_file.label}")
        cross_check_peer(data_file)
        methods: dict[str, Callable[[], object]] = {"tarn": lambda: run_tarn(data_file), "peer": lambda: run_peer(data_file)}
        if CORE_BENCH:
            methods["core"] = lambda: run_core(data_file)
        times = timing.measure(methods, plan, 0, states=["warm"])["warm"]
        ns = {name: median_of(seconds) * 1e9 / data_file.events for name, seconds in times.items()}
        core = f"{ns['core']:.0f}" if "core" in ns else "not run"
        rows.append(f"| {data_file.label} | {data_file.events:,} | {ns['tarn']:.0f} | {ns['peer']:.0f} | {core} | "
                    f"{spread(ratios(times, 'tarn', 'peer'))} |")
    out += ["#### EventReader against the pure-Python peer, small events", "",
            f"`for ev in EventReader(...): pass` against struct + f.read + np.frombuffer(...).copy() yielding the same"
            f" dicts; {plan.warm_repeats} repeats, back to back (these loops make no large allocations); the C++"
            " reader core alone (core_bench) for scale.", "",
            "| file | events | tarn ns/event | peer ns/event | core ns/event | peer ÷ tarn (min / median / max) |",
            "|---|---:|---:|---:|---:|---:|", *rows, ""]


def bytes_read_section(files: list[DataFile], varied: Path, out: list[str]) -> None:
    """Bytes each reading path asks the system for (rchar), once each: the count does not vary."""
    progress("bytes read per path")
    sources = [(f.label, str(f.path), f.reader_type, f.size_bytes) for f in files]
    sources.append(("WD1 varied sizes", str(varied), "WD1", varied.stat().st_size))
    rows = []
    for method in tarnkit_bench.BYTES_READ_PATHS:
        # The second pass, once the first has imported what the path uses.
        cells = [f"{min(tarnkit_bench.bytes_read(method, path, reader_type) for _ in range(2)) / size:.3f}"
                 for _, path, reader_type, size in sources]
        rows.append(f"| {method} | {' | '.join(cells)} |")
    out += ["#### Bytes read ÷ file size, per reading path", "",
            "The bytes each path asks the system for (rchar of /proc/self/io, every thread's reads), divided by the"
            " file's size: 1.000 reads each byte once; start=1000 may read less (long payloads skipped by seeking)."
            " WD1 varied sizes: most events 0 to 64 samples, one in a thousand 16 Ki to 64 Ki, the first 512 Ki.", "",
            f"| path | {' | '.join(f'{label} ({size / MB:.0f} MB)' for label, _, _, size in sources)} |",
            f"|---|{'---:|' * len(sources)}", *rows, ""]


def peak_section(data_file: DataFile, out: list[str]) -> None:
    progress("peak memory")
    out += ["#### Peak RSS above the interpreter with NumPy and tarnkit imported (a fresh process each)", "",
            "| reading | file | MB read | result (MiB) | peak RSS above baseline (MiB) | peak - result (MiB) |",
            "|---|---|---:|---:|---:|---:|"]
    for method in ("read_events", "iterate_events"):
        grown, result = tarnkit_bench.peak(__file__, method, data_file)
        shown = "largest step " if method == "iterate_events" else ""
        out.append(f"| {method} | {data_file.label} | {data_file.size_bytes / MB:.0f} | {shown}{result:.1f} | "
                   f"{grown:.1f} | {grown - result:.1f} |")
    out += ["", "iterate_events in steps of 100,000 events, each step dropped before the next is asked for"
            " (a loop variable that keeps it doubles the peak).", ""]


# --- the run --------------------------------------------------------------------------------------

def mb_per_s(size_bytes: int, seconds: float | None) -> str:
    return "n/a" if seconds is None else f"{size_bytes / MB / seconds:,.0f}"


def resident_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def environment_plan() -> tuple[float, Plan]:
    scale = float(os.environ.get("TARN_BENCH_SCALE", "1"))
    plan = Plan(warm_repeats=max(1, int(os.environ.get("TARN_BENCH_REPEATS", "5"))),
                idle_repeats=max(1, int(os.environ.get("TARN_BENCH_IDLE_REPEATS", "3"))),
                idle_seconds=float(os.environ.get("TARN_BENCH_IDLE_SECONDS", "3")),
                seed=int(os.environ.get("TARN_BENCH_SEED", str(time.time_ns() % 10**6))))
    return scale, plan


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tables", type=Path, help="also write the report to this markdown file")
    arguments = parser.parse_args()
    started = time.monotonic()
    scale, plan = environment_plan()
    state_before = timing.machine_state()
    bulk, many, small = bulk_files(scale), many_files(scale), small_event_files(scale)

    for data_file in bulk + many + small:
        if not event_data.is_complete(data_file) and not data_file.copy:
            progress(f"generating {data_file.path.name} ({data_file.size_bytes / MB:.0f} MB)"
                     + (f" and its {MANY_FILES - 1} copies" if data_file in many else ""))
        event_data.ensure(data_file)
    varied = event_data.varied_wd1(300e6 * scale)
    for data_file in bulk + many + small:
        event_data.warm(data_file.path)
    event_data.warm(varied)
    load_tarn()
    for data_file in bulk:
        progress(f"cross-checking {data_file.label}")
        for threads in (1, 4):
            tarnkit_bench.cross_check(data_file, threads)

    note = f" {os.environ['TARN_BENCH_NOTE'].strip()}" if os.environ.get("TARN_BENCH_NOTE", "").strip() else ""
    out = [f"Machine: {timing.machine_description()}.", "",
           f"At the start: {state_before}. Scale {scale:g} (TARN_BENCH_SCALE), order seed {plan.seed},"
           f" idle pause {plan.idle_seconds:g} s; files in the page cache.{note} Memory states: warm, a same-size"
           " allocation touched and freed just before each call; idle, a pause before each call (this VM hands"
           " memory idle for seconds back to the host). Methods in a random order in each repeat.", ""]
    bulk_section(bulk, plan, out)
    many_section(many, plan, out)
    dask_section(many, plan, out)
    small_events_section(small, plan, out)
    bytes_read_section([f for f in bulk if f.samples >= 1024], varied, out)
    peak_section(bulk[1], out)
    out += [f"At the end: {timing.machine_state()}. The run took {time.monotonic() - started:.0f} s"
            " (making any missing data files included, the build not).", ""]

    report = "\n".join(out)
    print(report)
    if arguments.tables:
        arguments.tables.parent.mkdir(parents=True, exist_ok=True)
        arguments.tables.write_text(report)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--tarnkit-peak":
        tarnkit_bench.peak_child(sys.argv[2], sys.argv[3], sys.argv[4], resident_kib)
    else:
        sys.exit(main())

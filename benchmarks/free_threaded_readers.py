"""`make bench-free-threaded`: N threads each reading their own file at once, against the same N files
read one after another by one thread, side by side in one run.

  EventReader loop        for ev in tarn.EventReader(path, "WD1"): pass
  read_events threads=1   tarnkit.read_events(path, "WD1", threads=1): tarnkit's own workers left out,
                          so the threads started here are the only parallelism

On a free-threaded CPython with the GIL off the N readers should run on N cores; on a GIL build the
same run shows what the lock leaves of that (the readers drop it only around the file reads). Each
repeat times both ways in turn (the order alternating), and the speed-up is taken per repeat:
min / median / max over the repeats. The machine's load is printed with it: with other work on the
cores the speed-up falls short of N and the spread widens.

Environment: TARN_BENCH_SCALE (default 1) scales the files, TARN_BENCH_REPEATS (default 5) sets the
repeats, TARN_BENCH_THREADS (default 8) the number of threads and files.
"""

from __future__ import annotations

import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path
from typing import Callable

# NumPy's BLAS threads would compete with the readers for the cores; nothing here uses them.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402

# This folder, and the shared writer of the file formats (tests/python/support/event_files.py).
sys.path[:0] = [str(Path(__file__).resolve().parent), str(Path(__file__).resolve().parents[1] / "tests" / "python")]

import event_data  # noqa: E402
import tarn  # noqa: E402
import tarnkit  # noqa: E402
from event_data import DataFile  # noqa: E402


def reader_loop(data_file: DataFile) -> int:
    count = 0
    for _ in tarn.EventReader(str(data_file.path), data_file.reader_type):
        count += 1
    return count


def read_events_one_thread(data_file: DataFile) -> int:
    return len(tarnkit.read_events(data_file.path, data_file.reader_type, threads=1))


METHODS: dict[str, Callable[[DataFile], int]] = {
    "EventReader loop": reader_loop,
    "read_events threads=1": read_events_one_thread,
}


def data_files(count: int, scale: float) -> list[DataFile]:
    """One file per thread, each its own on disk (the event counts differ by one, which names them
    apart), of small events: the per-event work in the interpreter is what a lock would serialise."""
    events = max(1000, int(200_000 * scale))
    return [DataFile(f"WD1 64 samples #{i}", "WD1", 64, 1, events + i) for i in range(count)]


def check(method: Callable[[DataFile], int], data_file: DataFile) -> None:
    got = method(data_file)
    if got != data_file.events:
        raise SystemExit(f"{method.__name__} read {got} events of {data_file.path}, expected {data_file.events}")


def one_thread(method: Callable[[DataFile], int], files: list[DataFile]) -> float:
    start = time.perf_counter()
    for data_file in files:
        check(method, data_file)
    return time.perf_counter() - start


def one_thread_each(method: Callable[[DataFile], int], files: list[DataFile]) -> float:
    """Wall time from the moment every thread is ready to the last one's end."""
    ready = threading.Barrier(len(files) + 1)
    failures: list[BaseException] = []

    def work(data_file: DataFile) -> None:
        ready.wait()
        try:
            check(method, data_file)
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            failures.append(error)

    workers = [threading.Thread(target=work, args=(data_file,)) for data_file in files]
    for worker in workers:
        worker.start()
    ready.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise failures[0]
    return elapsed


def gil_state() -> str:
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "GIL build"
    return "free-threaded build, GIL " + ("on" if sys._is_gil_enabled() else "off")


def machine_state() -> str:
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = " / ".join(f"{value:.2f}" for value in os.getloadavg())
    revision = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              cwd=Path(__file__).parent).stdout.strip() or "?"
    return (f"{model}, {usable} CPUs usable, load average {load} (1 / 5 / 15 min), Linux {platform.release()}; "
            f"Python {platform.python_version()} ({gil_state()}), NumPy {np.__version__}; tarn at {revision}")


def spread(values: list[float]) -> str:
    return " / ".join(f"{v:.2f}" for v in (min(values), statistics.median(values), max(values)))


def main() -> None:
    scale = float(os.environ.get("TARN_BENCH_SCALE", "1"))
    repeats = int(os.environ.get("TARN_BENCH_REPEATS", "5"))
    threads = int(os.environ.get("TARN_BENCH_THREADS", "8"))
    files = data_files(threads, scale)
    for data_file in files:
        event_data.ensure(data_file)
        event_data.warm(data_file.path)
    print(f"\n#### Readers in parallel threads: {threads} files, {threads} threads\n\nMachine: {machine_state()}\n")
    print(f"Each file: {files[0].events:,}+ WD1 events of 64 samples, {files[0].size_bytes / 1e6:.0f} MB, "
          f"page cache warm; {repeats} repeats.\n")
    print(f"| method | one thread, {threads} files (s, median) | {threads} threads, a file each (s, median) "
          "| speed-up (min / median / max) |")
    print("|---|---:|---:|---:|")
    for name, method in METHODS.items():
        check(method, files[0])  # the first call's imports and set-ups stay out of the timings
        serial: list[float] = []
        parallel: list[float] = []
        for repeat in range(repeats):
            order = (one_thread, one_thread_each) if repeat % 2 == 0 else (one_thread_each, one_thread)
            for way in order:
                (serial if way is one_thread else parallel).append(way(method, files))
        ratios = [s / p for s, p in zip(serial, parallel)]
        print(f"| {name} | {statistics.median(serial):.3f} | {statistics.median(parallel):.3f} | {spread(ratios)} |")
    print(f"\nMachine load after the run: {' / '.join(f'{value:.2f}' for value in os.getloadavg())}")


if __name__ == "__main__":
    main()

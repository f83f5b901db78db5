"""A pulse-height histogram over many WD1 run files, computed by Dask workers.

    python examples/cluster_histogram.py                        # a local cluster of 2 worker processes
    python examples/cluster_histogram.py --scheduler tcp://host:8786   # an existing Dask scheduler
    python examples/cluster_histogram.py --files 200 [--data DIR]

Writes `--files` example runs (12 events of 256 samples each, see make_examples.py) into a
temporary folder, or into --data, which the workers must see at the same path. Then, lazily:
a dataframe of the header columns (one partition per file) for event counts per board, and the
samples as one (events, 256) array whose per-event pulse heights go into a histogram. The same
numbers from one process (tarnkit.read_many) are printed beside them.
Needs: pip install "tarnkit[dask]"."""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import tarnkit
import tarnkit.dask
from make_examples import wd1_events

BINS = np.linspace(0, 2800, 15)


def write_runs(directory: Path, count: int) -> list[str]:
    rng = np.random.default_rng(7)
    paths = []
    for n in range(count):
        path = directory / f"run{n:04d}.wd1"
        path.write_bytes(wd1_events(rng))
        paths.append(str(path))
    return paths


def pulse_heights(samples):
    """Baseline (mean of the first 32 samples) minus the lowest sample: the pulses go negative.
    Works on NumPy and Dask arrays alike."""
    samples = samples.astype(np.float64)
    return samples[:, :32].mean(axis=1) - samples.min(axis=1)


def run(client, paths: list[str]) -> None:
    import dask
    import dask.array as da

    frame = tarnkit.dask.events_dataframe(paths, "WD1", columns=["board_id", "event_counter"])
    samples = tarnkit.dask.samples_array(paths, "WD1")
    histogram, _ = da.histogram(pulse_heights(samples), bins=BINS)
    started = time.perf_counter()
    # Dataframe and array results in two calls: Dask builds their graphs differently.
    events, per_board = dask.compute(frame["event_counter"].count(), frame["board_id"].value_counts(split_out=1))
    total, counts = dask.compute(samples.sum(dtype=np.uint64), histogram)
    elapsed = time.perf_counter() - started
    print(f"{len(paths)} files, {frame.npartitions} partitions, {len(client.scheduler_info()['workers'])} workers, "
          f"{elapsed:.2f} s")
    print(f"events: {events}; per board: { {int(k): int(v) for k, v in per_board.items()} }; sum of all samples: {int(total)}")
    print("pulse height histogram (ADC counts):")
    peak = max(int(counts.max()), 1)
    for low, high, count in zip(BINS[:-1], BINS[1:], counts):
        print(f"  {low:6.0f} - {high:6.0f}  {count:6d}  {'#' * round(40 * count / peak)}")

    table = tarnkit.read_many(paths, "WD1")
    single = np.histogram(pulse_heights(table.data), bins=BINS)[0]
    same = len(table) == events and int(table.values.sum(dtype=np.uint64)) == int(total) and (single == counts).all()
    print(f"one process (read_many): {len(table)} events, histogram {'equal' if same else 'DIFFERENT'}")
    if not same:
        sys.exit(1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: start a local cluster)")
    parser.add_argument("--files", type=int, default=40, help="how many example runs to write (default 40)")
    parser.add_argument("--data", type=Path, help="folder for the runs (default: a temporary folder)")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory(prefix="tarn-runs-") as scratch:
        directory = args.data or Path(scratch)
        directory.mkdir(parents=True, exist_ok=True)
        paths = write_runs(directory, args.files)
        if args.scheduler:
            with Client(args.scheduler) as client:
                run(client, paths)
        else:
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
                with Client(cluster) as client:
                    run(client, paths)


if __name__ == "__main__":
    main()

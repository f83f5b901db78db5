"""Instructions per small event of `for e in tarn.EventReader(path, "WD1"): pass`, counted by callgrind.

Two runs under `valgrind --tool=callgrind`, over files of N and 2N WD1 events without samples; the
difference of their instruction totals divided by N is what one more event costs, with start-up,
imports (NumPy's among them, loaded by the first step) and teardown cancelled out. Instruction
counts do not depend on the machine's load, so unlike the timings of `make bench` one run is enough.

    .venv/bin/python benchmarks/instructions_per_event.py [--events N] [--keep DIR] [--core-bench PATH]

With --core-bench (the core_bench program of `make core-bench`), the same difference is also taken
for the bulk decoder alone decoding whole files into columns on one thread (`core_bench FILE WD1 1
bulk`), on WD1 events without samples and with 64: tarnkit's steady state, without Python.

--keep DIR leaves the callgrind outputs and the data files in DIR, for
`callgrind_annotate DIR/callgrind.2n.out` (add --inclusive=yes to see whole call trees).
Needs valgrind and the installed extension (`make install`).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from support.event_files import Wd1Event, wd1_bytes, write  # noqa: E402

# The loop measured, and nothing else: events are dropped as soon as they are made.
LOOP = 'import sys, tarn\nfor e in tarn.EventReader(sys.argv[1], "WD1"): pass\n'


def make_file(directory: Path, count: int, samples: int = 0) -> str:
    # Counters and timestamps grow, so each event makes its own ints, as a real run's do.
    events = (Wd1Event(samples=list(range(samples))) for _ in range(count))
    return write(directory / f"wd1-{samples}-{count}.wd1", wd1_bytes(events))


def instructions(command: list[str], out_file: Path) -> int:
    # A fixed hash seed: string hashing decides dict and set layouts, hence the instructions of
    # every lookup, and would make the two runs differ by more than their events.
    # One OpenBLAS thread: NumPy's import starts its worker threads otherwise, whose spinning
    # depends on wall time, not on the events.
    environment = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *command],
        check=True, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    totals = re.search(r"^(?:summary|totals):\s*(\d+)", out_file.read_text(), re.MULTILINE)
    if totals is None:
        raise RuntimeError(f"no instruction total in {out_file}")
    return int(totals.group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=100_000, help="N: the smaller file's events (default 10^5)")
    parser.add_argument("--keep", type=Path, help="keep the callgrind outputs and data files here")
    parser.add_argument("--core-bench", help="also count the bulk decoder's pass with this core_bench program")
    arguments = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind not found")
    n = arguments.events
    directory = Path(tempfile.mkdtemp(prefix="tarn-ipe-")) if arguments.keep is None else arguments.keep
    directory.mkdir(parents=True, exist_ok=True)
    try:
        rows = [("EventReader loop, WD1 without samples", [sys.executable, "-c", LOOP], 0, [])]
        if arguments.core_bench:
            for samples in (0, 64):
                rows.append((f"bulk decoder, WD1 with {samples} samples", [arguments.core_bench], samples,
                             ["WD1", "1", "bulk"]))
        for row, (name, command, samples, tail) in enumerate(rows):
            counts = [instructions([*command, make_file(directory, events, samples), *tail],
                                   directory / f"callgrind.{row}.{events}.out") for events in (n, 2 * n)]
            print(f"{name}: {(counts[1] - counts[0]) / n:.1f} instructions per event "
                  f"(callgrind totals {counts[0]} for {n} events, {counts[1]} for {2 * n})")
    finally:
        if arguments.keep is None:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()

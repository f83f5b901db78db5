"""Every reading path reads each byte of a file once: the bytes the process asks the system for
(rchar of /proc/self/io, every thread's reads counted) around each path, on files larger than any
buffer of the decoder, stay within the file's size and a small constant."""

from __future__ import annotations

import random
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import tarnkit
from support.event_files import wd1_header
from support.io_counts import COUNTS, requested_bytes

# Wine shows the Linux host's file to a Windows process, which counts none of the reads it makes.
pytestmark = pytest.mark.skipif(sys.platform != "linux" or not COUNTS.exists(), reason=f"needs {COUNTS} (Linux)")

FILE_BYTES = 64 << 20
# The decoder's block (BlockInput::kBlockSize): reading ahead of the last event kept, and a probe
# of the file's start, stay within two of them.
BLOCK = 256 << 10
SLACK = 2 * BLOCK


def wd1_file(path: Path, sample_counts: Callable[[int], int]) -> Path:
    """WD1 events of sample_counts(index) zero samples each, up to FILE_BYTES."""
    zeros = bytes(2 << 20)
    parts: list[bytes] = []
    size = 0
    while size < FILE_BYTES:
        samples = sample_counts(len(parts))
        parts.append(wd1_header(24 + 2 * samples, 1, 0, 0, len(parts), 0) + zeros[:2 * samples])
        size += len(parts[-1])
    path.write_bytes(b"".join(parts))
    return path


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("bytes-read")
    rng = random.Random(30)

    def varied(index: int) -> int:
        # Most small, a few long, the first the longest (1 MiB, four blocks): a reader planning from
        # the first event plans wrong, and long payloads take the reads that bypass the block.
        if index == 0:
            return 1 << 19
        return rng.randint(1 << 15, 1 << 17) if rng.random() < 0.001 else rng.randint(0, 64)

    # Payloads of 2 KiB pass through the block; of 8 KiB, straight into their column.
    return {"varied": wd1_file(folder / "varied.wd1", varied),
            "uniform": wd1_file(folder / "uniform.wd1", lambda index: 1024),
            "uniform-long": wd1_file(folder / "uniform-long.wd1", lambda index: 4096)}


def whole(path: Path, threads: int) -> object:
    return tarnkit.read_events(path, "WD1", threads=threads)


def from_start(path: Path, threads: int) -> object:
    return tarnkit.read_events(path, "WD1", start=1000, threads=threads)


def steps(step_size: int | str) -> Callable[[Path, int], object]:
    def read(path: Path, threads: int) -> object:
        return sum(len(step) for step in tarnkit.iterate_events(path, "WD1", step_size=step_size, threads=threads))
    return read


def many(path: Path, threads: int) -> object:
    return tarnkit.read_many([path], "WD1", threads=threads)


# Paths that skip events may pass over long payloads by seeking: they are not held to read them all.
PATHS: list[tuple[str, Callable[[Path, int], object], bool]] = [
    ("whole file", whole, True),
    ("start=1000", from_start, False),
    ("steps of 10 events", steps(10), True),
    ("steps of 16 MB", steps("16 MB"), True),
    ("read_many", many, True),
]

# The threaded decode of events of many sizes finds where its ranges begin by a scan of the headers
# ahead, which reads the payloads between them too, before the threads read them again; read_many
# scans every file before decoding it. Neither reads each byte once yet.
SCANNED = pytest.mark.xfail(strict=True, reason="the header scan before a threaded or many-file decode reads the bytes once more")


def cases() -> list[Any]:
    params = []
    for name, read, reads_all in PATHS:
        for threads in (1, 4):
            for kind in ("uniform", "uniform-long", "varied"):
                marks = [SCANNED] if name == "read_many" or (threads > 1 and kind == "varied") else []
                params.append(pytest.param(read, reads_all, threads, kind, marks=marks, id=f"{name}-threads{threads}-{kind}"))
    return params


@pytest.mark.parametrize(("read", "reads_all", "threads", "kind"), cases())
def test_each_byte_is_read_once(files: dict[str, Path], read: Callable[[Path, int], object], reads_all: bool,
                                threads: int, kind: str) -> None:
    path = files[kind]
    size = path.stat().st_size
    before = requested_bytes()
    read(path, threads)
    requested = requested_bytes() - before
    assert requested <= size + SLACK, f"{path.name}: {requested} bytes read for a file of {size} ({requested / size:.3f}x)"
    if reads_all:
        assert requested >= size, f"{path.name}: {requested} bytes read for a file of {size}: the count misses reads"

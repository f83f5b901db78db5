"""Generated run files for the many-file, cluster and live-file tests: every file is written here
from the shared event writers, with a seed, so a failing case can be rebuilt."""

from __future__ import annotations

import os
import random
from pathlib import Path

import numpy as np
import tarn
from support.event_files import Wd1Event, Wd2Event, skewed_sample_counts, wd1_bytes, wd2_bytes

# A file kind: the format name and, for WD2, the layout's channel count (1: single-channel).
KINDS = {"WD1": ("WD1", 0), "WD2-single": ("WD2", 1), "WD2-multi": ("WD2", 3)}


def event_bytes(kind: str, i: int, samples: int, rng: random.Random) -> bytes:
    """Event i of a file of `kind` with `samples` values per channel."""
    if kind == "WD1":
        values = [rng.randrange(65536) for _ in range(samples)]
        return wd1_bytes([Wd1Event(samples=values, board_id=3, event_counter=i, timestamp=10 * i)])
    channels = KINDS[kind][1]
    # Single-channel files start with a large first sample: read as a channel field it claims a
    # payload the file does not hold, which the layout probe needs to settle on one channel.
    values = [1000.0 + rng.random() * 100 for _ in range(samples * channels)]
    return wd2_bytes([Wd2Event(values=values, event_counter=i, timestamp=7 * i, samples=samples)], channels)


def file_bytes(kind: str, events: int, seed: int, *, samples: int | None = None, shape: str | None = None) -> bytes:
    """A whole file: `events` events of `samples` values each, of the skewed `shape` (one of
    SKEWED_SHAPES), or of random lengths up to 40 when both are None."""
    rng = random.Random(seed)
    # WD2 events within one file keep their sample count in the first two (the probe compares them).
    if shape is not None:
        lengths = skewed_sample_counts(shape, events, rng, equal_pair=True)
    else:
        first = samples if samples is not None else rng.randint(1, 40)
        lengths = [first, first] + [samples if samples is not None else rng.randint(0, 40) for _ in range(events - 2)]
    return b"".join(event_bytes(kind, i, lengths[i], rng) for i in range(events))


def write_campaign(directory: Path, per_kind: int, *, fixed_samples: int | None = None) -> dict[str, list[str]]:
    """`per_kind` files of each kind in `directory`, named so that sorting keeps kinds together.
    Returns the paths per format name (both WD2 layouts under "WD2") and per kind."""
    paths: dict[str, list[str]] = {"WD1": [], "WD2": [], "WD2-single": [], "WD2-multi": []}
    for kind, (format_name, _) in KINDS.items():
        for n in range(per_kind):
            path = directory / f"{kind}-{n:03d}.dat"
            seed = n * 31 + len(kind)
            path.write_bytes(file_bytes(kind, 2 + (n * 7) % 23, seed, samples=fixed_samples))
            paths[format_name].append(str(path))
            if kind != format_name:
                paths[kind].append(str(path))
    return paths


def reader_events(path: str, reader_type: str) -> list[dict]:
    """Every event of the file as tarn.EventReader gives it: the reference for all tarnkit readers."""
    return list(tarn.EventReader(str(path), reader_type))


def assert_same_event(got: dict, expected: dict) -> None:
    """Keys in order, header values, and samples with their dtype and bits."""
    assert list(got) == list(expected)
    for key, value in expected.items():
        if key == "data":
            assert got[key].dtype == value.dtype
            assert got[key].tobytes() == value.tobytes()
        else:
            assert got[key] == value and type(got[key]) is int, key


def maxima(events: list[dict]) -> np.ndarray:
    """Each event's largest sample, as float64 (empty events count as 0)."""
    return np.array([float(event["data"].max()) if len(event["data"]) else 0.0 for event in events])


def shared_pipe(directory: Path, written: bytes) -> tuple[Path, int]:
    """A named pipe holding `written`, and a descriptor open on both its ends (Linux and the BSDs
    allow it), so that an open of the pipe for reading would not block."""
    pipe = directory / "pipe"
    os.mkfifo(pipe)
    ends = os.open(pipe, os.O_RDWR | os.O_NONBLOCK)
    os.write(ends, written)
    return pipe, ends

"""The benchmark's data files: fixed-size WD1 and WD2 events written with NumPy structured arrays,
generated once and cached under benchmarks/data/ (file names carry the event count, so a different
scale makes new files and reuses none of another scale's)."""

from __future__ import annotations

import os
import shutil
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np
from support.event_files import WD1_HEADER, WD1_SAMPLE, WD2_MULTI_HEADER, WD2_SAMPLE, WD2_SINGLE_HEADER

DATA_DIR = Path(__file__).resolve().parent / "data"

# Events written per chunk, so generating a 400 MB file never holds more than about 64 MB.
CHUNK_BYTES = 64 << 20


@dataclass(frozen=True)
class DataFile:
    """One generated file: its format, per-event shape and event count."""

    label: str
    reader_type: str  # "WD1" or "WD2"
    samples: int  # samples per event (per channel for WD2)
    channels: int  # 1: WD1, or WD2 single-channel layout; 2 or more: WD2 multi-channel layout
    events: int
    copy: int = 0  # files alike but for this number are separate files (own pages in the cache)

    @property
    def header_dtype(self) -> list[tuple[str, str]]:
        if self.reader_type == "WD1":
            return WD1_HEADER.numpy_fields
        return (WD2_MULTI_HEADER if self.channels >= 2 else WD2_SINGLE_HEADER).numpy_fields

    @property
    def sample_type(self) -> str:
        return WD1_SAMPLE if self.reader_type == "WD1" else WD2_SAMPLE

    @property
    def event_dtype(self) -> np.dtype:
        """The packed layout of one event, as np.fromfile would read the file."""
        values = self.samples * self.channels
        fields = self.header_dtype + ([("data", self.sample_type, (values,))] if values else [])
        return np.dtype(fields)

    @property
    def event_bytes(self) -> int:
        return self.event_dtype.itemsize

    @property
    def path(self) -> Path:
        suffix = self.reader_type.lower()
        copy = f"-copy{self.copy}" if self.copy else ""
        return DATA_DIR / f"{self.reader_type.lower()}-s{self.samples}-c{self.channels}-n{self.events}{copy}.{suffix}"

    @property
    def size_bytes(self) -> int:
        return self.events * self.event_bytes


def events_for(target_bytes: float, event_bytes: int, minimum: int) -> int:
    return max(minimum, int(target_bytes // event_bytes))


def fill_chunk(data_file: DataFile, first: int, count: int) -> np.ndarray:
    chunk = np.zeros(count, dtype=data_file.event_dtype)
    counters = np.arange(first, first + count, dtype=np.int64)
    chunk["event_counter"] = counters.astype(chunk["event_counter"].dtype)
    chunk["timestamp"] = (counters * 8 + 12345).astype(chunk["timestamp"].dtype)
    if data_file.reader_type == "WD1":
        chunk["event_size"] = data_file.event_bytes
        chunk["board_id"] = 3
        chunk["pattern"] = counters % 7
        chunk["board_channel"] = counters % 16
    else:
        chunk["samples"] = data_file.samples
        chunk["sampling_period"] = 1000
        if data_file.channels >= 2:
            chunk["channels"] = data_file.channels
    values = data_file.samples * data_file.channels
    if values:
        ramp = np.arange(values, dtype=np.int64)
        samples = (counters[:, None] * 31 + ramp[None, :]) % 4096
        if data_file.reader_type == "WD1":
            chunk["data"] = samples.astype(np.uint16)
        else:
            chunk["data"] = samples.astype(np.float32) * np.float32(0.25)
    if first == 0 and data_file.reader_type == "WD2" and data_file.channels < 2 and values:
        # A single-channel file's first sample is where the layout test looks for a channel field;
        # 0.0 keeps that test short of the file's end.
        chunk["data"][0, 0] = 0.0
    return chunk


def is_complete(data_file: DataFile) -> bool:
    return data_file.path.exists() and data_file.path.stat().st_size == data_file.size_bytes


def ensure(data_file: DataFile) -> Path:
    """Writes the file unless a complete one is already cached; a copy is copied from the original."""
    path = data_file.path
    if is_complete(data_file):
        return path
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    if data_file.copy:
        shutil.copyfile(ensure(replace(data_file, copy=0)), partial)
    else:
        per_chunk = max(1, CHUNK_BYTES // data_file.event_bytes)
        with open(partial, "wb") as out:
            for first in range(0, data_file.events, per_chunk):
                fill_chunk(data_file, first, min(per_chunk, data_file.events - first)).tofile(out)
    os.replace(partial, path)
    return path


def warm(path: Path) -> None:
    """Reads the file once so that every timed pass finds it in the page cache."""
    buffer = bytearray(1 << 20)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


def varied_wd1(target_bytes: float) -> Path:
    """A WD1 file of events of many sizes, cached: most small (0 to 64 samples), one in a thousand
    long (16 Ki to 64 Ki samples), the first the longest (512 Ki samples), as a zero-suppressed run
    with a calibration event first is; samples zero. Where a decoder plans from the first event,
    or from a scan of the headers, it shows here."""
    size = int(target_bytes)
    path = DATA_DIR / f"wd1-varied-b{size}.wd1"
    if path.exists() and path.stat().st_size >= size:
        return path
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(30)
    partial = path.with_name(path.name + ".partial")
    written = 0
    with open(partial, "wb") as out:
        first = 0
        while written < size:
            count = 200_000
            samples = rng.integers(0, 65, count)
            long = rng.random(count) < 0.001
            samples[long] = rng.integers(1 << 14, 1 << 16, int(long.sum()))
            if first == 0:
                samples[0] = 1 << 19
            sizes = 24 + 2 * samples
            starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
            chunk = np.zeros(int(sizes.sum()), np.uint8)
            headers = np.zeros((count, 6), "<i4")
            headers[:, 0] = sizes
            headers[:, 1] = 3
            headers[:, 4] = np.arange(first, first + count)
            chunk[starts[:, None] + np.arange(24)[None, :]] = headers.view(np.uint8).reshape(count, 24)
            chunk.tofile(out)
            written += len(chunk)
            first += count
    os.replace(partial, path)
    return path

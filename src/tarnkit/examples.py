"""The event files the user guide's examples read, written under the guide's names: `tarnkit
examples DIR`, or write_examples(folder). The same files every time (seeded random numbers):
digitizer-like pulses, a counter gap, a damaged header, a WD2 file too short for its layout probe."""

from __future__ import annotations

import os
import struct
from collections.abc import Sequence
from pathlib import Path

import numpy as np
import numpy.typing as npt

from tarnkit._output import check_output, replacing

SAMPLES = 256
CHANNELS = 4
SAMPLING_PERIOD_PS = 2000  # 500 MS/s
SEED = 42

# Six signed words; the multi-channel WD2 header (counter, timestamp, samples, period, channels).
_WD1_HEADER = struct.Struct("<6i")
_WD2_HEADER = struct.Struct("<IQIQi")

# Every file written, relative to the folder, in the order written (_contents' keys).
FILES = ("run42.wd2", "run42.wd1", "big.wd1", "one_event.wd2", "damaged.wd1",
         *(f"runs/run_{number:03}.wd2" for number in range(5)), "live.wd2")


def _pulse(rng: np.random.Generator, samples: int, height: float) -> npt.NDArray[np.float64]:
    t = np.clip(np.arange(samples) - 64 - rng.uniform(0, 4), 0, None)
    wave = height * (np.exp(-t / 30.0) - np.exp(-t / 2.0)) + rng.normal(0, 0.5, samples)
    return np.asarray(wave, dtype=np.float64)


def _wd2_run(rng: np.random.Generator, counters: Sequence[int], first_timestamp: int) -> bytes:
    """Multi-channel events, one pulse per channel, 25 ms apart."""
    out = bytearray()
    for number, counter in enumerate(counters):
        waves = [_pulse(rng, SAMPLES, rng.uniform(20, 400) / (channel + 1)) for channel in range(CHANNELS)]
        out += _WD2_HEADER.pack(counter, first_timestamp + 25_000_000 * number, SAMPLES, SAMPLING_PERIOD_PS, CHANNELS)
        out += np.concatenate(waves).astype("<f4").tobytes()
    return bytes(out)


def _wd1_event(counts: npt.NDArray[np.int64], *, board_id: int, counter: int, timestamp: int,
               event_size: int | None = None) -> bytes:
    size = _WD1_HEADER.size + 2 * len(counts) if event_size is None else event_size
    return _WD1_HEADER.pack(size, board_id, 0, 0, counter, timestamp) + counts.astype("<u2").tobytes()


def _wd1_run(rng: np.random.Generator, count: int) -> list[bytes]:
    """12-bit ADC counts on a baseline near 3800, negative-going pulses, 40 ticks apart."""
    events = []
    for counter in range(count):
        height = rng.uniform(50, 500)
        counts = np.clip(np.rint(3800 - 4 * _pulse(rng, 128, height)), 0, 4095).astype(np.int64)
        events.append(_wd1_event(counts, board_id=3, counter=counter, timestamp=1000 + 40 * counter))
    return events


def _contents() -> dict[str, bytes]:
    rng = np.random.default_rng(SEED)
    contents: dict[str, bytes] = {}
    # Counter 57 is missing: `tarnkit info` shows the gap.
    contents["run42.wd2"] = _wd2_run(rng, [*range(57), *range(58, 201)], 5_000_000)
    contents["run42.wd1"] = b"".join(_wd1_run(rng, 100))
    contents["big.wd1"] = b"".join(_wd1_run(rng, 500))
    contents["one_event.wd2"] = _wd2_run(rng, [0], 0)
    # The fourth event's size word is 4: no event is that short.
    good = _wd1_run(rng, 6)
    damaged = _wd1_event(np.empty(0, np.int64), board_id=1, counter=0, timestamp=0, event_size=4)
    contents["damaged.wd1"] = b"".join([*good[:3], damaged, *good[3:]])
    for number in range(5):
        contents[f"runs/run_{number:03}.wd2"] = _wd2_run(rng, range(40), 10**9 * number)
    contents["live.wd2"] = _wd2_run(rng, range(3), 0)
    return contents


def write_examples(folder: str | os.PathLike[str], *, force: bool = False) -> list[str]:
    """Writes the guide's files into `folder` (made if missing, with its subfolder runs/) and
    returns their paths. A file already there is kept and FileExistsError raised, before anything
    is written, unless `force`; each file is written to a temporary name and renamed into place."""
    root = Path(folder)
    if root.exists() and not root.is_dir():
        raise NotADirectoryError(20, "is not a folder", os.fspath(folder))
    if not force:
        for name in FILES:
            if (root / name).parent.is_dir():
                check_output(root / name, None, overwrite=False)
    written = []
    for name, content in _contents().items():
        target = root / name
        target.parent.mkdir(parents=True, exist_ok=True)
        with replacing(target, None, overwrite=force) as handle:
            handle.write(content)
        written.append(os.fspath(target))
    return written

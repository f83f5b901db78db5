"""The files the user guide's examples read, made with the tests' one file writer (event_files)."""

from __future__ import annotations

from pathlib import Path

import numpy as np
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write

SAMPLES = 256
CHANNELS = 4
SAMPLING_PERIOD_PS = 2000


def pulse(rng: np.random.Generator, samples: int, height: float) -> np.ndarray:
    t = np.clip(np.arange(samples) - 64 - rng.uniform(0, 4), 0, None)
    return height * (np.exp(-t / 30.0) - np.exp(-t / 2.0)) + rng.normal(0, 0.5, samples)


def wd2_run(rng: np.random.Generator, counters: list[int], first_timestamp: int) -> bytes:
    events = []
    for number, counter in enumerate(counters):
        waves = np.concatenate([pulse(rng, SAMPLES, rng.uniform(20, 400) / (c + 1)) for c in range(CHANNELS)])
        events.append(Wd2Event(values=waves.astype(np.float32).tolist(), event_counter=counter,
                               timestamp=first_timestamp + 25_000_000 * number, sampling_period=SAMPLING_PERIOD_PS))
    return wd2_bytes(events, CHANNELS)


def wd1_run(rng: np.random.Generator, count: int) -> list[Wd1Event]:
    events = []
    for counter in range(count):
        counts = np.clip(np.rint(3800 - 4 * pulse(rng, 128, rng.uniform(50, 500))), 0, 4095).astype(int)
        events.append(Wd1Event(samples=counts.tolist(), board_id=3, event_counter=counter, timestamp=1000 + 40 * counter))
    return events


def write_guide_files(directory: Path) -> None:
    rng = np.random.default_rng(42)
    # Counter 57 is missing: `tarnkit info` shows the gap.
    write(directory / "run42.wd2", wd2_run(rng, [*range(57), *range(58, 201)], 5_000_000))
    write(directory / "run42.wd1", wd1_bytes(wd1_run(rng, 100)))
    write(directory / "big.wd1", wd1_bytes(wd1_run(rng, 500)))
    write(directory / "one_event.wd2", wd2_run(rng, [0], 0))
    # The fourth event's size word is 4: no event is that short.
    good = wd1_run(rng, 6)
    write(directory / "damaged.wd1", wd1_bytes([*good[:3], Wd1Event(event_size=4), *good[3:]]))
    (directory / "runs").mkdir(exist_ok=True)
    for number in range(5):
        write(directory / "runs" / f"run_{number:03}.wd2", wd2_run(rng, list(range(40)), 10**9 * number))
    write(directory / "live.wd2", wd2_run(rng, list(range(3)), 0))

"""tarn used as its users write it; `mypy --strict` must accept every line, without casts."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

import tarn


def channel_counts(path: str) -> list[int]:
    counts: list[int] = []
    for event in tarn.EventReader(path, "WD2"):
        counts.append(event["channels"])
        samples: NDArray[np.float32] = event["data"]
        assert samples.dtype == np.float32
    return counts


def board_ids(path: str) -> list[int]:
    reader = tarn.EventReader(path=path, reader_type="WD1")
    ids = [event["board_id"] for event in reader]
    first: NDArray[np.uint16] = next(tarn.EventReader(path, "WD1"))["data"]
    return ids + [int(first.sum())]


def either(path: str, reader_type: str) -> int:
    # A format chosen at run time: the event is one shape or the other, told apart by a key.
    total = 0
    for event in tarn.EventReader(path, reader_type):
        total += event["channels"] if "channels" in event else event["board_channel"]
    return total

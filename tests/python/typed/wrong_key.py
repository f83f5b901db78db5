"""A WD1 event has no channel count: `mypy --strict` must refuse this."""

import tarn


def channel_counts(path: str) -> list[int]:
    return [event["channels"] for event in tarn.EventReader(path, "WD1")]

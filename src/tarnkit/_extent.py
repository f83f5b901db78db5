"""How much of a WD2 file the layout probe reads before it decides, for files still being written:
settling the layout on less could give a decision that the complete file would not get."""

from __future__ import annotations

from tarnkit import _bulk


def wd2_probe_extent(path: str) -> int | None:
    """The bytes from the start of the file that the WD2 layout probe reads, as its first header
    tells them; None while the file is shorter than that header. The compiled module decides."""
    with open(path, "rb") as handle:
        start = handle.read(64)  # more than any first header
    return _bulk.wd2_probe_extent(start)

"""Step sizes as users of columnar readers write them: an event count, or a memory size."""

from __future__ import annotations

import re

# How much one step of reading holds unless the caller says otherwise, for every reader of the
# package: memory stays bounded whatever the file's size, and a step is large enough that the
# per-step cost vanishes beside the decoding.
DEFAULT_STEP_SIZE = "64 MiB"

_UNITS = {
    "b": 1,
    "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
    "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40,
}
_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-z]*)\s*", re.IGNORECASE)


def parse_step_size(step_size: int | str) -> tuple[int | None, int | None]:
    """(events, None) for an event count, (None, bytes) for a memory size such as "100 MB" or
    "1 GiB" (kB, MB, GB, TB are powers of 1000; KiB, MiB, GiB, TiB powers of 1024)."""
    if isinstance(step_size, bool) or not isinstance(step_size, (int, str)):
        raise TypeError(f"step_size must be an event count (int) or a size such as '100 MB', not {step_size!r}")
    if isinstance(step_size, int):
        if step_size < 1:
            raise ValueError(f"step_size must be at least 1 event, not {step_size}")
        return step_size, None
    match = _SIZE.fullmatch(step_size)
    unit = match.group(2).lower() if match else ""
    if match is None or unit not in _UNITS:
        raise ValueError(f"step_size {step_size!r} is not a size such as '100 MB' or '1 GiB'")
    size = int(float(match.group(1)) * _UNITS[unit])
    if size < 1:
        raise ValueError(f"step_size {step_size!r} is less than one byte")
    return None, size

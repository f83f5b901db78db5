"""The bytes this process has asked the system to read (Linux: rchar of /proc/self/io), for tests
and benchmarks that hold a reading path to reading each byte once."""

from __future__ import annotations

from pathlib import Path

COUNTS = Path("/proc/self/io")


def requested_bytes() -> int:
    """Every thread's reads so far, dead threads' included; page-cache hits count as much as disk reads."""
    with open(COUNTS) as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError(f"no rchar in {COUNTS}")

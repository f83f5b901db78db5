"""Waiting for a stream's next bytes with a timeout, on POSIX: poll on its descriptor."""

from __future__ import annotations

import io
import math
import select
from typing import IO


def waitable_descriptor(file: IO[bytes]) -> int | None:
    """The descriptor whose readiness tells that a read of `file` will not wait: an unbuffered
    file's. None for anything else: a buffered file object may hold bytes its descriptor no longer
    shows, and other objects read from wherever they like; those are read by a thread."""
    if type(file) is not io.FileIO:
        return None
    return file.fileno()


# A non-blocking source's descriptor is waited on for its next bytes (with a bound: see _Waiting).
WAITS_ON_DESCRIPTORS = True


def wait_readable(descriptor: int, timeout: float | None) -> bool:
    """Whether a read of `descriptor` would not wait (bytes, the writer gone, or an error to
    report), once it is so or after `timeout` seconds (None: as long as it takes). poll rather than
    select: a program with many files open hands out descriptors beyond what select can watch.
    Interrupted waits are taken up again by the interpreter, with the time left."""
    poller = select.poll()
    poller.register(descriptor, select.POLLIN)
    return bool(poller.poll(None if timeout is None else math.ceil(timeout * 1000)))

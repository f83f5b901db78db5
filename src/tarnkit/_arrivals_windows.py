"""Waiting for a stream's next bytes with a timeout, on Windows: never on a handle, so every stream
is read by a thread (see _arrivals). PeekNamedPipe could tell whether a pipe holds bytes, but it
serves pipes only (not consoles or sockets), says nothing of the bytes a buffered file object
holds, and would leave a loop polling it; a thread blocked in the read serves every source alike."""

from __future__ import annotations

from typing import IO


def waitable_descriptor(file: IO[bytes]) -> int | None:
    del file
    return None


# A non-blocking source with nothing to give is asked again after a pause.
WAITS_ON_DESCRIPTORS = False


def wait_readable(descriptor: int, timeout: float | None) -> bool:
    raise NotImplementedError("no descriptor is waited on here")

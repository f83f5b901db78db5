"""Following a run file that an acquisition is still writing: events come out as they are
completed, each once, in order. Unlike iterating an EventReader again after it stopped, a
half-written event is never consumed: decoding stops short of it and takes it up once it is whole."""

from __future__ import annotations

import math
import numbers
import os
import time
from collections.abc import Iterator
from typing import Any

from tarnkit._extent import require_regular_file, wd2_probe_extent
from tarnkit._lowlevel import ChunkReader, probe_channel_count
from tarnkit.errors import FileChangedError
from tarnkit.formats import event_format
from tarnkit.reading import event_dicts

# Delivered bytes that every poll reads again: the first ones and the last ones. A writer that
# truncates the file and writes a new run into it (an instrument restarting with "wb") keeps the
# file's identity, and between two polls the file need not look smaller; only its bytes tell.
WITNESS_BYTES = 4096


class FollowedFile:
    """The file behind a follower, known by its identity when following began; checks that the
    name still leads to it, that it never shrinks and that the bytes of the events delivered are
    still there. The reading itself goes through a reader that holds the file open."""

    def __init__(self, path: str) -> None:
        self.path = path
        status = require_regular_file(path, "follow watches a file grow on disk; read a stream with iterate_events")
        self.identity = (status.st_dev, status.st_ino)
        self.largest = status.st_size
        self.delivered = 0  # bytes from the start of the file that the events delivered came from
        self.head = b""  # their first WITNESS_BYTES
        self.tail: bytes | None = b""  # their last WITNESS_BYTES; None until the next poll reads them
        self.poll()  # a directory or a file that cannot be read is refused at once, as a missing one

    def _changed(self, how: str) -> FileChangedError:
        return FileChangedError(f"{self.path}: the file {how} while being followed", self.path)

    def poll(self) -> tuple[int, bytes]:
        """The current size and first WITNESS_BYTES bytes (fewer in a shorter file); raises
        FileChangedError when the name leads nowhere or elsewhere, or when the file shrank or no
        longer holds the bytes of the events delivered."""
        try:
            handle = open(self.path, "rb")
        except FileNotFoundError:
            raise self._changed("was deleted") from None
        with handle:
            status = os.fstat(handle.fileno())
            if (status.st_dev, status.st_ino) != self.identity:
                raise self._changed("was replaced")
            if status.st_size < self.largest:
                raise self._changed(f"shrank from {self.largest} to {status.st_size} bytes")
            self.largest = status.st_size
            start = handle.read(WITNESS_BYTES)
            tail_start = max(0, self.delivered - WITNESS_BYTES)
            handle.seek(tail_start)
            tail = handle.read(self.delivered - tail_start)
        if not start.startswith(self.head) or (self.tail is not None and tail != self.tail):
            raise self._changed("was rewritten")
        self.tail = tail
        return status.st_size, start

    def deliver(self, end: int, start: bytes) -> bytes:
        """Takes the events up to byte `end` as delivered, decoded from a file whose first bytes
        were `start` just before; returns the first bytes as they are now. A rewrite while they
        were decoded shows as a changed start."""
        self.head = start[: min(WITNESS_BYTES, end)]
        self.delivered, self.tail = end, None
        return self.poll()[1]


def follow(
    path: str | os.PathLike[str],
    reader_type: str,
    *,
    poll_interval: float = 0.2,
    idle_timeout: float | None = None,
) -> Iterator[dict[str, Any]]:
    """Yields the file's events as EventReader's dicts, from the first on, and then each new one
    once it is complete, polling the file's size every `poll_interval` seconds. Ends after
    `idle_timeout` seconds without growth (never, when None) or when the caller stops (close() or
    leaving the loop). A file that shrinks, is deleted or replaced, or is rewritten from its start
    (truncated and written anew between two polls) raises FileChangedError; damage raises
    DamagedFileError after the events before it. A WD2 file's layout is settled, as EventReader
    settles it, once its first two events are there; if they never come, the idle timeout raises
    what EventReader raises for such a file."""
    reader_type = event_format(reader_type).name
    _check_seconds("poll_interval", poll_interval, endless=False)
    if idle_timeout is not None:
        _check_seconds("idle_timeout", idle_timeout, endless=True)
    path = os.fspath(path)
    # Refused here, at the call: the file is watched from the first poll on, and a pipe or device
    # would be opened (and its writer's bytes taken) before a generator ever raised.
    return _follow(FollowedFile(path), reader_type, poll_interval, idle_timeout)


def _check_seconds(name: str, value: object, *, endless: bool) -> None:
    """Refuses a duration that no clock reaches: not a number, NaN, negative, and infinite unless
    `endless` (an idle timeout of inf is one that never ends the follower, as None)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if math.isnan(value):
        raise ValueError(f"{name} must be a number of seconds, not nan")
    if value < 0:
        raise ValueError(f"{name} must not be negative, not {value}")
    if math.isinf(value) and not endless:
        raise ValueError(f"{name} must be finite, not {value}")


def _follow(followed: FollowedFile, reader_type: str, poll_interval: float, idle_timeout: float | None
            ) -> Iterator[dict[str, Any]]:
    path = followed.path
    reader: ChunkReader | None = None
    try:
        last_change, seen_size = time.monotonic(), followed.largest
        while True:
            size, start = followed.poll()
            now = time.monotonic()
            if size != seen_size:
                last_change, seen_size = now, size
            idle = idle_timeout is not None and now - last_change >= idle_timeout
            if reader is None:
                reader = _open_when_settled(path, reader_type, size, final=idle)
            delivered = 0
            if reader is not None:
                # Only events lying wholly below this size are decoded; the one the writer is
                # still busy with stays unread until a later poll finds it complete.
                reader.set_byte_limit(size)
                # After each step, before its events go out: the decoded bytes are taken as
                # delivered, and a start rewritten while they were decoded is caught.
                current, witness = reader, start

                def step_decoded() -> None:
                    nonlocal witness
                    witness = followed.deliver(current.offset, witness)

                for event in event_dicts(reader, path, after_each_step=step_decoded):
                    yield event
                    delivered += 1
            if delivered:
                continue
            if idle:
                return
            time.sleep(poll_interval)
    finally:
        if reader is not None:
            reader.close()


def _open_when_settled(path: str, reader_type: str, size: int, final: bool) -> ChunkReader | None:
    """A reader at the first event once the file's layout is settled as it will be for the whole
    file; None while it cannot be yet. `final`: the file is taken as complete (the idle timeout has
    passed), so a WD2 layout is settled from what is there, failing as EventReader fails."""
    if reader_type == "WD1":
        return ChunkReader(path, reader_type)
    if not size:
        return None
    if not final:
        # The probe reads a prefix whose length the first header tells; before the file holds
        # all of it, the probe could settle on a layout that the complete file would not get.
        needed = wd2_probe_extent(path)
        if needed is None or needed > size:
            return None
    return ChunkReader(path, reader_type, channel_count=probe_channel_count(path, reader_type))

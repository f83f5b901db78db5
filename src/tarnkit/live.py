"""Following a run file that an acquisition is still writing: events come out as they are
completed, each once, in order. Unlike iterating an EventReader again after it stopped, a
half-written event is never consumed: decoding stops short of it and takes it up once it is whole."""

from __future__ import annotations

import os
import time
from collections.abc import Iterator

from ._frames import Cursor, channel_count, check_reader_type, probe_extent

# Events decoded per step, so that a long file already written comes out in bounded memory.
BATCH_BYTES = 8 << 20


class FileChangedError(Exception):
    """The followed file shrank or was replaced: what was delivered no longer describes it."""

    def __init__(self, message: str, path: str) -> None:
        super().__init__(message)
        self.path = path

    def __reduce__(self):
        return (type(self), (self.args[0], self.path))


class FollowedFile:
    """The file behind a follower, known by its identity when following began; checks that the
    name still leads to it and that it never shrinks. The reading itself goes through a cursor
    that holds the file open."""

    def __init__(self, path: str) -> None:
        self.path = path
        status = os.stat(path)
        self.identity = (status.st_dev, status.st_ino)
        self.largest = status.st_size

    def size(self) -> int:
        """The current size; raises FileChangedError when the file shrank or its name now leads elsewhere."""
        try:
            status = os.stat(self.path)
        except FileNotFoundError:
            status = None
        if status is None or (status.st_dev, status.st_ino) != self.identity:
            raise FileChangedError(f"{self.path}: the file was replaced while being followed", self.path)
        if status.st_size < self.largest:
            raise FileChangedError(
                f"{self.path}: the file shrank from {self.largest} to {status.st_size} bytes while being followed",
                self.path,
            )
        self.largest = status.st_size
        return status.st_size


def follow(
    path: str | os.PathLike[str],
    reader_type: str,
    *,
    poll_interval: float = 0.2,
    idle_timeout: float | None = None,
) -> Iterator[dict]:
    """Yields the file's events as EventReader's dicts, from the first on, and then each new one
    once it is complete, polling the file's size every `poll_interval` seconds. Ends after
    `idle_timeout` seconds without growth (never, when None) or when the caller stops (close() or
    leaving the loop). A file that shrinks or is replaced raises FileChangedError; damage raises
    DamagedFileError after the events before it. A WD2 file's layout is settled, as EventReader
    settles it, once its first two events are there; if they never come, the idle timeout raises
    what EventReader raises for such a file."""
    check_reader_type(reader_type)
    if poll_interval < 0:
        raise ValueError(f"poll_interval must not be negative, not {poll_interval}")
    return _follow(os.fspath(path), reader_type, poll_interval, idle_timeout)


def _follow(path: str, reader_type: str, poll_interval: float, idle_timeout: float | None) -> Iterator[dict]:
    followed = FollowedFile(path)
    cursor: Cursor | None = None
    try:
        last_change = time.monotonic()
        seen_size = -1
        while True:
            size = followed.size()
            if size != seen_size:
                seen_size, last_change = size, time.monotonic()
            delivered = 0
            if cursor is None:
                cursor = _open_when_settled(path, reader_type, size)
            if cursor is not None:
                cursor.limit_to(size)
                while True:
                    table, stop = cursor.read(max_bytes=BATCH_BYTES)
                    # What was decoded came from the file that was there before and after.
                    followed.size()
                    for i in range(len(table)):
                        yield table.event(i)
                    delivered += len(table)
                    if stop.damage is not None:
                        raise stop.damage
                    if not len(table):
                        break
            if delivered:
                continue
            if idle_timeout is not None and time.monotonic() - last_change >= idle_timeout:
                if cursor is None and size:
                    # The layout never settled: fail as EventReader fails on this file.
                    channel_count(path, reader_type)
                return
            time.sleep(poll_interval)
    finally:
        if cursor is not None:
            cursor.close()


def _open_when_settled(path: str, reader_type: str, size: int) -> Cursor | None:
    """A cursor at the first event once the file's layout can be settled from its first `size`
    bytes as it will be from the whole file; None while it cannot yet."""
    if reader_type == "WD1":
        return Cursor(path, reader_type, 1)
    # The probe reads a prefix whose length its first header tells; until the file holds it, the
    # probe could settle on a layout that the complete file would not get.
    needed = probe_extent(path, size)
    if needed is None or needed > size:
        return None
    return Cursor(path, reader_type, channel_count(path, reader_type))

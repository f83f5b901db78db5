"""Following a run file that an acquisition is still writing: events come out as they are
completed, each once, in order. Unlike iterating an EventReader again after it stopped, a
half-written event is never consumed: decoding stops short of it and takes it up once it is whole."""

from __future__ import annotations

import os
import time
from collections.abc import Iterator
from typing import Any

from tarnkit._extent import wd2_probe_extent
from tarnkit._lowlevel import ChunkReader, probe_channel_count
from tarnkit.errors import FileChangedError
from tarnkit.formats import event_format
from tarnkit.reading import event_dicts


class FollowedFile:
    """The file behind a follower, known by its identity when following began; checks that the
    name still leads to it and that it never shrinks. The reading itself goes through a reader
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
) -> Iterator[dict[str, Any]]:
    """Yields the file's events as EventReader's dicts, from the first on, and then each new one
    once it is complete, polling the file's size every `poll_interval` seconds. Ends after
    `idle_timeout` seconds without growth (never, when None) or when the caller stops (close() or
    leaving the loop). A file that shrinks or is replaced raises FileChangedError; damage raises
    DamagedFileError after the events before it. A WD2 file's layout is settled, as EventReader
    settles it, once its first two events are there; if they never come, the idle timeout raises
    what EventReader raises for such a file."""
    event_format(reader_type)
    if poll_interval < 0:
        raise ValueError(f"poll_interval must not be negative, not {poll_interval}")
    return _follow(os.fspath(path), reader_type, poll_interval, idle_timeout)


def _follow(path: str, reader_type: str, poll_interval: float, idle_timeout: float | None) -> Iterator[dict[str, Any]]:
    followed = FollowedFile(path)
    reader: ChunkReader | None = None
    try:
        last_change, seen_size = time.monotonic(), followed.largest
        while True:
            size = followed.size()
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
                # After each step: what was decoded came from the same, unshrunk file.
                for event in event_dicts(reader, path, after_each_step=followed.size):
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

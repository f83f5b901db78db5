"""Following a run file that an acquisition is still writing, or a pipe it writes into: events come
out as they are completed, each once, in order. Unlike iterating an EventReader again after it
stopped, a half-written event is never consumed: decoding stops short of it and takes it up once it
is whole."""

from __future__ import annotations

import math
import numbers
import os
import time
from collections.abc import Iterator
from typing import IO, Any, BinaryIO, Union

import numpy as np

from tarnkit import _bulk
from tarnkit._arrivals import Piece, arrivals
from tarnkit._extent import require_regular_file, wd2_probe_extent
from tarnkit._lowlevel import UNLIMITED, FileReader, Stop, event_table, probe_channel_count, stop_of
from tarnkit._source import Source, classify
from tarnkit.errors import FileChangedError
from tarnkit.formats import event_format
from tarnkit.reading import event_dicts
from tarnkit.sizes import DEFAULT_STEP_SIZE, parse_step_size
from tarnkit.table import EventTable

# Delivered bytes that every poll reads again: the first ones and the last ones. A writer that
# truncates the file and writes a new run into it (an instrument restarting with "wb") keeps the
# file's identity, and between two polls the file need not look smaller; only its bytes tell.
WITNESS_BYTES = 4096
# A step's bytes are read back in pieces of this size, so that a large step is not held twice.
COMPARED_BYTES = 1 << 20
# The most bytes of events a stream's follower decodes before it gives them out.
_STEP_BYTES = parse_step_size(DEFAULT_STEP_SIZE)[1] or UNLIMITED
# The longest single wait: a longer one is made of waits of this. The clocks that the waits take
# have their limits (poll's milliseconds in a C int, about 24.8 days; a lock's timeout, about 292
# years), and a duration is any number of seconds the caller likes.
LONGEST_WAIT = 3600.0

Followed = Union[str, "os.PathLike[str]", IO[bytes]]


class FollowedFile:
    """The file behind a follower, known by its identity when following began; checks that the
    name still leads to it, that it never shrinks and that the bytes of the events delivered are
    still there. The reading itself goes through a reader that holds the file open.

    The bytes watched are those the events were decoded from, never the file read again after the
    decode: a run restarted between the decoder's read and the check would otherwise be taken for
    the bytes delivered, and the next step would read on in it, splicing the new run onto the old.
    A step's events go out only once the file is found to hold, behind the last WITNESS_BYTES
    delivered before, every byte the step was decoded from (see deliver).

    Caught, whenever the runs differ in the bytes compared: a restart before the step's read (its
    bytes are the new run's, the bytes behind them in the file no longer the old run's); a restart
    after it (the file no longer holds what was decoded); a read that straddles the restart, part of
    the step from the old run and part from the new (the file, all of one run when read back, then
    differs from what was decoded in the other part). A restart after the check, while the step's
    events go out, shows at the next check, before any event of the new run does. Not caught: a new
    run equal to the old in every byte compared (the first WITNESS_BYTES delivered, the last ones
    before the step, the step) but unlike it elsewhere among the bytes delivered, which are not
    read again."""

    def __init__(self, path: str) -> None:
        self.path = path
        status = require_regular_file(path, "follow watches a file grow on disk; read a stream with iterate_events")
        self.identity = (status.st_dev, status.st_ino)
        self.largest = status.st_size
        self.delivered = 0  # bytes from the start of the file that the events delivered came from
        self.head = b""  # their first WITNESS_BYTES, as decoded
        self.tail = b""  # their last WITNESS_BYTES, as decoded
        self.poll()  # a directory or a file that cannot be read is refused at once, as a missing one

    def _changed(self, how: str) -> FileChangedError:
        return FileChangedError(f"{self.path}: the file {how} while being followed", self.path)

    def poll(self, decoded: memoryview | bytes = b"") -> int:
        """The current size; raises FileChangedError when the name leads nowhere or elsewhere, when
        the file shrank, or when it no longer holds the first and last WITNESS_BYTES of the bytes
        delivered, followed by `decoded`."""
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
            if not (_holds(handle, 0, self.head) and _holds(handle, self.delivered - len(self.tail), self.tail)
                    and _holds(handle, self.delivered, decoded)):
                raise self._changed("was rewritten")
        return status.st_size

    def deliver(self, decoded: memoryview) -> None:
        """Takes the events decoded from `decoded`, the bytes right after those delivered, as
        delivered; raises as poll when the file does not hold them there (any more)."""
        self.poll(decoded)
        self.delivered += len(decoded)
        self.head += bytes(decoded[: WITNESS_BYTES - len(self.head)])
        self.tail = (self.tail + bytes(decoded[-WITNESS_BYTES:]))[-WITNESS_BYTES:]


def _holds(handle: BinaryIO, at: int, expected: memoryview | bytes) -> bool:
    """Whether the file holds `expected` from byte `at` on."""
    handle.seek(at)
    view = memoryview(expected)
    for begin in range(0, len(view), COMPARED_BYTES):
        piece = view[begin : begin + COMPARED_BYTES]
        if handle.read(len(piece)) != piece:
            return False
    return True


def _decoded_bytes(table: EventTable, channel_count: int) -> memoryview:
    """The file bytes the table's events were decoded from, rebuilt from what they were decoded to.
    Exact, since every byte of an event ends up in a header value or a sample, taken bit for bit:
    a WD1 payload is whole samples up to where the next event starts, a WD2 payload samples x
    channel_count values, and only WD2's single-channel header leaves out a field (the channel
    count, the last one). Rebuilt here rather than kept by the decoder, which would have to copy
    aside every byte it consumes on both of its paths (framed in its block, read straight into a
    column)."""
    form = event_format(table.reader_type)
    header_size = form.header_size(channel_count)
    fields = [(key, dtype.newbyteorder("<")) for key, dtype in zip(form.keys, form.header_dtypes)]
    if sum(dtype.itemsize for _, dtype in fields) > header_size:
        fields.pop()
    headers = np.empty(len(table), np.dtype(fields))
    for key, _ in fields:
        headers[key] = table[key]
    offsets = table.offsets
    samples = table.values[offsets[0] : offsets[-1]].astype(form.value_dtype.newbyteorder("<"), copy=False)
    event_sizes = header_size + np.diff(offsets) * form.value_dtype.itemsize
    starts = np.cumsum(event_sizes) - event_sizes
    rebuilt = np.empty(int(event_sizes.sum()), np.uint8)
    in_header = np.zeros(len(rebuilt), bool)
    in_header[(starts[:, np.newaxis] + np.arange(header_size)).ravel()] = True
    rebuilt[in_header] = headers.view(np.uint8)
    rebuilt[~in_header] = samples.view(np.uint8)
    return memoryview(rebuilt)


def follow(
    path: Followed,
    reader_type: str,
    *,
    poll_interval: float = 0.2,
    idle_timeout: float | None = None,
) -> Iterator[dict[str, Any]]:
    """Yields the file's events as EventReader's dicts, from the first on, and then each new one
    once it is complete, polling the file's size every `poll_interval` seconds. Ends after
    `idle_timeout` seconds without growth (never, when None or math.inf; any length is waited,
    however long) or when the caller stops (close() or leaving the loop). A file that shrinks, is
    deleted or replaced, or is rewritten from its start (truncated and written anew between two
    polls) raises FileChangedError; damage raises DamagedFileError after the events before it. A
    WD2 file's layout is settled, as EventReader settles it, once its first two events are there;
    if they never come, the idle timeout raises what EventReader raises for such a file.

    `path` may also be a stream: a named pipe, standard input ("/dev/stdin" on a pipe) or another
    character device, or a binary file object. Its bytes are waited for rather than polled
    (`poll_interval` is not used); each event is yielded once its last byte has come, and the
    follower ends when the writer closes its end (a torn last event is dropped, as EventReader drops
    it) or after `idle_timeout` seconds without a byte. A named pipe is opened at the first event
    asked for, and that open waits for a writer, as any reader's does; the idle timeout counts from
    there. A file object is left open."""
    reader_type = event_format(reader_type).name
    _check_seconds("poll_interval", poll_interval, endless=False)
    if idle_timeout is not None:
        _check_seconds("idle_timeout", idle_timeout, endless=True)
        if math.isinf(idle_timeout):
            idle_timeout = None
    source = classify(path)
    if source.kind == "url":
        raise ValueError(f"{source.name}: follow reads local files and streams; read a URL with iterate_events")
    if source.read_once:
        return _follow_stream(source, reader_type, idle_timeout)
    # Refused here, at the call: the file is watched from the first poll on.
    return _follow(FollowedFile(os.fspath(source.given)), source, reader_type, poll_interval, idle_timeout)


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


def _follow(followed: FollowedFile, source: Source, reader_type: str, poll_interval: float,
            idle_timeout: float | None) -> Iterator[dict[str, Any]]:
    path = followed.path
    reader: FileReader | None = None
    try:
        last_change, seen_size = time.monotonic(), followed.largest
        while True:
            size = followed.poll()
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
                # After each step, before its events go out: the bytes they were decoded from are
                # checked against the file and taken as delivered.
                current = reader

                def step_decoded(table: EventTable) -> None:
                    followed.deliver(_decoded_bytes(table, current.channel_count))

                for event in event_dicts(reader, source, after_each_step=step_decoded):
                    yield event
                    delivered += 1
            if delivered:
                continue
            if idle:
                return
            _sleep(poll_interval)
    finally:
        if reader is not None:
            reader.close()


def _sleep(seconds: float) -> None:
    """time.sleep for any finite number of seconds, in sleeps of at most LONGEST_WAIT."""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        time.sleep(min(left, LONGEST_WAIT))


def _open_when_settled(path: str, reader_type: str, size: int, final: bool) -> FileReader | None:
    """A reader at the first event once the file's layout is settled as it will be for the whole
    file; None while it cannot be yet. `final`: the file is taken as complete (the idle timeout has
    passed), so a WD2 layout is settled from what is there, failing as EventReader fails."""
    if reader_type == "WD1":
        return FileReader(path, reader_type)
    if not size:
        return None
    if not final:
        # The probe reads a prefix whose length the first header tells; before the file holds
        # all of it, the probe could settle on a layout that the complete file would not get.
        needed = wd2_probe_extent(path)
        if needed is None or needed > size:
            return None
    return FileReader(path, reader_type, channel_count=probe_channel_count(path, reader_type))


def _follow_stream(source: Source, reader_type: str, idle_timeout: float | None) -> Iterator[dict[str, Any]]:
    file, owned = source.open()
    path = source.name
    pieces = arrivals(file, owned)
    try:
        decoder = _bulk.PushDecoder(path, reader_type)
        last_arrival = time.monotonic()
        while True:
            # The silence counts from the last bytes, the time the caller spent on events included.
            left = None if idle_timeout is None else last_arrival + idle_timeout - time.monotonic()
            piece = pieces.next(None if left is None else min(max(0.0, left), LONGEST_WAIT))
            if piece is None and left is not None and left > LONGEST_WAIT:
                continue  # one wait of the many that a long silence takes
            if piece is None or not len(piece):
                # The writer closed its end, or fell silent for idle_timeout: what is held is
                # decoded as a stream's end, a torn event dropped, a WD2 layout settled from it.
                yield from _pushed_events(decoder, reader_type, path, None)
                return
            last_arrival = time.monotonic()
            yield from _pushed_events(decoder, reader_type, path, piece)
    finally:
        pieces.close()


def _pushed_events(decoder: _bulk.PushDecoder, reader_type: str, path: str, piece: Piece | None
                   ) -> Iterator[dict[str, Any]]:
    """The events that `piece` completes, or, for None, those the end of the stream completes,
    given out a step at a time; damage raises DamagedFileError after the events before it."""
    while True:
        first_event = decoder.event_index
        if piece is None:
            stop: Stop | None = stop_of(decoder.finish(UNLIMITED, _STEP_BYTES))
        else:
            raw = decoder.push(piece, UNLIMITED, _STEP_BYTES)
            stop = None if raw is None else stop_of(raw)
            piece = b""  # a full step leaves the rest held: pushed again without new bytes
        table = event_table(reader_type, decoder.take(), first_event, stop or Stop("bytes", 0, 0, None))
        yield from table
        del table
        if stop is None or stop.reason == "end":
            return
        if stop.damage is not None:
            raise stop.damage.error(path)

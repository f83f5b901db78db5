"""A stream's bytes as they arrive, with a bound on the wait for them: what a follower of a pipe
needs to yield each event once its bytes are there and to end after a silence. Two ways, the same
answers: an unbuffered file's descriptor is waited on (POSIX: _arrivals_posix), and anything else
(a buffered file object, any stream on Windows) is read ahead by a thread."""

from __future__ import annotations

import io
import os
import queue
import threading
from typing import IO, Callable, Union

if os.name == "nt":
    from tarnkit._arrivals_windows import wait_readable, waitable_descriptor
else:
    from tarnkit._arrivals_posix import wait_readable, waitable_descriptor

# Bytes asked of the source at a time; a read returns what there is, up to this.
PIECE_BYTES = 1 << 20
# Pieces a reader thread reads ahead of the follower: it reads no further until they are taken.
_AHEAD = 4

Piece = Union[bytes, memoryview]


class Arrivals:
    """The source's pieces in order: `next(timeout)` gives the next one, b"" at the end of the
    stream, or None when `timeout` seconds (None: no bound) pass without one."""

    def next(self, timeout: float | None) -> Piece | None:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


def arrivals(file: IO[bytes], owned: bool) -> Arrivals:
    """The arrivals of `file`, which is closed with them when `owned`."""
    descriptor = waitable_descriptor(file)
    if descriptor is not None:
        return _DescriptorArrivals(file, descriptor, owned)
    return _ThreadArrivals(file, owned)


def _reading(file: IO[bytes]) -> Callable[[], bytes | None]:
    """A read of what the source has, waiting only while it has nothing: read1 of a buffered file
    (its read would wait for a whole piece), read of anything else.

    A buffered file's first read1 hands over what its buffer holds (a buffer larger than a piece
    aside), and from then on its raw file is read: a buffered read holds the object's lock while it
    waits, so that a follower stopped early would leave any close of the object waiting for the
    writer, and the interpreter's exit, which closes what is left open, aborting. Only a follower
    stopped before the first byte came leaves the thread in that buffered read."""
    read1 = getattr(file, "read1", None)
    if read1 is None:
        return lambda: file.read(PIECE_BYTES)
    raw = getattr(file, "raw", None)
    if not isinstance(raw, io.RawIOBase):
        return lambda: read1(PIECE_BYTES)
    pieces = 0

    def read() -> bytes | None:
        nonlocal pieces
        pieces += 1
        return read1(PIECE_BYTES) if pieces == 1 else raw.read(PIECE_BYTES)

    return read


class _DescriptorArrivals(Arrivals):
    def __init__(self, file: IO[bytes], descriptor: int, owned: bool) -> None:
        self._file, self._descriptor, self._owned = file, descriptor, owned
        self._buffer = bytearray(PIECE_BYTES)  # the decoder copies what it keeps of a piece

    def next(self, timeout: float | None) -> Piece | None:
        if not wait_readable(self._descriptor, timeout):
            return None
        count = self._file.readinto(self._buffer)  # type: ignore[attr-defined]
        return memoryview(self._buffer)[: count or 0]

    def close(self) -> None:
        if self._owned:
            self._file.close()


class _ThreadArrivals(Arrivals):
    """A daemon thread reads the source ahead, up to _AHEAD pieces, and hands the pieces (or the
    error of a read) over a queue, on which the follower waits with its timeout.

    A thread blocked in a read cannot be woken, so one may outlive the follower: until its read
    returns, after which it stops, dropping the bytes of that read: they are not delivered to anyone.
    It is a daemon, so such a read never holds up the interpreter's exit. A file the follower
    opened is closed by the thread, once its read has returned, never under it: the descriptor
    could otherwise be handed to another file and the read go on there."""

    def __init__(self, file: IO[bytes], owned: bool) -> None:
        self._pieces: queue.Queue[bytes | BaseException] = queue.Queue(_AHEAD)
        self._stopped = threading.Event()
        self._ended = False
        thread = threading.Thread(target=self._run, args=(file, owned), name="tarnkit follow reader", daemon=True)
        thread.start()

    def _run(self, file: IO[bytes], owned: bool) -> None:
        read = _reading(file)
        try:
            while not self._stopped.is_set():
                piece = read()
                if self._stopped.is_set():
                    return
                self._pieces.put(piece or b"")
                if not piece:
                    return
        except BaseException as error:  # handed to the follower, which raises it
            if not self._stopped.is_set():
                self._pieces.put(error)
        finally:
            if owned:
                file.close()

    def next(self, timeout: float | None) -> Piece | None:
        if self._ended:
            return b""
        try:
            piece = self._pieces.get(timeout=timeout)
        except queue.Empty:
            return None
        if isinstance(piece, BaseException):
            self._ended = True
            raise piece
        self._ended = not piece
        return piece

    def close(self) -> None:
        self._stopped.set()
        # A thread waiting to put a piece gets its place, and then sees that it is to stop.
        while True:
            try:
                self._pieces.get_nowait()
            except queue.Empty:
                return

"""A stream's bytes as they arrive, with a bound on the wait for them: what a follower of a pipe
needs to yield each event once its bytes are there and to end after a silence. Two ways, the same
answers: an unbuffered file's descriptor is waited on (POSIX: _arrivals_posix), and anything else
(a buffered file object, any stream on Windows) is read ahead by a thread.

Every read of a Python object goes through SourceReads, which believes what it returns only as far
as it can be checked, and waits when a non-blocking source has nothing yet."""

from __future__ import annotations

import io
import operator
import os
import queue
import threading
import time
from collections.abc import Callable
from typing import IO, Union

if os.name == "nt":
    from tarnkit._arrivals_windows import WAITS_ON_DESCRIPTORS, wait_readable, waitable_descriptor
else:
    from tarnkit._arrivals_posix import WAITS_ON_DESCRIPTORS, wait_readable, waitable_descriptor

# Bytes asked of the source at a time, large enough that the decoder, not the calls, costs the
# time; a read returns what there is, up to this.
PIECE_BYTES = 1 << 20
# Pieces a reader thread reads ahead of the follower: it reads no further until they are taken.
_AHEAD = 4
# The pauses between asking a non-blocking source again: short at first, for a writer a moment
# behind, doubling to a bound that keeps an idle source cheap and a stopped reader prompt.
_FIRST_PAUSE = 0.001
_LONGEST_PAUSE = 0.05
# The first fresh buffer a readinto-only object gets; it doubles, up to a piece, while the object
# fills it. A fresh piece-sized buffer costs more than a source of small reads hands over in a call.
_FIRST_FRESH_BYTES = 1 << 16

Piece = Union[bytes, memoryview]

# io's own files: what their readinto says it filled, it filled (a buffered file's only when the
# raw file under it is io's too).
_TRUSTED_TYPES = (io.FileIO, io.BytesIO)
_BUFFERED_TYPES = (io.BufferedReader, io.BufferedRandom)
# io's default read methods, which call readinto: RawIOBase's hands back as many bytes as readinto
# claims, past the end of its buffer if told so, so it is never called for an object of another kind.
_DEFAULT_READS = (io.RawIOBase.read, io.BufferedIOBase.read)


def object_name(file: object) -> str:
    """What messages call a file object: its name, else its repr."""
    name = getattr(file, "name", None)
    return name if isinstance(name, str) else repr(file)


def descriptor_of(file: object) -> int | None:
    """The descriptor `file` reads from, when it tells one."""
    fileno = getattr(file, "fileno", None)
    if not callable(fileno):
        return None
    try:
        descriptor = fileno()
    except (OSError, ValueError, AttributeError):  # io.UnsupportedOperation is both the first two
        return None
    return descriptor if type(descriptor) is int and descriptor >= 0 else None


def is_non_blocking(file: object) -> bool:
    """Whether `file` is over a descriptor set not to wait (os.set_blocking(fd, False))."""
    descriptor = descriptor_of(file)
    get_blocking = getattr(os, "get_blocking", None)  # Windows has it from CPython 3.12 on
    try:
        return descriptor is not None and get_blocking is not None and not get_blocking(descriptor)
    except OSError:  # not a descriptor the platform can tell of
        return False


class SourceReads:
    """Reads of one Python binary file object, each checked: a count or a piece that cannot be
    true raises, naming the object, rather than handing on bytes it never read. A wrong type is a
    TypeError; an impossible count is an OSError, as io's buffered files say of a raw file's.

    How the bytes are asked for decides what a lie can do:
    - io's own files: readinto into one buffer, used again and again (`one_buffer`);
    - an object with a read of its own: read, whose piece carries its own length;
    - an object with readinto alone (a RawIOBase that leaves read to io): readinto into a fresh
      buffer each time. A count within the buffer is taken at its word: nothing tells bytes it
      wrote from bytes it did not. What it did not write is zero bytes, never bytes of an earlier
      read, which would decode as events over again (zeroing what the last call claimed would not
      do: the object may have written past its count).

    `method` names the call for objects with a read of their own ("read1" reads what a buffered
    file has at hand rather than a whole piece). `one_buffer` lets io's files read into one buffer
    for a caller done with each piece before it asks for the next; other callers get pieces of
    their own."""

    def __init__(self, file: object, name: str, *, size: int = PIECE_BYTES, method: str = "read",
                 one_buffer: bool = False) -> None:
        self._file, self._name, self._size, self._method = file, name, size, method
        self._waiting: _Waiting | None = None
        self._buffer: bytearray | None = None
        self._fresh_bytes = min(size, _FIRST_FRESH_BYTES)
        kind = type(file)
        trusted = kind in _TRUSTED_TYPES or (kind in _BUFFERED_TYPES and type(getattr(file, "raw", None)) is io.FileIO)
        if trusted and one_buffer and method == "read":
            self._buffer = bytearray(size)
            self._read: Callable[[], Piece | None] = self._read_into_buffer
        elif getattr(kind, method, None) not in (None, *_DEFAULT_READS) or not callable(getattr(file, "readinto", None)):
            self._read = self._read_own
        else:
            self._read = self._read_into_fresh

    def read(self) -> Piece | None:
        """The next piece: empty at the end of the source, None when it has nothing yet."""
        try:
            return self._read()
        except BlockingIOError:  # a non-blocking socket's file says "nothing yet" so
            return None

    def next(self, stopped: threading.Event | None = None) -> Piece | None:
        """The next piece, waiting while a non-blocking source has nothing: empty at the end of the
        source; None only once `stopped` is set."""
        while True:
            piece = self.read()
            if piece is not None:
                if self._waiting is not None:
                    self._waiting.arrived()
                return piece
            if stopped is not None and stopped.is_set():
                return None
            if self._waiting is None:
                self._waiting = _Waiting(self._file)
            self._waiting.wait(stopped)

    def _read_into_buffer(self) -> Piece | None:
        assert self._buffer is not None
        return self._filled(self._buffer, self._file.readinto(self._buffer))  # type: ignore[attr-defined]

    def _read_into_fresh(self) -> Piece | None:
        buffer = bytearray(self._fresh_bytes)
        piece = self._filled(buffer, self._file.readinto(buffer))  # type: ignore[attr-defined]
        if piece is not None and len(piece) == len(buffer):
            self._fresh_bytes = min(self._size, 2 * self._fresh_bytes)
        return piece

    def _filled(self, buffer: bytearray, count: object) -> Piece | None:
        if count is None:
            return None
        if isinstance(count, bool):
            raise TypeError(f"{self._name}: readinto returned bool, not a count of bytes")
        try:
            filled = operator.index(count)  # type: ignore[arg-type]
        except TypeError:
            raise TypeError(f"{self._name}: readinto returned {type(count).__name__}, not a count of bytes") from None
        if not 0 <= filled <= len(buffer):
            raise OSError(f"{self._name}: readinto reported {filled} bytes read into a buffer of {len(buffer)}")
        return memoryview(buffer)[:filled]

    def _read_own(self) -> Piece | None:
        piece = getattr(self._file, self._method)(self._size)
        if piece is None:
            return None
        if isinstance(piece, str):
            raise TypeError(f"{self._name}: {self._method} returned str, not bytes: open the file in binary mode ('rb')")
        try:
            view = memoryview(piece)
        except TypeError:
            raise TypeError(f"{self._name}: {self._method} returned {type(piece).__name__}, not bytes") from None
        if view.nbytes > self._size:
            raise OSError(f"{self._name}: {self._method} returned {view.nbytes} bytes "
                          f"when asked for at most {self._size}")
        if isinstance(piece, bytes):
            return piece
        return view.cast("B") if view.c_contiguous else view.tobytes()


class _Waiting:
    """The wait of a non-blocking source for its next bytes: on its descriptor where it has one,
    after a pause otherwise. The pause doubles while nothing comes; the descriptor is waited on
    no longer than the pause either, and not at all once it said "ready" and the read still had
    nothing (a wrapper whose descriptor does not tell what the wrapper has)."""

    def __init__(self, file: object) -> None:
        self._descriptor = descriptor_of(file) if WAITS_ON_DESCRIPTORS else None
        self._pause = _FIRST_PAUSE
        self._was_ready = False

    def wait(self, stopped: threading.Event | None) -> None:
        if self._was_ready:
            self._descriptor = None
        if self._descriptor is not None:
            self._was_ready = wait_readable(self._descriptor, self._pause)
        elif stopped is not None:
            stopped.wait(self._pause)
        else:
            time.sleep(self._pause)
        self._pause = min(2 * self._pause, _LONGEST_PAUSE)

    def arrived(self) -> None:
        self._pause, self._was_ready = _FIRST_PAUSE, False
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


def _reading(file: IO[bytes]) -> Callable[[threading.Event], Piece | None]:
    """A read of what the source has, waiting only while it has nothing: read1 of a buffered file
    (its read would wait for a whole piece), read of anything else; None once the event is set.

    A buffered file's first read1 hands over what its buffer holds (a buffer larger than a piece
    aside), and from then on its raw file is read: a buffered read holds the object's lock while it
    waits, so that a follower stopped early would leave any close of the object waiting for the
    writer, and the interpreter's exit, which closes what is left open, aborting. Only a follower
    stopped before the first byte came leaves the thread in that buffered read.

    A non-blocking buffered file is read through its read, which never waits there and says None
    for "nothing yet", where read1 says b"", the end of the stream."""
    name = object_name(file)
    read1 = getattr(file, "read1", None)
    raw = getattr(file, "raw", None)
    if not callable(read1) or is_non_blocking(file):
        return SourceReads(file, name).next
    if not isinstance(raw, io.RawIOBase):
        return SourceReads(file, name, method="read1").next
    first = SourceReads(file, name, method="read1")
    rest = SourceReads(raw, name)
    pieces = 0

    def read(stopped: threading.Event) -> Piece | None:
        nonlocal pieces
        pieces += 1
        return first.next(stopped) if pieces == 1 else rest.next(stopped)

    return read


class _DescriptorArrivals(Arrivals):
    def __init__(self, file: IO[bytes], descriptor: int, owned: bool) -> None:
        self._file, self._descriptor, self._owned = file, descriptor, owned
        # io's FileIO, read into one buffer: the decoder copies what it keeps of a piece.
        self._reads = SourceReads(file, object_name(file), one_buffer=True)

    def next(self, timeout: float | None) -> Piece | None:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if not wait_readable(self._descriptor, wait):
                return None
            # Ready, and yet a non-blocking read can find nothing (another reader of the pipe
            # was first): that is no end, so the wait goes on for what the timeout leaves.
            piece = self._reads.read()
            if piece is not None:
                return piece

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
        self._pieces: queue.Queue[Piece | BaseException] = queue.Queue(_AHEAD)
        self._stopped = threading.Event()
        self._ended = False
        thread = threading.Thread(target=self._run, args=(file, owned), name="tarnkit follow reader", daemon=True)
        thread.start()

    def _run(self, file: IO[bytes], owned: bool) -> None:
        try:
            read = _reading(file)
            while not self._stopped.is_set():
                piece = read(self._stopped)
                if piece is None or self._stopped.is_set():
                    return
                self._pieces.put(piece)
                if not len(piece):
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
        self._ended = not len(piece)
        return piece

    def close(self) -> None:
        self._stopped.set()
        # A thread waiting to put a piece gets its place, and then sees that it is to stop.
        while True:
            try:
                self._pieces.get_nowait()
            except queue.Empty:
                return

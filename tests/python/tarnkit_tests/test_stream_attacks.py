"""Streams that do not behave: a non-blocking pipe or file object that has no bytes yet (it is
waited for, never taken for the end), and file objects that lie about what they read (an error
naming the object, never events made of bytes the source did not hand over)."""

from __future__ import annotations

import io
import os
import re
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest
import tarnkit
from campaign import file_bytes
from support.environment import ON_WINDOWS

KIND_FORMATS = {"WD1": "WD1", "WD2-single": "WD2", "WD2-multi": "WD2"}
# Generous: only a hang runs into it.
HANG_SECONDS = 60


def content_of(kind: str) -> bytes:
    """A run of a few hundred KB, torn at its end, so the trailing bytes must come out right too."""
    return file_bytes(kind, 1500, seed=len(kind), shape="one-huge")[:-7]


@pytest.fixture(scope="module")
def reference(tmp_path_factory) -> Callable[[str], tarnkit.EventTable]:
    """What a regular file of content_of(kind) reads as."""
    directory = tmp_path_factory.mktemp("reference")
    tables: dict[str, tarnkit.EventTable] = {}

    def table(kind: str) -> tarnkit.EventTable:
        if kind not in tables:
            path = directory / f"{kind}.dat"
            path.write_bytes(content_of(kind))
            tables[kind] = tarnkit.read_events(path, KIND_FORMATS[kind])
        return tables[kind]

    return table


def assert_same_table(got: tarnkit.EventTable, want: tarnkit.EventTable) -> None:
    assert len(got) == len(want)
    for key in want.keys():
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    assert got.values.tobytes() == want.values.tobytes()
    assert got.trailing_bytes == want.trailing_bytes > 0


# ---- Non-blocking sources ----------------------------------------------------------------------

def write_in_pieces(write: Callable[[bytes], object], close: Callable[[], object], content: bytes) -> threading.Thread:
    """A thread writing `content` in pieces cut inside events, pausing between them so that the
    reader finds the pipe empty again and again, then closing its end."""

    def run() -> None:
        try:
            for at in range(0, len(content), 40_001):
                write(content[at:at + 40_001])
                time.sleep(0.01)
        finally:
            close()

    writer = threading.Thread(target=run, daemon=True)
    writer.start()
    return writer


def non_blocking_source(kind: str, content: bytes) -> tuple[Any, threading.Thread]:
    """A pipe (as an unbuffered or a buffered file) or a socket's file, set not to wait, and the
    thread writing `content` into it."""
    if kind == "socket":
        reading, writing = socket.socketpair()
        reading.setblocking(False)
        source = reading.makefile("rb")
        reading.close()  # the file holds the socket open
        return source, write_in_pieces(writing.sendall, writing.close, content)
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    source = open(read_end, "rb", buffering=-1 if kind == "buffered pipe" else 0)
    return source, write_in_pieces(lambda piece: os.write(write_end, piece), lambda: os.close(write_end), content)


@pytest.mark.skipif(ON_WINDOWS, reason="pipes are non-blocking through os.set_blocking on POSIX")
@pytest.mark.parametrize("kind", KIND_FORMATS)
@pytest.mark.parametrize("source_kind", ["pipe", "buffered pipe", "socket"])
@pytest.mark.parametrize("how", ["read_events", "follow"])
def test_a_non_blocking_pipe_is_waited_for(reference, kind, source_kind, how):
    source, writer = non_blocking_source(source_kind, content_of(kind))
    with source:
        if how == "read_events":
            assert_same_table(tarnkit.read_events(source, KIND_FORMATS[kind]), reference(kind))
        else:
            events = list(tarnkit.follow(source, KIND_FORMATS[kind], idle_timeout=HANG_SECONDS))
            want = reference(kind)
            assert len(events) == len(want) > 1000
            assert [event["event_counter"] for event in events] == list(want["event_counter"])
            assert events[-1]["data"].tobytes() == want.event(len(want) - 1)["data"].tobytes()
    writer.join(HANG_SECONDS)
    assert not writer.is_alive()


@pytest.mark.skipif(ON_WINDOWS, reason="pipes are non-blocking through os.set_blocking on POSIX")
def test_the_command_reads_a_non_blocking_standard_input(tmp_path, reference):
    # A parent that made its pipe non-blocking hands it on as the command's standard input: the
    # flag belongs to the pipe, so the command reads a pipe that answers "nothing yet".
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    writer = write_in_pieces(lambda piece: os.write(write_end, piece), lambda: os.close(write_end), content_of("WD1"))
    try:
        done = subprocess.run([sys.executable, "-m", "tarnkit", "info", "--json", "-f", "WD1", "-"], stdin=read_end,
                              capture_output=True, cwd=tmp_path, timeout=HANG_SECONDS, check=False)
    finally:
        os.close(read_end)
    writer.join(HANG_SECONDS)
    assert done.returncode == 0, done.stderr.decode()
    assert f'"events": {len(reference("WD1"))}' in done.stdout.decode()


class Source(io.RawIOBase):
    """Hands out `content` a piece at a time, through whichever of read and readinto its subclass
    has of its own; `answer(call, size)` may give something else instead of the next piece."""

    def __init__(self, content: bytes) -> None:
        self._content, self._at, self._calls = content, 0, 0

    def readable(self) -> bool:
        return True

    def __repr__(self) -> str:
        return "<source>"

    def answer(self, call: int, size: int) -> object:
        return None

    def _next(self, size: int) -> object:
        self._calls += 1
        answer = self.answer(self._calls, size)
        if answer is not None:
            return answer
        piece = self._content[self._at:self._at + min(size, 30001)]
        self._at += len(piece)
        return piece


class ThroughRead(Source):
    readinto = None  # type: ignore[assignment]

    def read(self, size: int = -1) -> Any:
        answer = self._next(size)
        return None if answer is NOTHING else answer


class ThroughReadinto(Source):
    def readinto(self, buffer: Any) -> Any:
        answer = self._next(len(buffer))
        if answer is NOTHING:
            return None
        if not isinstance(answer, bytes):
            return answer
        buffer[:len(answer)] = answer
        return len(answer)


NOTHING = object()  # an answer of None: no bytes yet
THROUGH = {"read": ThroughRead, "readinto": ThroughReadinto}


def hesitant(content: bytes, through: str, nothing: str) -> Source:
    """A non-blocking source on no descriptor: every other call has nothing yet (None, or
    BlockingIOError as a socket's file says it)."""

    class Hesitant(THROUGH[through]):  # type: ignore[misc,valid-type]
        def answer(self, call: int, size: int) -> object:
            if call % 2 == 0:
                return None
            if nothing == "BlockingIOError":
                raise BlockingIOError(11, "no data yet")
            return NOTHING

    return Hesitant(content)


@pytest.mark.parametrize("kind", ["WD1", "WD2-multi"])
@pytest.mark.parametrize("through", ["read", "readinto"])
@pytest.mark.parametrize("nothing", ["None", "BlockingIOError"])
@pytest.mark.parametrize("how", ["read_events", "follow"])
def test_a_file_object_with_nothing_yet_is_asked_again(reference, kind, through, nothing, how):
    source = hesitant(content_of(kind), through, nothing)
    if how == "read_events":
        assert_same_table(tarnkit.read_events(source, KIND_FORMATS[kind]), reference(kind))
    else:
        events = list(tarnkit.follow(source, KIND_FORMATS[kind], idle_timeout=HANG_SECONDS))
        assert [event["event_counter"] for event in events] == list(reference(kind)["event_counter"])


# ---- File objects that lie ---------------------------------------------------------------------

def liar(content: bytes, through: str, lie: Callable[[int], object], honest_calls: int = 2) -> Source:
    """Hands out its content truthfully for `honest_calls` calls, then answers with `lie`, called
    with the size asked (the buffer's size, for readinto)."""

    class Liar(THROUGH[through]):  # type: ignore[misc,valid-type]
        def answer(self, call: int, size: int) -> object:
            return lie(size) if call > honest_calls else None

    return Liar(content)


# (id, method, lie, exception, message after "<source>: " for the size asked or the buffer given)
LIARS = [
    ("past-the-buffer", "readinto", lambda size: size + 5, OSError,
     "readinto reported {} bytes read into a buffer of {}".format),
    ("far-past-the-buffer", "readinto", lambda size: 1 << 40, OSError,
     "readinto reported {} bytes read into a buffer of {}".format),
    ("negative", "readinto", lambda size: -1, OSError,
     "readinto reported {} bytes read into a buffer of {}".format),
    ("float", "readinto", lambda size: 100.0, TypeError,
     lambda lie, size: "readinto returned float, not a count of bytes"),
    ("text-count", "readinto", lambda size: "100", TypeError,
     lambda lie, size: "readinto returned str, not a count of bytes"),
    ("bool", "readinto", lambda size: True, TypeError,
     lambda lie, size: "readinto returned bool, not a count of bytes"),
    ("more-than-asked", "read", lambda size: bytes(size + 1), OSError,
     lambda lie, size: f"read returned {len(lie)} bytes when asked for at most {size}"),
    ("text", "read", lambda size: "WD1", TypeError,
     lambda lie, size: "read returned str, not bytes: open the file in binary mode ('rb')"),
    ("count", "read", lambda size: 100, TypeError,
     lambda lie, size: "read returned int, not bytes"),
    ("list", "read", lambda size: [0] * 100, TypeError,
     lambda lie, size: "read returned list, not bytes"),
]


def recorded(lie: Callable[[int], object]) -> tuple[Callable[[int], object], list[tuple[object, int]]]:
    """The lie, and the list of what it answered to which size."""
    told: list[tuple[object, int]] = []

    def telling(size: int) -> object:
        told.append((lie(size), size))
        return told[-1][0]

    return telling, told


@pytest.mark.parametrize("kind", ["WD1", "WD2-multi"])
@pytest.mark.parametrize("method, lie, exception, message", [case[1:] for case in LIARS],
                         ids=[case[0] for case in LIARS])
def test_a_lying_file_object_raises(kind, method, lie, exception, message):
    lie, told = recorded(lie)
    with pytest.raises(exception) as raised:
        tarnkit.read_events(liar(content_of(kind), method, lie), KIND_FORMATS[kind])
    assert str(raised.value) == f"<source>: {message(*told[-1])}"


@pytest.mark.parametrize("method, lie, exception, message",
                         [case[1:] for case in LIARS if case[0] in ("past-the-buffer", "negative", "float",
                                                                     "more-than-asked", "text")],
                         ids=["past-the-buffer", "negative", "float", "more-than-asked", "text"])
def test_a_lying_file_object_raises_in_follow(method, lie, exception, message):
    lie, told = recorded(lie)
    events: list[dict[str, Any]] = []
    with pytest.raises(exception) as raised:
        events.extend(tarnkit.follow(liar(content_of("WD1"), method, lie), "WD1", idle_timeout=HANG_SECONDS))
    assert str(raised.value) == f"<source>: {message(*told[-1])}"
    # The honest reads' events came out, and nothing past them.
    assert 0 < len(events) < 1500
    assert [event["event_counter"] for event in events] == list(range(len(events)))


def test_a_read_of_its_own_is_believed_over_a_readinto_that_lies(reference):
    # An object with both: its readinto claims bytes it never wrote (the buffer keeps what was in
    # it), its read hands out exactly what it has. The bytes come through read, whose length
    # cannot lie, so the table is the file's.
    class Both(ThroughReadinto):
        def answer(self, call: int, size: int) -> object:
            return size if call > 1 else None

        def read(self, size: int = -1) -> bytes:
            piece = self._content[self._at:self._at + size]
            self._at += len(piece)
            return piece

    assert_same_table(tarnkit.read_events(Both(content_of("WD1")), "WD1"), reference("WD1"))


def test_what_a_readinto_only_object_claims_never_holds_earlier_bytes(tmp_path):
    # A raw stream with readinto alone must be taken at its word for a count within the buffer:
    # nothing tells written bytes from unwritten ones. Every call gets a fresh buffer, so what it
    # left unwritten reads as zero bytes, never as the source's earlier bytes over again (events
    # decoded a second time).
    content = content_of("WD1")
    pieces = -(-len(content) // 30001)
    claimed: list[int] = []

    class Claims(ThroughReadinto):
        def answer(self, call: int, size: int) -> object:
            # After the content: a call that writes nothing and claims the whole buffer.
            if call != pieces + 1:
                return None
            claimed.append(size)
            return size

    got = tarnkit.read_events(Claims(content), "WD1", errors="stop")
    path = tmp_path / "zeros.dat"
    path.write_bytes(content + bytes(claimed[0]))
    want = tarnkit.read_events(path, "WD1", errors="stop")
    assert len(got) == len(want)
    assert got.damage == want.damage
    assert got.values.tobytes() == want.values.tobytes()
    np.testing.assert_array_equal(got["event_counter"], want["event_counter"])


def test_liar_messages_name_the_object_as_tables_do():
    # A file object with a name is called by it, as the tables call it.
    source = liar(content_of("WD1"), "readinto", lambda size: -1)
    source.name = "acquisition.wd1"  # type: ignore[attr-defined]
    with pytest.raises(OSError, match=re.escape("acquisition.wd1: readinto reported -1 bytes")):
        tarnkit.read_events(source, "WD1")

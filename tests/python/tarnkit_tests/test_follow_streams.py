"""Following a stream that an acquisition writes into: a named pipe, or the pipe of a writer
process as a file object (buffered or not). Every event comes out once, in order, as soon as its
last byte has come; the follower ends when the writer closes its end or falls silent."""

from __future__ import annotations

import contextlib
import io
import os
import subprocess
import sys
from pathlib import Path

import pytest
import tarn
import tarnkit
from campaign import KINDS, assert_same_event, file_bytes, reader_events, shared_pipe
from support.environment import stress_scale
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes
from support.processes import open_descriptors
from tarnkit._lowlevel import FileReader, probe_channel_count

EVENTS = stress_scale(3000, 20_000)
NEEDS_FIFO = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes in the file system are POSIX")

# Writes a finished file into a named pipe (or its standard output, for "-") in pieces cut at random
# byte positions, pausing now and then. Up to byte `hold` it writes and then waits for the file
# `signal` to appear ("-": no wait) before it writes the rest and closes; it gives up, failing, when
# the signal does not come, so that a follower waiting for more than it needs ends the test. A
# follower that stopped early (idle, damage) leaves it writing into a pipe nobody reads: that ends it.
WRITER = """
import errno, os, random, sys, time
source, target, seed, hold, signal = sys.argv[1:6]
rng = random.Random(int(seed))
data = open(source, "rb").read()
out = 1 if target == "-" else os.open(target, os.O_WRONLY | getattr(os, "O_BINARY", 0))
at = 0
def write_to(end):
    global at
    while at < end:
        at += os.write(out, data[at : min(end, at + rng.randint(1, rng.choice((1, 3, 17, 29, 64, 200, 5000))))])
        if rng.random() < 0.01:
            time.sleep(rng.random() * 0.003)
try:
    write_to(int(hold))
    if signal != "-":
        deadline = time.monotonic() + 60
        while not os.path.exists(signal):
            if time.monotonic() > deadline:
                sys.exit(3)
            time.sleep(0.002)
    write_to(len(data))
    os.close(out)
except OSError as error:  # Windows says EINVAL where POSIX says EPIPE: nobody reads the pipe now
    if not isinstance(error, BrokenPipeError) and error.errno != errno.EINVAL:
        raise
"""

# The idle timeout of the tests that end on a silence: generous, because a loaded machine (a
# parallel test run, or Wine) can stall a writer process for a good part of a second before the
# silence the test means, and a follower ending there would miss events the writer still had.
SILENCE = 2.0

SOURCES = [
    pytest.param("named pipe", marks=NEEDS_FIFO),
    "buffered pipe",  # a reader thread waits on it
    "unbuffered pipe",  # its descriptor is waited on (POSIX)
]


@contextlib.contextmanager
def writing(tmp_path: Path, source: str, content: bytes, *, hold: int | None = None, seed: int = 7):
    """The source to follow while a writer process writes `content` into it, and the signal file
    that lets the writer go on past byte `hold`. The writer must exit cleanly."""
    finished = tmp_path / "finished"
    finished.write_bytes(content)
    signal = tmp_path / "go on"
    arguments = [str(finished), "", str(seed), str(len(content) if hold is None else hold),
                 "-" if hold is None else str(signal)]
    if source == "named pipe":
        fifo = tmp_path / "acquisition.pipe"
        os.mkfifo(fifo)
        arguments[1] = str(fifo)
        writer = subprocess.Popen([sys.executable, "-c", WRITER, *arguments])
        followed: object = str(fifo)
    else:
        arguments[1] = "-"
        writer = subprocess.Popen([sys.executable, "-c", WRITER, *arguments], stdout=subprocess.PIPE,
                                  bufsize=-1 if source == "buffered pipe" else 0)
        followed = writer.stdout
    try:
        yield followed, signal
    finally:
        signal.touch()
        if writer.stdout is not None:
            writer.stdout.close()
        assert writer.wait(timeout=120) == 0


def event_starts(path: Path, reader_type: str) -> list[int]:
    """The byte offset of each complete event of the file."""
    with FileReader(path, reader_type, channel_count=probe_channel_count(path, reader_type)) as reader:
        starts, _, _ = reader.scan()
    return [int(start) for start in starts]


def run_bytes(kind: str, *, torn: bool = False) -> bytes:
    """Thousands of zero-suppressed events behind a long first one, one huge among them; `torn`:
    the last event cut short."""
    content = file_bytes(kind, EVENTS, seed=len(kind), shape="zero-suppressed")
    content += file_bytes(kind, 3, seed=5, samples=20_000)[:-1] if torn else b""
    return content


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("torn", [False, True], ids=["clean", "torn"])
@pytest.mark.parametrize("kind", KINDS)
def test_every_event_arrives_once_in_order_until_the_writer_closes(tmp_path, kind, torn, source):
    reader_type = KINDS[kind][0]
    content = run_bytes(kind, torn=torn)
    reference = tmp_path / "reference"
    reference.write_bytes(content)
    expected = reader_events(str(reference), reader_type)
    with writing(tmp_path, source, content) as (followed, _):
        # No count to stop at: the follower ends by itself when the writer closes its end.
        got = list(tarnkit.follow(followed, reader_type, idle_timeout=60))
    assert len(got) == len(expected)
    for event, want in zip(got, expected):
        assert_same_event(event, want)


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("kind", KINDS)
def test_each_event_comes_out_while_the_writer_is_still_writing(tmp_path, kind, source):
    reader_type = KINDS[kind][0]
    content = run_bytes(kind)
    reference = tmp_path / "reference"
    reference.write_bytes(content)
    expected = reader_events(str(reference), reader_type)
    delivered_early = len(expected) // 3
    # The writer stops inside the event after them, a few bytes into its header, until told.
    hold = event_starts(reference, reader_type)[delivered_early] + 5
    with writing(tmp_path, source, content, hold=hold) as (followed, signal):
        stream = tarnkit.follow(followed, reader_type, idle_timeout=60)
        got = [next(stream) for _ in range(delivered_early)]
        signal.touch()
        got += list(stream)
    assert len(got) == len(expected)
    for event, want in zip(got, expected):
        assert_same_event(event, want)


@pytest.mark.parametrize("source", SOURCES)
def test_idle_timeout_ends_a_silent_open_stream_after_its_complete_events(tmp_path, source):
    content = file_bytes("WD1", 500, seed=3, shape="one-huge")
    reference = tmp_path / "reference"
    reference.write_bytes(content)
    complete = 400
    hold = event_starts(reference, "WD1")[complete] + 11
    with writing(tmp_path, source, content, hold=hold) as (followed, _):
        got = list(tarnkit.follow(followed, "WD1", idle_timeout=SILENCE))
    assert [event["event_counter"] for event in got] == list(range(complete))


@pytest.mark.parametrize("source", SOURCES)
def test_a_wd2_stream_silent_before_its_layout_settles_fails_like_the_reader(tmp_path, source):
    content = file_bytes("WD2-multi", 2, seed=3, samples=30)
    hold = len(content) // 2 - 10  # inside the first event: the layout probe lacks bytes
    prefix = tmp_path / "prefix"
    prefix.write_bytes(content[:hold])
    with pytest.raises(OSError) as reader_raised:
        tarn.EventReader(str(prefix), "WD2")
    with writing(tmp_path, source, content, hold=hold) as (followed, _):
        with pytest.raises(OSError) as raised:
            list(tarnkit.follow(followed, "WD2", idle_timeout=SILENCE))
    assert raised.value.strerror == str(reader_raised.value)  # the stream's error names it too


def damaged_run(kind: str) -> tuple[bytes, int, int]:
    """Events, a header claiming a payload no event can have, and bytes after it; the damaged
    event's index and byte offset."""
    good = file_bytes(kind, 1000, seed=9, shape="zero-suppressed")
    if kind == "WD1":
        damaged = wd1_bytes([Wd1Event(event_size=10, event_counter=99999)])
    else:
        damaged = wd2_bytes([Wd2Event(event_counter=99999, samples=0x7FFFFFFF, raw_payload=b"")], KINDS[kind][1])
    return good + damaged + bytes(range(256)) * 40, 1000, len(good)


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("kind", KINDS)
def test_damage_in_a_stream_raises_after_the_events_before_it(tmp_path, kind, source):
    reader_type = KINDS[kind][0]
    content, index, offset = damaged_run(kind)
    with writing(tmp_path, source, content) as (followed, _):
        stream = tarnkit.follow(followed, reader_type, idle_timeout=60)
        counters = [next(stream)["event_counter"] for _ in range(index)]
        with pytest.raises(tarnkit.DamagedFileError) as raised:
            next(stream)
        stream.close()
    assert counters == list(range(index))
    assert (raised.value.event_index, raised.value.byte_offset) == (index, offset)


class Trickle(io.RawIOBase):
    """A file object without a descriptor, giving its bytes a few at a time."""

    def __init__(self, content: bytes) -> None:
        self._content, self._at = content, 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        piece = self._content[self._at : self._at + 7]
        buffer[: len(piece)] = piece
        self._at += len(piece)
        return len(piece)


@pytest.mark.parametrize("make", [io.BytesIO, Trickle], ids=["bytes", "trickle"])
def test_a_file_object_without_a_descriptor_is_followed_to_its_end(tmp_path, make):
    content = run_bytes("WD2-multi", torn=True)
    reference = tmp_path / "reference"
    reference.write_bytes(content)
    expected = reader_events(str(reference), "WD2")
    source = make(content)
    got = list(tarnkit.follow(source, "WD2", idle_timeout=60))
    assert len(got) == len(expected)
    for event, want in zip(got, expected):
        assert_same_event(event, want)
    assert not source.closed  # the caller's object stays the caller's


@NEEDS_FIFO
def test_a_named_pipe_is_opened_at_the_first_event_and_closed_when_the_follower_stops(tmp_path):
    written = file_bytes("WD1", 40, seed=1)
    pipe, ends = shared_pipe(tmp_path, written)
    try:
        stream = tarnkit.follow(pipe, "WD1", idle_timeout=60)
        # Nothing taken at the call: the bytes are still in the pipe.
        assert os.read(ends, len(written) + 1) == written
        os.write(ends, written)
        assert open_descriptors(str(pipe)) == 1
        assert next(stream)["event_counter"] == 0
        assert open_descriptors(str(pipe)) == 2
        stream.close()
        assert open_descriptors(str(pipe)) == 1
    finally:
        os.close(ends)


def test_a_url_is_refused_at_the_call():
    with pytest.raises(ValueError) as raised:
        tarnkit.follow("s3://bucket/run42.wd2", "WD2")
    assert str(raised.value) == "s3://bucket/run42.wd2: follow reads local files and streams; read a URL with iterate_events"


# Follows its standard input, a buffered file object read by a thread, until a silence; the thread
# is then still blocked in a read of a pipe whose writer stays open.
FOLLOW_STANDARD_INPUT = """
import sys, tarnkit
print(sum(1 for _ in tarnkit.follow(sys.stdin.buffer, "WD1", idle_timeout=float(sys.argv[1]))), flush=True)
"""


def test_a_reader_thread_left_blocked_does_not_hold_up_the_exit():
    follower = subprocess.Popen([sys.executable, "-c", FOLLOW_STANDARD_INPUT, str(SILENCE)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
    assert follower.stdin is not None and follower.stdout is not None
    try:
        follower.stdin.write(file_bytes("WD1", 300, seed=4, shape="first-longest"))
        follower.stdin.flush()
        # The writer stays open: the process must leave with its thread still reading.
        assert follower.wait(timeout=60) == 0
        assert follower.stdout.read().split() == [b"300"]
    finally:
        follower.kill()
        follower.stdin.close()
        follower.stdout.close()

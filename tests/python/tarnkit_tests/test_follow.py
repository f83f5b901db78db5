"""Following a file that an acquisition is still writing: every event comes out once, in order,
and only when it is complete, however the writer splits its writes; a file that shrinks or is
replaced stops the follower with a clear error; idle_timeout ends it."""

from __future__ import annotations

import contextlib
import errno
import math
import os
import subprocess
import sys
import threading
import time

import pytest
import tarnkit
from campaign import KINDS, assert_same_event, file_bytes, reader_events, shared_pipe
from support.environment import stress_scale
from support.event_files import (Wd1Event, Wd2Event, append, float_bits, wd1_bytes, wd2_bytes, wd2_header,
                                 wd2_values)
from tarnkit._lowlevel import FileReader
from tarnkit.live import WITNESS_BYTES, FollowedFile
from support.children import run_for_result
from support.processes import open_descriptors

EVENTS = stress_scale(300, 5_000)

# Copies a finished file into the followed one in pieces cut at random byte positions, pausing
# between them, so that the follower keeps finding events torn anywhere (headers included).
WRITER = """
import os, random, sys, time
source, target, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
data = open(source, "rb").read()
descriptor = os.open(target, os.O_WRONLY | os.O_APPEND | getattr(os, "O_BINARY", 0))  # no line-end translation on Windows
at = 0
while at < len(data):
    at += os.write(descriptor, data[at : at + rng.randint(1, rng.choice((1, 3, 17, 29, 64, 200, 1000)))])
    if rng.random() < 0.3:
        time.sleep(rng.random() * 0.003)
os.close(descriptor)
"""


def follow_all(path: str, reader_type: str, count: int, **options) -> list[dict]:
    """The first `count` events that follow() delivers (it would go on waiting for more)."""
    events = []
    with contextlib.closing(tarnkit.follow(path, reader_type, **options)) as stream:
        for event in stream:
            events.append(event)
            if len(events) == count:
                break
    return events


@pytest.mark.parametrize("kind", KINDS)
def test_every_event_arrives_once_in_order_while_a_writer_tears_its_writes(tmp_path, kind):
    reader_type = KINDS[kind][0]
    source = tmp_path / "finished"
    source.write_bytes(file_bytes(kind, EVENTS, seed=EVENTS))
    expected = reader_events(str(source), reader_type)
    target = tmp_path / "live"
    target.write_bytes(b"")  # the follower starts on an empty file, before the layout can be known
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(source), str(target), "7"])
    try:
        got = follow_all(str(target), reader_type, len(expected), poll_interval=0.001, idle_timeout=60)
    finally:
        assert writer.wait(timeout=120) == 0
    assert len(got) == len(expected)
    for event, reference in zip(got, expected):
        assert_same_event(event, reference)


def append_later(path, pieces: list[bytes], pause: float = 0.02) -> threading.Thread:
    def run():
        for piece in pieces:
            time.sleep(pause)
            with open(path, "ab") as handle:
                handle.write(piece)

    thread = threading.Thread(target=run)
    thread.start()
    return thread


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cut", [1, 4, 23, 24, 27, 28, 29, -1])
def test_a_half_written_event_is_delivered_once_when_complete(tmp_path, kind, cut):
    reader_type = KINDS[kind][0]
    whole = file_bytes(kind, 5, seed=3, samples=4)
    event_size = len(whole) // 5
    cut = 4 * event_size + (cut % event_size)  # inside the fifth event
    path = tmp_path / "live"
    path.write_bytes(whole[:cut])
    stream = tarnkit.follow(str(path), reader_type, poll_interval=0.005, idle_timeout=10)
    first = [next(stream) for _ in range(4)]
    # The rest of the fifth event comes in two more writes while the follower waits.
    middle = cut + (len(whole) - cut) // 2
    thread = append_later(path, [whole[cut:middle], whole[middle:]])
    fifth = next(stream)
    thread.join()
    stream.close()
    (tmp_path / "done").write_bytes(whole)
    reference = reader_events(str(tmp_path / "done"), reader_type)
    for event, expected in zip([*first, fifth], reference):
        assert_same_event(event, expected)


def multi_channel_file_that_reads_as_single_when_cut() -> bytes:
    """Two 4-channel events of 3 samples whose first payload holds, where the single-channel
    reading looks for the second header, one that follows the first: a copy cut short of the second
    multi-channel header probes as single-channel."""
    payload = wd2_values([0.5, 0.5]) + wd2_header(8, 0, 3, 1000) + wd2_values([0.25] * 4)
    return wd2_bytes([Wd2Event(raw_payload=payload, event_counter=7, samples=3), Wd2Event(raw_payload=payload, event_counter=8, samples=3)], 4)


def test_a_wd2_layout_is_settled_only_once_the_probe_can_read_all_it_reads(tmp_path):
    whole = multi_channel_file_that_reads_as_single_when_cut()
    cut = 28 + 48 + 27  # one byte short of the second header
    path = tmp_path / "live"
    path.write_bytes(whole[:cut])
    (tmp_path / "cut").write_bytes(whole[:cut])
    assert reader_events(str(tmp_path / "cut"), "WD2")[0]["channels"] == 1  # what probing it now would settle on
    stream = tarnkit.follow(str(path), "WD2", poll_interval=0.005, idle_timeout=10)
    thread = append_later(path, [whole[cut:]], pause=0.1)
    got = [next(stream), next(stream)]
    thread.join()
    stream.close()
    (tmp_path / "done").write_bytes(whole)
    for event, expected in zip(got, reader_events(str(tmp_path / "done"), "WD2"), strict=True):
        assert_same_event(event, expected)
    assert [event["channels"] for event in got] == [4, 4]


def test_idle_timeout_ends_after_the_complete_events_and_leaves_a_torn_tail(tmp_path):
    whole = file_bytes("WD1", 4, seed=1)
    path = tmp_path / "live"
    path.write_bytes(whole[:-5])
    events = list(tarnkit.follow(str(path), "WD1", poll_interval=0.01, idle_timeout=0.2))
    assert [event["event_counter"] for event in events] == [0, 1, 2]
    assert open_descriptors(str(path)) == 0


def test_a_wd2_file_whose_layout_never_settles_fails_like_the_reader_at_idle_timeout(tmp_path):
    path = tmp_path / "live"
    path.write_bytes(file_bytes("WD2-multi", 1, seed=1))  # one event: the second header never comes
    with pytest.raises(OSError) as raised:
        list(tarnkit.follow(str(path), "WD2", poll_interval=0.01, idle_timeout=0.2))
    with pytest.raises(OSError) as reference:
        tarnkit.read_events(path, "WD2")
    assert type(raised.value) is type(reference.value) and raised.value.args == reference.value.args
    assert "failed to fill whole buffer" in str(raised.value) and raised.value.filename == str(path)


def test_an_empty_file_that_stays_empty_ends_quietly(tmp_path):
    path = tmp_path / "live"
    path.write_bytes(b"")
    assert list(tarnkit.follow(str(path), "WD2", poll_interval=0.01, idle_timeout=0.1)) == []


def change_shrink(path):
    with open(path, "r+b") as handle:
        handle.truncate(10)


def change_replace(path):
    replacement = path.with_name("replacement")
    replacement.write_bytes(file_bytes("WD1", 6, seed=2))
    os.replace(replacement, path)


def change_delete(path):
    path.unlink()


POSIX_ONLY = pytest.mark.skipif(sys.platform == "win32", reason="Windows refuses to replace or delete a file held open")


@pytest.mark.parametrize(
    "change, message",
    [
        (change_shrink, "{path}: the file shrank from {size} to 10 bytes while being followed"),
        pytest.param(change_replace, "{path}: the file was replaced while being followed", marks=POSIX_ONLY),
        pytest.param(change_delete, "{path}: the file was deleted while being followed", marks=POSIX_ONLY),
    ],
)
def test_a_file_that_shrinks_or_is_replaced_or_deleted_stops_the_follower(tmp_path, change, message):
    whole = file_bytes("WD1", 3, seed=4)
    path = tmp_path / "live"
    path.write_bytes(whole)
    stream = tarnkit.follow(path, "WD1", poll_interval=0.005, idle_timeout=10)
    delivered = [next(stream) for _ in range(3)]
    change(path)
    with pytest.raises(tarnkit.FileChangedError) as raised:
        next(stream)
    assert str(raised.value) == message.format(path=path, size=len(whole))
    assert raised.value.path == str(path)
    assert [event["event_counter"] for event in delivered] == [0, 1, 2]


def restarted_runs(same_first_events: int) -> tuple[bytes, bytes]:
    """A run of 40 events of 224 bytes, and the run an instrument restarting into the same file
    writes: longer, so that the file never looks smaller, and its first events those of the old."""
    old, new = file_bytes("WD1", 40, seed=1, samples=100), file_bytes("WD1", 60, seed=2, samples=100)
    return old, old[: 224 * same_first_events] + new[224 * same_first_events :]


@pytest.mark.parametrize("same_first_events", [0, 1, 30], ids=["another-run", "same-first-event", "same-first-30"])
def test_a_file_rewritten_from_its_start_between_polls_stops_the_follower(tmp_path, same_first_events):
    old, new = restarted_runs(same_first_events)
    path = tmp_path / "live"
    path.write_bytes(old)
    stream = tarnkit.follow(path, "WD1", poll_interval=0.005, idle_timeout=10)
    assert [next(stream)["event_counter"] for _ in range(40)] == list(range(40))
    with open(path, "wb") as handle:  # truncated and written anew, as the follower sleeps
        handle.write(new)
    with pytest.raises(tarnkit.FileChangedError) as raised:
        next(stream)  # not the new run's event 40 as if it continued the old one
    assert str(raised.value) == f"{path}: the file was rewritten while being followed"
    assert raised.value.path == str(path)


@pytest.mark.parametrize("same_first_events", [0, 30], ids=["another-run", "same-first-30"])
@pytest.mark.parametrize("pause", [0.001, 0.003, 0.006])
def test_a_run_restarted_while_followed_is_never_spliced_onto_the_old_one(tmp_path, same_first_events, pause):
    old, new = restarted_runs(same_first_events)
    references = {}
    for name, content in (("old", old), ("new", new)):
        (tmp_path / name).write_bytes(content)
        references[name] = reader_events(str(tmp_path / name), "WD1")
    path = tmp_path / "live"
    path.write_bytes(b"")

    def write():
        for at in range(0, len(old), 1000):
            with open(path, "ab") as handle:
                handle.write(old[at : at + 1000])
            time.sleep(pause)
        with open(path, "wb") as handle:  # the instrument restarts its run
            handle.write(new)

    writer = threading.Thread(target=write)
    got = []
    writer.start()
    try:
        for event in tarnkit.follow(path, "WD1", poll_interval=0.001, idle_timeout=0.3):
            got.append(event)
        expected = references["new"]  # no error only when nothing of the old run had come out
    except tarnkit.FileChangedError:
        expected = references["old"][: len(got)]
    finally:
        writer.join()
    assert len(got) == len(expected)
    for event, reference in zip(got, expected):
        assert_same_event(event, reference)


def restart_on_second_call(monkeypatch, owner, name: str, path, run: bytes) -> None:
    """Makes the second call of `owner.name` first write `run` into `path` ("wb": truncated and
    written anew, as an instrument restarting)."""
    original = getattr(owner, name)
    calls = 0

    def restarting(*args):
        nonlocal calls
        calls += 1
        if calls == 2:
            path.write_bytes(run)
        return original(*args)

    monkeypatch.setattr(owner, name, restarting)


# Where the follower is when the instrument restarts, at the step after the first: between the
# poll that sets how far to decode and the decode, or between the decode and the events going out.
RESTART_MOMENTS = {"before-decode": (FileReader, "set_byte_limit"), "before-delivery": (FollowedFile, "deliver")}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "moment, same_first_events, spliced",
    [
        # The decoded events 30-33 are the old run's, gone from the file when they would go out.
        ("before-delivery", 30, True),
        # The decoded events 30-33 are the new run's, behind old events 20-29 already delivered.
        ("before-decode", 20, True),
        # The new run repeats every event delivered: reading on in it splices nothing.
        ("before-decode", 30, False),
    ],
)
def test_a_run_restarted_within_a_step_is_never_spliced_onto_the_old_one(tmp_path, monkeypatch, kind, moment,
                                                                          same_first_events, spliced):
    reader_type = KINDS[kind][0]
    old, other = file_bytes(kind, 34, seed=1, samples=100), file_bytes(kind, 60, seed=2, samples=100)
    event_size = len(old) // 34
    new = old[: event_size * same_first_events] + other[event_size * same_first_events :]
    assert event_size * same_first_events > WITNESS_BYTES  # the first bytes watched cannot tell the runs apart
    path = tmp_path / "live"
    path.write_bytes(old[: 30 * event_size])
    restart_on_second_call(monkeypatch, *RESTART_MOMENTS[moment], path=path, run=new)
    stream = tarnkit.follow(path, reader_type, poll_interval=0.001, idle_timeout=10)
    got = [next(stream) for _ in range(30)]
    append(path, old[30 * event_size :])  # events 30-33, decoded by the next step
    if spliced:
        with pytest.raises(tarnkit.FileChangedError) as raised:
            next(stream)
        assert str(raised.value) == f"{path}: the file was rewritten while being followed"
        expected = old
    else:
        got += [next(stream) for _ in range(4)]
        stream.close()
        expected = new
    assert path.read_bytes() == new  # the restart did happen
    (tmp_path / "expected").write_bytes(expected)
    for event, reference in zip(got, reader_events(str(tmp_path / "expected"), reader_type)):
        assert_same_event(event, reference)
    assert len(got) == (30 if spliced else 34)


def events_told_only_by_exact_values(kind: str) -> bytes:
    """Events whose bytes come back only from values kept bit for bit: extreme header words, a WD1
    size word one past its whole samples, WD2 NaN payloads and a channel field unlike the layout."""
    if kind == "WD1":
        return wd1_bytes([
            Wd1Event(samples=[65535, 0, 1], event_size=24 + 7, board_id=-1, pattern=2**31 - 1, timestamp=-(2**31)),
            Wd1Event(samples=[], event_counter=-1),
        ])
    channels = KINDS[kind][1]
    nan_bits = float_bits([0x7FC00001, 0xFFFFFFFF, 0x80000000] * channels)
    return wd2_bytes([
        Wd2Event(raw_payload=nan_bits, event_counter=2**32 - 1, timestamp=2**64 - 1, samples=3,
                 sampling_period=2**64 - 1, channels=-7),
        Wd2Event(values=[], samples=0),
    ], channels)


@pytest.mark.parametrize("kind", KINDS)
def test_events_whose_bytes_only_exact_values_tell_are_not_taken_as_rewritten(tmp_path, kind):
    reader_type = KINDS[kind][0]
    first = file_bytes(kind, 4, seed=9, samples=5)
    whole = first + events_told_only_by_exact_values(kind) + file_bytes(kind, 3, seed=10, samples=5)
    (tmp_path / "whole").write_bytes(whole)
    expected = reader_events(str(tmp_path / "whole"), reader_type)
    path = tmp_path / "live"
    path.write_bytes(first)
    with contextlib.closing(tarnkit.follow(path, reader_type, poll_interval=0.001, idle_timeout=10)) as stream:
        got = [next(stream) for _ in range(4)]
        append(path, whole[len(first) :])  # a second step, checked behind the bytes of the first
        got += [next(stream) for _ in range(len(expected) - 4)]
    assert len(got) == len(expected) == 9
    for event, reference in zip(got, expected):
        assert_same_event(event, reference)


def test_a_file_that_only_grows_is_not_taken_as_rewritten(tmp_path):
    # Events longer than the bytes watched at both ends, delivered across several polls.
    whole = file_bytes("WD1", 6, seed=5, samples=3000)
    path = tmp_path / "live"
    path.write_bytes(whole[:7000])
    thread = append_later(path, [whole[7000:20000], whole[20000:]])
    got = list(tarnkit.follow(path, "WD1", poll_interval=0.005, idle_timeout=0.5))
    thread.join()
    assert [event["event_counter"] for event in got] == list(range(6))


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"idle_timeout": math.nan}, ValueError, "idle_timeout must be a number of seconds, not nan"),
        ({"idle_timeout": -1}, ValueError, "idle_timeout must not be negative, not -1"),
        ({"idle_timeout": "5"}, TypeError, "idle_timeout must be a number of seconds, not str"),
        ({"poll_interval": math.nan}, ValueError, "poll_interval must be a number of seconds, not nan"),
        ({"poll_interval": math.inf}, ValueError, "poll_interval must be finite, not inf"),
        ({"poll_interval": -0.5}, ValueError, "poll_interval must not be negative, not -0.5"),
        ({"poll_interval": True}, TypeError, "poll_interval must be a number of seconds, not bool"),
    ],
)
def test_a_duration_no_clock_reaches_is_refused_at_the_call(tmp_path, options, error, message):
    path = tmp_path / "live"
    path.write_bytes(file_bytes("WD1", 2, seed=1))
    with pytest.raises(error) as raised:
        tarnkit.follow(path, "WD1", **options)
    assert str(raised.value) == message


def test_an_infinite_idle_timeout_waits_as_none_does(tmp_path):
    path = tmp_path / "live"
    path.write_bytes(file_bytes("WD1", 3, seed=1))
    assert len(follow_all(str(path), "WD1", 3, poll_interval=0.005, idle_timeout=math.inf)) == 3


# Durations past what one wait of the system takes: poll's milliseconds in a C int (about 24.8
# days), a lock's timeout (about 292 years), and the largest float.
LONG_DURATIONS = [30 * 86400, 1e10, 1e300, sys.float_info.max]
LONG_IDS = ["30-days", "1e10", "1e300", "float-max"]
# How long a follower that has everything it needs may take before it is taken as hung.
HANG_SECONDS = 30


def followed_source(kind: str, tmp_path, first: bytes):
    """What is followed, holding `first`; how to add bytes to it; and how to end it, so that a
    follower still waiting stops (the pipe's writer closes, the file goes)."""
    if kind == "file":
        path = tmp_path / "live"
        path.write_bytes(first)
        return str(path), lambda more: append(path, more), lambda: path.unlink()
    reading, writing = os.pipe()
    os.write(writing, first)
    # Unbuffered, its descriptor is waited on; buffered, a thread reads it.
    source = open(reading, "rb", buffering=0 if kind == "pipe" else -1)

    def end() -> None:
        os.close(writing)
        # A buffered source's reader thread reads on after its follower stopped, until the end of
        # the stream: its file is closed once it is done, never under a read it is about to make,
        # which could land on a descriptor of the next test's reusing the number.
        for thread in threading.enumerate():
            if thread.name == "tarnkit follow reader":
                thread.join(HANG_SECONDS)
        source.close()

    return source, lambda more: os.write(writing, more), end


@pytest.mark.parametrize("idle_timeout", [*LONG_DURATIONS, math.inf, None], ids=[*LONG_IDS, "inf", "none"])
@pytest.mark.parametrize("kind", ["file", "pipe", "buffered-pipe"])
def test_a_long_idle_timeout_waits_for_more_events(tmp_path, kind, idle_timeout):
    events = [Wd1Event(samples=[n] * 4, event_counter=n) for n in range(6)]
    source, write, end = followed_source(kind, tmp_path, wd1_bytes(events[:3]))
    got: list[int] = []
    failed: list[BaseException] = []

    def follow() -> None:
        try:
            with contextlib.closing(tarnkit.follow(source, "WD1", poll_interval=0.005,
                                                   idle_timeout=idle_timeout)) as stream:
                got.append(next(stream)["event_counter"])
                write(wd1_bytes(events[3:]))
                while len(got) < len(events):
                    got.append(next(stream)["event_counter"])
        except BaseException as error:  # raised here, in the test's thread
            failed.append(error)

    follower = threading.Thread(target=follow)
    follower.start()
    follower.join(HANG_SECONDS)
    end()
    follower.join(HANG_SECONDS)
    assert not follower.is_alive()
    assert not failed, repr(failed[0])
    assert got == list(range(len(events)))


# A follower that has delivered every event of the file and sleeps between polls: after a while it
# must still be asleep, not have failed.
SLEEPING_FOLLOWER = """
import sys, threading, time
import tarnkit
path, poll_interval = sys.argv[1], float(sys.argv[2])
stream = tarnkit.follow(path, "WD1", poll_interval=poll_interval)
counters = [next(stream)["event_counter"] for _ in range(3)]
failed = []

def wait_for_more():
    try:
        next(stream)
    except BaseException as error:
        failed.append(repr(error))

threading.Thread(target=wait_for_more, daemon=True).start()
time.sleep(0.5)
report(counters=counters, failed=failed)
"""


@pytest.mark.parametrize("poll_interval", LONG_DURATIONS, ids=LONG_IDS)
def test_a_long_poll_interval_sleeps_between_polls(tmp_path, poll_interval):
    path = tmp_path / "live"
    path.write_bytes(wd1_bytes(Wd1Event(samples=[n] * 4, event_counter=n) for n in range(3)))
    # The child ends with its follower still asleep: the interpreter's exit does not wait for it,
    # and what the sleeping thread holds (its reader) stays allocated, which a leak check would report.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    result = run_for_result(SLEEPING_FOLLOWER, str(path), repr(float(poll_interval)), env=env)
    assert result["counters"] == [0, 1, 2]
    assert result["failed"] == []


@pytest.mark.parametrize(
    "make, error_class, code",
    [
        (lambda tmp: tmp / "missing", FileNotFoundError, errno.ENOENT),
        # Windows refuses to open a directory as a file with access denied.
        (lambda tmp: tmp, *((PermissionError, errno.EACCES) if sys.platform == "win32" else (IsADirectoryError, errno.EISDIR))),
    ],
    ids=["missing", "directory"],
)
def test_a_path_that_cannot_be_followed_is_refused_at_the_call(tmp_path, make, error_class, code):
    path = make(tmp_path)
    with pytest.raises(error_class) as raised:
        tarnkit.follow(path, "WD1", idle_timeout=0.1)
    assert (raised.value.errno, raised.value.filename) == (code, str(path))


def test_a_damaged_event_stops_the_follower_after_the_events_before_it(tmp_path):
    good = file_bytes("WD1", 2, seed=6)
    path = tmp_path / "live"
    path.write_bytes(good + wd1_bytes([Wd1Event(samples=[], event_size=8)]) + good)
    stream = tarnkit.follow(str(path), "WD1", poll_interval=0.005, idle_timeout=10)
    assert [next(stream)["event_counter"] for _ in range(2)] == [0, 1]
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        next(stream)
    assert (raised.value.path, raised.value.event_index, raised.value.byte_offset) == (str(path), 2, len(good))


def test_stopping_the_follower_closes_the_file(tmp_path):
    path = tmp_path / "live"
    path.write_bytes(file_bytes("WD1", 3, seed=8))
    stream = tarnkit.follow(str(path), "WD1", poll_interval=0.005)
    next(stream)
    assert open_descriptors(str(path)) == 1
    stream.close()
    assert open_descriptors(str(path)) == 0

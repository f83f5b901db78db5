"""Following a file that an acquisition is still writing: every event comes out once, in order,
and only when it is complete, however the writer splits its writes; a file that shrinks or is
replaced stops the follower with a clear error; idle_timeout ends it."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import threading
import time

import pytest
import tarnkit
from campaign import KINDS, assert_same_event, file_bytes, reader_events
from support.environment import stress_scale
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, wd2_header, wd2_values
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


@pytest.mark.parametrize(
    "change, message",
    [
        (change_shrink, "{path}: the file shrank from {size} to 10 bytes while being followed"),
        pytest.param(
            change_replace,
            "{path}: the file was replaced while being followed",
            marks=pytest.mark.skipif(
                sys.platform == "win32", reason="Windows refuses to replace a file another process holds open"
            ),
        ),
    ],
)
def test_a_file_that_shrinks_or_is_replaced_stops_the_follower(tmp_path, change, message):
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

"""Iterating an EventReader: header values in their fixed order and exact integer conversions, the
quiet end (also on a read error), and what a later step finds after the end."""

from __future__ import annotations

from pathlib import Path

import pytest
from support.event_files import Wd1Event, Wd2Event, append, wd1_bytes, wd2_bytes, write
from tarn import EventReader

WD1_KEYS = ["event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp"]
WD2_KEYS = ["event_counter", "timestamp", "samples", "sampling_period", "channels"]


def headers(event: dict) -> dict:
    """The header entries of an event dictionary, in their order (the samples are checked elsewhere)."""
    return {key: value for key, value in event.items() if key != "data"}


def test_wd1_header_values_are_signed_32_bit(tmp_path):
    events = [
        Wd1Event(samples=[1, 2, 3], board_id=-1, pattern=-(2**31), board_channel=2**31 - 1, event_counter=5, timestamp=-7),
        Wd1Event(samples=[], board_id=0, pattern=1, board_channel=3, event_counter=6, timestamp=2**31 - 1),
        # An odd size is rounded down to whole samples: 24 + 3 gives one sample, and the odd byte
        # is read as the start of the next header (too short here, so the iteration ends).
        Wd1Event(samples=[9], event_size=27),
    ]
    content = wd1_bytes(events[:2]) + events[2].to_bytes() + b"\x00"
    reader = EventReader(write(tmp_path / "events.wd1", content), "WD1")
    got = [headers(event) for event in reader]
    assert [list(event) for event in got] == [WD1_KEYS] * 3
    assert got == [
        dict(zip(WD1_KEYS, [30, -1, -(2**31), 2**31 - 1, 5, -7])),
        dict(zip(WD1_KEYS, [24, 0, 1, 3, 6, 2**31 - 1])),
        dict(zip(WD1_KEYS, [27, 1, 0, 0, 0, 0])),
    ]


def test_wd2_single_channel_header_values_are_unsigned(tmp_path):
    events = [
        Wd2Event(values=[0.5, 1.5], event_counter=2**32 - 1, timestamp=2**64 - 1, sampling_period=2**64 - 1),
        Wd2Event(values=[2.5, 3.5], event_counter=0, timestamp=0, sampling_period=2**64 - 1),
    ]
    reader = EventReader(write(tmp_path / "events.wd2", wd2_bytes(events, channel_count=1)), "WD2")
    got = [headers(event) for event in reader]
    assert [list(event) for event in got] == [WD2_KEYS] * 2
    assert got == [
        dict(zip(WD2_KEYS, [2**32 - 1, 2**64 - 1, 2, 2**64 - 1, 1])),
        dict(zip(WD2_KEYS, [0, 0, 2, 2**64 - 1, 1])),
    ]


def test_wd2_multi_channel_events_report_their_own_channel_field(tmp_path):
    events = [
        Wd2Event(values=[1.0] * 6, event_counter=10, timestamp=100, sampling_period=4),
        Wd2Event(values=[2.0] * 6, event_counter=11, timestamp=200, sampling_period=4),
        Wd2Event(values=[3.0] * 6, event_counter=12, timestamp=300, sampling_period=4, channels=-1),
    ]
    reader = EventReader(write(tmp_path / "events.wd2", wd2_bytes(events, channel_count=3)), "WD2")
    assert [headers(event) for event in reader] == [
        dict(zip(WD2_KEYS, [10, 100, 2, 4, 3])),
        dict(zip(WD2_KEYS, [11, 200, 2, 4, 3])),
        dict(zip(WD2_KEYS, [12, 300, 2, 4, -1])),
    ]


def wd1_events(first: int, count: int) -> bytes:
    return wd1_bytes([Wd1Event(samples=[n, n + 1], event_counter=n) for n in range(first, first + count)])


def wd2_events(first: int, count: int) -> bytes:
    return wd2_bytes([Wd2Event(values=[float(n)] * 4, event_counter=n) for n in range(first, first + count)], 2)


FORMATS = {"WD1": wd1_events, "WD2": wd2_events}


@pytest.mark.parametrize("reader_type", FORMATS)
def test_iterator_is_the_reader_itself_and_the_end_repeats(tmp_path, reader_type):
    reader = EventReader(write(tmp_path / "events", FORMATS[reader_type](0, 2)), reader_type)
    assert iter(reader) is reader
    assert [event["event_counter"] for event in reader] == [0, 1]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(reader)
    assert iter(reader) is reader
    assert list(reader) == []


@pytest.mark.parametrize("reader_type", FORMATS)
def test_events_appended_after_the_end_are_found_by_a_later_step(tmp_path, reader_type):
    path = tmp_path / "growing"
    reader = EventReader(write(path, FORMATS[reader_type](0, 2)), reader_type)
    assert [event["event_counter"] for event in reader] == [0, 1]
    append(path, FORMATS[reader_type](2, 1))
    assert headers(next(reader))["event_counter"] == 2
    with pytest.raises(StopIteration):
        next(reader)
    append(path, FORMATS[reader_type](3, 2))
    assert [event["event_counter"] for event in reader] == [3, 4]


@pytest.mark.parametrize("cut", [1, 23, 24, 27])
def test_a_truncated_last_event_ends_the_iteration_quietly(tmp_path, cut):
    content = wd1_events(0, 2)
    reader = EventReader(write(tmp_path / "cut.wd1", content[: len(content) - cut]), "WD1")
    assert [event["event_counter"] for event in reader] == [0]


def test_a_read_error_ends_the_iteration_quietly_and_for_good():
    # Reading /proc/self/mem at offset 0 fails with EIO on every attempt.
    reader = EventReader("/proc/self/mem", "WD1")
    assert list(reader) == []
    with pytest.raises(StopIteration):
        next(reader)


def test_each_step_returns_a_new_dictionary(tmp_path):
    reader = EventReader(write(tmp_path / "events.wd1", wd1_events(0, 2)), "WD1")
    first, second = next(reader), next(reader)
    assert first is not second
    assert (first["event_counter"], second["event_counter"]) == (0, 1)

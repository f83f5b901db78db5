"""Constructing and dropping an EventReader: choosing the reader by its exact name, and the file
closed on every failed construction and as soon as the last reference goes."""

from __future__ import annotations

from pathlib import Path

import pytest
from support.environment import ON_WINDOWS
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write
from support.processes import open_descriptors
from tarn import EventReader


@pytest.fixture
def wd1_file(tmp_path: Path) -> str:
    return write(tmp_path / "events.wd1", wd1_bytes([Wd1Event(samples=[n], event_counter=n) for n in range(3)]))


@pytest.fixture
def wd2_file(tmp_path: Path) -> str:
    events = [Wd2Event(values=[0.5, 1.5], event_counter=n) for n in range(3)]
    return write(tmp_path / "events.wd2", wd2_bytes(events, channel_count=1))


@pytest.mark.parametrize("reader_type", ["wd1", "", "WD3", "WD1 ", " WD2", "WD", "Wd2", "WD1\0", "\u00e9"])
def test_unknown_reader_type_closes_the_file(wd1_file, reader_type):
    with pytest.raises(ValueError) as caught:
        EventReader(wd1_file, reader_type)
    assert type(caught.value) is ValueError
    assert caught.value.args == (f"unknown reader type '{reader_type}', expected 'WD1' or 'WD2'",)
    assert open_descriptors(wd1_file) == 0


@pytest.mark.parametrize("content", [b"", b"\x00" * 27], ids=["empty", "short"])
def test_failed_wd2_probe_closes_the_file(tmp_path, content):
    path = write(tmp_path / "short.wd2", content)
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        EventReader(path, "WD2")
    assert open_descriptors(path) == 0


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_reader_keeps_its_file_open_until_dropped(request, reader_type):
    path = request.getfixturevalue(f"{reader_type.lower()}_file")
    reader = EventReader(path, reader_type)
    assert open_descriptors(path) == 1
    del reader
    assert open_descriptors(path) == 0


@pytest.mark.parametrize("steps", [0, 1, 10], ids=["never-iterated", "mid-file", "after-the-end"])
def test_dropping_the_last_reference_closes_the_file_at_once(wd1_file, steps):
    reader = EventReader(wd1_file, "WD1")
    for _ in range(steps):
        next(reader, None)
    alias = iter(reader)
    del reader
    assert open_descriptors(wd1_file) == 1  # `alias` still holds it
    del alias
    assert open_descriptors(wd1_file) == 0
    Path(wd1_file).unlink()


def test_empty_wd1_file_constructs_and_ends_at_once(tmp_path):
    reader = EventReader(write(tmp_path / "empty.wd1", b""), "WD1")
    with pytest.raises(StopIteration):
        next(reader)


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_wd2_probe_rewinds_and_wd1_reads_nothing_up_front(request, reader_type):
    path = request.getfixturevalue(f"{reader_type.lower()}_file")
    reader = EventReader(path, reader_type)
    assert [event["event_counter"] for event in reader] == [0, 1, 2]


@pytest.mark.skipif(ON_WINDOWS, reason="counts one file's handles, which Windows does not list")
def test_each_construction_opens_its_own_file(wd1_file):
    first, second = EventReader(wd1_file, "WD1"), EventReader(wd1_file, "WD1")
    assert open_descriptors(wd1_file) == 2
    assert next(first)["event_counter"] == 0
    assert next(first)["event_counter"] == 1
    assert next(second)["event_counter"] == 0

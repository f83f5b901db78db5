"""Memory stays flat over 10^5 events: every dictionary, array, owner and sample buffer is
given back once its event is dropped."""

from __future__ import annotations

import sys
import tracemalloc

import pytest
import tarn
from support.event_files import WD1_HEADER, WD2_MULTI_HEADER, wd1_samples, wd2_values, write
from support.children import run_for_result

EVENTS = 100_000
WARM_UP = 10_000
SAMPLES = 64


def many_events(tmp_path, reader_type: str) -> str:
    if reader_type == "WD1":
        payload = wd1_samples(range(SAMPLES))
        event = WD1_HEADER.pack(24 + len(payload), 1, 0, 0, 0, 0) + payload
        return write(tmp_path / "many.wd1", event * EVENTS)
    payload = wd2_values(range(2 * SAMPLES))
    events = (WD2_MULTI_HEADER.pack(n, n, SAMPLES, 1000, 2) + payload for n in range(EVENTS))
    return write(tmp_path / "many.wd2", b"".join(events))


def read_events(reader, count: int) -> None:
    """Reads `count` events, touching each one's samples, and keeps none of them."""
    for _ in range(count):
        data = next(reader)["data"]
        assert data[SAMPLES - 1] == SAMPLES - 1


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_python_heap_is_flat_over_many_events(tmp_path, reader_type):
    reader = tarn.EventReader(many_events(tmp_path, reader_type), reader_type)
    read_events(reader, WARM_UP)
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        read_events(reader, EVENTS - WARM_UP)
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # One leaked owner object per event alone would be several MiB by now.
    assert end - start < 64 << 10
    with pytest.raises(StopIteration):
        next(reader)


RESIDENT = """
import os, sys, tarn

path, reader_type, events, warm_up, samples = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def read_events(reader, count):
    for _ in range(count):
        data = next(reader)["data"]
        assert data[samples - 1] == samples - 1

reader = tarn.EventReader(path, reader_type)
read_events(reader, warm_up)
start = resident_bytes()
read_events(reader, events - warm_up)
report(grown=resident_bytes() - start)
"""


@pytest.mark.rss
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the resident set size from /proc")
@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_resident_memory_is_flat_over_many_events(tmp_path, reader_type):
    # The sample buffers live outside the Python heap, where only the resident size sees them. A
    # fresh process, so that no memory freed by earlier tests can take in a leak unseen.
    path = many_events(tmp_path, reader_type)
    result = run_for_result(RESIDENT, path, reader_type, str(EVENTS), str(WARM_UP), str(SAMPLES))
    # A leaked 128-byte buffer per event would be more than 11 MiB.
    assert result["grown"] < 2 << 20

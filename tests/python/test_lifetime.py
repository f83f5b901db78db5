"""Arrays kept for a long time while their reader goes on: a run over many events keeps every
1000th array and drops the rest. Memory grows only by the kept arrays, they keep the right samples
to the end, and dropping them gives their memory back.

10^5 events of each format in `make test`, 10^6 under `make stress`. The kept events are large
(256 KiB of samples), so that the resident set size sees them come and go; the others are tiny."""

from __future__ import annotations

import os
import sys

import pytest
from support.environment import UNDER_ASAN, stress_scale
from support.children import run_for_result

EVENTS = stress_scale(100_000, 1_000_000)

LIFETIME = """
import ctypes, ctypes.util, gc, os, sys, tracemalloc
import numpy as np
import tarn

tests_dir, path, reader_type, events = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path.insert(0, tests_dir)
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes

KEEP_EVERY = 1000
CHANNELS = 2  # WD2 files use the multi-channel layout
KEPT_BYTES = 256 << 10  # samples of each kept event; far above the allocators' small-block sizes

def is_kept(i):
    return i % KEEP_EVERY == KEEP_EVERY - 1

def expected(i):
    # Samples that differ from event to event, so that a mixed-up or reused buffer shows.
    if reader_type == "WD1":
        n = KEPT_BYTES // 2 if is_kept(i) else 4
        return ((np.arange(n, dtype=np.uint32) * 3 + i) & 0xFFFF).astype(np.uint16)
    n = KEPT_BYTES // 4 if is_kept(i) else 2 * CHANNELS
    return (np.arange(n) + i % 4096).astype(np.float32)

def write_file():
    with open(path, "wb") as out:
        for start in range(0, events, KEEP_EVERY):
            block = range(start, min(start + KEEP_EVERY, events))
            if reader_type == "WD1":
                written = (Wd1Event(samples=expected(i).tolist(), event_counter=i, timestamp=i) for i in block)
                out.write(wd1_bytes(written))
            else:
                written = (Wd2Event(values=expected(i).tolist(), event_counter=i, timestamp=i) for i in block)
                out.write(wd2_bytes(written, channel_count=CHANNELS))

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def settled():
    # Freed blocks go back to the system where the allocator allows it, so that what stays resident
    # is what is still in use.
    gc.collect()
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.malloc_trim(0)
    return resident(), tracemalloc.get_traced_memory()[0]

write_file()
tracemalloc.start()
reader = tarn.EventReader(path, reader_type)
warm_up = events // 10
kept = []
count = 0
for count, event in enumerate(reader, start=1):
    if is_kept(count - 1):
        kept.append((count - 1, event["data"]))
    if count == warm_up:
        base_rss, base_traced = settled()
        kept_at_base = len(kept)
del event
end_rss, end_traced = settled()
ended = next(reader, None) is None

wrong = []
for i, data in kept:
    want = expected(i)
    if data.dtype != want.dtype or not np.array_equal(data, want) or type(data.base).__name__ != "SampleBufferOwner":
        wrong.append(i)
kept_since_base = len(kept) - kept_at_base
del kept, data, want
after_rss, after_traced = settled()
report(count=count, ended=ended, wrong=wrong, kept_since_base=kept_since_base, kept_bytes=KEPT_BYTES,
       rss_grown=end_rss - base_rss, traced_grown=end_traced - base_traced,
       rss_returned=end_rss - after_rss, rss_left=after_rss - base_rss, traced_left=after_traced - base_traced)
"""


@pytest.mark.rss
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the resident set size from /proc")
@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_kept_arrays_live_on_and_everything_else_is_given_back(tmp_path, reader_type):
    tests_dir = os.path.dirname(__file__)
    result = run_for_result(LIFETIME, tests_dir, str(tmp_path / "events"), reader_type, str(EVENTS))
    assert result["count"] == EVENTS
    assert result["ended"]
    assert result["wrong"] == []

    kept = result["kept_since_base"]
    assert kept == (EVENTS - EVENTS // 10) // 1000
    kept_bytes = kept * result["kept_bytes"]
    # Flat but for the kept arrays: a block lost per dropped event (about 9 * 10^4 of them even in
    # the short run) would pass these bounds by megabytes. The allocator may add a page per kept
    # block, and under AddressSanitizer (make test-asan) each block's shadow is an eighth of its size.
    shadow = kept_bytes // 8 if UNDER_ASAN else 0
    assert result["rss_grown"] <= kept_bytes + shadow + kept * 8192 + (2 << 20)
    # The kept array and owner objects, their list entries and index tuples: a few hundred bytes each.
    assert result["traced_grown"] <= kept * 512 + (64 << 10)
    # Dropping the kept arrays gives their samples and objects back.
    assert result["rss_returned"] >= kept_bytes // 2
    assert result["rss_left"] <= 2 << 20
    assert result["traced_left"] <= 64 << 10

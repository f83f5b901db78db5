"""Files still being written: a writer process appends events while the reader iterates, and after
each StopIteration iterates again. Every complete event comes out exactly once, in order.

The reader takes whatever bytes the file holds when it reads, so the exactly-once run needs events
that become visible whole. The writer appends whole events, several per write, and every event is
64 bytes long: Linux makes a regular file's new size visible page by page, and with events that
divide the page size a reader can only ever find the file ending between two events.

What a torn append does (part of an event written, the rest later) is a different matter: the
reader consumes the partial bytes at the end of the data and they are lost, so that event never
comes out and the reader goes on from the middle of it, misreading what follows (with the events
used here, the two events behind the torn one are lost as well, as garbage or as "capacity
overflow" faults). The last tests show that, byte for byte, for both formats."""

from __future__ import annotations

import errno
import mmap
import os
import subprocess
import sys

import pytest
import tarn
from support.environment import stress_scale
from support.event_files import (
    WD1_HEADER,
    WD2_MULTI_HEADER,
    WD2_SINGLE_HEADER,
    Wd1Event,
    Wd2Event,
    append,
    wd1_bytes,
    wd2_bytes,
    write,
)
from support.reference_decoding import OVERFLOW, plain, read_steps, wd1_steps, wd2_steps

EVENT_SIZE = 64
EVENTS = stress_scale(5_000, 100_000)
# The writer waits for the reader to have reached the end of the data after every this many writes,
# so that the reader surely re-iterates many times while the writer goes on in between.
WRITES_PER_WAIT = 20

# Event i of each kind, 64 bytes: WD1 with 20 samples; WD2 with three channels of 3 samples (28-byte
# headers) or one channel of 10 samples (24-byte headers, first sample 1000.0 and up).
def event_bytes(kind: str, i: int) -> bytes:
    if kind == "WD1":
        return wd1_bytes([Wd1Event(samples=[(20 * i + j) % 65536 for j in range(20)], event_counter=i, timestamp=i)])
    channels = 3 if kind == "WD2-multi" else 1
    values = [1000.0 + (i % 4096) + j for j in range(9 if channels == 3 else 10)]
    return wd2_bytes([Wd2Event(values=values, event_counter=i, timestamp=7 * i)], channels)


WRITER = """
import os, random, sys
sys.path.insert(0, sys.argv[1])
from test_live_files import event_bytes

path, kind, first, events, per_wait = sys.argv[2], sys.argv[3], *map(int, sys.argv[4:])
rng = random.Random(first)
# O_BINARY: on Windows a descriptor is otherwise opened in text mode and writes each 0x0A as 0x0D 0x0A.
descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | getattr(os, "O_BINARY", 0))
i, writes = first, 0
while i < events:
    batch = min(rng.randint(1, 6), events - i)
    os.write(descriptor, b"".join(event_bytes(kind, n) for n in range(i, i + batch)))
    i += batch
    writes += 1
    if writes % per_wait == 0:
        sys.stdin.buffer.read(1)  # until the reader has reached the end of the data again
os.close(descriptor)
"""

KINDS = {"WD1": "WD1", "WD2-multi": "WD2", "WD2-single": "WD2"}


def expected_step(kind: str, i: int) -> dict:
    data = event_bytes(kind, i)
    steps = wd1_steps(data) if kind == "WD1" else wd2_steps(data, 3 if kind == "WD2-multi" else 1)
    assert len(data) == EVENT_SIZE and len(steps) == 1
    return steps[0]


@pytest.mark.parametrize("kind", KINDS)
def test_every_complete_event_comes_out_once_while_the_file_grows(tmp_path, kind):
    assert mmap.PAGESIZE % EVENT_SIZE == 0
    # A WD2 reader settles its layout on the first two events, so they are there before it opens.
    path = write(tmp_path / "live", event_bytes(kind, 0) + event_bytes(kind, 1))
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, os.path.dirname(__file__), path, kind, "2", str(EVENTS), str(WRITES_PER_WAIT)],
        stdin=subprocess.PIPE,
        bufsize=0,
    )
    reader = tarn.EventReader(path, KINDS[kind])
    seen, passes = [], 0
    try:
        while True:
            finished = writer.poll() is not None
            for event in reader:
                step = plain(event)
                if step != expected_step(kind, len(seen)):
                    pytest.fail(f"event {len(seen)} came out as {step}")
                seen.append(step["event_counter"])
            passes += 1
            if finished:
                break
            try:
                writer.stdin.write(b".")
            except OSError as error:
                # The writer is done: a broken pipe, which Windows' C runtime reports as EINVAL.
                if not isinstance(error, BrokenPipeError) and error.errno != errno.EINVAL:
                    raise
    finally:
        if writer.poll() is None:
            writer.kill()
        writer.wait()
        writer.stdin.close()
    assert writer.returncode == 0
    assert seen == list(range(EVENTS))
    # The writer waited for the reader that many times: the reader did pick up where it ended.
    assert passes >= (EVENTS - 2) // 6 // WRITES_PER_WAIT


# ---- Torn appends --------------------------------------------------------------------------------


def events_of(kind: str, count: int) -> bytes:
    return b"".join(event_bytes(kind, i) for i in range(count))


HEADER_SIZE = {"WD1": WD1_HEADER.size, "WD2-multi": WD2_MULTI_HEADER.size, "WD2-single": WD2_SINGLE_HEADER.size}
# Where the append is torn, in the event that follows the first three, as an offset into that event
# for a given header size.
TORN_AT = {
    "mid-header": lambda header: 10,
    "after-header": lambda header: header,
    "mid-payload": lambda header: header + 14,
}


@pytest.mark.parametrize("torn_at", TORN_AT)
@pytest.mark.parametrize("kind", KINDS)
def test_a_torn_append_loses_the_event_it_tears(tmp_path, kind, torn_at):
    whole = events_of(kind, 6)
    cut = 3 * EVENT_SIZE + TORN_AT[torn_at](HEADER_SIZE[kind])
    path = write(tmp_path / "live", whole[:cut])
    reader = tarn.EventReader(path, KINDS[kind])
    assert [event["event_counter"] for event in reader] == [0, 1, 2]

    # The rest of the event arrives later, and so do two more.
    append(tmp_path / "live", whole[cut:])
    steps = read_steps(reader, 10)
    # The reader had consumed the torn part at the end of the data: it reads on from the cut, and
    # decodes what is there by the format rules. Event 3 never comes out.
    rest = whole[cut:]
    expected = wd1_steps(rest) if kind == "WD1" else wd2_steps(rest, 3 if kind == "WD2-multi" else 1)
    assert steps == expected
    assert 3 not in [step["event_counter"] for step in steps if step != OVERFLOW]

"""The internal surface for building on tarnkit (tarnkit._lowlevel): decoding from a byte offset
with a known layout, header scans, byte limits and files that grow; and the memory a damaged
length may take."""

from __future__ import annotations

import errno
import os
import signal
import struct
import sys

import numpy as np
import pytest

import tarnkit
from support.event_files import (WD1_HEADER, WD2_MULTI_HEADER, WD2_SINGLE_HEADER, Wd1Event, Wd2Event, append, wd1_bytes,
                                 wd2_bytes, write)
from support.children import run_child, run_for_result
from tarnkit import _lowlevel
from tarnkit._lowlevel import FileReader, probe_channel_count


def wd2_file(channels: int, count: int) -> bytes:
    events = [Wd2Event([float(n * 10 + k) for k in range(3 * channels)], event_counter=n) for n in range(count)]
    return wd2_bytes(events, channels)


@pytest.mark.parametrize(("reader_type", "content", "channels"),
                         [("WD1", wd1_bytes(Wd1Event(list(range(n % 5))) for n in range(9)), 1),
                          ("WD2", wd2_file(1, 9), 1), ("WD2", wd2_file(3, 9), 3)],
                         ids=["WD1", "WD2-single", "WD2-multi"])
def test_ranges_decoded_from_scanned_offsets(tmp_path, reader_type, content, channels):
    path = write(tmp_path / "f", content + b"\xff" * 5)
    assert probe_channel_count(path, reader_type) == channels
    whole = tarnkit.read_events(path, reader_type)
    with FileReader(path, reader_type, channel_count=channels) as reader:
        byte_offsets, value_counts, stop = reader.scan(max_events=4)
        assert stop.reason == "events" and len(byte_offsets) == 4
        more_offsets, more_counts, stop = reader.scan()
        assert (stop.reason, stop.trailing_bytes, stop.next_offset) == ("end", 5, len(content))
    byte_offsets = np.concatenate([byte_offsets, more_offsets])
    assert np.array_equal(np.concatenate([value_counts, more_counts]), np.diff(whole.offsets))
    for first, last in [(0, 3), (3, 4), (4, 9)]:
        with FileReader(path, reader_type, channel_count=channels, offset=int(byte_offsets[first]),
                        event_index=first) as reader:
            table, stop = reader.decode(max_events=last - first)
        # Stopped by the count, before looking further, even where the file ends behind the range.
        assert table.first_event == first and stop.reason == "events"
        assert stop.next_offset == (len(content) if last == 9 else byte_offsets[last])
        for index in range(first, last):
            assert table.event(index - first)["data"].tobytes() == whole.event(index)["data"].tobytes()
            assert table.event(index - first).keys() == whole.event(index).keys()


def test_a_growing_file_is_read_on_from_the_torn_event(tmp_path):
    event = Wd1Event(list(range(100)), event_counter=1).to_bytes()
    path = tmp_path / "live"
    write(path, event + event[:30])
    with FileReader(path, "WD1") as reader:
        table, stop = reader.decode()
        assert len(table) == 1 and (stop.reason, stop.next_offset, stop.trailing_bytes) == ("end", len(event), 30)
        append(path, event[30:] + event[:10])
        table, stop = reader.decode()
        assert len(table) == 1 and table.first_event == 1 and table.event(0)["data"].tolist() == list(range(100))
        assert (stop.next_offset, stop.trailing_bytes) == (2 * len(event), 10)


@pytest.mark.parametrize("threads", [1, 3])
def test_a_byte_limit_keeps_to_whole_events_below_it(tmp_path, monkeypatch, threads):
    monkeypatch.setattr(_lowlevel, "MIN_RANGE_BYTES", 0)  # a thread for every event, where threads are asked for
    event = Wd1Event([7] * 50).to_bytes()
    path = write(tmp_path / "f", event * 4)
    with FileReader(path, "WD1") as reader:
        reader.set_byte_limit(2 * len(event) + 40)
        table, stop = reader.decode(threads=threads)
        assert len(table) == 2 and (stop.next_offset, stop.trailing_bytes) == (2 * len(event), 40)
        reader.set_byte_limit(None)
        table, stop = reader.decode(threads=threads)
        assert len(table) == 2 and stop.next_offset == 4 * len(event)
        assert reader.event_index == 4 and reader.offset == 4 * len(event)
    with pytest.raises(ValueError, match="closed"):
        reader.decode()


CLAIMS = """
import sys, tarnkit

def peaks():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmPeak"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024

tarnkit.read_events(sys.argv[1], "WD1")  # warm up: NumPy loaded, one read done
before = peaks()
tables = [tarnkit.read_events(path, reader_type, errors="stop") for path, reader_type in zip(sys.argv[2::2], sys.argv[3::2])]
after = peaks()
report(events=[len(t) for t in tables], trailing=[t.trailing_bytes for t in tables],
       address_space=after[0] - before[0], resident=after[1] - before[1])
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak memory from /proc")
def test_a_tiny_file_claiming_two_gigabytes_takes_little_memory(tmp_path):
    warm = write(tmp_path / "warm", wd1_bytes([Wd1Event([1, 2])]))
    wd1 = write(tmp_path / "claim.wd1", WD1_HEADER.pack(2**31 - 2, 1, 2, 3, 4, 5) + bytes(100))
    pair = wd2_bytes([Wd2Event([0.5, 1.5], event_counter=n) for n in range(2)], 2)
    # Two events, then a header claiming 2^28 - 1 samples of two channels (2^31 - 8 bytes).
    wd2 = write(tmp_path / "claim.wd2", pair + wd2_bytes([Wd2Event(samples=2**28 - 1)], 2) + bytes(100))
    result = run_for_result(CLAIMS, warm, wd1, "WD1", wd2, "WD2")
    assert result["events"] == [0, 2] and result["trailing"] == [124, 128]
    assert result["address_space"] < 64 << 20
    assert result["resident"] < 32 << 20


# tarnkit._bulk behind the same boundary as tarn: what Python code can do to its types, Ctrl-C in
# a blocked read, the errors it raises.

def test_the_extension_types_cannot_be_changed_or_made_from_python(tmp_path):
    from tarnkit import _bulk

    with pytest.raises(TypeError):
        _bulk.Reader.__new__ = lambda cls, *args: object.__new__(cls)  # a Reader without a file
    with pytest.raises(TypeError):
        _bulk.Buffer.__new__ = object.__new__
    with pytest.raises(TypeError):
        _bulk.Buffer()
    with pytest.raises(TypeError):
        object.__new__(_bulk.Reader)


INTERRUPTED = """
    import os, signal, sys, tarnkit
    fifo, how, reader_type = sys.argv[1:]
    # The child holds the write end itself, so the open does not wait and every read does.
    writer = os.open(fifo, os.O_RDWR)
    # Ctrl-C, arriving while the read is blocked: the alarm's handler sends it, and the next
    # interruption of the read runs the default SIGINT handler.
    signal.signal(signal.SIGALRM, lambda signum, frame: os.kill(os.getpid(), signal.SIGINT))
    signal.setitimer(signal.ITIMER_REAL, 0.2, 0.05)
    try:
        if how == "read_events":
            tarnkit.read_events(fifo, reader_type)
        else:
            next(tarnkit.iterate_events(fifo, reader_type))
        print("returned")
    except KeyboardInterrupt:
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("KeyboardInterrupt")
"""


@pytest.mark.skipif(not hasattr(os, "mkfifo") or not hasattr(signal, "setitimer"), reason="needs FIFOs and SIGALRM")
@pytest.mark.parametrize(("how", "reader_type"),
                         [("read_events", "WD1"), ("read_events", "WD2"), ("iterate_events", "WD1")])
def test_a_read_blocked_on_a_fifo_ends_at_ctrl_c(tmp_path, how, reader_type):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # A read that ignores Ctrl-C blocks for good: the harness's time limit fails such a child.
    done = run_child(INTERRUPTED, str(fifo), how, reader_type)
    assert (done.returncode, done.stdout) == (0, "KeyboardInterrupt\n"), done.stderr


def test_os_errors_carry_the_code_and_the_file(tmp_path):
    missing = tmp_path / "missing.wd1"
    for read in (lambda: tarnkit.read_events(missing, "WD1"), lambda: FileReader(missing, "WD1"),
                 lambda: probe_channel_count(missing, "WD2")):
        with pytest.raises(FileNotFoundError) as raised:
            read()
        assert raised.value.filename == str(missing)
        if sys.platform == "win32":
            assert raised.value.winerror in (2, 3)
        else:
            assert raised.value.errno == errno.ENOENT
        assert "[Errno None]" not in str(raised.value) and repr(str(missing)) in str(raised.value)


@pytest.mark.parametrize("arguments", [{"stop": 2**64}, {"start": 2**64}, {"start": 2**64, "stop": 2**64 + 1},
                                       {"step_size": 2**64}], ids=["stop", "start", "both", "step_size"])
def test_event_counts_past_64_bits_raise_overflow_error(tmp_path, arguments):
    path = write(tmp_path / "f", wd1_bytes(Wd1Event([n]) for n in range(3)))
    if "step_size" in arguments:
        with pytest.raises(OverflowError):
            next(tarnkit.iterate_events(path, "WD1", **arguments))
    else:
        with pytest.raises(OverflowError):
            tarnkit.read_events(path, "WD1", **arguments)
    # Just below the limit, the same calls read the file.
    assert len(tarnkit.read_events(path, "WD1", stop=2**64 - 1)) == 3
    assert len(next(tarnkit.iterate_events(path, "WD1", step_size=2**64 - 1))) == 3


CALLS = {
    "read_events": lambda path, threads: tarnkit.read_events(path, "WD1", threads=threads),
    "iterate_events": lambda path, threads: tarnkit.iterate_events(path, "WD1", threads=threads),
    "read_many": lambda path, threads: tarnkit.read_many([path], "WD1", threads=threads),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize(("threads", "error"), [(0, ValueError), (-2, ValueError), (1.0, TypeError), ("4", TypeError),
                                                (True, TypeError)])
def test_threads_must_be_a_positive_int(tmp_path, call, threads, error):
    path = write(tmp_path / "f", wd1_bytes(Wd1Event([n]) for n in range(3)))
    with pytest.raises(error, match="threads"):
        call(path, threads)


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("threads", [None, 1, np.int64(3), 2**70])
def test_any_thread_count_reads_the_same_events(tmp_path, monkeypatch, call, threads):
    monkeypatch.setattr(_lowlevel, "MIN_RANGE_BYTES", 0)
    path = write(tmp_path / "f", wd1_bytes(Wd1Event([n] * (n % 4), event_counter=n) for n in range(50)))
    result = call(path, threads)
    tables = [result] if isinstance(result, tarnkit.EventTable) else list(result)
    events = [table.event(i) for table in tables for i in range(len(table))]
    assert [event["event_counter"] for event in events] == list(range(50))
    assert [event["data"].tolist() for event in events] == [[n] * (n % 4) for n in range(50)]


def test_the_default_thread_count_is_the_cores_at_most_eight(monkeypatch):
    monkeypatch.setattr(os, "process_cpu_count", lambda: 64, raising=False)
    assert _lowlevel.thread_count(None) == 8
    monkeypatch.setattr(os, "process_cpu_count", lambda: 3, raising=False)
    assert _lowlevel.thread_count(None) == 3
    monkeypatch.setattr(os, "process_cpu_count", lambda: None, raising=False)
    assert 1 <= _lowlevel.thread_count(None) <= 8


@pytest.mark.parametrize(("reader_type", "channels", "layout"),
                         [("WD1", 1, WD1_HEADER), ("WD1", 3, WD1_HEADER), ("WD2", 1, WD2_SINGLE_HEADER),
                          ("WD2", 2, WD2_MULTI_HEADER), ("WD2", 8, WD2_MULTI_HEADER)])
def test_the_modules_header_constants_match_the_files(reader_type, channels, layout):
    # The compiled module states the sizes, offsets and the multi-channel rule once; the package
    # reads them from it. Held here against the test writer's own layouts.
    from tarnkit import _bulk
    from tarnkit.formats import event_format

    assert event_format(reader_type).header_size(channels) == layout.size
    offsets = _bulk.WD1_FIELD_OFFSETS if reader_type == "WD1" else _bulk.WD2_FIELD_OFFSETS
    expected = [struct.calcsize("<" + "".join(code for _, code in layout.fields[:k])) for k in range(len(layout.fields))]
    assert list(offsets[: len(layout.fields)]) == expected

"""tarnkit.open: the events of EventReader behind a context manager, with the format guessed when
not named, damage as DamagedFileError and OS errors carrying filename and errno; guess_format decides
from the first events' headers, and open and the command tell why when it cannot."""

from __future__ import annotations

import errno
import gc
import os
import sys
from pathlib import Path

import pytest
import tarnkit
from campaign import KINDS, assert_same_event, file_bytes, reader_events, shared_pipe
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd1_header, wd1_samples, wd2_bytes, wd2_header, wd2_values
from support.processes import open_descriptors
from tarnkit.opening import GUESS_BYTES, _format_guess


@pytest.mark.parametrize("named", [True, False], ids=["named", "guessed"])
@pytest.mark.parametrize("kind", KINDS)
def test_open_yields_the_readers_events(tmp_path, kind, named):
    reader_type = KINDS[kind][0]
    path = tmp_path / "run.dat"
    path.write_bytes(file_bytes(kind, 12, seed=2))
    with tarnkit.open(path, reader_type if named else None) as events:
        assert events.reader_type == reader_type
        got = list(events)
    expected = reader_events(str(path), reader_type)
    assert len(got) == len(expected)
    for event, reference in zip(got, expected):
        assert_same_event(event, reference)


def test_leaving_the_block_closes_the_file(tmp_path):
    path = tmp_path / "run.dat"
    path.write_bytes(file_bytes("WD1", 40, seed=2))
    with tarnkit.open(str(path), "WD1") as events:
        next(iter(events))
        assert open_descriptors(str(path)) == 1
    assert open_descriptors(str(path)) == 0
    with pytest.raises(ValueError) as raised:
        next(iter(events))
    assert str(raised.value) == f"{path}: the file is closed"


def test_a_dropped_file_closes_without_the_cycle_collector(tmp_path):
    path = tmp_path / "run.dat"
    path.write_bytes(file_bytes("WD1", 40, seed=2))
    gc.disable()
    try:
        events = tarnkit.open(str(path), "WD1")
        next(events)
        assert open_descriptors(str(path)) == 1
        del events  # the loop left without close()
        assert open_descriptors(str(path)) == 0
    finally:
        gc.enable()


def test_damage_is_raised_after_the_events_before_it(tmp_path):
    good = file_bytes("WD2-multi", 3, seed=4, samples=2)
    path = tmp_path / "run.dat"
    # A fourth multi-channel event claiming 2^29 samples of 3 channels: a payload past 2^31 bytes.
    path.write_bytes(good + wd2_bytes([Wd2Event(values=[1.0] * 6, event_counter=3, samples=2**29)], 3))
    got = []
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        with tarnkit.open(path, "WD2") as events:
            for event in events:
                got.append(event["event_counter"])
    assert got == [0, 1, 2]
    error = raised.value
    assert isinstance(error, Exception)
    assert (error.path, error.event_index, error.byte_offset) == (str(path), 3, len(good))


@pytest.mark.parametrize(
    "make, error_class, code",
    [
        (lambda tmp: tmp / "missing.dat", FileNotFoundError, errno.ENOENT),
        # Windows refuses to open a directory as a file with access denied.
        (lambda tmp: tmp, *((PermissionError, errno.EACCES) if sys.platform == "win32" else (IsADirectoryError, errno.EISDIR))),
    ],
    ids=["missing", "directory"],
)
@pytest.mark.parametrize("reader_type", ["WD1", "WD2", None])
def test_os_errors_carry_filename_and_errno(tmp_path, make, error_class, code, reader_type):
    path = make(tmp_path)
    with pytest.raises(error_class) as raised:
        with tarnkit.open(path, reader_type) as events:
            list(events)
    assert raised.value.errno == code
    assert raised.value.filename == str(path)


def test_unreadable_file_raises_permission_error(tmp_path):
    if sys.platform == "win32" or os.geteuid() == 0:
        pytest.skip("file modes do not lock a file on Windows, and root reads any file")
    path = tmp_path / "locked.dat"
    path.write_bytes(file_bytes("WD1", 2, seed=1))
    path.chmod(0)
    with pytest.raises(PermissionError) as raised:
        tarnkit.open(path, "WD1").__enter__()
    assert (raised.value.errno, raised.value.filename) == (errno.EACCES, str(path))


def test_an_unknown_format_name_is_refused(tmp_path):
    path = tmp_path / "run.dat"
    path.write_bytes(b"")
    with pytest.raises(ValueError) as raised:
        tarnkit.open(path, "WD3")
    assert str(raised.value) == "reader_type must be 'WD1', 'WD2' or None, not 'WD3'"


def test_a_file_whose_format_cannot_be_guessed_names_the_reason(tmp_path):
    path = tmp_path / "run.dat"
    path.write_bytes(b"\x00" * 7)
    with pytest.raises(ValueError) as raised:
        tarnkit.open(path)
    assert str(raised.value) == f"{path}: cannot tell the format: the file is shorter than one event header"


# ---- guess_format --------------------------------------------------------------------------------

WD1_RUN = file_bytes("WD1", 10, seed=1)


@pytest.mark.parametrize(
    "content, expected, reason",
    [
        (WD1_RUN, "WD1", None),
        (file_bytes("WD2-single", 10, seed=1), "WD2", None),
        (file_bytes("WD2-multi", 10, seed=1), "WD2", None),
        (file_bytes("WD2-multi", 2, seed=1), "WD2", None),
        # Events of 2 MiB: the guess reads only the first ones, and the rest is not taken as a torn tail.
        (wd1_bytes([Wd1Event(samples=[7] * (1 << 20), event_counter=i) for i in range(3)]), "WD1", None),
        (b"", None, "the file is empty"),
        (b"\x00" * 7, None, "the file is shorter than one event header"),
        # A WD1 size word of 8 cannot start an event, and the bytes do not read as WD2 either.
        (wd1_bytes([Wd1Event(samples=[5] * 4, event_size=8)] * 3), None, "neither format reads the first events"),
    ],
    ids=["wd1", "wd2-single", "wd2-multi", "wd2-two-events", "wd1-large-events", "empty", "short", "neither"],
)
def test_guess_format(tmp_path, content, expected, reason):
    path = tmp_path / "run.dat"
    path.write_bytes(content)
    guess = _format_guess(path)
    assert tarnkit.guess_format(path) == guess.format == expected
    if reason is None:
        assert guess.reason.startswith(f"the first events read as {expected}")
    else:
        assert guess.reason == reason


def test_guess_format_reads_only_the_start_of_a_file(tmp_path):
    # A good start followed by damage far behind it: the guess does not get there.
    path = tmp_path / "run.dat"
    path.write_bytes(WD1_RUN + b"\xff" * 10_000 + wd1_bytes([Wd1Event(event_size=0)]))
    assert tarnkit.guess_format(Path(path)) == "WD1"


def long_run(reader_type: str, size: int, first_counter: int) -> bytes:
    """A run of about `size` bytes of 1,000-sample events, counters from `first_counter` on (a file
    continuing a run starts above 0). WD1 events on board channel 0; WD2 single-channel, its
    samples as recorded ones are (1000.0, not a tiny channel count when read as one)."""
    if reader_type == "WD1":
        payload = wd1_samples([100] * 1000)
        events = [wd1_header(24 + len(payload), 1, 0, 0, first_counter + n, n) + payload
                 for n in range(size // (24 + len(payload)))]
    else:
        payload = wd2_values([1000.0] * 1000)
        events = [wd2_header(first_counter + n, n, 1000, 2000) + payload for n in range(size // (24 + len(payload)))]
    return b"".join(events)


@pytest.mark.parametrize("size", [GUESS_BYTES // 2, GUESS_BYTES + GUESS_BYTES // 8], ids=["below-prefix", "above-prefix"])
@pytest.mark.parametrize("first_counter", [0, 1000], ids=["counters-from-0", "counters-from-1000"])
@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_guess_format_of_a_run_longer_than_the_prefix_it_reads(tmp_path, reader_type, first_counter, size):
    # The other format frames a first event or two and then one that claims more than the file
    # holds: past the prefix the guess reads, which does not make it fit.
    path = tmp_path / "run.dat"
    path.write_bytes(long_run(reader_type, size, first_counter))
    guess = _format_guess(path)
    assert guess.format == reader_type, guess.reason


def test_guess_format_of_a_missing_file_raises(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        tarnkit.guess_format(tmp_path / "missing.dat")
    assert raised.value.filename == str(tmp_path / "missing.dat")


def bytes_read_by_this_process() -> int:
    with open("/proc/self/io") as counters:
        return next(int(line.split()[1]) for line in counters if line.startswith("rchar:"))


CLAIMED = 256 << 20


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs Linux's count of bytes read")
@pytest.mark.parametrize(
    "first_header",
    [wd1_header(24 + CLAIMED, 1, 0, 0, 0, 0), wd2_header(0, 0, CLAIMED // 16, 1000, 4)],
    ids=["WD1", "WD2-multi"],
)
def test_guess_format_reads_a_bounded_start_whatever_the_first_header_claims(tmp_path, first_header):
    path = tmp_path / "run.dat"
    path.write_bytes(first_header)
    os.truncate(path, 2 * CLAIMED)  # holes read as zeros without taking disk space
    before = bytes_read_by_this_process()
    guess = _format_guess(path)
    assert bytes_read_by_this_process() - before < CLAIMED // 16
    assert guess.format is None


GUESSING_CALLS = [_format_guess, tarnkit.guess_format, tarnkit.open]
NOT_GUESSED = "not a regular file; the format is guessed from a file's first events"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
@pytest.mark.parametrize("call", GUESSING_CALLS, ids=lambda call: call.__name__)
def test_a_named_pipe_is_refused_before_it_is_opened(tmp_path, call):
    written = file_bytes("WD1", 3, seed=1)
    pipe, ends = shared_pipe(tmp_path, written)
    try:
        with pytest.raises(ValueError) as raised:
            call(pipe)
        assert os.read(ends, len(written) + 1) == written  # the writer's bytes are still there for their reader
    finally:
        os.close(ends)
    assert str(raised.value) == f"{pipe}: a named pipe, {NOT_GUESSED}"


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="needs /dev/zero")
@pytest.mark.parametrize("call", GUESSING_CALLS, ids=lambda call: call.__name__)
def test_an_endless_device_is_refused(call):
    with pytest.raises(ValueError) as raised:
        call("/dev/zero")
    assert str(raised.value) == f"/dev/zero: a character device, {NOT_GUESSED}"

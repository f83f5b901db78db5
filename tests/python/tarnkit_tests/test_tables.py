"""read_events and EventTable on hand-made files: column types, 2-D data, single events, trailing
bytes, empty and one-event files, paths of every kind, argument checks, and events large enough
to cross the decoder's blocks."""

from __future__ import annotations

import pathlib
import pickle
import weakref

import numpy as np
import pytest

import tarn
import tarnkit
from campaign import file_bytes
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write

WD1_TYPES = ["int32"] * 6
WD2_TYPES = ["uint32", "uint64", "uint32", "uint64", "int32"]


def wd2_run(count: int, channels: int, samples: int = 3, start: int = 0) -> bytes:
    """`count` consecutive events of `samples` values per channel (the probe takes their layout)."""
    events = [Wd2Event([float(n + k) for k in range(samples * channels)], event_counter=start + n, timestamp=2**40 + n)
              for n in range(count)]
    return wd2_bytes(events, channels)


def wd1_run(sizes: list[int]) -> bytes:
    return wd1_bytes(Wd1Event([(n * 31 + k) % 65536 for k in range(size)], board_id=-n, event_counter=n, timestamp=n)
                     for n, size in enumerate(sizes))


def assert_same_as_event_reader(path: str, reader_type: str, table: tarnkit.EventTable) -> None:
    expected = list(tarn.EventReader(path, reader_type))
    assert len(table) == len(expected)
    for index, want in enumerate(expected):
        got = table.event(index)
        assert list(got) == list(want)
        for key, value in want.items():
            if key == "data":
                assert got[key].dtype == value.dtype and got[key].tobytes() == value.tobytes()
            else:
                assert type(got[key]) is int and got[key] == value


@pytest.mark.parametrize(
    ("reader_type", "content", "types", "values_type"),
    [("WD1", wd1_run([2, 0, 5]), WD1_TYPES, "uint16"),
     ("WD2", wd2_run(3, 1), WD2_TYPES, "float32"),
     ("WD2", wd2_run(3, 4), WD2_TYPES, "float32")],
    ids=["WD1", "WD2-single", "WD2-multi"],
)
def test_columns_have_the_files_own_types(tmp_path, reader_type, content, types, values_type):
    path = write(tmp_path / "f", content)
    table = tarnkit.read_events(path, reader_type)
    assert table.reader_type == reader_type
    assert table.keys() == tuple(key for key in next(iter(tarn.EventReader(path, reader_type))) if key != "data")
    assert [str(table[key].dtype) for key in table.keys()] == types
    assert table.values.dtype == values_type and table.offsets.dtype == "int64"
    assert table.offsets[0] == 0 and table.offsets[-1] == len(table.values)
    assert_same_as_event_reader(path, reader_type, table)
    # Values too large for a signed type keep their bits.
    if reader_type == "WD2":
        assert table["timestamp"][2] == 2**40 + 2


def test_wd1_header_words_are_signed(tmp_path):
    path = write(tmp_path / "f", wd1_bytes([Wd1Event([1], board_id=-1, pattern=-(2**31), timestamp=2**31 - 1)]))
    table = tarnkit.read_events(path, "WD1")
    assert (table["board_id"][0], table["pattern"][0], table["timestamp"][0]) == (-1, -(2**31), 2**31 - 1)


def test_data_is_a_2d_view_of_uniform_events(tmp_path):
    table = tarnkit.read_events(write(tmp_path / "f", wd2_run(5, 2, samples=4)), "WD2")
    assert table.data.shape == (5, 8)
    assert np.shares_memory(table.data, table.values)
    assert table.data[3].tolist() == [float(3 + k) for k in range(8)]


def test_data_of_ragged_events_names_the_first_that_differs(tmp_path):
    table = tarnkit.read_events(write(tmp_path / "f", wd1_run([4, 4, 4, 3, 4])), "WD1")
    with pytest.raises(ValueError, match=r"event 0 has 4 values, event 3 has 3"):
        table.data
    assert tarnkit.read_events(write(tmp_path / "g", wd1_run([4, 4, 4, 3])), "WD1", stop=3).data.shape == (3, 4)


def test_event_takes_negative_indices_and_refuses_out_of_range(tmp_path):
    table = tarnkit.read_events(write(tmp_path / "f", wd1_run([1, 2, 3])), "WD1")
    assert table.event(-1)["data"].tolist() == table.event(2)["data"].tolist() == [62, 63, 64]
    assert [event["event_counter"] for event in table] == [0, 1, 2]
    for index in (3, -4):
        with pytest.raises(IndexError):
            table.event(index)
    with pytest.raises(KeyError, match="values/.offsets"):
        table["data"]


@pytest.mark.parametrize("tail", [1, 23, 24, 25, 100])
def test_trailing_bytes_of_a_torn_last_event(tmp_path, tail):
    whole = wd1_run([3, 50])
    torn = wd1_run([3, 50, 60])[: len(whole) + tail]
    table = tarnkit.read_events(write(tmp_path / "f", torn), "WD1")
    assert len(table) == 2 and table.trailing_bytes == tail and table.damage is None
    # Stopping before the end reads nothing of the tail.
    assert tarnkit.read_events(write(tmp_path / "f", torn), "WD1", stop=1).trailing_bytes == 0


def test_empty_and_one_event_files(tmp_path):
    empty = write(tmp_path / "empty", b"")
    table = tarnkit.read_events(empty, "WD1")
    assert len(table) == 0 and table.data.shape == (0, 0) and table.trailing_bytes == 0
    assert [str(table[key].dtype) for key in table.keys()] == WD1_TYPES
    steps = list(tarnkit.iterate_events(empty, "WD1"))
    assert [len(step) for step in steps] == [0]
    assert len(tarnkit.read_events(write(tmp_path / "one", wd1_run([7])), "WD1")) == 1
    # WD2 needs two headers for its layout probe, like EventReader.
    for content in (b"", wd2_run(1, 2)):
        path = write(tmp_path / "wd2", content)
        with pytest.raises(OSError, match="failed to fill whole buffer") as raised:
            tarnkit.read_events(path, "WD2")
        assert raised.value.filename == path
    assert len(tarnkit.read_events(write(tmp_path / "two", wd2_run(2, 2)), "WD2")) == 2


@pytest.mark.parametrize("kind", ["str", "Path", "bytes", "PathLike"])
def test_paths_of_every_kind(tmp_path, kind):
    path = write(tmp_path / "f ü", wd1_run([1, 2]))

    class Named:
        def __fspath__(self) -> str:
            return path

    given = {"str": path, "Path": pathlib.Path(path), "bytes": path.encode(), "PathLike": Named()}[kind]
    assert len(tarnkit.read_events(given, "WD1")) == 2
    assert sum(len(step) for step in tarnkit.iterate_events(given, "WD1", step_size=1)) == 2


def test_open_errors_name_the_file(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        tarnkit.read_events(tmp_path / "missing", "WD1")
    assert raised.value.filename == str(tmp_path / "missing")
    # The class EventReader raises for a directory (IsADirectoryError, PermissionError on Windows).
    with pytest.raises(OSError) as raised:
        tarnkit.read_events(str(tmp_path), "WD2")
    with pytest.raises(type(raised.value)):
        tarn.EventReader(str(tmp_path), "WD2")
    assert raised.value.filename == str(tmp_path) and raised.value.strerror in str(raised.value)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [({"reader_type": "WD3"}, ValueError, "unknown reader type 'WD3'"),
     ({"reader_type": b"WD1"}, TypeError, "reader_type must be str"),
     ({"errors": "ignore"}, ValueError, "errors must be 'raise' or 'stop'"),
     ({"start": -1}, ValueError, "start must not be negative"),
     ({"stop": -2}, ValueError, "stop must not be negative"),
     ({"start": 1.5}, TypeError, "cannot be interpreted as an integer"),
     ({"path": 3}, TypeError, "os.PathLike")],
)
def test_argument_checks(tmp_path, arguments, error, message):
    given = {"path": write(tmp_path / "f", wd1_run([1])), "reader_type": "WD1", **arguments}
    with pytest.raises(error, match=message):
        tarnkit.read_events(given.pop("path"), given.pop("reader_type"), **given)


def test_start_and_stop_select_events(tmp_path):
    path = write(tmp_path / "f", wd1_run([1, 2, 3, 4, 5]))
    for start, stop, counters in [(1, 3, [1, 2]), (3, None, [3, 4]), (4, 2, []), (9, None, []), (0, 0, [])]:
        table = tarnkit.read_events(path, "WD1", start=start, stop=stop)
        assert table["event_counter"].tolist() == counters, (start, stop)


def wd1_damaged() -> tuple[bytes, int]:
    """Two events, a header of event_size 3 (payload -21 bytes), and one more event."""
    before = wd1_run([2, 1])
    return before + Wd1Event(event_size=3).to_bytes()[:24] + wd1_run([5]), len(before)


def test_damage_raises_or_stops(tmp_path):
    content, offset = wd1_damaged()
    path = write(tmp_path / "f", content)
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        tarnkit.read_events(path, "WD1")
    error = raised.value
    assert isinstance(error, Exception)
    assert (error.path, error.event_index, error.byte_offset, error.reason) == (path, 2, offset, "capacity overflow")
    assert path in str(error) and "event 2" in str(error) and f"byte offset {offset}" in str(error)
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.event_index, copy.byte_offset) == (type(error), str(error), 2, offset)

    table = tarnkit.read_events(path, "WD1", errors="stop")
    assert table["event_counter"].tolist() == [0, 1]
    assert table.damage == tarnkit.Damage(2, offset, "capacity overflow")
    # Damage beyond `stop` is never reached.
    assert tarnkit.read_events(path, "WD1", stop=2).damage is None
    with pytest.raises(tarnkit.DamagedFileError):
        list(tarnkit.iterate_events(path, "WD1", step_size=1))
    steps = list(tarnkit.iterate_events(path, "WD1", step_size=1, errors="stop"))
    assert [len(step) for step in steps] == [1, 1, 0] and steps[-1].damage == table.damage


def test_damage_from_the_wrong_format_names_the_format_the_file_looks_like(tmp_path):
    events = [Wd2Event([float(k % 50) for k in range(4 * 64)], event_counter=n, timestamp=n, sampling_period=2000)
              for n in range(40)]
    path = write(tmp_path / "run.wd2", wd2_bytes(events, 4))
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        tarnkit.read_events(path, "WD1")
    assert str(raised.value) == (f"{path}: event 0 at byte offset 0 is damaged: capacity overflow "
                                 "(its first headers read as WD2, not WD1)")


@pytest.mark.parametrize("kind, named, looks_like", [
    ("WD1", "WD2", "WD1"),  # the layout probe settles, a few events decode, then damage
    ("WD2-multi", "WD1", "WD2"),  # the first header is already damaged
])
def test_damage_names_the_other_format_whatever_the_errors_mode(tmp_path, kind, named, looks_like):
    path = write(tmp_path / "run.dat", file_bytes(kind, 3000, seed=1, shape="one-huge"))
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        tarnkit.read_events(path, named)
    table = tarnkit.read_events(path, named, errors="stop")
    hint = f"capacity overflow (its first headers read as {looks_like}, not {named})"
    assert table.damage is not None and table.damage.reason == raised.value.reason == hint
    assert (table.damage.event_index, table.damage.byte_offset) == (raised.value.event_index, raised.value.byte_offset)
    assert len(table) == table.damage.event_index
    # The same from the steps of iterate_events, in both modes.
    with pytest.raises(tarnkit.DamagedFileError) as raised_in_steps:
        list(tarnkit.iterate_events(path, named, step_size=7))
    last_step = list(tarnkit.iterate_events(path, named, step_size=7, errors="stop"))[-1]
    assert raised_in_steps.value.reason == hint and last_step.damage == table.damage


def test_a_damaged_wd2_probe(tmp_path):
    # Multi-channel headers whose first claims 2^31 bytes, and no single-channel reading either.
    events = [Wd2Event([1.0, 2.0], event_counter=n, samples=2**28, channels=2, raw_payload=b"\0" * 8) for n in range(2)]
    path = write(tmp_path / "f", wd2_bytes(events, 2))
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        tarnkit.read_events(path, "WD2")
    assert (raised.value.event_index, raised.value.byte_offset) == (0, 0)
    table = tarnkit.read_events(path, "WD2", errors="stop")
    assert len(table) == 0 and table.damage == tarnkit.Damage(0, 0)


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_events_larger_than_a_block_and_straddling_blocks(tmp_path, reader_type):
    # Payloads from none to several hundred KiB, so events cross the decoder's 256 KiB blocks at
    # every point and the largest are read straight into the values.
    sizes = [0, 1, 70_000, 3, 150_001, 64, 400_000, 2, 131_072, 5]
    if reader_type == "WD1":
        content = wd1_run(sizes)
    else:
        content = wd2_bytes([Wd2Event([0.25 * n] * 2, event_counter=n) for n in range(2)], 2)
        content += wd2_bytes([Wd2Event(np.arange(2 * size, dtype=np.float32).tolist(), event_counter=7) for size in sizes], 2)
    path = write(tmp_path / "big", content + b"\x01\x02")
    table = tarnkit.read_events(path, reader_type)
    assert_same_as_event_reader(path, reader_type, table)
    assert table.trailing_bytes == 2
    stepped = list(tarnkit.iterate_events(path, reader_type, step_size="300 kB"))
    assert np.array_equal(np.concatenate([step.values for step in stepped]), table.values)
    assert sum(len(step) for step in stepped) == len(table)


@pytest.mark.parametrize(
    ("step_size", "parsed"),
    [(1, (1, None)), (100_000, (100_000, None)), ("100 MB", (None, 10**8)), ("1 GiB", (None, 2**30)),
     ("64KiB", (None, 65536)), ("1.5 kB", (None, 1500)), ("  7 b ", (None, 7)), ("2 TB", (None, 2 * 10**12))],
)
def test_step_sizes(step_size, parsed):
    from tarnkit.sizes import parse_step_size

    assert parse_step_size(step_size) == parsed


@pytest.mark.parametrize(("step_size", "error"),
                         [(0, ValueError), (-3, ValueError), ("100", ValueError), ("1 MX", ValueError),
                          ("0.1 B", ValueError), ("MB", ValueError), (True, TypeError), (2.0, TypeError)])
def test_bad_step_sizes(tmp_path, step_size, error):
    with pytest.raises(error):
        tarnkit.iterate_events(write(tmp_path / "f", wd1_run([1])), "WD1", step_size=step_size)


@pytest.mark.parametrize(("path", "reader_type", "errors", "error"),
                         [(3.5, "WD1", "raise", TypeError), ("f", "WD3", "raise", ValueError),
                          ("f", 1, "raise", TypeError), ("f", "WD1", "ignore", ValueError)],
                         ids=["path", "format", "format-type", "errors"])
def test_iterate_events_checks_its_arguments_at_the_call(tmp_path, path, reader_type, errors, error):
    if path == "f":
        path = write(tmp_path / "f", wd1_run([1]))
    with pytest.raises(error):
        tarnkit.iterate_events(path, reader_type, errors=errors)


def test_steps_in_bytes_stay_near_their_size(tmp_path):
    path = write(tmp_path / "f", wd1_run([100] * 50 + [3000] + [100] * 5))
    row = 6 * 4 + 8
    steps = list(tarnkit.iterate_events(path, "WD1", step_size="2 kB"))
    for step in steps:
        size = len(step) * row + step.values.nbytes
        assert size <= 2000 or len(step) == 1, (len(step), size)
    assert sum(len(step) for step in steps) == 56


@pytest.mark.parametrize("iterate", ["steps", "dicts"])
def test_a_step_the_caller_dropped_is_freed_before_the_next_is_decoded(tmp_path, monkeypatch, iterate):
    # Memory bounded by one step: the generator must not hold the last step while it decodes the next.
    from tarnkit._lowlevel import FileReader

    path = write(tmp_path / "f", wd1_run([2000] + [0] * 400 + [300] * 40))
    given: list[weakref.ref] = []
    held_at_decode: list[int] = []
    decode = FileReader.decode

    def watched_decode(self, *args, **kwargs):
        held_at_decode.append(sum(ref() is not None for ref in given))
        return decode(self, *args, **kwargs)

    monkeypatch.setattr(FileReader, "decode", watched_decode)
    if iterate == "steps":
        for step in tarnkit.iterate_events(path, "WD1", step_size=50):
            given.append(weakref.ref(step.values))
            del step
    else:
        monkeypatch.setattr("tarnkit.reading._DEFAULT_STEP_BYTES", 4096)
        for event in tarnkit.open(path, "WD1"):
            given.append(weakref.ref(event["data"].base if event["data"].base is not None else event["data"]))
            del event
    assert len(held_at_decode) > 3
    assert held_at_decode == [0] * len(held_at_decode)

"""What a user reaches for on a table once read: slices over the same memory, the samples per
channel, the time axis of WD2's sampling period, the notebook repr, and format names in either case."""

from __future__ import annotations

import random

import numpy as np
import pytest

import tarn
import tarnkit
from support.event_files import Wd1Event, Wd2Event, skewed_sample_counts, wd1_bytes, wd2_bytes, write


def zero_suppressed_wd1(count: int = 3000) -> bytes:
    """A readout as zero suppression leaves it: most events empty, a few of 1,024 samples, the first
    the longest and one huge event among them."""
    rng = random.Random(23)
    counts = skewed_sample_counts("zero-suppressed", count, rng)
    counts[0] = 4096
    counts[count // 2] = 70_000
    return wd1_bytes(Wd1Event([(n * 7 + k) % 4096 for k in range(size)], board_id=2, event_counter=n,
                              timestamp=40 * n) for n, size in enumerate(counts))


@pytest.fixture(scope="module")
def run_path(tmp_path_factory) -> str:
    return write(tmp_path_factory.mktemp("run") / "run.wd1", zero_suppressed_wd1())


def wd2_multi(count: int, channels: int, samples: int, *, period: int = 2000, counter: int = 0) -> bytes:
    events = [Wd2Event([float(n * 1000 + k) for k in range(samples * channels)], event_counter=counter + n,
                       timestamp=n, sampling_period=period)
              for n in range(count)]
    return wd2_bytes(events, channels)


def assert_same_events(part: tarnkit.EventTable, whole: tarnkit.EventTable, start: int) -> None:
    assert [event["event_counter"] for event in part] == whole["event_counter"][start : start + len(part)].tolist()
    for index in range(len(part)):
        assert part.event(index)["data"].tolist() == whole.event(start + index)["data"].tolist()


@pytest.mark.parametrize(("rows", "start", "count"), [
    (slice(10, 20), 10, 10),
    (slice(1490, 1510), 1490, 20),  # across the huge event
    (slice(-5, None), 2995, 5),
    (slice(None, 3), 0, 3),
    (slice(None), 0, 3000),
    (slice(2990, 5000), 2990, 10),
    (slice(7, 7), 7, 0),
    (slice(20, 10), 20, 0),
], ids=str)
def test_a_slice_is_a_table_of_those_events_over_the_same_memory(run_path, rows, start, count):
    whole = tarnkit.read_events(run_path, "WD1")
    part = whole[rows]
    assert type(part) is tarnkit.EventTable and len(part) == count
    assert part.first_event == start and part.reader_type == "WD1"
    assert part.offsets[0] == 0 and part.offsets[-1] == len(part.values)
    assert_same_events(part, whole, start)
    for key in part.keys():
        assert part[key].base is not None and np.shares_memory(part[key], whole[key]) == (count > 0)
    if len(part.values):
        assert np.shares_memory(part.values, whole.values)


def test_a_slice_of_a_slice_counts_from_the_slice(run_path):
    whole = tarnkit.read_events(run_path, "WD1")
    inner = whole[1400:1600][85:-85]
    assert inner.first_event == 1485 and len(inner) == 30
    assert_same_events(inner, whole, 1485)


@pytest.mark.parametrize("rows", [slice(None, None, 2), slice(None, None, -1), slice(10, 0, -1)], ids=str)
def test_a_slice_with_a_step_is_refused(run_path, rows):
    with pytest.raises(ValueError, match=f"not a step of {rows.step}: a step would copy the samples"):
        tarnkit.read_events(run_path, "WD1")[rows]


def test_slices_go_to_arrow_and_its_consumers(run_path):
    pyarrow = pytest.importorskip("pyarrow")
    polars = pytest.importorskip("polars")
    whole = tarnkit.read_events(run_path, "WD1")
    part = whole[1490:1510]
    expected = whole.to_arrow().slice(1490, 20)
    assert pyarrow.table(part).equals(expected)
    assert part.to_arrow().equals(expected)
    frame = polars.DataFrame(part)
    assert frame["data"].list.len().to_list() == np.diff(part.offsets).tolist()
    assert frame["event_counter"].to_list() == list(range(1490, 1510))


def test_a_slice_keeps_trailing_bytes_and_damage_only_where_it_reaches_the_end(tmp_path):
    events = [Wd1Event([n] * (1 + n % 5), event_counter=n) for n in range(10)]
    torn = tarnkit.read_events(write(tmp_path / "torn", wd1_bytes(events) + b"\x01" * 11), "WD1")
    assert (torn[5:].trailing_bytes, torn[-1:].trailing_bytes, torn[:9].trailing_bytes) == (11, 11, 0)
    damaged = tarnkit.read_events(write(tmp_path / "damaged", wd1_bytes([*events[:4], Wd1Event(event_size=4)])),
                                  "WD1", errors="stop")
    assert damaged[2:].damage == damaged.damage is not None
    assert damaged[:3].damage is None and damaged[1:3].trailing_bytes == 0


def test_a_slice_of_many_files_keeps_the_files(tmp_path):
    paths = [write(tmp_path / f"run{n}.wd2", wd2_multi(30, 2, 4, counter=100 * n)) for n in range(3)]
    table = tarnkit.read_many([paths[0], str(tmp_path / "missing.wd2"), *paths[1:]], "WD2", errors="skip")
    part = table[25:35]
    assert type(part) is tarnkit.ManyFileTable
    assert part.files == table.files and part.skipped == table.skipped
    assert part["file"].tolist() == [0] * 5 + [2] * 5
    assert part["event_index"].tolist() == [25, 26, 27, 28, 29, 0, 1, 2, 3, 4]
    assert_same_events(part, table, 25)


@pytest.mark.parametrize(("channels", "samples"), [(3, 5), (1, 6), (4, 0)])
def test_channel_data_splits_each_event_into_its_channels(tmp_path, channels, samples):
    table = tarnkit.read_events(write(tmp_path / "f", wd2_multi(6, channels, samples)), "WD2")
    view = table.channel_data
    assert view.shape == (6, channels, samples)
    if samples:
        assert np.shares_memory(view, table.values)
    for event in range(6):
        for channel in range(channels):
            first = event * 1000 + channel * samples
            assert view[event, channel].tolist() == [float(first + k) for k in range(samples)]


def test_channel_data_of_wd1_is_one_channel(tmp_path, run_path):
    table = tarnkit.read_events(write(tmp_path / "f", wd1_bytes(Wd1Event([n, n + 1, n + 2]) for n in range(4))), "WD1")
    assert table.channel_data.shape == (4, 1, 3)
    assert table.channel_data[2, 0].tolist() == [2, 3, 4]
    with pytest.raises(ValueError, match="events differ in length, so there is no 2-D data: event 0 has 4096 values"):
        tarnkit.read_events(run_path, "WD1").channel_data


def test_channel_data_refuses_events_of_other_shapes(tmp_path):
    # Both files hold 8 values per event: 4 channels of 2, and 2 channels of 4.
    four = write(tmp_path / "four.wd2", wd2_multi(3, 4, 2))
    two = write(tmp_path / "two.wd2", wd2_multi(3, 2, 4))
    table = tarnkit.read_many([four, two], "WD2")
    assert table.data.shape == (6, 8)
    with pytest.raises(ValueError, match="events differ in samples per channel, so there is no 3-D channel data: "
                                         "event 0 has 2, event 3 has 4"):
        table.channel_data
    assert table[3:].channel_data.shape == (3, 2, 4)


def test_the_time_axis_of_the_sampling_period(tmp_path):
    table = tarnkit.read_events(write(tmp_path / "f", wd2_multi(4, 2, 5, period=2000)), "WD2")
    assert table.time_axis().tolist() == [0.0, 2.0, 4.0, 6.0, 8.0]
    assert table.time_axis("ns").tolist() == [0.0, 2000.0, 4000.0, 6000.0, 8000.0]
    assert table.time_axis().dtype == np.float64 and table[:0].time_axis().shape == (0,)


def test_the_time_axis_needs_one_period_and_sample_count(tmp_path, run_path):
    slow = write(tmp_path / "slow.wd2", wd2_multi(3, 2, 5, period=4000))
    table = tarnkit.read_many([write(tmp_path / "fast.wd2", wd2_multi(3, 2, 5)), slow], "WD2")
    with pytest.raises(ValueError, match="events differ in sampling_period, so there is no one time axis: "
                                         "event 0 has 2000, event 3 has 4000"):
        table.time_axis()
    with pytest.raises(ValueError, match="period_unit must be one of ps, ns, fs, not 'us'"):
        table.time_axis("us")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="WD1 events have no sampling period"):
        tarnkit.read_events(run_path, "WD1").time_axis()


def test_the_notebook_repr_shows_keys_types_events_and_damage(tmp_path):
    events = [Wd1Event([n] * 3, event_counter=n) for n in range(5)]
    table = tarnkit.read_events(write(tmp_path / "f", wd1_bytes([*events, Wd1Event(event_size=4)])), "WD1",
                                errors="stop")
    shown = table[2:]._repr_html_()
    assert shown.startswith("<table><caption>EventTable WD1</caption>")
    for name, value in [("events", "3 (file events 2 to 4)"), ("board_id", "int32"), ("event_size", "int32"),
                        ("values", "9 uint16 samples in .values / .offsets"), ("trailing bytes", "0"),
                        ("damage", "reading stopped at event 5, byte offset 150: capacity overflow")]:
        assert f'{name}</th><td style="text-align:left">{value}</td>' in shown
    assert 'damage</th><td style="text-align:left">none</td>' in table[:2]._repr_html_()


@pytest.mark.parametrize("name", ["wd1", "Wd1", "WD1"])
def test_format_names_in_either_case(run_path, name):
    table = tarnkit.read_events(run_path, name, stop=50)
    assert table.reader_type == "WD1"
    assert table["event_counter"].tolist() == list(range(50))
    assert len(next(tarnkit.iterate_events(run_path, name, step_size=10))) == 10
    with tarnkit.open(run_path, name) as events:
        assert next(events)["event_counter"] == next(iter(tarn.EventReader(run_path, "WD1")))["event_counter"]
    assert tarnkit.read_many([run_path], name).reader_type == "WD1"


def test_an_unknown_format_name_is_still_refused(run_path):
    with pytest.raises(ValueError, match="unknown reader type 'wd3', expected 'WD1' or 'WD2'"):
        tarnkit.read_events(run_path, "wd3")


@pytest.mark.parametrize("count, listed", [
    (3, "0: runs/r0.wd1; 1: runs/r1.wd1; 2: runs/r2.wd1; 3: runs/gone.wd1"),
    (2000, "0: runs/r0.wd1; 1: runs/r1.wd1; 2: runs/r2.wd1; 3: runs/r3.wd1; 4: runs/r4.wd1; ... and 1996 more"),
])
def test_the_notebook_repr_of_many_files_lists_them(tmp_path, monkeypatch, count, listed):
    (tmp_path / "runs").mkdir()
    monkeypatch.chdir(tmp_path)
    paths = [f"runs/r{n}.wd1" for n in range(count)]
    for n, path in enumerate(paths):
        # Mostly empty runs, the first the longest.
        write(tmp_path / path, wd1_bytes([Wd1Event([n % 7] * (40 if n == 0 else n % 2), event_counter=n)]))
    shown = tarnkit.read_many([*paths, "runs/gone.wd1"], "WD1", errors="skip")._repr_html_()
    assert shown.startswith("<table><caption>ManyFileTable WD1</caption>")
    assert f'files ({count + 1})</th><td style="text-align:left">{listed}</td>' in shown
    assert 'skipped (1)</th><td style="text-align:left">runs/gone.wd1: FileNotFoundError</td>' in shown


# --- offsets of events of one width: held as that width, made on first access -------------------

def uniform_wd1(count: int, samples: int) -> bytes:
    return wd1_bytes(Wd1Event([(n + k) % 4096 for k in range(samples)], event_counter=n) for n in range(count))


@pytest.mark.parametrize("samples", [0, 5])
@pytest.mark.parametrize("read", ["one", "many", "steps"])
def test_a_table_of_one_width_gives_the_same_offsets_slices_events_and_data(tmp_path, samples, read):
    path = write(tmp_path / "uniform.wd1", uniform_wd1(40, samples))
    if read == "one":
        table = tarnkit.read_events(path, "WD1")
    elif read == "many":
        table = tarnkit.read_many([path, path], "WD1")
    else:
        table = next(iter(tarnkit.iterate_events(path, "WD1", step_size=15)))
    count = len(table)
    assert table._uniform is not None  # nothing written out by the decoder
    assert table.data.shape == (count, samples)
    part = table[3:11]
    assert part._uniform is not None and len(part) == 8
    assert np.array_equal(part.event(2)["data"], table.event(5)["data"])
    assert table._offsets is None  # none of the above needed them
    offsets = table.offsets
    assert offsets.dtype == np.int64 and offsets.flags.writeable  # as written offsets are
    assert offsets.tolist() == [n * samples for n in range(count + 1)]
    assert table.offsets is offsets  # kept
    assert part.offsets.tolist() == [n * samples for n in range(9)]


def test_a_table_turns_to_written_offsets_at_the_first_event_of_another_width(tmp_path):
    events = [Wd1Event([1] * (3 if n == 30 else 4), event_counter=n) for n in range(40)]
    table = tarnkit.read_events(write(tmp_path / "odd.wd1", wd1_bytes(events)), "WD1")
    assert table._uniform is None
    assert np.diff(table.offsets).tolist() == [3 if n == 30 else 4 for n in range(40)]
    assert table[:30]._uniform is None and table[:30].data.shape == (30, 4)


@pytest.mark.parametrize(
    "widths, uniform",
    [([4, 4], True), ([4, None, 4], True), ([None, None], True), ([4, 5], False), ([4, "odd"], False)],
    ids=["same", "an-empty-one-between", "all-empty", "other-widths", "one-written-out"],
)
def test_concatenate_keeps_offsets_unwritten_only_when_every_table_has_one_width(tmp_path, widths, uniform):
    tables = []
    for n, width in enumerate(widths):
        if width is None:
            events = []
        elif width == "odd":
            events = [Wd1Event([n] * (4 if k else 2), event_counter=k) for k in range(6)]
        else:
            events = [Wd1Event([n * 100 + k] * width, event_counter=k) for k in range(6)]
        tables.append(tarnkit.read_events(write(tmp_path / f"{n}.wd1", wd1_bytes(events)), "WD1"))
    joined = tarnkit.concatenate(tables)
    assert (joined._uniform is not None) is uniform
    expected = [table.event(row) for table in tables for row in range(len(table))]
    assert len(joined) == len(expected)
    for row, event in enumerate(expected):
        assert np.array_equal(joined.event(row)["data"], event["data"])
    assert np.array_equal(joined.offsets, np.concatenate([[0], np.cumsum([len(e["data"]) for e in expected])]))


def test_threads_asking_for_the_offsets_at_once_all_get_the_one_array_the_table_keeps(tmp_path):
    import threading

    path = write(tmp_path / "uniform.wd1", uniform_wd1(200_000, 1))
    for _ in range(5):
        table = tarnkit.read_events(path, "WD1")
        seen: list[np.ndarray] = []
        barrier = threading.Barrier(4)

        def ask() -> None:
            barrier.wait()
            seen.append(table.offsets)

        threads = [threading.Thread(target=ask) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(seen) == 4
        assert all(offsets is table.offsets for offsets in seen)
        assert np.array_equal(table.offsets, np.arange(200_001, dtype=np.int64))

"""tarnkit against EventReader on random valid and damaged files of all three layouts (WD1, WD2
single- and multi-channel): read_events(..., errors="stop") gives EventReader's events, one by one,
up to its first internal fault, for every start and stop; iterate_events gives the same events for
every step size, events split across steps included; errors="raise" raises where the fault lies.
Sizes and offsets (damage, trailing bytes) are checked against the event sizes themselves. Each
file is read with a thread count drawn for it, and files of a few events are split among the
threads as finely as their events allow (the smallest range a thread gets is lowered to 0 bytes).

Short files are checked at every start, stop and step size; long ones (thousands of events with
skewed sizes, where a bulk decoder's buffers must grow unevenly) at the edges, around the largest
event and the damage, and at step sizes from one event to the whole file. `make test` runs a few
examples of each; `make stress` many more, of longer files."""

from __future__ import annotations

from itertools import accumulate

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import tarn  # noqa: E402
import tarnkit  # noqa: E402
from tarnkit import _lowlevel  # noqa: E402
from campaign import KINDS, assert_same_event, file_bytes, reader_events  # noqa: E402
from support.event_files import SKEWED_SHAPES, write  # noqa: E402
from support.environment import stress_scale  # noqa: E402
from support.event_strategies import LAYOUTS, LONG_LAYOUTS, damaged  # noqa: E402
from support.reference_decoding import OVERFLOW, is_internal_fault, plain, read_steps, wd2_channel_count  # noqa: E402


# Thread counts: one thread, and several up to more than the events of short files.
THREADS = st.sampled_from([1, 2, 3, 5, 8])


@pytest.fixture(autouse=True)
def split_finely(monkeypatch):
    monkeypatch.setattr(_lowlevel, "MIN_RANGE_BYTES", 0)


class Reference:
    """What EventReader does with one file: the events before its first internal fault, the index
    of that fault (None if none), and the file offset behind each event."""

    def __init__(self, path: str, reader_type: str, data: bytes) -> None:
        self.refused = None
        self.fault: int | None = None
        self.probe_fault = False
        self.events: list[dict] = []
        try:
            reader = tarn.EventReader(path, reader_type)
        except OSError as error:
            assert error.args == ("failed to fill whole buffer",), error
            self.refused = "short"
            return
        except BaseException as error:  # the internal fault derives from BaseException only
            assert is_internal_fault(error, OVERFLOW), error
            self.fault, self.probe_fault, self.ends = 0, True, []
            return
        steps = read_steps(reader, len(data) // 24 + 2)
        if OVERFLOW in steps:
            self.fault = steps.index(OVERFLOW)
            steps = steps[: self.fault]
        self.events = steps
        # Each event's size from its header size (the layout the format rules' probe picks) and samples.
        header, sample = (24, 2) if reader_type == "WD1" else (28 if wd2_channel_count(data) >= 2 else 24, 4)
        self.ends: list[int] = []
        end = 0
        for event in steps:
            end += header + sample * len(event["data"])
            self.ends.append(end)

    def expect(self, start: int, stop: int | None) -> tuple[list[dict], int | None]:
        """The events of read_events(start, stop), and the index of the damage it reports: damage
        after `stop` is not reached, but a file whose layout probe fails has no events at all."""
        end = len(self.events) if stop is None else min(stop, len(self.events))
        damaged = self.fault is not None and (self.probe_fault or stop is None or self.fault < stop)
        return self.events[start:end], self.fault if damaged else None


def plain_events(table: tarnkit.EventTable) -> list[dict]:
    return [plain(table.event(i)) for i in range(len(table))]


# Up to this many events, every start, stop and step size is read; beyond, a selection (ranges).
EXHAUSTIVE = 40


def ranges(reference: Reference) -> list[tuple[int, int | None]]:
    """The (start, stop) pairs read: all of them in a short file; in a long one, from and to both
    ends, the middle, and around the largest event and the damage, and short ranges from each."""
    count = len(reference.events)
    if count <= EXHAUSTIVE:
        return [(start, stop) for start in range(count + 2) for stop in [None, *range(start, count + 3)]]
    largest = max(range(count), key=lambda i: len(reference.events[i]["data"]))
    marks = {at + offset for at in (0, count // 2, count, largest, reference.fault or 0) for offset in (-1, 0, 1)}
    marks = sorted(at for at in marks if 0 <= at <= count + 1)
    return sorted({(start, stop) for start in marks for stop in [None, *marks, start + 1, start + 2] if stop is None or stop >= start},
                  key=lambda pair: (pair[0], -1 if pair[1] is None else pair[1]))


def compare(path: str, reader_type: str, data: bytes, threads: int) -> None:
    reference = Reference(path, reader_type, data)
    if reference.refused:
        for errors in ("raise", "stop"):
            with pytest.raises(OSError, match="failed to fill whole buffer") as raised:
                tarnkit.read_events(path, reader_type, errors=errors, threads=threads)
            assert raised.value.filename == path
        return
    count = len(reference.events)
    whole = None
    for start, stop in ranges(reference):
        table = tarnkit.read_events(path, reader_type, start=start, stop=stop, errors="stop", threads=threads)
        events, damage_at = reference.expect(start, stop)
        assert plain_events(table) == events, (start, stop)
        assert table.first_event == min(start, damage_at if damage_at is not None else start)
        if damage_at is None:
            assert table.damage is None
        else:
            assert table.damage is not None and table.damage.event_index == damage_at, (start, stop)
            assert table.damage.reason == "capacity overflow"
        if start == 0 and stop is None:
            whole = table
    assert whole is not None

    # Offsets from the event sizes: where the damaged header starts, and what trails the last event.
    behind_last = reference.ends[-1] if reference.ends else 0
    if reference.fault is not None:
        assert whole.damage.byte_offset == behind_last
        assert whole.trailing_bytes == 0
        with pytest.raises(tarnkit.DamagedFileError) as raised:
            tarnkit.read_events(path, reader_type, threads=threads)
        error = raised.value
        assert (error.path, error.event_index, error.byte_offset) == (path, reference.fault, behind_last)
    else:
        assert whole.trailing_bytes == len(data) - behind_last
        assert plain_events(tarnkit.read_events(path, reader_type, threads=threads)) == reference.events

    # Steps of every event count, and of sizes in bytes that split the file anywhere.
    counts = range(1, count + 2) if count <= EXHAUSTIVE else [1, 2, 7, 100, count // 3, count - 1, count, count + 1]
    for step_size in [*counts, "1 B", "60 B", "1 kB", "1 MiB"]:
        steps = list(tarnkit.iterate_events(path, reader_type, step_size=step_size, errors="stop", threads=threads))
        assert [event for step in steps for event in plain_events(step)] == reference.events, step_size
        assert [step.first_event for step in steps] == [0, *accumulate(len(step) for step in steps[:-1])]
        if isinstance(step_size, int):
            assert all(len(step) == step_size for step in steps[:-1])
        assert steps[-1].trailing_bytes == whole.trailing_bytes
        assert steps[-1].damage == whole.damage
        assert all(step.damage is None and step.trailing_bytes == 0 for step in steps[:-1])


# Examples per test: short files, and long files (each a few seconds' work).
SHORT_EXAMPLES = stress_scale(100, 5000)
LONG_EXAMPLES = stress_scale(2, 100)
CASES = [pytest.param(LAYOUTS, layout, SHORT_EXAMPLES, id=layout) for layout in LAYOUTS] + [
    pytest.param(LONG_LAYOUTS, layout, LONG_EXAMPLES, id=f"long-{layout}") for layout in LONG_LAYOUTS
]


@pytest.mark.parametrize(("layouts", "layout", "examples"), CASES)
def test_intact_files(tmp_path, layouts, layout, examples):
    @settings(max_examples=examples)
    @given(layouts[layout], THREADS)
    def check(valid, threads):
        compare(write(tmp_path / "intact", valid.content), valid.reader_type, valid.content, threads)

    check()


@pytest.mark.parametrize(("layouts", "layout", "examples"), CASES)
def test_damaged_files(tmp_path, layouts, layout, examples):
    @settings(max_examples=examples)
    @given(damaged(layouts[layout]), THREADS)
    def check(case, threads):
        valid, data, _ = case
        compare(write(tmp_path / "damaged", data), valid.reader_type, data, threads)

    check()


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("shape", SKEWED_SHAPES)
@pytest.mark.parametrize("kind", KINDS)
def test_every_reader_on_a_long_skewed_file(tmp_path, kind, shape, threads):
    # Each of tarnkit's ways in decodes in bulk: one long file of a skewed shape through all of them.
    reader_type = KINDS[kind][0]
    path = write(tmp_path / "run.dat", file_bytes(kind, 3000, seed=len(kind) + len(shape), shape=shape))
    expected = reader_events(path, reader_type)
    table = tarnkit.read_events(path, reader_type, threads=threads)
    many = tarnkit.read_many([path], reader_type, threads=threads)
    steps = tarnkit.iterate_events(path, reader_type, threads=threads)
    with tarnkit.open(path) as opened:
        readings = {
            "read_events": [table.event(i) for i in range(len(table))],
            "iterate_events": [step.event(i) for step in steps for i in range(len(step))],
            "read_many": [many.event(i) for i in range(len(many))],
            "open": list(opened),
            "follow": list(tarnkit.follow(path, reader_type, poll_interval=0.01, idle_timeout=0.05)),
        }
    for name, events in readings.items():
        assert len(events) == len(expected), name
        for event, reference in zip(events, expected):
            assert_same_event(event, reference)

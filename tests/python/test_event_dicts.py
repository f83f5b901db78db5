"""Event dictionaries: the fixed key order, the exact integer conversions, the samples last, and
whole files read back exactly as the tests' writer wrote them."""

from __future__ import annotations

import gc
import random
import sys
import weakref

import numpy as np
import pytest
import tarn
from support.event_files import Wd1Event, Wd2Event, float_bits, wd1_bytes, wd1_header, wd2_bytes, write

WD1_KEYS = ["event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp", "data"]
WD2_KEYS = ["event_counter", "timestamp", "samples", "sampling_period", "channels", "data"]
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1


def header(event: dict) -> list:
    return [value for key, value in event.items() if key != "data"]


def read_all(path: str, reader_type: str) -> list[dict]:
    return list(tarn.EventReader(path, reader_type))


# (reader_type, file content, key order, header values of each event)
HEADER_CASES = [
    pytest.param(
        "WD1",
        wd1_bytes([Wd1Event(samples=[1, 2, 3], board_id=5, pattern=6, board_channel=7, event_counter=8, timestamp=9)]),
        WD1_KEYS,
        [[30, 5, 6, 7, 8, 9]],
        id="wd1-distinct-words",
    ),
    pytest.param(
        "WD1",
        wd1_header(24, -1, -1, -1, -1, -1),
        WD1_KEYS,
        [[24, -1, -1, -1, -1, -1]],
        id="wd1-all-ones-words",
    ),
    pytest.param(
        "WD1",
        wd1_bytes([Wd1Event(board_id=-(2**31), pattern=2**31 - 1, board_channel=-2, event_counter=2**31 - 1, timestamp=-(2**31))]),
        WD1_KEYS,
        [[24, -(2**31), 2**31 - 1, -2, 2**31 - 1, -(2**31)]],
        id="wd1-int32-limits",
    ),
    pytest.param(
        "WD2",
        wd2_bytes(
            [
                Wd2Event(values=[1.0] * 6, event_counter=U32_MAX, timestamp=U64_MAX, sampling_period=U64_MAX),
                Wd2Event(values=[2.0] * 6, event_counter=0, timestamp=0, sampling_period=U64_MAX),
                Wd2Event(values=[3.0] * 3, event_counter=2**31, timestamp=2**63, samples=1, sampling_period=0, channels=-1),
                Wd2Event(values=[], event_counter=7, timestamp=1, samples=0, sampling_period=2**32, channels=-(2**31)),
            ],
            channel_count=3,
        ),
        WD2_KEYS,
        [
            [U32_MAX, U64_MAX, 2, U64_MAX, 3],
            [0, 0, 2, U64_MAX, 3],
            [2**31, 2**63, 1, 0, -1],
            [7, 1, 0, 2**32, -(2**31)],
        ],
        id="wd2-multi-channel-limits",
    ),
    pytest.param(
        "WD2",
        wd2_bytes(
            [
                Wd2Event(values=[0.0, 1.5], event_counter=U32_MAX, timestamp=U64_MAX, sampling_period=U64_MAX),
                Wd2Event(values=[2.5, 3.5], event_counter=4, timestamp=2**40, sampling_period=1),
            ],
            channel_count=1,
        ),
        WD2_KEYS,
        [[U32_MAX, U64_MAX, 2, U64_MAX, 1], [4, 2**40, 2, 1, 1]],
        id="wd2-single-channel-limits",
    ),
]


@pytest.mark.parametrize(("reader_type", "content", "keys", "headers"), HEADER_CASES)
def test_keys_order_and_integer_conversions(tmp_path, reader_type, content, keys, headers):
    events = read_all(write(tmp_path / "events", content), reader_type)
    assert [list(event) for event in events] == [keys] * len(headers)
    assert [header(event) for event in events] == headers
    for event in events:
        assert type(event) is dict
        assert all(type(value) is int for value in header(event))
        assert type(event["data"]) is np.ndarray


def repeating_wd1_file() -> tuple[bytes, list[list[int]]]:
    shapes = [(300, 70000, 2**31 - 1, 300), (300, 70000, 2**31 - 1, 300), (1, -1, 0, 301), (300, 70000, 2**31 - 1, 300)]
    events = [Wd1Event(samples=[7] * n, board_id=b, pattern=p, board_channel=c, event_counter=i)
              for i, (n, b, p, c) in enumerate(shapes)]  # fmt: skip
    return wd1_bytes(events), [[24 + 2 * n, b, p, c, i, 0] for i, (n, b, p, c) in enumerate(shapes)]


def repeating_wd2_file() -> tuple[bytes, list[list[int]]]:
    shapes = [(300, U64_MAX), (300, U64_MAX), (3, 2**63), (300, U64_MAX), (300, 2**63)]
    # The first value 0.0 keeps the layout probe from taking the first sample for a channel field.
    events = [Wd2Event(values=[0.0] + [1.0] * (n - 1), event_counter=i, sampling_period=period)
              for i, (n, period) in enumerate(shapes)]  # fmt: skip
    return wd2_bytes(events, 1), [[i, 0, n, period, 1] for i, (n, period) in enumerate(shapes)]


@pytest.mark.parametrize(("reader_type", "make_file"), [("WD1", repeating_wd1_file), ("WD2", repeating_wd2_file)])
def test_header_values_that_repeat_change_and_return(tmp_path, reader_type, make_file):
    # Sizes, board, pattern, channel, sample counts and periods that stay, change and come back,
    # large values included: ints of repeating fields may be shared between events, and each
    # dictionary must still hold its own event's values once the reader that made them is gone.
    content, headers = make_file()
    events = read_all(write(tmp_path / "repeating", content), reader_type)
    gc.collect()
    assert [header(event) for event in events] == headers
    assert all(type(value) is int for event in events for value in header(event))


def test_keys_are_shared_interned_strings(tmp_path):
    wd1 = read_all(write(tmp_path / "a.wd1", wd1_bytes([Wd1Event(), Wd1Event()])), "WD1")
    wd2 = read_all(write(tmp_path / "b.wd2", wd2_bytes([Wd2Event(values=[1.0] * 4, event_counter=n) for n in range(2)], 2)), "WD2")
    # The same key objects in every dictionary of either format: made once, not per event.
    for first, second in [(wd1[0], wd1[1]), (wd2[0], wd2[1])]:
        assert all(a is b for a, b in zip(first, second))
    assert next(k for k in wd1[0] if k == "event_counter") is next(k for k in wd2[0] if k == "event_counter")
    assert all(key is sys.intern(key) for key in [*wd1[0], *wd2[0]])


def test_every_step_returns_a_new_dictionary(tmp_path):
    reader = tarn.EventReader(write(tmp_path / "a.wd1", wd1_bytes([Wd1Event(samples=[1])] * 2)), "WD1")
    first, second = next(reader), next(reader)
    assert first is not second and first["data"] is not second["data"]
    assert first["data"].base is not second["data"].base


def random_wd1_events(rng: random.Random, count: int) -> list[Wd1Event]:
    words = lambda: rng.randint(-(2**31), 2**31 - 1)  # noqa: E731
    return [
        Wd1Event(
            samples=[rng.randrange(2**16) for _ in range(rng.choice([0, 1, 2, 7, 64, 300]))],
            board_id=words(),
            pattern=words(),
            board_channel=words(),
            event_counter=words(),
            timestamp=words(),
        )
        for _ in range(count)
    ]


def random_payload(rng: random.Random, values: int, first_zero: bool = False) -> bytes:
    # Arbitrary bit patterns: NaNs, infinities, subnormals and signed zeros included.
    words = [rng.getrandbits(32) for _ in range(values)]
    if first_zero and words:
        words[0] = 0
    return float_bits(words)


def random_wd2_events(rng: random.Random, count: int, channel_count: int) -> list[Wd2Event]:
    lanes = max(channel_count, 1)
    events = []
    for index in range(count):
        # The first two headers agree, as the layout probe needs for a multi-channel file; a
        # single-channel file starts with a zero value, which the probe cannot take for channels.
        samples = 5 if index < 2 else rng.choice([0, 1, 3, 50])
        multi = channel_count >= 2
        events.append(
            Wd2Event(
                raw_payload=random_payload(rng, samples * lanes, first_zero=index == 0 and not multi),
                event_counter=(1000 + index) if index < 2 else rng.getrandbits(32),
                timestamp=rng.getrandbits(64),
                samples=samples,
                sampling_period=4000 if index < 2 else rng.getrandbits(64),
                channels=None if index < 2 or not multi else rng.randint(-(2**31), 2**31 - 1),
            )
        )
    return events


def test_wd1_file_round_trip(tmp_path):
    written = random_wd1_events(random.Random(11), 200)
    events = read_all(write(tmp_path / "round.wd1", wd1_bytes(written)), "WD1")
    assert len(events) == len(written)
    for event, source in zip(events, written):
        expected = [24 + 2 * len(source.samples), source.board_id, source.pattern, source.board_channel,
                    source.event_counter, source.timestamp]  # fmt: skip
        assert header(event) == expected
        assert event["data"].dtype == np.uint16
        assert event["data"].tolist() == list(source.samples)


@pytest.mark.parametrize("channel_count", [1, 2, 4])
def test_wd2_file_round_trip(tmp_path, channel_count):
    written = random_wd2_events(random.Random(channel_count), 200, channel_count)
    events = read_all(write(tmp_path / "round.wd2", wd2_bytes(written, channel_count)), "WD2")
    assert len(events) == len(written)
    for event, source in zip(events, written):
        channels = channel_count if source.channels is None else source.channels
        assert header(event) == [source.event_counter, source.timestamp, source.samples, source.sampling_period, channels]
        assert event["data"].dtype == np.float32
        # Compared as bits: every pattern, NaN payloads included, comes through unchanged.
        assert event["data"].view(np.uint32).tobytes() == source.payload()


@pytest.mark.parametrize(
    ("reader_type", "content"),
    [
        pytest.param(
            "WD1",
            wd1_bytes([Wd1Event(samples=[5, 6], event_counter=2**31 - 1 - n, timestamp=-(2**31)) for n in range(2)]),
            id="wd1",
        ),
        pytest.param(
            "WD2",
            wd2_bytes([Wd2Event(values=[0.0, 1.0, 2.0, 3.0], event_counter=2**32 - 2 + n, timestamp=2**63) for n in range(2)], 2),
            id="wd2",
        ),
    ],
)
def test_event_dictionaries_behave_as_ordinary_dicts(tmp_path, reader_type, content):
    # The values are placed into a copy of a prepared dictionary: what comes out must hold each
    # value exactly once, find it by equal (not only identical) keys, and take any change.
    path = write(tmp_path / "events", content)
    event, twin = read_all(path, reader_type)
    keys = list(event)
    assert list(twin) == keys and event is not twin
    assert all(event["".join(list(key))] is event[key] for key in keys)
    # Fresh ints and the array are referred to by the dictionary alone (and getrefcount's argument).
    # (Counted outside the assert, whose rewriting keeps its own references.)
    references = [sys.getrefcount(event[key]) for key in ("event_counter", "timestamp", "data")]
    assert references == [2, 2, 2]

    rebuilt = dict(event.items())
    assert list(rebuilt) == keys and all(rebuilt[key] is event[key] for key in keys)
    event["extra"] = 1
    assert event.pop(keys[0]) is rebuilt[keys[0]]
    del event["data"]
    assert list(event) == [*keys[1:-1], "extra"]
    event.clear()
    assert event == {} and len(twin) == len(keys)

    # A cycle through an event dictionary is found by the cyclic GC like any other.
    class Holder:
        pass

    holder = Holder()
    holder.event = twin
    twin["holder"] = holder
    alive = weakref.ref(holder)
    del twin, holder
    gc.collect()
    assert alive() is None

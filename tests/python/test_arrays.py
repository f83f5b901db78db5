"""The `data` arrays: over the event's own buffer, writeable, not owning it, based on a
SampleBufferOwner that frees the buffer once the last view is gone."""

from __future__ import annotations

import gc
import sys
import weakref

import numpy as np
import pytest
import tarn
from support.event_files import WD1_HEADER, WD2_SINGLE_HEADER, Wd1Event, float_bits, Wd2Event, wd1_bytes, wd2_bytes, write
from support.children import run_for_result
from support.references import local_name_count

WD1_SAMPLES = [0, 1, 0x7FFF, 0x8000, 0xFFFF, 1234]
WD2_VALUES = [1.0, -2.0, 0.5, 3.25, -0.0, 2.0**-20]

# (reader_type, file content, dtype, itemsize, samples of the first event)
FORMATS = [
    pytest.param("WD1", wd1_bytes([Wd1Event(samples=WD1_SAMPLES)]), np.uint16, 2, WD1_SAMPLES, id="WD1"),
    pytest.param(
        "WD2",
        wd2_bytes([Wd2Event(values=WD2_VALUES, event_counter=n) for n in range(2)], channel_count=2),
        np.float32,
        4,
        WD2_VALUES,
        id="WD2",
    ),
]


def owner_of(array: np.ndarray) -> object:
    """The first object in the array's base chain that is not an array."""
    while isinstance(array, np.ndarray):
        array = array.base
    return array


def first_array(tmp_path, reader_type: str, content: bytes) -> np.ndarray:
    return next(tarn.EventReader(write(tmp_path / "events", content), reader_type))["data"]


@pytest.mark.parametrize(("reader_type", "content", "dtype", "itemsize", "samples"), FORMATS)
def test_array_layout_and_flags(tmp_path, reader_type, content, dtype, itemsize, samples):
    array = first_array(tmp_path, reader_type, content)
    assert array.dtype == np.dtype(dtype) and array.dtype.isnative
    assert array.ndim == 1 and array.shape == (len(samples),)
    assert array.strides == (itemsize,)
    assert array.tolist() == samples
    flags = array.flags
    assert (flags.c_contiguous, flags.f_contiguous, flags.aligned, flags.writeable) == (True, True, True, True)
    assert flags.owndata is False
    assert type(array.base).__name__ == "SampleBufferOwner"


# (reader_type, file content, index of the empty event, dtype)
EMPTY_EVENTS = [
    pytest.param("WD1", wd1_bytes([Wd1Event(samples=[])]), 0, np.uint16, id="WD1-event_size-24"),
    pytest.param(
        "WD2",
        wd2_bytes([Wd2Event(values=[], event_counter=n) for n in range(2)], channel_count=3),
        0,
        np.float32,
        id="WD2-multi-channel-samples-0",
    ),
    pytest.param(
        "WD2",
        wd2_bytes([Wd2Event(values=[0.0, 1.0]), Wd2Event(values=[], event_counter=9)], channel_count=1),
        1,
        np.float32,
        id="WD2-single-channel-samples-0",
    ),
]


@pytest.mark.parametrize(("reader_type", "content", "index", "dtype"), EMPTY_EVENTS)
def test_event_without_samples_gives_an_empty_array_with_an_owner(tmp_path, reader_type, content, index, dtype):
    events = list(tarn.EventReader(write(tmp_path / "events", content), reader_type))
    array = events[index]["data"]
    assert array.shape == (0,) and array.dtype == np.dtype(dtype)
    assert array.flags.owndata is False and array.flags.writeable
    assert type(array.base).__name__ == "SampleBufferOwner"
    assert array.sum() == 0 and array[:].tolist() == []


def test_owner_type_is_private_and_cannot_be_made_from_python(tmp_path):
    wd1 = first_array(tmp_path, "WD1", wd1_bytes([Wd1Event(samples=[1])]))
    wd2 = first_array(tmp_path, "WD2", wd2_bytes([Wd2Event(values=[1.0, 2.0], event_counter=n) for n in range(2)], 2))
    owner = wd1.base
    owner_type = type(owner)
    # One type for both element types, created once.
    assert type(wd2.base) is owner_type
    assert (owner_type.__module__, owner_type.__qualname__, owner_type.__name__) == ("builtins", "SampleBufferOwner", "SampleBufferOwner")
    assert not hasattr(tarn, "SampleBufferOwner")
    doc = owner_type.__doc__
    assert doc and doc.endswith(".") and doc.count(". ") == 0 and "\n" not in doc

    with pytest.raises(TypeError) as called:
        owner_type()
    assert str(called.value) == "cannot create 'builtins.SampleBufferOwner' instances"
    with pytest.raises(TypeError) as made:
        object.__new__(owner_type)
    # CPython's own text: from 3.14 on, object.__new__ names a type that refuses instances first.
    if sys.version_info >= (3, 14):
        assert str(made.value) == "cannot create 'builtins.SampleBufferOwner' instances"
    else:
        assert str(made.value) == "object.__new__(builtins.SampleBufferOwner) is not safe, use builtins.SampleBufferOwner.__new__()"
    with pytest.raises(TypeError) as derived:
        type("Derived", (owner_type,), {})
    assert str(derived.value) == "type 'builtins.SampleBufferOwner' is not an acceptable base type"
    with pytest.raises(TypeError) as referenced:
        weakref.ref(owner)
    assert str(referenced.value) == "cannot create weak reference to 'builtins.SampleBufferOwner' object"
    assert not hasattr(owner, "__dict__")
    assert gc.is_tracked(owner) is False


@pytest.mark.parametrize(("reader_type", "content", "dtype", "itemsize", "samples"), FORMATS)
def test_writes_are_seen_through_every_view(tmp_path, reader_type, content, dtype, itemsize, samples):
    event = next(tarn.EventReader(write(tmp_path / "events", content), reader_type))
    array = event["data"]
    whole, head, reinterpreted = array[:], array[0:2], array.view(np.uint8)
    array[0] = 7
    assert whole[0] == 7 and head[0] == 7 and event["data"][0] == 7
    assert reinterpreted[:itemsize].tobytes() == np.array([7], dtype=dtype).tobytes()
    head[1] = 9
    assert array[1] == 9 and whole[1] == 9
    assert owner_of(whole) is array.base and owner_of(head) is array.base


@pytest.mark.parametrize(("reader_type", "content", "dtype", "itemsize", "samples"), FORMATS)
def test_slice_outlives_its_dict_and_array(tmp_path, reader_type, content, dtype, itemsize, samples):
    reader = tarn.EventReader(write(tmp_path / "events", content), reader_type)
    event = next(reader)
    tail = event["data"][1:]
    del event
    gc.collect()
    # Churn the allocator with blocks of the buffer's size: a buffer freed too early would be reused.
    churn = [bytes([0xA5]) * (len(samples) * itemsize) for _ in range(1000)]
    assert tail.tolist() == samples[1:]
    # Only the slice keeps the owner now, through the array it was cut from: besides this local
    # name, the owner's one reference is that array's base.
    owner = owner_of(tail)
    owner_references = sys.getrefcount(owner)
    assert type(owner).__name__ == "SampleBufferOwner"
    assert owner_references == local_name_count(1)
    del churn


def test_float_samples_keep_their_exact_bits(tmp_path):
    bits = [
        0x3F800000,  # 1.0
        0xC0000000,  # -2.0
        0x7FC00001,  # quiet NaN with a payload
        0x7F800001,  # signalling NaN
        0xFFBADBAD,  # negative NaN with a payload
        0x80000000,  # -0.0
        0x00000001,  # smallest subnormal
        0x7F800000,  # infinity
        0xFF800000,  # -infinity
        0x7F7FFFFF,  # largest finite
    ]
    payload = float_bits(bits)
    events = [Wd2Event(raw_payload=payload, event_counter=n, samples=len(bits) // 2) for n in range(2)]
    array = first_array(tmp_path, "WD2", wd2_bytes(events, channel_count=2))
    assert array.view(np.uint32).tolist() == bits
    assert array[:2].tolist() == [1.0, -2.0]


FREED_ONCE = """
import gc, os, sys
import numpy as np
import tarn

path, reader_type, small_path = sys.argv[1:]
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * page

reader = tarn.EventReader(path, reader_type)
before = rss()
event = next(reader)
tail = event["data"][1:]
del event
gc.collect()
with_slice = rss()
expected = (np.arange(1, tail.size + 1, 4099) % 65536).astype(tail.dtype)
intact = bool((tail[::4099] == expected).all())
references = sys.getrefcount(tail.base.base)
del tail
gc.collect()
after = rss()

# Many small buffers, their views dropped in both orders: a second free of any of them would make
# the allocator abort this process.
for number, event in enumerate(tarn.EventReader(small_path, "WD1")):
    array = event["data"]
    view = array[1:]
    del event
    if number % 2:
        del array
        del view
    else:
        del view
        del array
report(before=before, with_slice=with_slice, after=after, intact=intact, references=references)
"""


def big_file(tmp_path, reader_type: str, samples: int) -> str:
    if reader_type == "WD1":
        payload = (np.arange(samples) % 65536).astype("<u2").tobytes()
        return write(tmp_path / "big.wd1", WD1_HEADER.pack(24 + len(payload), 1, 0, 0, 0, 0) + payload)
    # Single-channel layout: the first value 0.0 leaves the layout probe a zero channel count.
    payload = (np.arange(samples) % 65536).astype("<f4").tobytes()
    return write(tmp_path / "big.wd2", WD2_SINGLE_HEADER.pack(0, 0, samples, 1000) + payload)


@pytest.mark.rss
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the resident set size from /proc")
@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_buffer_is_freed_exactly_once_when_the_last_view_goes(tmp_path, reader_type):
    # 48 MiB: far above the allocator's mmap threshold, so freeing returns the memory at once.
    size = 48 << 20
    itemsize = 2 if reader_type == "WD1" else 4
    path = big_file(tmp_path, reader_type, size // itemsize)
    small = write(tmp_path / "small.wd1", wd1_bytes([Wd1Event(samples=list(range(n % 40))) for n in range(2000)]))
    result = run_for_result(FREED_ONCE, path, reader_type, small)
    assert result["intact"] is True
    assert result["references"] == 2
    # Held while the slice lives, given back when it goes, and the process ended cleanly.
    assert result["with_slice"] - result["before"] > 0.9 * size
    assert result["with_slice"] - result["after"] > 0.9 * size
    assert result["after"] - result["before"] < 0.1 * size

"""Damaged files through Python: random valid WD1 and WD2 files (both WD2 layouts), truncated,
bit-flipped and spliced. Every outcome must be exactly what the format rules give for the damaged
bytes, as the reference of reference_decoding.py decodes them: the events, and the internal fault
"capacity overflow" wherever a header claims a length no payload can have (iteration then goes on);
the iteration ends quietly. In particular the events that lie wholly before the first damaged byte
(and behind a WD2 file's intact layout probe) come out exactly as the writer wrote them.

A damaged length field must not make the reader take memory the file cannot fill: the peak address
space of the process is watched over all examples, and a tiny file claiming a 2 GiB payload is read
in a fresh process.

`make test` runs a bounded number of examples per layout; `make stress` many more (conftest.py)."""

from __future__ import annotations

import random
import sys
from dataclasses import dataclass

import numpy  # noqa: F401  (loaded before the address-space watch starts: its import reserves much)
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import tarn  # noqa: E402
from event_files import (  # noqa: E402
    WD1_HEADER,
    WD2_MULTI_HEADER,
    WD2_SINGLE_HEADER,
    Wd1Event,
    Wd2Event,
    float_bits,
    wd1_bytes,
    wd2_bytes,
    write,
)
from python_runs import run_for_result  # noqa: E402
from reference_decoding import OVERFLOW, expected_outcome, is_internal_fault, read_steps  # noqa: E402

# ---- Reading through the extension ---------------------------------------------------------------


def actual_outcome(path: str, reader_type: str, data: bytes) -> tuple:
    try:
        reader = tarn.EventReader(path, reader_type)
    except OSError as error:
        assert type(error) is OSError and error.args == ("failed to fill whole buffer",), error
        return "refused", "short"
    except BaseException as error:  # the internal fault derives from BaseException only
        assert is_internal_fault(error, OVERFLOW), error
        return "refused", OVERFLOW
    # Each step consumes a header at least, so a reader that goes on longer is looping.
    steps = read_steps(reader, len(data) // 24 + 2)
    # The end is quiet and stays so.
    assert next(reader, None) is None
    return "opened", steps


# ---- Valid files ---------------------------------------------------------------------------------


@dataclass
class ValidFile:
    reader_type: str
    content: bytes
    events: list  # the events as the reader must give them back (plain dicts)
    ends: list  # offset behind each event
    probe_end: int  # bytes the WD2 channel probe reads (0 for WD1)


int32s = st.integers(-(2**31), 2**31 - 1)
u32s = st.integers(0, 2**32 - 1)
u64s = st.integers(0, 2**64 - 1)
sample_counts = st.integers(0, 12) | st.integers(0, 2500)  # mostly small; now and then above 8 KiB


def random_words(draw, count: int, bits: int) -> list[int]:
    """`count` random `bits`-bit values: drawn one by one when few, from a drawn seed when many (too
    many for Hypothesis to draw singly)."""
    if count <= 16:
        return draw(st.lists(st.integers(0, 2**bits - 1), min_size=count, max_size=count))
    rng = random.Random(draw(st.integers(0, 2**32)))
    return [rng.getrandbits(bits) for _ in range(count)]


@st.composite
def wd1_files(draw) -> ValidFile:
    events, content, ends = [], b"", []
    for _ in range(draw(st.integers(1, 8))):
        samples = random_words(draw, draw(sample_counts), 16)
        words = [draw(int32s) for _ in range(5)]
        content += Wd1Event(samples, *words).to_bytes()
        ends.append(len(content))
        keys = ("board_id", "pattern", "board_channel", "event_counter", "timestamp")
        events.append({"event_size": 24 + 2 * len(samples), **dict(zip(keys, words)), "data": samples})
    return ValidFile("WD1", content, events, ends, 0)


@st.composite
def wd2_files(draw, layout: str) -> ValidFile:
    channels = draw(st.integers(2, 4)) if layout == "multi" else 1
    counter, samples, period = draw(u32s), draw(st.integers(1, 12)), draw(u64s)
    written, events = [], []
    for index in range(draw(st.integers(2, 8))):
        if index < 2:  # the probe's pair: consecutive counters, equal sample counts and periods
            header = ((counter + index) % 2**32, samples, period, channels)
        else:
            header = (draw(u32s), draw(sample_counts), draw(u64s), draw(int32s))
        bits = random_words(draw, header[1] * channels, 32)
        if index == 0 and layout == "single":
            # A first sample as recorded samples are (not a tiny denormal): read as a channel count it
            # claims an impossible first payload, which is how single-channel files are recognised.
            bits[0] = draw(st.integers(0x2000_0000, 2**32 - 1))
        timestamp = draw(u64s)
        written.append(
            Wd2Event(
                event_counter=header[0],
                timestamp=timestamp,
                samples=header[1],
                sampling_period=header[2],
                channels=header[3],
                raw_payload=float_bits(bits),
            )
        )
        # The single-channel layout has no channel field: there `channels` is the file's count, 1.
        keys = ("event_counter", "timestamp", "samples", "sampling_period", "channels", "data")
        values = (header[0], timestamp, header[1], header[2], header[3] if channels >= 2 else 1, bits)
        events.append(dict(zip(keys, values)))
    content, ends = b"", []
    for event in written:
        content += wd2_bytes([event], channels)
        ends.append(len(content))
    header_size = (WD2_MULTI_HEADER if channels >= 2 else WD2_SINGLE_HEADER).size
    return ValidFile("WD2", content, events, ends, ends[0] + header_size)


LAYOUTS = {"WD1": wd1_files(), "WD2-multi": wd2_files("multi"), "WD2-single": wd2_files("single")}


# ---- Damage --------------------------------------------------------------------------------------


def offset(draw, valid: ValidFile, limit: int) -> int:
    """An offset up to `limit` in one of the file's events. Hypothesis favours small numbers, which
    as plain offsets would mostly cut files down to nothing; counted from either end of the file and
    of an event, they land on first and last events and on both edges of events alike."""

    def either_end(size: int) -> int:
        step = draw(st.integers(0, size))
        return size - step if draw(st.booleans()) else step

    index = either_end(len(valid.ends) - 1)
    start = valid.ends[index - 1] if index else 0
    return min(start + either_end(valid.ends[index] - start), limit)


@st.composite
def damaged(draw, files) -> tuple[ValidFile, bytes, int]:
    """A valid file, its damaged bytes, and the offset of the first damaged byte."""
    valid = draw(files)
    data = bytearray(valid.content)
    first_damage = len(data)
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(st.sampled_from(["flip", "splice", "truncate"]))
        if kind == "truncate":
            at = offset(draw, valid, len(data))
            del data[at:]
        elif kind == "flip" and data:
            at = offset(draw, valid, len(data) - 1)
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif kind == "splice":
            # Replace a range with a piece of the file itself (repeated, moved, cut out or inserted).
            start = offset(draw, valid, len(data))
            end = draw(st.integers(start, min(len(data), start + 64)))
            source = offset(draw, valid, len(valid.content))
            piece = valid.content[source : source + draw(st.integers(0, 64))]
            at = start if data[start:end] != piece else len(data)
            data[start:end] = piece
        else:
            continue
        first_damage = min(first_damage, at)
    return valid, bytes(data), first_damage


def peak_address_space() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmPeak")


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    directory = tmp_path_factory.mktemp("damaged")
    start = peak_address_space()
    yield directory
    # Damaged length fields claim up to 2 GiB; the reader grows its buffers only as data arrives,
    # so the process never reserved anything near that over all examples.
    assert peak_address_space() - start < 256 << 20


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak address space from /proc")
@pytest.mark.parametrize("layout", LAYOUTS)
def test_intact_files_read_back_exactly(scratch, layout):
    @given(LAYOUTS[layout])
    def check(valid):
        path = write(scratch / "intact", valid.content)
        assert actual_outcome(path, valid.reader_type, valid.content) == ("opened", valid.events)
        assert expected_outcome(valid.reader_type, valid.content) == ("opened", valid.events)

    check()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak address space from /proc")
@pytest.mark.parametrize("layout", LAYOUTS)
def test_damaged_files_give_what_the_format_rules_give(scratch, layout):
    @given(damaged(LAYOUTS[layout]))
    def check(case):
        valid, data, first_damage = case
        path = write(scratch / "damaged", data)
        outcome = actual_outcome(path, valid.reader_type, data)
        assert outcome == expected_outcome(valid.reader_type, data)

        # Independently of the reference: the events before the damage are the writer's, in order.
        if first_damage >= valid.probe_end:
            intact = sum(end <= first_damage for end in valid.ends)
            assert outcome[0] == "opened"
            assert outcome[1][:intact] == valid.events[:intact]

    check()


# ---- Claimed lengths against the memory taken ----------------------------------------------------

CLAIMS = """
import sys, tarn

def peaks():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmPeak"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024

files = list(zip(sys.argv[1::2], sys.argv[2::2]))  # (path, reader_type): two to warm up, then the claims
for path, reader_type in files[:2]:
    list(tarn.EventReader(path, reader_type))  # NumPy loaded, each format read once
before = peaks()
outcomes = []
for path, reader_type in files[2:]:
    reader = tarn.EventReader(path, reader_type)
    outcomes.append([outcome(lambda: len(next(reader)["data"])) for _ in range(3)])
after = peaks()
report(outcomes=outcomes, address_space=after[0] - before[0], resident=after[1] - before[1])
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak memory from /proc")
def test_a_tiny_file_claiming_two_gigabytes_takes_little_memory(tmp_path):
    warm_wd1 = write(tmp_path / "warm.wd1", wd1_bytes([Wd1Event(samples=[1, 2])]))
    warm_events = [Wd2Event(values=[1.0, 2.0], event_counter=n) for n in range(2)]
    warm_wd2 = write(tmp_path / "warm.wd2", wd2_bytes(warm_events, 2))
    # WD1: event_size 2^31 - 2 claims a payload of 2^31 - 26 bytes; 100 bytes follow.
    wd1 = write(tmp_path / "claim.wd1", WD1_HEADER.pack(2**31 - 2, 1, 2, 3, 4, 5) + bytes(100))
    # WD2, two channels: two ordinary events, then one claiming 2^28 - 1 samples per channel
    # (2^31 - 8 bytes, just within the limit) with 100 bytes behind it.
    pair = wd2_bytes([Wd2Event(values=[0.5, 1.5], event_counter=n) for n in range(2)], 2)
    wd2 = write(tmp_path / "claim.wd2", pair + WD2_MULTI_HEADER.pack(2, 0, 2**28 - 1, 1000, 2) + bytes(100))
    result = run_for_result(CLAIMS, warm_wd1, "WD1", warm_wd2, "WD2", wd1, "WD1", wd2, "WD2")
    stop = ["builtins", "StopIteration", True, []]
    assert result["outcomes"] == [[stop, stop, stop], ["ok: 2", "ok: 2", stop]]
    # What the reader took for the claims: the 100 bytes that came, not 2 GiB.
    assert result["address_space"] < 64 << 20
    assert result["resident"] < 32 << 20

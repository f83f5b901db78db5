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

import sys

import numpy  # noqa: F401  (loaded before the address-space watch starts: its import reserves much)
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402

import tarn  # noqa: E402
from support.event_files import (  # noqa: E402
    WD1_HEADER,
    WD2_MULTI_HEADER,
    Wd1Event,
    Wd2Event,
    wd1_bytes,
    wd2_bytes,
    write,
)
from support.event_strategies import LAYOUTS, damaged  # noqa: E402
from support.children import run_for_result  # noqa: E402
from support.reference_decoding import OVERFLOW, expected_outcome, is_internal_fault, read_steps  # noqa: E402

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

"""Internal faults seen from Python: the BaseException-derived exception with the fault's message,
the report on standard error (note on the first fault only, or a stack trace on request), and an
EventReader that stays usable afterwards."""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

import pytest
import tarn
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, wd2_header, write
from support.children import run_script
from support.processes import open_descriptors
from tarn import EventReader


def wd1_with_broken_size(path: Path) -> str:
    """An event whose size word (0) leaves a negative payload, between two good ones."""
    return write(path, wd1_bytes([Wd1Event(samples=[1], event_counter=0), Wd1Event(event_size=0, event_counter=1),
                                  Wd1Event(samples=[3], event_counter=2)]))


def wd2_with_oversized_event(path: Path) -> str:
    """A header claiming 2^29 samples (a 2 GiB payload) and no payload, between good events."""
    events = [Wd2Event(values=[1.0, 2.0], event_counter=n) for n in range(2)]
    events += [Wd2Event(samples=2**29, event_counter=2), Wd2Event(values=[5.0, 6.0], event_counter=3)]
    return write(path, wd2_bytes(events, channel_count=1))


# Per format: the file, the event counters before the faulty event and the one right after it.
FAULTY_FILES = {"WD1": (wd1_with_broken_size, [0], 2), "WD2": (wd2_with_oversized_event, [0, 1], 3)}


def next_outside_except_exception(reader: EventReader) -> BaseException:
    """The exception of one step, asserting that `except Exception` lets it through."""
    try:
        try:
            next(reader)
        except Exception as error:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail(f"caught by `except Exception`: {error!r}")
    except BaseException as error:
        return error
    pytest.fail("the step did not raise")


@pytest.mark.parametrize("reader_type", FAULTY_FILES)
def test_fault_in_a_step_raises_the_fault_exception_and_leaves_the_reader_usable(tmp_path, reader_type):
    make_file, before, after = FAULTY_FILES[reader_type]
    path = make_file(tmp_path / "faulty")
    reader = EventReader(path, reader_type)
    assert [next(reader)["event_counter"] for _ in before] == before
    error = next_outside_except_exception(reader)
    fault_class = type(error)
    assert (fault_class.__module__, fault_class.__qualname__, fault_class.__bases__) == (
        "tarn_runtime",
        "InternalFault",
        (BaseException,),
    )
    assert error.args == ("capacity overflow",)
    assert str(error) == "capacity overflow"
    # The header was consumed, so the next step reads the event after it.
    assert next(reader)["event_counter"] == after
    assert list(reader) == []
    assert open_descriptors(path) == 1


def test_fault_class_is_one_class_and_not_exposed_by_the_module(tmp_path):
    path = wd1_with_broken_size(tmp_path / "faulty.wd1")
    classes = []
    for _ in range(2):
        reader = EventReader(path, "WD1")
        next(reader)
        classes.append(type(next_outside_except_exception(reader)))
    assert classes[0] is classes[1]
    assert classes[0].__doc__
    assert not any(value is classes[0] for value in vars(tarn).values())
    assert not hasattr(__import__("builtins"), "InternalFault")


def test_fault_in_construction_closes_the_file(tmp_path):
    # Read as multi-channel, the first header claims 2^24 x 2^8 samples; read as single-channel,
    # a 2^26-byte payload that the file does not hold. The probe gives up with a fault.
    header = wd2_header(0, 0, 2**24, 0, channels=2**8)
    path = write(tmp_path / "damaged.wd2", header + bytes(64))
    with pytest.raises(BaseException) as caught:
        EventReader(path, "WD2")
    assert (type(caught.value).__module__, caught.value.args) == ("tarn_runtime", ("capacity overflow",))
    assert open_descriptors(path) == 0


# Two faults in one fresh process, each caught; prints the thread id the reports must name.
TWO_FAULTS = """
    import json, sys, threading
    from tarn import EventReader
    reader = EventReader(sys.argv[1], "WD1")
    seen = [next(reader)["event_counter"]]
    for _ in range(2):
        try:
            next(reader)
        except BaseException as error:
            seen.append([type(error).__name__, list(error.args)])
        reader = EventReader(sys.argv[1], "WD1")
        next(reader)
    print(json.dumps({"thread": threading.get_native_id(), "seen": seen}))
"""

REPORT = r"\nthread '<unnamed>' \({thread}\) panicked at src/wd1_reader/wd1_reader\.cpp:\d+:\d+:\ncapacity overflow\n"
NOTE = "note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace\n"


def run_two_faults(tmp_path: Path, backtrace: str | None) -> tuple[str, str]:
    env = {name: value for name, value in os.environ.items() if name != "TARN_BACKTRACE"}
    if backtrace is not None:
        env["TARN_BACKTRACE"] = backtrace
    done = run_script(TWO_FAULTS, wd1_with_broken_size(tmp_path / "faulty.wd1"), env=env)
    result = json.loads(done.stdout)
    assert result["seen"] == [0, ["InternalFault", ["capacity overflow"]], ["InternalFault", ["capacity overflow"]]]
    return REPORT.format(thread=result["thread"]), done.stderr


@pytest.mark.parametrize("backtrace", [None, "0", ""], ids=["unset", "zero", "empty"])
def test_fault_report_carries_the_note_on_the_first_fault_only(tmp_path, backtrace):
    report, stderr = run_two_faults(tmp_path, backtrace)
    assert re.fullmatch(report + re.escape(NOTE) + report, stderr), stderr


def test_requested_backtrace_follows_every_report_instead_of_the_note(tmp_path):
    report, stderr = run_two_faults(tmp_path, "1")
    trace = r"stack backtrace:\n(?: +\d+: .*\n)+"
    assert re.fullmatch(report + trace + report + trace, stderr), stderr

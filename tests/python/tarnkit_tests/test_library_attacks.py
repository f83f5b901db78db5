"""Attacks on the library's own state and on its reading of what it is given: a fork while another
thread is inside tarnkit, and files of the wrong format, or no format, named as one."""

from __future__ import annotations

import io
import os
import subprocess
import sys
from collections.abc import Callable

import pytest
import tarnkit
from support.children import run_for_result
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write

# The forked child gets this long to finish what takes it milliseconds; past it, it is taken as hung.
FORKED_CHILD_SECONDS = 30

FORK_WHILE_MAKING_OFFSETS = f"""
import os, signal, threading, time, warnings
import numpy
import tarnkit.table as table_module
from tarnkit.formats import event_format
from tarnkit.table import EventTable, UniformOffsets

form = event_format("WD1")

def uniform_table():
    columns = {{key: numpy.zeros(3, dtype) for key, dtype in zip(form.keys, form.header_dtypes)}}
    return EventTable("WD1", columns, numpy.zeros(12, numpy.uint16), UniformOffsets(3, 4))

# A thread stopped inside the region where offsets are made, until the fork is done.
inside, release = threading.Event(), threading.Event()
real_numpy = table_module.np

class Stalling:
    int64 = numpy.int64

    @staticmethod
    def arange(*args, **kwargs):
        inside.set()
        release.wait()
        return real_numpy.arange(*args, **kwargs)

table_module.np = Stalling
held = uniform_table()
maker = threading.Thread(target=lambda: held.offsets)
maker.start()
inside.wait()
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: the point here
    pid = os.fork()
if pid == 0:
    table_module.np = real_numpy
    made = [held.offsets.tolist(), uniform_table().offsets.tolist()]
    os._exit(0 if made == [[0, 4, 8, 12]] * 2 else 1)
deadline = time.monotonic() + {FORKED_CHILD_SECONDS}
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        child = os.waitstatus_to_exitcode(status)
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        child = "hung"
        break
    time.sleep(0.01)
release.set()
maker.join()
report(child=child, parent=held.offsets.tolist())
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_while_a_thread_makes_offsets_makes_its_own():
    result = run_for_result(FORK_WHILE_MAKING_OFFSETS)
    assert result["child"] == 0, f"the forked child: {result['child']}\n{result['stderr']}"
    assert result["parent"] == [0, 4, 8, 12]


# ---- the wrong format, or no format, named ----------------------------------------------------

TEXT = b"time,channel,amplitude\n" + b"".join(b"%d,%d,%.3f\n" % (n, n % 4, n * 0.25) for n in range(200))
TORN = "its payload runs past the end of the file"


def wd1_on_board_channel_0() -> bytes:
    # Read as WD2: a first event of no samples, then one claiming 0x00640064 samples.
    return wd1_bytes(Wd1Event(samples=[100] * 50, board_id=2, event_counter=n) for n in range(20))


def wd2_continuing_a_run() -> bytes:
    # Read as WD1: a first event the size of the first counter, then one of a size word 1000.0's bits.
    return wd2_bytes([Wd2Event([1000.0] * 50, event_counter=1000 + n, sampling_period=2000) for n in range(20)], 1)


# (content, format named, the damaged event and its byte offset, the reason)
WRONG = {
    "wd2-read-as-wd1": (wd2_continuing_a_run, "WD1", 1, 1000, f"{TORN} (its first headers read as WD2, not WD1)"),
    "wd1-read-as-wd2": (wd1_on_board_channel_0, "WD2", 1, 24, f"{TORN} (its first headers read as WD1, not WD2)"),
    "text-read-as-wd1": (lambda: TEXT, "WD1", 0, 0, f"{TORN} (the file is text, not WD1 events)"),
    "text-read-as-wd2": (lambda: TEXT, "WD2", 0, 0, "capacity overflow (the file is text, not WD2 events)"),
}


def raised(call: Callable[[], object]) -> tarnkit.DamagedFileError:
    with pytest.raises(tarnkit.DamagedFileError) as caught:
        call()
    return caught.value


def skipped_by_read_many(path: str, reader_type: str) -> tarnkit.DamagedFileError:
    table = tarnkit.read_many([path], reader_type, errors="skip")
    assert len(table) == 0 and [record.path for record in table.skipped] == [path]
    error = table.skipped[0].error
    assert isinstance(error, tarnkit.DamagedFileError)
    return error


def recorded(damage: tarnkit.Damage | None, path: str) -> tarnkit.DamagedFileError:
    assert damage is not None
    return damage.error(path)


SURFACES: dict[str, Callable[[str, str], tarnkit.DamagedFileError]] = {
    "read_events": lambda path, reader_type: raised(lambda: tarnkit.read_events(path, reader_type)),
    "read_events-stop": lambda path, reader_type: recorded(
        tarnkit.read_events(path, reader_type, errors="stop").damage, path),
    "iterate_events": lambda path, reader_type: raised(lambda: list(tarnkit.iterate_events(path, reader_type))),
    "iterate_events-stop": lambda path, reader_type: recorded(
        list(tarnkit.iterate_events(path, reader_type, step_size=1, errors="stop"))[-1].damage, path),
    "open": lambda path, reader_type: raised(lambda: list(tarnkit.open(path, reader_type))),
    "read_many": lambda path, reader_type: raised(lambda: tarnkit.read_many([path], reader_type)),
    "read_many-skip": skipped_by_read_many,
}


@pytest.mark.parametrize("surface", SURFACES)
@pytest.mark.parametrize("case", WRONG)
def test_a_file_whose_first_headers_are_not_the_named_format_is_damage(tmp_path, case, surface):
    make, reader_type, event_index, byte_offset, reason = WRONG[case]
    path = write(tmp_path / "run.dat", make())
    error = SURFACES[surface](path, reader_type)
    assert (error.path, error.event_index, error.byte_offset, error.reason) == (path, event_index, byte_offset, reason)


@pytest.mark.parametrize("case", WRONG)
def test_errors_stop_keeps_the_events_before_the_damage_and_no_torn_tail(tmp_path, case):
    make, reader_type, event_index, _, _ = WRONG[case]
    path = write(tmp_path / "run.dat", make())
    table = tarnkit.read_events(path, reader_type, errors="stop")
    steps = list(tarnkit.iterate_events(path, reader_type, step_size=1, errors="stop"))
    for last in (table, steps[-1]):
        assert (last.damage is not None, last.trailing_bytes) == (True, 0)
    assert len(table) == sum(len(step) for step in steps) == event_index


def run_with_text_samples(events: int) -> bytes:
    # Samples whose bytes are all printable: the headers' zero bytes still tell a run from text.
    return wd1_bytes(Wd1Event(samples=[0x6548] * 300, board_id=1, event_counter=n) for n in range(events))


# Runs cut short, which read as nothing else: the torn event is left out quietly, as EventReader leaves it.
CUT_SHORT = {
    "in-its-first-event": (run_with_text_samples(1)[:400], 0),
    "after-three-events": (run_with_text_samples(4)[:3 * 624 + 100], 3),
    "wd2-after-two-events": (wd2_bytes([Wd2Event([1000.0] * 8, event_counter=n) for n in range(3)], 1)[:2 * 56 + 30], 2),
}


@pytest.mark.parametrize("case", CUT_SHORT)
def test_a_run_cut_short_keeps_its_torn_tail_quietly(tmp_path, case):
    content, events = CUT_SHORT[case]
    reader_type = "WD2" if case.startswith("wd2") else "WD1"
    path = write(tmp_path / "run.dat", content)
    table = tarnkit.read_events(path, reader_type)
    assert (len(table), table.damage, table.trailing_bytes > 0) == (events, None, True)
    assert len(list(tarnkit.open(path, reader_type))) == events
    assert len(tarnkit.read_many([path], reader_type)) == events


def test_an_empty_file_is_an_empty_table(tmp_path):
    path = write(tmp_path / "run.dat", b"")
    table = tarnkit.read_events(path, "WD1")
    assert (len(table), table.damage, table.trailing_bytes) == (0, None, 0)


# A stream's start cannot be read again as the other format; the bytes the reader kept of it tell text.
STREAMED = {
    "text-read-as-wd1": (TEXT, "WD1", (0, 0, "its payload runs past the end of the stream (the stream is text, not WD1 events)")),
    "text-read-as-wd2": (TEXT, "WD2", (0, 0, "capacity overflow (the stream is text, not WD2 events)")),
    "run-cut-short-in-its-first-event": (CUT_SHORT["in-its-first-event"][0], "WD1", None),
}
# Writes the file named by its argument to its standard output, a pipe.
CAT = "import shutil, sys; shutil.copyfileobj(open(sys.argv[1], 'rb'), sys.stdout.buffer)"


@pytest.mark.parametrize("source", ["pipe", "file-object"])
@pytest.mark.parametrize("case", STREAMED)
def test_a_stream_of_text_is_damage_and_a_stream_cut_short_is_not(tmp_path, case, source):
    content, reader_type, damage = STREAMED[case]
    path = write(tmp_path / "run.dat", content)
    if source == "pipe":
        writer = subprocess.Popen([sys.executable, "-c", CAT, path], stdout=subprocess.PIPE)
        stream = writer.stdout
    else:
        stream = io.BytesIO(content)
    try:
        if damage is None:
            table = tarnkit.read_events(stream, reader_type)
            assert (len(table), table.damage, table.trailing_bytes) == (0, None, len(content))
        else:
            error = raised(lambda: tarnkit.read_events(stream, reader_type))
            assert (error.event_index, error.byte_offset, error.reason) == damage
    finally:
        if source == "pipe":
            writer.stdout.close()
            assert writer.wait(timeout=60) == 0

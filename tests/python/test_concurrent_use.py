"""Use of an EventReader by Python code that runs inside one of its own steps: refused at once with
RuntimeError, the running step undisturbed.

Python code runs inside a step when the step goes through the import system: the first event of a
process loads NumPy's C API with an import, which calls builtins.__import__. A replaced __import__
is therefore a deterministic hook, in a fresh process."""

from __future__ import annotations

import json
import os
import random
import sys
import sysconfig
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from support.event_files import Wd1Event, Wd2Event, skewed_sample_counts, wd1_bytes, wd2_bytes, write
from support.children import run_script
from support.children import run_for_result
from tarn import EventReader
from tarnkit._lowlevel import FileReader

NESTED_USE = """
    import builtins, json, sys
    from tarn import EventReader

    reader = EventReader(sys.argv[1], sys.argv[2])
    attempts = []
    real_import = builtins.__import__

    def attempt(call):
        try:
            call()
            return "allowed"
        except RuntimeError as error:
            return [type(error).__name__, list(error.args)]

    def import_inside_the_step(*args, **kwargs):
        if not attempts:
            attempts.append(attempt(lambda: next(reader)))
            attempts.append(attempt(lambda: iter(reader)))
        return real_import(*args, **kwargs)

    builtins.__import__ = import_inside_the_step
    first = next(reader)
    builtins.__import__ = real_import
    after = [event["event_counter"] for event in reader]
    print(json.dumps({"attempts": attempts, "first": first["event_counter"], "after": after,
                      "iter": iter(reader) is reader}))
"""


FILES = {
    "WD1": lambda: wd1_bytes([Wd1Event(samples=[n], event_counter=n) for n in range(3)]),
    "WD2": lambda: wd2_bytes([Wd2Event(values=[1.0, 2.0], event_counter=n) for n in range(3)], channel_count=1),
}


@pytest.mark.parametrize("reader_type", FILES)
def test_nested_use_during_a_step_is_refused(tmp_path, reader_type):
    path = write(tmp_path / "events", FILES[reader_type]())
    result = json.loads(run_script(NESTED_USE, path, reader_type).stdout)
    assert result == {
        "attempts": [["RuntimeError", ["Already borrowed"]], ["RuntimeError", ["Already mutably borrowed"]]],
        # The refused calls neither consumed an event nor left the reader in use.
        "first": 0,
        "after": [1, 2],
        "iter": True,
    }


# ---- Threads -------------------------------------------------------------------------------------
# The module never releases the interpreter lock during a step, except once per process: the first
# event loads NumPy's C API, and the wait for that one-time load runs without the lock. Python
# switches threads between steps (made very frequent here), so threads sharing one reader take turns
# step by step. A thread that arrives during the first step is refused with "Already borrowed" and
# retries; it never loses or repeats an event. Observed on this machine: with 8 threads, about a
# million refused calls while the first step loads NumPy, and none in any later step.

SHARED_READER = """
    import sys, threading, tarn

    path, reader_type, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.setswitchinterval(1e-6)

    def race(reader):
        seen = [[] for _ in range(threads)]
        refusals = {}  # (message, events delivered before the refused call began): how many
        wrong = []  # counters of events whose first sample is not the one written for them
        delivered = []
        start = threading.Barrier(threads)

        def take(mine):
            start.wait()
            while True:
                before = len(delivered)
                try:
                    event = next(reader)
                except StopIteration:
                    return
                except RuntimeError as error:
                    key = (str(error), before)
                    refusals[key] = refusals.get(key, 0) + 1
                    continue
                counter = event["event_counter"]
                mine.append(counter)
                delivered.append(counter)
                if event["data"][0] != counter % 65536:
                    wrong.append(counter)

        workers = [threading.Thread(target=take, args=(mine,)) for mine in seen]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        return {"seen": seen, "refusals": [[*key, count] for key, count in refusals.items()], "wrong": wrong}

    # The first race starts on a fresh process: its first step loads NumPy. The second runs after.
    report(first=race(tarn.EventReader(path, reader_type)), second=race(tarn.EventReader(path, reader_type)))
"""

EVENTS = 20_000
MANY_EVENTS = {
    "WD1": lambda: wd1_bytes([Wd1Event(samples=[n % 65536, 7], event_counter=n) for n in range(EVENTS)]),
    "WD2": lambda: wd2_bytes(
        [Wd2Event(values=[float(n), 1.0, 2.0, 3.0], event_counter=n) for n in range(EVENTS)], channel_count=2
    ),
}


@pytest.mark.parametrize("reader_type", MANY_EVENTS)
def test_threads_sharing_a_reader_get_every_event_exactly_once(tmp_path, reader_type):
    path = write(tmp_path / "events", MANY_EVENTS[reader_type]())
    result = run_for_result(SHARED_READER, path, reader_type, "8")
    for race in (result["first"], result["second"]):
        counters = [counter for mine in race["seen"] for counter in mine]
        assert sorted(counters) == list(range(EVENTS))
        # Each thread sees its events in file order: steps never overlap or reorder.
        assert all(mine == sorted(mine) for mine in race["seen"])
        assert race["wrong"] == []
        # Refusals happen only while the very first step of the process runs (no event delivered yet).
        assert all(refusal[:2] == ["Already borrowed", 0] for refusal in race["refusals"]), race["refusals"]
    assert result["second"]["refusals"] == []


def numbered_file(index: int) -> tuple[str, bytes, list[tuple[int, list]]]:
    """File `index` of the many-readers run, WD1, WD2 with three channels or WD2 with one in turn,
    with samples that name the file and the event: the format name, the bytes, and
    (event_counter, samples) of each event."""
    if index % 3 == 0:
        wd1 = [
            Wd1Event(samples=[(index * 1000 + k + j) % 65536 for j in range(k % 60)], event_counter=k) for k in range(300)
        ]
        return "WD1", wd1_bytes(wd1), [(event.event_counter, list(event.samples)) for event in wd1]
    channels = 3 if index % 3 == 1 else 1
    # The first two events alike, as the channel probe wants them; samples from 1000.0 up.
    sample_counts = [5 if k < 2 else 5 + k % 40 for k in range(300)]
    wd2 = [
        Wd2Event(values=[1000.0 + index + k + j for j in range(channels * n)], event_counter=k)
        for k, n in enumerate(sample_counts)
    ]
    return "WD2", wd2_bytes(wd2, channels), [(event.event_counter, list(event.values)) for event in wd2]


def test_many_readers_in_threads_at_once(tmp_path):
    files = [numbered_file(index) for index in range(24)]
    paths = [write(tmp_path / f"events{index}", content) for index, (_, content, _) in enumerate(files)]
    start = threading.Barrier(len(files))

    def read(index):
        reader = EventReader(paths[index], files[index][0])
        start.wait()
        events = [(event["event_counter"], event["data"].tolist()) for event in reader]
        return events, next(reader, None)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with ThreadPoolExecutor(len(files)) as pool:
            results = list(pool.map(read, range(len(files))))
    finally:
        sys.setswitchinterval(previous)
    for (reader_type, _, expected), (events, after_end) in zip(files, results):
        assert events == expected, reader_type
        assert after_end is None


def test_threads_sharing_a_chunk_reader_get_every_event_exactly_once(tmp_path):
    # A call reads without the interpreter lock; a thread arriving meanwhile waits for it on either
    # build, as EventReader's steps are taken in turn: none is refused, no event is lost or decoded twice.
    path = write(tmp_path / "events", MANY_EVENTS["WD1"]())
    seen = [[] for _ in range(8)]
    refusals = set()
    start = threading.Barrier(len(seen))

    def take(reader, mine):
        start.wait()
        while True:
            try:
                table, stop = reader.decode(max_events=100)
            except RuntimeError as error:
                refusals.add(str(error))
                continue
            mine.extend(table.event(index)["event_counter"] for index in range(len(table)))
            if stop.reason == "end":
                return

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with FileReader(path, "WD1") as reader:
            workers = [threading.Thread(target=take, args=(reader, mine)) for mine in seen]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
    finally:
        sys.setswitchinterval(previous)
    assert sorted(counter for mine in seen for counter in mine) == list(range(EVENTS))
    assert all(mine == sorted(mine) for mine in seen)
    assert refusals == set()


POSITION_STEP = 10_000


def test_a_reader_polled_while_another_thread_decodes_tells_only_where_a_call_ended(tmp_path):
    # A progress display reads the position from its own thread while a step decodes without the
    # interpreter lock: it sees where the last call left off, never a spot inside the running call
    # (one decode of a FileReader is one call; a stream's decode is a call per piece pushed).
    positions = ("offset", "event_index")
    counts = skewed_sample_counts("zero-suppressed", 100_000, random.Random(7))
    path = write(tmp_path / "run", wd1_bytes(Wd1Event(samples=[5] * count, event_counter=n)
                                             for n, count in enumerate(counts)))

    def decode_all(reader):
        while reader.decode(max_events=POSITION_STEP)[1].reason != "end":
            pass

    expected = {name: set() for name in positions}
    reader = FileReader(path, "WD1")
    while True:
        for name in positions:
            expected[name].add(getattr(reader, name))
        if reader.decode(max_events=POSITION_STEP)[1].reason == "end":
            break
    for name in positions:
        expected[name].add(getattr(reader, name))

    seen = {name: set() for name in positions}
    reader = FileReader(path, "WD1")
    decoding = threading.Thread(target=decode_all, args=(reader,))
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        decoding.start()
        while decoding.is_alive():
            for name in positions:
                seen[name].add(getattr(reader, name))
        decoding.join()
    finally:
        sys.setswitchinterval(previous)
    assert len(expected["event_index"]) > 5
    for name in positions:
        assert seen[name] <= expected[name], name


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded CPython")
def test_importing_the_modules_leaves_the_interpreter_lock_off():
    # Without PYTHON_GIL=0 a free-threaded CPython turns the lock back on, with a RuntimeWarning,
    # for a module that does not declare it can run without.
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    result = run_for_result(
        """
        import sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tarn, tarnkit._bulk
        report(enabled=sys._is_gil_enabled(), warnings=[str(warning.message) for warning in caught])
        """,
        env=env,
    )
    assert (result["enabled"], result["warnings"]) == (False, [])

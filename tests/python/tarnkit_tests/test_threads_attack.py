"""Threaded reads attacked: a file renamed over the path while threads read it, and Ctrl-C in the
middle of a threaded decode of a large file."""

from __future__ import annotations

import os
import shutil
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import tarnkit
from support.children import run_for_result
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write
from tarnkit import _lowlevel

# ---- A file renamed over the path mid-read -----------------------------------------------------


def wd1_file(counts: list[int], base: int) -> bytes:
    """Events of these sample counts; `base` sets their counters and samples, so two files of one
    shape frame alike and differ in every event."""
    return wd1_bytes(Wd1Event([(base + n + k) % 65536 for k in range(count)], board_id=base, event_counter=base + n)
                     for n, count in enumerate(counts))


def wd2_file(base: int) -> bytes:
    events = (Wd2Event([float(base + n + k) for k in range(3 * 50)], event_counter=base + n) for n in range(240))
    return wd2_bytes(events, 3)


VARIED = [0, 1, 64, 900, 0, 3000, 3, 64] * 30
SHAPES = {
    "WD1-uniform": ("WD1", lambda base: wd1_file([120] * 240, base)),
    "WD1-varied": ("WD1", lambda base: wd1_file(VARIED, base)),
    "WD2-multi": ("WD2", wd2_file),
}


def columns(table: tarnkit.EventTable) -> dict[str, Any]:
    """Everything a table holds, for comparing two exactly."""
    held: dict[str, Any] = {key: np.asarray(table[key]).tolist() for key in table.keys()}
    held["values"] = table.values.tobytes()
    held["offsets"] = np.asarray(table.offsets).tolist()
    return held


def replace_open_file(replacement: Path, path: Path) -> None:
    """os.replace, skipping the test where the system refuses to replace a file that is open
    (Windows without POSIX rename semantics): nothing can be spliced in there."""
    try:
        os.replace(replacement, path)
    except PermissionError:
        pytest.skip("an open file cannot be replaced here")


def read_after_rename(how: str, path: Path, replacement: Path, reader_type: str,
                      monkeypatch: pytest.MonkeyPatch) -> Iterator[tarnkit.EventTable]:
    """The tables of a threaded read of `path` that has opened the file when `replacement` is
    renamed over the path, before any thread starts."""
    if how == "iterate_events":
        steps = tarnkit.iterate_events(path, reader_type, step_size=60, threads=4)
        yield next(steps)
        replace_open_file(replacement, path)
        yield from steps
        return
    # read_events opens the file and decodes it in one call: the rename goes between the two.
    decode = _lowlevel.FileReader.decode

    def renamed_then_decoded(self: _lowlevel.FileReader, **arguments: Any) -> Any:
        if replacement.exists():
            replace_open_file(replacement, path)
        return decode(self, **arguments)

    monkeypatch.setattr(_lowlevel.FileReader, "decode", renamed_then_decoded)
    yield tarnkit.read_events(path, reader_type, threads=4)


@pytest.mark.parametrize("how", ["read_events", "iterate_events"])
@pytest.mark.parametrize("shape", SHAPES)
def test_a_file_renamed_over_the_path_is_not_read(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, how: str,
                                                  shape: str) -> None:
    reader_type, make = SHAPES[shape]
    monkeypatch.setattr(_lowlevel, "MIN_RANGE_BYTES", 0)  # every step split between the threads
    path = tmp_path / "run"
    write(path, make(1))
    original = tmp_path / "original"
    shutil.copyfile(path, original)
    replacement = tmp_path / "replacement"
    write(replacement, make(7))
    expected = columns(tarnkit.read_events(original, reader_type, threads=1))
    assert expected != columns(tarnkit.read_events(replacement, reader_type, threads=1))

    tables = list(read_after_rename(how, path, replacement, reader_type, monkeypatch))
    assert not replacement.exists()  # renamed while the file was open
    assert columns(tarnkit.concatenate(tables)) == expected


# ---- Ctrl-C during a threaded decode -------------------------------------------------------------

FILE_BYTES = 512 << 20


@pytest.fixture(scope="module")
def large_file(tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    """512 MiB of WD1 events of 1,000 samples, written as real data (no holes) in 8 MiB blocks."""
    path = tmp_path_factory.mktemp("large") / "large.wd1"
    event = Wd1Event(list(range(1000))).to_bytes()
    block = np.frombuffer(event * ((8 << 20) // len(event)), np.uint8)
    with open(path, "wb") as out:
        while out.tell() < FILE_BYTES:
            block.tofile(out)
    yield str(path)
    path.unlink()


INTERRUPTED_READ = r"""
    import os, re, signal, sys, threading, time
    import tarnkit

    path, how = sys.argv[1:]

    def tasks():
        return len(os.listdir("/proc/self/task"))

    def bytes_read():
        with open("/proc/self/io") as io:
            return int(re.search(r"rchar: (\d+)", io.read()).group(1))

    before = tasks()
    sent = []

    def interrupt_once_reading():
        # The decode's threads have started: the read is under way. Ctrl-C, as the terminal sends it.
        while tasks() <= before + 1:  # + 1: this thread
            time.sleep(0.0005)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    watcher = threading.Thread(target=interrupt_once_reading, daemon=True)
    read_before = bytes_read()
    watcher.start()
    try:
        if how == "read_events":
            tarnkit.read_events(path, "WD1", threads=4)
        elif how == "iterate_events":
            for _ in tarnkit.iterate_events(path, "WD1", threads=4, step_size="1 GiB"):
                pass
        else:
            tarnkit.read_many([path], "WD1", threads=4)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    caught = time.monotonic()
    read = bytes_read() - read_before
    watcher.join(60)
    report(outcome=outcome, latency=caught - sent[0] if sent else None, read=read, tasks_before=before,
           tasks_after=tasks())
"""


@pytest.mark.xdist_group("threads-large-file")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads and bytes read in /proc")
@pytest.mark.parametrize("how", ["read_events", "iterate_events", "read_many"])
def test_ctrl_c_stops_a_threaded_read_at_once(large_file: str, how: str) -> None:
    result = run_for_result(INTERRUPTED_READ, large_file, how)
    assert result["outcome"] == "KeyboardInterrupt", result
    # The only timing asserted, and generously: it was 0.05-0.4 s on 512 MiB and 1.4-3.9 s on 2 GB
    # when the threads were joined before the handler ran; now about the interrupt check's period.
    assert result["latency"] < 1.0, result
    # The threads stopped where they were rather than decoding the rest of the file.
    assert result["read"] < FILE_BYTES * 3 // 4, result
    assert result["tasks_after"] == result["tasks_before"], result

"""Under `make test-asan`: the leak check at exit still sees tarn's own memory through the
suppressions of tests/python/asan/lsan.supp, which may only cover the interpreter's.

A fresh interpreter reads one event and either drops everything or keeps a reference it never
gives back; only the latter may end in a leak report, and that report must name tarn's allocation.
Outside a sanitizer run there is no leak check to observe, and the tests skip."""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import pytest
from support.environment import UNDER_ASAN
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write

pytestmark = pytest.mark.skipif(not UNDER_ASAN, reason="needs the ASan runtime preloaded (make test-asan)")

SCRIPT = """
    import ctypes, sys, tarn
    reader = tarn.EventReader(sys.argv[1], sys.argv[2])
    event = next(reader)
    assert event["data"].size == 3000
    if sys.argv[3] == "array":
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(event["data"]))
    elif sys.argv[3] == "reader":
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(reader))
    del reader, event
"""

FILES = {
    "WD1": lambda: wd1_bytes([Wd1Event(samples=list(range(3000)))] * 2),
    "WD2": lambda: wd2_bytes([Wd2Event(values=[0.5] * 3000, event_counter=n) for n in range(2)], channel_count=1),
}


def run(path: str, reader_type: str, keep: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SCRIPT), path, reader_type, keep],
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.parametrize("reader_type", FILES)
def test_a_clean_run_passes_the_leak_check(tmp_path, reader_type):
    done = run(write(tmp_path / "events", FILES[reader_type]()), reader_type, "nothing")
    assert done.returncode == 0, done.stderr
    assert "LeakSanitizer" not in done.stderr


# A leaked array holds its sample buffer, a leaked reader its read buffer (6000 or 12000 and 8192
# bytes), both from tarn's allocator. The report names tarn's code: the allocator, or the payload
# reader that calls it when the allocator's frame is gone in a tail call to realloc.
@pytest.mark.parametrize(("keep", "size"), [("array", {"WD1": 6000, "WD2": 12000}), ("reader", 8192)])
@pytest.mark.parametrize("reader_type", FILES)
def test_a_leak_of_tarn_memory_is_reported(tmp_path, reader_type, keep, size):
    done = run(write(tmp_path / "events", FILES[reader_type]()), reader_type, keep)
    assert done.returncode != 0, done.stderr
    assert "ERROR: LeakSanitizer: detected memory leaks" in done.stderr
    leaked = size[reader_type] if isinstance(size, dict) else size
    report = next(block for block in done.stderr.split("\n\n") if f"leak of {leaked} byte(s)" in block)
    assert re.search(r" src/(memory/core_allocator\.cpp|readers/sample_payload\.hpp):", report), report

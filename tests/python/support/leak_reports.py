"""A pytest plugin for `make test-asan` (mk/asan.mk loads it with -p): sends the sanitizer reports
of pytest-xdist's worker processes to files, one per worker, in the folder TARN_LEAK_REPORTS names.

LeakSanitizer checks a process as it exits and makes it exit with an error when it found a leak. For
pytest's own process that fails the run; xdist's workers, where the tests run, exit after they have
reported their results and nobody reads how they exit, so a leak in a test printed a report and the
run still passed. With the reports in files, mk/asan.mk fails the run when any worker wrote one.
Only the workers' own reports go there: the child processes of tests inherit none of this and keep
writing theirs to stderr, where the tests that start them read them.
"""

from __future__ import annotations

import ctypes
import os
from pathlib import Path

import pytest


def pytest_configure(config: pytest.Config) -> None:
    worker = getattr(config, "workerinput", None)
    set_report_path = getattr(ctypes.CDLL(None), "__sanitizer_set_report_path", None)
    if worker is None or set_report_path is None:
        return
    folder = Path(os.environ["TARN_LEAK_REPORTS"])
    folder.mkdir(parents=True, exist_ok=True)
    set_report_path(os.fsencode(folder / worker["workerid"]))  # the runtime adds .<pid>

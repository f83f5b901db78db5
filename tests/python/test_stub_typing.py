"""The installed stub types each format's events exactly: checked with mypy --strict on small scripts."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
from support.environment import UNDER_ASAN

pytest.importorskip("mypy")
pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="type checking does not touch the extension's memory")

SCRIPTS = Path(__file__).parent / "typed"


def mypy(*targets: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    # The scripts' own folder as working directory, so that the installed tarn is checked, not
    # a source tree; no cache, so that an older stub is never reused.
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir=/dev/null",
                           *targets], cwd=cwd, capture_output=True, text=True, check=False)


def test_events_are_typed_per_format():
    done = mypy("reader_use.py", cwd=SCRIPTS)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_key_of_the_other_format_is_refused():
    done = mypy("wrong_key.py", cwd=SCRIPTS)
    assert done.returncode == 1
    assert 'TypedDict "Wd1Event" has no key "channels"' in done.stdout

"""The installed tarnkit package type-checks under mypy --strict, pandas and pyarrow stubs or not."""

from __future__ import annotations

import subprocess
import sys

import pytest
from support.environment import UNDER_ASAN

pytest.importorskip("mypy")


@pytest.mark.skipif(UNDER_ASAN, reason="type checking does not touch the extension's memory")
def test_the_package_is_strictly_typed(tmp_path):
    # From an empty folder, so the installed package is checked, not a source tree.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir=/dev/null",
                           "-p", "tarnkit"], cwd=tmp_path, capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stdout + done.stderr

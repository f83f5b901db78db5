"""What a test can see of the process itself: the files it holds open, and scripts run in a fresh
interpreter (for behaviour that happens once per process or writes to standard error)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def open_descriptors(path: str) -> int:
    """How many file descriptors of this process refer to `path`."""
    target = os.path.realpath(path)
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == target:
                count += 1
        except OSError:
            pass  # the descriptor of the listing itself, closed by now
    return count


def run_script(script: str, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """Runs `script` in a new interpreter of this Python with `args` as sys.argv[1:]; `env` replaces
    the environment when given. Fails the test unless the script exits with status 0."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert done.returncode == 0, f"exit {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done

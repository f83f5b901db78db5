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


if sys.platform == "win32":
    import ctypes
    from ctypes import wintypes

    _kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _kernel32.CreateFileW.restype = wintypes.HANDLE
    _kernel32.CreateFileW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, wintypes.LPVOID,
                                      wintypes.DWORD, wintypes.DWORD, wintypes.HANDLE]  # fmt: skip
    _kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    _GENERIC_READ, _OPEN_EXISTING, _ERROR_SHARING_VIOLATION = 0x80000000, 3, 32
    _INVALID_HANDLE = wintypes.HANDLE(-1).value

    def open_descriptors(path: str) -> int:  # noqa: F811 - the Windows form of the same question
        """Whether a handle holds `path` open, as 0 or 1: Windows lists no handles by file, but while
        one is open, a handle that shares nothing with others cannot be had."""
        handle = _kernel32.CreateFileW(path, _GENERIC_READ, 0, None, _OPEN_EXISTING, 0, None)
        if handle != _INVALID_HANDLE:
            _kernel32.CloseHandle(handle)
            return 0
        if ctypes.get_last_error() == _ERROR_SHARING_VIOLATION:
            return 1
        raise ctypes.WinError(ctypes.get_last_error())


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

"""What a test can see of its own process: the files it holds open."""

from __future__ import annotations

import os
import sys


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


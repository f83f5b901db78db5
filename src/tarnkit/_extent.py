"""How much of a file tarnkit reads before it decides something about it: the WD2 layout probe's
extent, for files still being written (settling the layout on less could give a decision that the
complete file would not get), and the refusal of files that have no extent at all."""

from __future__ import annotations

import os
import stat

from tarnkit import _bulk

# What a path that is neither a regular file nor a directory leads to, as its mode tells.
_NOT_REGULAR = (
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def wd2_probe_extent(path: str) -> int | None:
    """The bytes from the start of the file that the WD2 layout probe reads, as its first header
    tells them; None while the file is shorter than that header. The compiled module decides."""
    with open(path, "rb") as handle:
        start = handle.read(64)  # more than any first header
    return _bulk.wd2_probe_extent(start)


def require_regular_file(path: str, purpose: str) -> os.stat_result:
    """The file's status; raises ValueError naming what the path leads to when it is a pipe, device
    or socket, before anything opens it: opening a named pipe blocks until a writer comes and
    reading it takes the bytes from whoever else reads it, and a device may never end. `purpose`
    says what needs a regular file. A directory is left to the open that follows, which refuses
    it with the system's own error, as does a missing file here."""
    status = os.stat(path)
    for test, kind in _NOT_REGULAR:
        if test(status.st_mode):
            raise ValueError(f"{path}: {kind}, not a regular file; {purpose}")
    return status

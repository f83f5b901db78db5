"""What a reading function was given, told once: a file, a path to what is read once (a pipe, FIFO,
character device or socket; standard input as "/dev/stdin"), a Python binary file object, or an
fsspec URL ("s3://bucket/run42.wd2", "https://..."). The entry points classify their argument
here, and everything after them asks the Source, never the argument, how it is read."""

from __future__ import annotations

import builtins
import io
import os
import stat
import sys
from dataclasses import dataclass
from typing import IO, Any, Literal, Union

from tarnkit._arrivals import object_name
from tarnkit._lowlevel import PathArg
from tarnkit._remote import open_url

# What the reading functions take: a path, or what is read as a stream (a binary file object, an
# fsspec URL; paths to pipes and devices are streams too), or a Source already classified.
SourceArg = Union[PathArg, IO[bytes], "Source"]

Kind = Literal["file", "stream-path", "file-object", "url"]

# Paths whose mode says they are read once, front to back (a block device seeks like a file).
_STREAM_MODES = (stat.S_ISFIFO, stat.S_ISCHR, stat.S_ISSOCK)
# URL schemes that name a local path: such a "URL" is taken as the path it is spelled as.
_LOCAL_SCHEMES = ("", "file")


@dataclass(frozen=True)
class Source:
    """One source of events, classified.

    kind: "file" (a path the file reader opens, seeks and may read again; a path that is missing
    or is no path at all is one too, and its open fails as ever), "stream-path" (a path to what is
    read once), "file-object" or "url". `given` is the argument as the caller gave it, `name` what
    errors and tables call it. `standard_input`: the command's "-"."""

    kind: Kind
    given: Any
    name: str
    standard_input: bool = False

    @property
    def read_once(self) -> bool:
        """Read front to back, once: no start to look at again, no offset to seek to."""
        return self.kind != "file"

    @property
    def local(self) -> bool:
        """A path on this machine (a file or what a path leads to), which follow can watch."""
        return self.kind in ("file", "stream-path")

    def open(self, storage_options: dict[str, Any] | None = None) -> tuple[IO[bytes], bool]:
        """A binary file over a read-once source, and whether tarnkit opened it (and so closes it)."""
        if self.kind == "file-object":
            return self.given, False
        if self.kind == "url":
            return open_url(self.given, storage_options), True
        # Unbuffered: each read is one system call, which waits only for what the pipe has.
        return builtins.open(self.given, "rb", buffering=0), True

    def status(self) -> os.stat_result | None:
        """The status of the file this source reads, where one can be told: the file a path leads
        to, a file object's through its descriptor. None for a URL or bytes in memory, or a file
        gone: its own read reports that. What an output must not be."""
        try:
            if self.kind == "url":
                return None
            if self.kind == "file-object":
                fileno = getattr(self.given, "fileno", None)
                return os.fstat(fileno()) if callable(fileno) else None
            return os.stat(self.given)
        except (OSError, ValueError, TypeError, io.UnsupportedOperation):
            return None

    def input_name(self) -> str:
        """How a message naming the output as this input calls it."""
        if self.standard_input:
            return "read as standard input"
        if self.kind != "file-object":
            return self.name
        name = getattr(self.given, "name", None)
        return f"open as {name}" if isinstance(name, str) else f"open as {type(self.given).__name__}"


def classify(source: object) -> Source:
    """The Source `source` is; a Source is taken as it is. Nothing is opened: a path is looked up
    (os.stat) to tell a file from a pipe or device, and a path that cannot be looked up (missing,
    not a path) is a file, whose open then fails with the system's own error."""
    if isinstance(source, Source):
        return source
    if not isinstance(source, (str, bytes, os.PathLike)):
        if callable(getattr(source, "read", None)):
            return Source("file-object", source, object_name(source))
        return Source("file", source, repr(source))
    if isinstance(source, str) and "://" in source and source.split("://", 1)[0].lower() not in _LOCAL_SCHEMES:
        return Source("url", source, source)
    name = os.fsdecode(source)
    try:
        mode = os.stat(source).st_mode
    except (OSError, ValueError):
        return Source("file", source, name)
    return Source("stream-path" if any(test(mode) for test in _STREAM_MODES) else "file", source, name)


def standard_input() -> Source:
    """The process's standard input, read once as a stream."""
    stdin = sys.stdin.buffer
    return Source("file-object", stdin, object_name(stdin), standard_input=True)

"""tarnkit's exceptions, every public one here, the record of damage for errors="stop", and the
record of a file that read_many(errors="skip") left out."""

from __future__ import annotations

import os
from dataclasses import dataclass

from tarnkit._distribution import DISTRIBUTION


class DamagedFileError(Exception):
    """A header claims a payload length no event can have (where EventReader raises its internal
    fault "capacity overflow"). Nothing after it can be framed reliably."""

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], event_index: int, byte_offset: int,
                 reason: str = "capacity overflow") -> None:
        shown = os.fsdecode(path)
        super().__init__(f"{shown}: event {event_index} at byte offset {byte_offset} is damaged: {reason}")
        self.path = path
        self.event_index = event_index
        self.byte_offset = byte_offset
        self.reason = reason

    def __reduce__(self) -> tuple[type[DamagedFileError], tuple[object, int, int, str]]:
        # Rebuilt from its fields, so it survives pickling (process pools, distributed schedulers).
        return type(self), (self.path, self.event_index, self.byte_offset, self.reason)


@dataclass(frozen=True)
class Damage:
    """Where reading stopped on damage and why: the index of the damaged event in the file and the
    byte offset of its header."""

    event_index: int
    byte_offset: int
    reason: str = "capacity overflow"

    def error(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> DamagedFileError:
        return DamagedFileError(path, self.event_index, self.byte_offset, self.reason)


@dataclass(frozen=True)
class SkippedFile:
    """A file read_many(errors="skip") left out, as given in its paths, and the error reading it
    raised: an OSError (missing, unreadable, too short for its layout probe) or DamagedFileError."""

    path: str
    error: Exception

    @property
    def reason(self) -> str:
        """The error's message (it names the file)."""
        return str(self.error)


class MissingExtraError(ImportError):
    """An optional dependency is not installed; the message names the extra of tarnkit that brings it."""

    def __init__(self, module: str, extra: str, purpose: str) -> None:
        top = module.partition(".")[0]
        # Double quotes: the hint is pasted into cmd.exe and PowerShell too, where single quotes stay part of the word.
        super().__init__(f'{purpose} needs {top}, an optional extra of {DISTRIBUTION}: pip install "{DISTRIBUTION}[{extra}]"',
                         name=top)
        self.extra = extra
        self.purpose = purpose

    def __reduce__(self) -> tuple[type[MissingExtraError], tuple[str, str, str]]:
        return type(self), (self.name or "", self.extra, self.purpose)


class FileChangedError(Exception):
    """The file changed under the reader (it shrank, was replaced or no longer holds the events planned
    from it): what was read no longer describes it."""

    def __init__(self, message: str, path: str) -> None:
        super().__init__(message)
        self.path = path

    def __reduce__(self) -> tuple[type[FileChangedError], tuple[str, str]]:
        return type(self), (self.args[0], self.path)

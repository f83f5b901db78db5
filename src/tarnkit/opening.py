"""A friendly open: the events of EventReader behind a context manager that closes the file, with
the format guessed when not named, damage raised as DamagedFileError and OS errors carrying their
file name and errno; and the guess itself, from the first events' headers."""

from __future__ import annotations

import builtins
import os
from collections.abc import Iterator
from typing import IO, Any, NamedTuple

import numpy as np

from tarnkit._extent import require_regular_file, wd2_probe_extent
from tarnkit._lowlevel import FileReader, PathArg, Reader, probe_layout
from tarnkit._source import classify
from tarnkit.formats import FORMATS, event_format
from tarnkit.reading import event_dicts, named_damage
from tarnkit.streams import StreamReader

# The first events that the guess checks; fewer when the file holds fewer.
GUESS_EVENTS = 8
# The most the guess reads of the file's start, whatever its first header claims: eight events of
# all but extreme runs (a file of larger events opens with its format named).
GUESS_BYTES = 4 << 20
# The start of a file that tells text: a log, a CSV, a listing given where a run was meant.
TEXT_BYTES = 4096
# Characters of text that are not printable ones.
_TEXT_SPACES = frozenset("\t\n\r\f\v")


class EventFile:
    """An open run file: iterate it for EventReader's dicts; use it in a `with` block, or close().
    `path` is the file as given, `reader_type` its format ("WD1" or "WD2")."""

    def __init__(self, path: Any, reader_type: str, storage_options: dict[str, Any] | None = None) -> None:
        source = classify(path)
        self._reader: Reader | None
        if source.read_once:
            # Read once, front to back: a first header's damage is raised with the first event.
            self._reader = StreamReader(source, reader_type, storage_options=storage_options)
            path = source.name
        else:
            path = source.given
            check_readable(path)
            channel_count, damage = probe_layout(path, reader_type)
            if damage is not None:
                raise named_damage(damage, source, reader_type).error(path)
            self._reader = FileReader(path, reader_type, channel_count=channel_count)
        self.path = path
        self.reader_type = reader_type
        # Holds the reader, never `self`: no cycle keeps the file open once the object is dropped.
        self._events = event_dicts(self._reader, source, whole=True)

    def __enter__(self) -> EventFile:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[dict[str, Any]]:
        return self

    def __next__(self) -> dict[str, Any]:
        if self._reader is None:
            raise ValueError(f"{self.path}: the file is closed")
        return next(self._events)

    def close(self) -> None:
        if self._reader is not None:
            self._reader.close()
            self._reader = None

    def __repr__(self) -> str:
        state = "closed" if self._reader is None else "open"
        return f"<tarnkit.EventFile {self.path!r} {self.reader_type} {state}>"


def check_readable(path: str) -> None:
    """Raises what Python's own open raises for a file that cannot be read (FileNotFoundError,
    IsADirectoryError, PermissionError, ... with errno and filename set). The compiled reader
    raises EventReader's exceptions, whose errno stays None."""
    with builtins.open(path, "rb"):
        pass


def open(path: str | os.PathLike[str] | IO[bytes], reader_type: str | None = None, *,
         storage_options: dict[str, Any] | None = None) -> EventFile:
    """Opens a WD1 or WD2 file for iteration over its events; with reader_type None the format is
    guessed (guess_format), and a file that cannot be told raises ValueError with the reason.
    Pipes, devices, binary file objects and fsspec URLs are read once as streams (see read_events),
    with the format named."""
    source = classify(path)
    if reader_type is not None and source.read_once:
        if reader_type not in FORMATS:
            raise ValueError(f"reader_type must be 'WD1', 'WD2' or None, not {reader_type!r}")
        return EventFile(source, reader_type, storage_options)
    if not source.local:
        raise ValueError(f"{source.name}: the format of a stream is not guessed: give reader_type 'WD1' or 'WD2'")
    file_path = os.fspath(source.given)
    if reader_type is None:
        guess = _format_guess(file_path)
        if guess.format is None:
            raise ValueError(f"{file_path}: cannot tell the format: {guess.reason}")
        reader_type = guess.format
    elif not isinstance(reader_type, str) or reader_type.upper() not in FORMATS:
        raise ValueError(f"reader_type must be 'WD1', 'WD2' or None, not {reader_type!r}")
    else:
        reader_type = reader_type.upper()
    return EventFile(file_path, reader_type)


class _FormatGuess(NamedTuple):
    """The guessed format ("WD1", "WD2" or None) and why."""

    format: str | None
    reason: str


def guess_format(path: str | os.PathLike[str]) -> str | None:
    """"WD1" or "WD2" when the first events' headers read as that format and not as the other,
    else None. Reads up to the first 8 events of the file in each format and keeps the format under
    which they look like a run: WD1 sizes whole samples long, one board, rising counters; WD2 layout
    settled by the probe, rising counters and one sampling period. Only the start of the file is
    read, at most GUESS_BYTES. OS errors (a missing file) are raised; a named pipe or device (which
    has no start to read again, or no end) raises ValueError before it is opened. `tarnkit.open` without a format, and the `tarnkit`
    command without --format, say why a file cannot be told."""
    return _format_guess(path).format


def _format_guess(path: str | os.PathLike[str]) -> _FormatGuess:
    """guess_format's guess, and why: the reason is what open and the command tell a user whose
    file cannot be told."""
    path = os.fspath(path)
    size = require_regular_file(path, "the format is guessed from a file's first events").st_size
    check_readable(path)
    if size == 0:
        return _FormatGuess(None, "the file is empty")
    if size < min(form.header_bytes for form in FORMATS.values()):
        return _FormatGuess(None, "the file is shorter than one event header")
    why_not = {name: _why_not(path, name) for name in FORMATS}
    fits = [name for name in FORMATS if why_not[name] is None]
    if len(fits) == 1:
        other = next(name for name in FORMATS if name != fits[0])
        return _FormatGuess(fits[0], f"the first events read as {fits[0]}; as {other}: {why_not[other]}")
    if fits:
        return _FormatGuess(None, "the first events read as WD1 and as WD2 alike")
    return _FormatGuess(None, "neither format reads the first events")


def other_format_hint(path: PathArg, reader_type: str) -> str:
    """" (its first headers read as WD1, not WD2)" when the file's start looks like the other
    format, for the messages of a file that reads badly as `reader_type`; else ""."""
    try:
        guess = _format_guess(os.fsdecode(path)).format
    except (OSError, ValueError):
        return ""  # a pipe, or a file gone: no start to look at again
    if guess is None or guess == event_format(reader_type).name:
        return ""
    return f" (its first headers read as {guess}, not {event_format(reader_type).name})"


def not_events_hint(path: PathArg, reader_type: str) -> str:
    """other_format_hint, or " (the file is text, not WD1 events)" when its start is text: what
    the messages of a file that reads badly as `reader_type` say the bytes are instead."""
    hint = other_format_hint(path, reader_type)
    if hint:
        return hint
    try:
        with builtins.open(path, "rb") as handle:
            start = handle.read(TEXT_BYTES)
    except OSError:
        return ""
    return text_hint(start, reader_type, "file")


def text_hint(start: bytes, reader_type: str, source: str) -> str:
    """" (the file is text, not WD1 events)" when `start`, the first bytes of the file (or of the
    `source` named otherwise), are text; else ""."""
    return f" (the {source} is text, not {event_format(reader_type).name} events)" if is_text(start) else ""


def is_text(start: bytes) -> bool:
    """Whether a file's first bytes are text: UTF-8 (a leading byte-order mark allowed) of printable
    characters, tabs and line ends, one event header long at least. Not the start of a run: its
    headers' sizes, sample counts and sampling periods are small numbers, whose high bytes are
    zeros (a WD1 size word has none only for an event of 539 MB or more); a header's first few
    bytes may be printable, though, so fewer than a header's worth tell nothing."""
    if len(start) < min(form.header_bytes for form in FORMATS.values()):
        return False
    try:
        text = start.decode("utf-8")
    except UnicodeDecodeError as error:
        if error.reason != "unexpected end of data":
            return False
        text = start[: error.start].decode("utf-8")  # a character cut by the end of what was read
    return all(character.isprintable() or character in _TEXT_SPACES for character in text.removeprefix("\ufeff"))


def _why_not(path: str, reader_type: str) -> str | None:
    """Why the file's start does not look like `reader_type`, or None when it does."""
    if reader_type == "WD2":
        extent = wd2_probe_extent(path)
        if extent is not None and extent > GUESS_BYTES:
            return f"the layout probe would read {extent} bytes, more than the {GUESS_BYTES} the guess reads"
    try:
        channel_count, damage = probe_layout(path, reader_type)
    except OSError as error:
        if type(error) is not OSError:
            raise  # FileNotFoundError and the like: the file cannot be read, so there is no guess
        return "the layout probe finds too few bytes"
    if damage is not None:
        return "the first event is damaged"
    # How the first events frame in the whole file, from their headers alone (payloads are passed
    # over): a prefix cannot tell an event that runs past its end from one that runs past the end
    # of the file, and only the second says the bytes are not this format.
    with FileReader(path, reader_type, channel_count=channel_count) as reader:
        starts, _, framed = reader.scan(GUESS_EVENTS)
    if framed.damage is not None:
        return f"event {framed.damage.event_index} is damaged"
    if not len(starts):
        return "not one complete event"
    if len(starts) < GUESS_EVENTS and framed.trailing_bytes:
        return f"event {len(starts)} runs past the end of the file"
    with FileReader(path, reader_type, channel_count=channel_count) as reader:
        reader.set_byte_limit(GUESS_BYTES)
        table, _ = reader.decode(max_events=GUESS_EVENTS)
    if not len(table):
        return f"not one complete event in the first {GUESS_BYTES} bytes"
    counters = table["event_counter"].astype(np.int64)
    if reader_type == "WD1":
        sizes = table["event_size"]
        if np.any(sizes < FORMATS["WD1"].header_bytes) or np.any(sizes % 2):
            return "an event size is not a header plus whole samples"
        if len(np.unique(table["board_id"])) > 1:
            return "the board changes"
        steps = np.diff(counters)
    else:
        if len(np.unique(table["sampling_period"])) > 1:
            return "the sampling period changes"
        steps = np.diff(counters) % 2**32
    if np.any(steps < 1) or np.any(steps > 2**16):
        return "the event counters do not rise"
    return None

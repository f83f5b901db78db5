"""Whole files, or ranges of events, as EventTables; and files in steps of bounded size."""

from __future__ import annotations

import operator
from collections.abc import Iterator

from tarnkit._lowlevel import UNLIMITED, PathArg, open_reader
from tarnkit.formats import event_format
from tarnkit.sizes import parse_step_size
from tarnkit.table import EventTable

ERRORS = ("raise", "stop")


def _check_errors(errors: str) -> None:
    if errors not in ERRORS:
        raise ValueError(f"errors must be 'raise' or 'stop', not {errors!r}")


def _index(value: object, name: str) -> int:
    index = operator.index(value)  # type: ignore[arg-type]
    if index < 0:
        raise ValueError(f"{name} must not be negative, got {index}")
    return index


def read_events(path: PathArg, reader_type: str, *, start: int = 0, stop: int | None = None,
                errors: str = "raise") -> EventTable:
    """Events `start` (inclusive) to `stop` (exclusive; None: to the end) of a WD1 or WD2 file, as
    one EventTable: the same events and values EventReader yields, with the same WD2 layout.

    Where EventReader would raise its internal fault ("capacity overflow": a header claiming a
    payload length no event can have), errors="raise" raises DamagedFileError and errors="stop"
    returns the events before it with `damage` set. Damage after `stop` is not reached. Read errors
    raise OSError with `filename` set, as does a WD2 file too short for its layout probe.
    """
    event_format(reader_type)
    _check_errors(errors)
    first = _index(start, "start")
    last = None if stop is None else _index(stop, "stop")
    reader, damage = open_reader(path, reader_type)
    if reader is None:
        assert damage is not None
        if errors == "raise":
            raise damage.error(path)
        return EventTable.empty(reader_type, damage=damage)
    with reader:
        wanted = UNLIMITED if last is None else max(0, last - first)
        table, end = reader.decode(skip_events=first, max_events=wanted)
    if end.damage is not None and errors == "raise":
        raise end.damage.error(path)
    return table


def iterate_events(path: PathArg, reader_type: str, *, step_size: int | str = 100_000,
                   errors: str = "raise") -> Iterator[EventTable]:
    """The file's events as EventTables in file order, each of `step_size` events, or, for a size
    such as "100 MB" or "1 GiB", of about that many bytes (at least one event each); memory stays
    bounded by one step. Every step but the last is full; the last carries `trailing_bytes` and,
    with errors="stop", `damage`. A file without events gives one empty table. errors as for
    read_events; with errors="raise", the step in which damage lies raises instead of being yielded.
    """
    event_format(reader_type)
    _check_errors(errors)
    max_events, max_bytes = parse_step_size(step_size)
    reader, damage = open_reader(path, reader_type)
    if reader is None:
        assert damage is not None
        if errors == "raise":
            raise damage.error(path)
        yield EventTable.empty(reader_type, damage=damage)
        return
    with reader:
        yielded = False
        while True:
            table, end = reader.decode(max_events=max_events or UNLIMITED, max_bytes=max_bytes or UNLIMITED)
            if end.damage is not None and errors == "raise":
                raise end.damage.error(path)
            final = end.reason in ("end", "damage")
            if len(table) or not final or not yielded or table.trailing_bytes or table.damage is not None:
                yield table
                yielded = True
            if final:
                return

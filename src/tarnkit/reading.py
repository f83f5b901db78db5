"""Whole files, or ranges of events, as EventTables; and files in steps of bounded size."""

from __future__ import annotations

import operator
from collections.abc import Callable, Iterator
from dataclasses import replace
from typing import Any

from tarnkit._lowlevel import UNLIMITED, Reader, Stop, file_paths, open_reader, thread_count
from tarnkit._source import Source, SourceArg, classify
from tarnkit.errors import Damage
from tarnkit.formats import event_format
from tarnkit.sizes import DEFAULT_STEP_SIZE, parse_step_size
from tarnkit.streams import StreamReader
from tarnkit.table import EventTable

_, _DEFAULT_STEP_BYTES = parse_step_size(DEFAULT_STEP_SIZE)

ERRORS = ("raise", "stop")


def _check_errors(errors: str) -> None:
    if errors not in ERRORS:
        raise ValueError(f"errors must be 'raise' or 'stop', not {errors!r}")


def _index(value: object, name: str) -> int:
    index = operator.index(value)  # type: ignore[arg-type]
    if index < 0:
        raise ValueError(f"{name} must not be negative, got {index}")
    return index


def read_events(path: SourceArg, reader_type: str, *, start: int = 0, stop: int | None = None,
                errors: str = "raise", threads: int | None = None,
                storage_options: dict[str, Any] | None = None) -> EventTable:
    """Events `start` (inclusive) to `stop` (exclusive; None: to the end) of a WD1 or WD2 file, as
    one EventTable: the same events and values EventReader yields, with the same WD2 layout.

    Where EventReader would raise its internal fault ("capacity overflow": a header claiming a
    payload length no event can have), errors="raise" raises DamagedFileError and errors="stop"
    returns the events before it with `damage` set; either names the other format in the reason
    when the file's first headers read as that one (or says the file is text). An event among the
    first 8 whose payload runs past the end of the file is damage as well when the file's start
    reads as the other format or is text: those headers were never events of this format. Any
    other torn last event is a run cut short, left out and counted in `trailing_bytes`. Damage
    after `stop` is not reached. Read errors raise OSError with `filename` set, as does a WD2 file
    too short for its layout probe.

    Up to `threads` threads decode the file (None: the machine's cores, at most 8; 1: the calling
    thread alone); the table is the same for every count.

    `path` may also be what is read once, front to back: a pipe, FIFO or device (standard input
    as "/dev/stdin"), a binary file object, or an fsspec URL such as "s3://bucket/run42.wd2"
    (with the extra `remote`; `storage_options` go to fsspec). The bytes are decoded as they
    arrive, on the calling thread; the table is the one a regular file of those bytes gives.
    """
    event_format(reader_type)
    _check_errors(errors)
    workers = thread_count(threads)
    first = _index(start, "start")
    last = None if stop is None else _index(stop, "stop")
    source = classify(path)
    reader, damage = open_any(source, reader_type, storage_options)
    if reader is None:
        # only files are refused before their first decode
        assert damage is not None
        damage = named_damage(damage, source, reader_type)
        if errors == "raise":
            raise damage.error(source.given)
        return EventTable.empty(reader_type, damage=damage)
    with reader:
        wanted = UNLIMITED if last is None else max(0, last - first)
        table, end = reader.decode(skip_events=first, max_events=wanted, threads=workers)
        damage = _damage_at_end(reader, end, source, reader_type)
    if damage is None:
        return table
    if errors == "raise":
        raise damage.error(reader.path)
    return _with_damage(table, damage)


def _damage_at_end(reader: Reader, end: Stop, source: Source, reader_type: str) -> Damage | None:
    """The damage a decode ended on, named with what the file looks like; or, where it ended on a
    torn event among the first ones of a file that reads as something else, that event as damage
    (see torn_start_hint). None when the decode ended well: the events, and any torn last event,
    are the file's."""
    if not source.read_once:
        if end.damage is not None:
            return named_damage(end.damage, source, reader_type)
        if end.reason != "end" or not end.trailing_bytes:
            return None
        hint = torn_start_hint(source, reader_type, reader.event_index)
        return Damage(reader.event_index, end.next_offset, f"{TORN_START} file{hint}") if hint else None
    # A stream's start cannot be read again as the other format; the first bytes its reader kept
    # still tell text.
    assert isinstance(reader, StreamReader)  # what open_any opens for a source read once
    from tarnkit.opening import GUESS_EVENTS, text_hint  # it reads files through this module

    if end.damage is not None:
        return replace(end.damage, reason=end.damage.reason + text_hint(reader.start, reader_type, "stream"))
    if end.reason != "end" or not end.trailing_bytes or reader.event_index >= GUESS_EVENTS:
        return None
    hint = text_hint(reader.start, reader_type, "stream")
    return Damage(reader.event_index, end.next_offset, f"{TORN_START} stream{hint}") if hint else None


# What a torn event among the first ones of a file (or stream) that reads as something else is
# reported as, the source named after it.
TORN_START = "its payload runs past the end of the"


def torn_start_hint(source: Source, reader_type: str, torn_event: int) -> str:
    """What the file looks like instead of `reader_type` (as not_events_hint says it), when event
    `torn_event`, whose payload runs past the end of the file, is among its first events; else "".

    A torn event is taken quietly, as EventReader takes it, where it ends a run cut short (a copy
    or an acquisition stopped mid-event), and such a file reads as nothing else. Among the first
    events of a file that reads as the other format or as text, it says the headers were never
    events of this format: the events before it are invented, and a table of them (or of none)
    would pass a wrong format, or a text file, for a run. It is raised as DamagedFileError, which
    is what a file this format cannot frame raises already (a size below the header), what
    read_many(errors="skip") leaves out, and what errors="stop" records; tarnkit cannot tell a
    wrong format from damage, only name the format the bytes look like. A stream's start is gone
    by its end: "" (its reader tells text from the bytes it kept)."""
    if source.read_once:
        return ""
    from tarnkit.opening import GUESS_EVENTS, not_events_hint  # it reads files through this module

    return not_events_hint(source.given, reader_type) if torn_event < GUESS_EVENTS else ""


def named_damage(damage: Damage, source: Source, reader_type: str) -> Damage:
    """The damage, its reason saying so when the file looks like the other format (the usual
    cause) or is text. A stream's first bytes are gone by the time its damage shows: its damage
    comes as it is."""
    if source.read_once:
        return damage
    from tarnkit.opening import not_events_hint  # it reads files through this module

    return replace(damage, reason=damage.reason + not_events_hint(source.given, reader_type))


def _with_damage(table: EventTable, damage: Damage) -> EventTable:
    """The table's columns (not copied) with `damage` in place of the decoder's; the bytes from the
    damage on are the damage's, not a torn tail."""
    return EventTable(table.reader_type, {key: table[key] for key in table.keys()}, table.values,
                      table.offset_form, first_event=table.first_event, damage=damage)


def open_any(source: Source, reader_type: str, storage_options: dict[str, Any] | None = None
             ) -> tuple[Reader | None, Damage | None]:
    """open_reader for a file; a StreamReader, whose damage comes with its first decode, for what
    is read once."""
    if source.read_once:
        return StreamReader(source, reader_type, storage_options=storage_options), None
    return open_reader(source.given, reader_type)


def iterate_events(path: SourceArg, reader_type: str, *, step_size: int | str = DEFAULT_STEP_SIZE,
                   errors: str = "raise", threads: int | None = None,
                   storage_options: dict[str, Any] | None = None) -> Iterator[EventTable]:
    """The file's events as EventTables in file order, each of `step_size` events, or, for a size
    such as "100 MB" or "1 GiB", of about that many bytes (at least one event each); memory stays
    bounded by one step. Every step but the last is full; the last carries `trailing_bytes` and,
    with errors="stop", `damage`. A file without events gives one empty table. errors as for
    read_events; with errors="raise", the step in which damage lies raises instead of being yielded.
    Each step is decoded by up to `threads` threads, as in read_events. The arguments are checked
    at the call; the file is opened at the first step. Streams as for read_events.
    """
    source = classify(path)
    max_events, max_bytes = _checked_steps(source, reader_type, step_size, errors)
    workers = thread_count(threads)

    def steps() -> Iterator[EventTable]:
        yield from _steps(source, reader_type, max_events, max_bytes, errors, workers, storage_options)

    return steps()


def open_steps(source: Source, reader_type: str, *, step_size: int | str = DEFAULT_STEP_SIZE,
               errors: str = "raise", threads: int | None = None) -> Iterator[EventTable]:
    """iterate_events with the file opened (and its first header checked) at the call, for writers
    that must know the input reads before they touch their output."""
    max_events, max_bytes = _checked_steps(source, reader_type, step_size, errors)
    return _steps(source, reader_type, max_events, max_bytes, errors, thread_count(threads))


def _checked_steps(source: Source, reader_type: str, step_size: int | str, errors: str
                   ) -> tuple[int | None, int | None]:
    event_format(reader_type)
    _check_errors(errors)
    if not source.read_once:
        file_paths(source.given)
    return parse_step_size(step_size)


def _steps(source: Source, reader_type: str, max_events: int | None, max_bytes: int | None,
           errors: str, threads: int, storage_options: dict[str, Any] | None = None) -> Iterator[EventTable]:
    """Opens the file now; the steps follow when iterated."""
    reader, damage = open_any(source, reader_type, storage_options)
    if reader is None:
        assert damage is not None
        damage = named_damage(damage, source, reader_type)
        if errors == "raise":
            raise damage.error(source.given)  # only files are refused before their first decode
        return iter([EventTable.empty(reader_type, damage=damage)])
    return _decoded_steps(reader, source, reader_type, max_events or UNLIMITED, max_bytes or UNLIMITED, errors, threads)


def _decoded_steps(reader: Reader, source: Source, reader_type: str, max_events: int,
                   max_bytes: int, errors: str, threads: int) -> Iterator[EventTable]:
    with reader:
        yielded = False
        while True:
            table, end = reader.decode(max_events=max_events, max_bytes=max_bytes, threads=threads)
            damage = _damage_at_end(reader, end, source, reader_type)
            if damage is not None:
                if errors == "raise":
                    raise damage.error(reader.path)
                table = _with_damage(table, damage)
            final = end.reason in ("end", "damage")
            if len(table) or not final or not yielded or table.trailing_bytes or table.damage is not None:
                yield table
                yielded = True
            # Not held while the next step is decoded: memory stays bounded by the step the caller has.
            del table
            if final:
                return


def event_dicts(reader: Reader, source: Source, *,
                after_each_step: Callable[[EventTable], object] | None = None,
                whole: bool = False) -> Iterator[dict[str, Any]]:
    """EventReader's dicts from the reader's position up to the end of what it may read, decoded in
    steps of DEFAULT_STEP_SIZE; damage raises DamagedFileError after the events before it.
    `after_each_step` is given each step's table once it is decoded, before its events are given out.
    `whole`: the reader reads the whole file, or stream (not the part of a growing file written so
    far), so its damage is named as read_events names it and a torn start is damage too."""
    while True:
        table, stop = reader.decode(max_bytes=_DEFAULT_STEP_BYTES or UNLIMITED)
        if after_each_step is not None:
            after_each_step(table)
        yield from table
        del table  # the caller's events keep what they need of it while the next step is decoded
        damage = _damage_at_end(reader, stop, source, reader.reader_type) if whole else stop.damage
        if damage is not None:
            raise damage.error(reader.path)
        if stop.reason == "end":
            return  # as EventReader ends: quietly, a torn last event left unread

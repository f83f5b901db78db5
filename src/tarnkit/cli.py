"""The `tarnkit` command: look into event files, convert them, and draw them.

    tarnkit info FILE... [--format WD1|WD2] [--json]
    tarnkit convert FILE OUT [--format WD1|WD2] [--stop-at-damage]
    tarnkit plot FILE [--format WD1|WD2] [--events 0:10] [-o out.png] [--hist KEY]
    tarnkit examples DIR [--force]
    tarnkit --version

FILE "-" is standard input, read as a stream, with --format given.

Mistakes in the input (a missing file, a wrong format, a damaged file) and failures to write an
output end in one line on standard error and exit status 1; wrong usage in exit status 2, as
argparse does; Ctrl-C, SIGTERM and SIGHUP in 128 + the signal's number, after the output's
temporary file is removed.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import itertools
import json
import os
import signal
import stat
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, TypeVar

import numpy as np

import tarnkit
from tarnkit import _plotting, _source, _summary
from tarnkit._distribution import VERSION
from tarnkit._extent import _NOT_REGULAR as NOT_REGULAR
from tarnkit._output import check_output, naming_output, replacing
from tarnkit._progress import Progress
from tarnkit._source import Source, classify
from tarnkit._writers import SUFFIXES, output_kind, write_events
from tarnkit.errors import Damage, MissingExtraError
from tarnkit.formats import PERIOD_UNITS_NS
from tarnkit.opening import _format_guess, other_format_hint
from tarnkit.reading import open_steps
from tarnkit.table import EventTable

PROGRAM = "tarnkit"
FORMATS = ("WD1", "WD2")
DEFAULT_EVENTS = "0:10"
# What a picture drawn from standard input is named after, without -o.
STDIN_NAME = "stdin"
# Besides the header keys, --hist takes these per-event values of the samples.
SAMPLE_STATISTICS = {"max": np.maximum, "min": np.minimum}
# Event numbers are 64-bit signed counts in the readers; a larger one names no event of any file.
MAX_EVENT_NUMBER = 2**63 - 1
# More bins than a picture has pixels across (8 inches at 110 dots per inch) show nothing more,
# and matplotlib takes minutes and gigabytes to draw millions of them.
MAX_BINS = 10_000
# Waveforms drawn in one picture: more are a blur that takes minutes to draw.
MAX_WAVEFORMS = 1000
# The signals that end the command as Ctrl-C does: the output's temporary file is removed first.
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))


T = TypeVar("T")


class UserError(Exception):
    """A problem with the command's input, reported as one line without a traceback."""


class Stopped(BaseException):
    """A signal asked the command to end: raised where it runs, so that every clean-up on the way
    out (the output's temporary file above all) runs, as for Ctrl-C's KeyboardInterrupt."""

    def __init__(self, signal_number: int) -> None:
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number


# --- file arguments -------------------------------------------------------------------------------

# Whether the command expands file patterns itself (see expand_patterns).
EXPANDS_PATTERNS = os.name == "nt"


def expand_patterns(arguments: Sequence[str], *, windows: bool | None = None) -> list[str]:
    """The file arguments with `*`, `?` and `[...]` expanded, sorted, on Windows only: cmd.exe and
    PowerShell pass patterns on as they are, where POSIX shells have expanded them already (a
    pattern they pass on matched nothing, or was quoted to name a file, and is left as it is). A
    name that exists is never a pattern; one that matches nothing is a mistake."""
    if not (EXPANDS_PATTERNS if windows is None else windows):
        return list(arguments)
    expanded: list[str] = []
    for argument in arguments:
        if argument == "-" or not glob.has_magic(argument) or os.path.lexists(argument):
            expanded.append(argument)
            continue
        matches = sorted(glob.glob(argument))
        if not matches:
            raise UserError(f"{argument}: no file matches this pattern")
        expanded += matches
    return expanded


def expand_one(argument: str, *, windows: bool | None = None) -> str:
    """A file argument of a command that reads one file: its pattern must match exactly one."""
    matches = expand_patterns([argument], windows=windows)
    if len(matches) != 1:
        raise UserError(f"{argument}: matches {len(matches)} files ({', '.join(matches[:3])}"
                        f"{', ...' if len(matches) > 3 else ''}); name one")
    return matches[0]


# --- input files ----------------------------------------------------------------------------------

def checked_file(path: str) -> str:
    """Fails early, with the system's words, for a path that is missing or is no regular file."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise UserError(f"{path}: {error.strerror or error}") from None
    if stat.S_ISDIR(info.st_mode):
        raise UserError(f"{path}: is a directory")
    return path


def standard_input(path: str, given: str | None) -> Source | None:
    """Standard input's bytes for the path "-", read once as a stream, whose format must be named:
    a guess would need to read its start twice."""
    if path != "-":
        return None
    if given is None:
        raise UserError("-: standard input cannot be guessed from: give --format WD1 or --format WD2")
    if sys.stdin is None:
        # The shell closed it (`<&-`): Python then has no standard input at all.
        raise UserError("-: standard input is closed")
    return _source.standard_input()


def command_input(path: str, given: str | None) -> Source:
    """What is read for `path`: the checked file, or standard input's bytes for "-". It is what an
    output must not be too: the file, or the one the shell redirected into standard input (none
    when standard input has no descriptor, as under a test harness)."""
    stdin = standard_input(path, given)
    return classify(checked_file(path)) if stdin is None else stdin


def checked_output(out: str, source: Source | None) -> str:
    """Fails before anything is read or written for an output that is a folder, lies in a folder
    that does not exist, or is the input file itself."""
    try:
        return check_output(out, source)
    except OSError as error:
        raise UserError(f"{error.filename}: {error.strerror}") from None
    except ValueError as error:
        raise UserError(str(error)) from None


def resolve_format(path: str, given: str | None) -> tuple[str, bool]:
    """The format named on the command line, else the one the file's first headers suggest."""
    if given is not None:
        return given, False
    kind = not_regular(path)
    if kind is not None:
        # A pipe's start is gone once read, a device may never end: only files are guessed from.
        raise UserError(f"{path}: {kind}: give --format WD1 or --format WD2 (the format is guessed from "
                        "regular files only)")
    try:
        guess = _format_guess(path)
    except OSError as error:
        raise UserError(f"{path}: {error.strerror or error}") from None
    except ValueError as error:
        raise UserError(f"{path}: {error}") from None
    if guess.format is None:
        raise UserError(f"{path}: cannot tell the format ({guess.reason}): give --format WD1 or --format WD2")
    return guess.format, True


def not_regular(path: str) -> str | None:
    """What a path that is no regular file (nor folder) leads to ("a named pipe", ...), else None."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None
    return next((kind for test, kind in NOT_REGULAR if test(mode)), None)


def read_failure(path: str, reader_type: str, error: BaseException) -> UserError:
    """One line for a file that opened but cannot be read as `reader_type`."""
    if isinstance(error, (tarnkit.DamagedFileError, tarnkit.FileChangedError)):
        text = str(error)
        return UserError(text if path in text else f"{path}: {text}")
    if isinstance(error, OSError) and error.errno is not None:
        return UserError(f"{path}: {error.strerror or error}")
    # tarnkit's OSErrors carry the file name beside the reason; the line names the file already.
    reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    hint = " (the WD2 layout probe needs two whole events)" if reader_type == "WD2" else ""
    return UserError(f"{path}: cannot be read as {reader_type}: {reason}{hint}")


def guarded(path: str, reader_type: str, out: str | None = None) -> Callable[[Callable[[], T]], T]:
    """Runs a read of `path`, turning what the file's content or the system raise into a UserError.
    An OSError naming `out` is a failure to write it, reported as the output's."""
    def run(body: Callable[[], T]) -> T:
        try:
            return body()
        except UserError:
            raise
        except OSError as error:
            if out is not None and error.filename == out:
                raise UserError(f"{out}: {error.strerror or error}") from None
            raise read_failure(path, reader_type, error) from None
        except (tarnkit.DamagedFileError, tarnkit.FileChangedError) as error:
            raise read_failure(path, reader_type, error) from None
    return run


def parse_events(text: str) -> slice:
    """'A:B', 'A:', ':B' or a single index 'A', as Python slices count; no negative indices."""
    try:
        parts = [int(part) if part.strip() else None for part in text.split(":")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an event range: {text!r} (write e.g. 0:10)") from None
    if len(parts) > 2 or parts == [None]:
        raise argparse.ArgumentTypeError(f"not an event range: {text!r} (write e.g. 0:10)")
    if any(part is not None and part < 0 for part in parts):
        raise argparse.ArgumentTypeError(f"not an event range: {text!r} (write e.g. 0:10, no negative numbers)")
    if any(part is not None and part > MAX_EVENT_NUMBER for part in parts):
        raise argparse.ArgumentTypeError(f"event numbers go up to {MAX_EVENT_NUMBER}, not {text}")
    first = parts[0] or 0
    if len(parts) == 1:
        return slice(first, first + 1)
    return slice(first, parts[1])


# --- info -----------------------------------------------------------------------------------------

def unread_note(summary: _summary.FileSummary) -> str | None:
    """A note for a file of which most was not read: a torn tail or damage that long usually means
    the wrong format, which the note names when the file's start looks like the other one. Damage
    has its own line; it gets a note only for that."""
    unread = summary.trailing_bytes if summary.damage is None else summary.size - summary.damage.byte_offset
    if 2 * unread <= summary.size:
        return None
    hint = other_format_hint(summary.path, summary.format)
    if summary.damage is not None and not hint:
        return None
    return f"most of the file was not read: {unread} of its {summary.size} bytes" + (hint or "; is the format right?")


def info_lines(summary: _summary.FileSummary) -> Iterator[str]:
    yield summary.path
    guessed = " (guessed)" if summary.format_guessed else ""
    rows: list[tuple[str, str]] = [("format", summary.format + guessed), ("size", f"{summary.size} bytes")]
    if summary.layout is not None:
        rows.append(("layout", f"{summary.layout}, {summary.channels} channel{'s' if summary.channels != 1 else ''}"))
    rows.append(("events", str(summary.events)))
    if summary.events:
        per_channel = " per channel" if summary.format == "WD2" else ""
        rows += [
            (f"samples{per_channel}", f"{summary.samples_min} .. {summary.samples_max}"),
            ("event counter", f"{summary.first_counter} .. {summary.last_counter}"),
            ("timestamp", f"{summary.first_timestamp} .. {summary.last_timestamp}"),
        ]
        gap = summary.first_gap
        gaps = str(summary.counter_gaps)
        if gap is not None:
            gaps += f" (first before event {gap.event_index}: {gap.previous} -> {gap.counter})"
        rows.append(("counter gaps", gaps))
    rows.append(("trailing bytes", str(summary.trailing_bytes)))
    damage = summary.damage
    if damage is None:
        rows.append(("damage", "none"))
    else:
        rows.append(("damage", f"reading stops at event {damage.event_index}, byte offset {damage.byte_offset}: "
                               f"{damage.reason}"))
    note = unread_note(summary)
    if note is not None:
        rows.append(("note", note))
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        yield f"  {name:<{width}}  {value}"


def run_info(args: argparse.Namespace) -> int:
    if sys.stdout is None:
        # What the files hold is all `info` makes: with nowhere to print it, it fails.
        raise UserError("standard output is closed: nowhere to print what the files hold")
    status = 0
    records: list[dict[str, Any]] = []
    for path in expand_patterns(args.files):
        try:
            source = standard_input(path, args.format)
            if source is None:
                checked_file(path)
            reader_type, guessed = resolve_format(path, args.format)
            with Progress(None if source is not None else os.path.getsize(path), Path(path).name) as progress:
                summary: _summary.FileSummary = guarded(path, reader_type)(
                    lambda: _summary.summarize(path, reader_type, format_guessed=guessed, progress=progress.update,
                                               source=source))
        except UserError as error:
            report(error)
            records.append({"path": path, "error": str(error), "tarnkit_version": VERSION})
            status = 1
            continue
        if summary.damage is not None or (summary.events == 0 and summary.size > 0):
            # Bytes of which not one event could be read are no run of this format: an empty
            # file is an empty run, and fine.
            status = 1
        if args.json:
            # The note only where there is one: records of files read whole keep their keys.
            note = unread_note(summary)
            records.append({**summary.to_json(), **({"note": note} if note is not None else {}),
                            "tarnkit_version": VERSION})
        else:
            say("\n".join(info_lines(summary)))
    if args.json:
        say(json.dumps(records, indent=2))
    return status


# --- convert --------------------------------------------------------------------------------------

def nothing_read(path: str, reader_type: str, first: EventTable, streamed: bool) -> UserError | None:
    """The error for an input whose first step holds no event though it had bytes: converting it
    would write an empty output from bytes that are no events of the format, most likely another
    format's. An empty input (no bytes at all) is an empty run and converts to an empty output."""
    if len(first):
        return None
    if first.damage is not None:
        why = f"damage at byte offset {first.damage.byte_offset}: {first.damage.reason}"
    elif first.trailing_bytes:
        why = f"its {first.trailing_bytes} bytes hold no complete event"
    else:
        return None
    hint = "" if streamed else other_format_hint(path, reader_type)
    return UserError(f"{path}: not one event could be read as {reader_type} ({why}){hint}; nothing was written")


def run_convert(args: argparse.Namespace) -> int:
    path = expand_one(args.file)
    source = command_input(path, args.format)
    streamed = source.read_once
    out = checked_output(args.out, source)
    try:
        kind = output_kind(out)
    except ValueError as error:
        raise UserError(str(error)) from None
    reader_type, _ = resolve_format(path, args.format)
    errors = "stop" if args.stop_at_damage else "raise"
    read = guarded(path, reader_type, out)
    # The input's first step is decoded before OUT is touched: a stream's first bytes may be all
    # it has, and a bad start must leave no trace.
    steps = read(lambda: open_steps(source, reader_type, step_size=_summary.STEP_SIZE, errors=errors))
    first = read(lambda: next(steps))
    refused = nothing_read(path, reader_type, first, streamed)
    if refused is not None:
        raise refused
    steps = itertools.chain([first], steps)
    damage: Damage | None = None
    trailing = 0

    with Progress(None if streamed else os.path.getsize(path), f"{Path(path).name} -> {Path(out).name}") as progress:
        channels: int | None = None

        def written(table: EventTable) -> None:
            nonlocal channels, damage, trailing
            if len(table) and reader_type == "WD2" and channels is None:
                channels = int(table["channels"][0])
            damage = table.damage if table.damage is not None else damage
            trailing = table.trailing_bytes or trailing
            progress.update(len(table) * _summary.header_bytes(reader_type, channels) + int(table.values.nbytes))

        converted = read(lambda: write_events(out, source, steps, reader_type, kind, written=written))
    if damage is not None:
        report(UserError(f"{path}: stopped at the damage at byte offset {damage.byte_offset} (event {damage.event_index}):"
                         f" {damage.reason}; the {converted} events before it were written"))
    if trailing:
        # A stream's start is gone: it cannot be looked at again for the other format.
        hint = "" if streamed else other_format_hint(path, reader_type)
        report(UserError(f"{path}: left out the last {trailing} bytes, a torn event after the last complete one" + hint))
    say(f"wrote {converted} events of {path} ({reader_type}) to {out}")
    return 0


# --- plot -----------------------------------------------------------------------------------------

def per_event_statistic(table: EventTable, name: str) -> np.ndarray[Any, Any]:
    """The largest (or smallest) sample of each event; events without samples have none."""
    starts = np.asarray(table.offsets[:-1])
    filled = starts < np.asarray(table.offsets[1:])
    if not filled.any():
        return np.empty(0, dtype=np.float64)
    return np.asarray(SAMPLE_STATISTICS[name].reduceat(table.values, starts[filled]), dtype=np.float64)


def histogram_values(table: EventTable, key: str) -> np.ndarray[Any, Any]:
    if key in SAMPLE_STATISTICS:
        return per_event_statistic(table, key)
    if key not in table.keys():
        choices = ", ".join([*table.keys(), *SAMPLE_STATISTICS])
        raise UserError(f"--hist {key}: not a {table.reader_type} header key nor a sample statistic; choose one of {choices}")
    return np.asarray(table[key])


def run_plot(args: argparse.Namespace) -> int:
    path = expand_one(args.file)
    source = command_input(path, args.format)
    name = STDIN_NAME if path == "-" else Path(path).name
    out = args.output or (f"{name}.{args.hist}.png" if args.hist is not None else f"{name}.png")
    out = checked_output(out, source)
    try:
        image_format = _plotting.picture_format(out)
    except ValueError as error:
        raise UserError(str(error)) from None
    reader_type, _ = resolve_format(path, args.format)
    value_unit = args.unit or _plotting.DEFAULT_VALUE_UNITS[reader_type]
    read = guarded(path, reader_type)
    if args.hist is not None:
        chosen: slice | None = args.events
        if chosen is None:
            # One value per event is kept, never a step's samples: memory stays bounded by one step.
            per_step = read(lambda: [histogram_values(table, args.hist) for table in
                                     tarnkit.iterate_events(source, reader_type, step_size=_summary.STEP_SIZE)])
        else:
            start, stop = chosen.start, chosen.stop
            per_step = [histogram_values(read(lambda: tarnkit.read_events(source, reader_type, start=start, stop=stop)),
                                         args.hist)]
        values = np.concatenate(per_step or [np.empty(0)])
        if len(values) == 0:
            raise UserError(f"{path}: no events to draw a histogram of")
        label = f"per-event {args.hist}imum of the samples [{value_unit}]" if args.hist in SAMPLE_STATISTICS else args.hist
        with replacing(out, source) as handle, naming_output(out):
            _plotting.draw_histogram(values, handle, image_format, title=f"{name}: {label.split(' [')[0]}, "
                                     f"{len(values)} events", label=label, bins=args.bins)
    else:
        selection = args.events or parse_events(DEFAULT_EVENTS)
        # One event more than may be drawn is read, to tell a range too long without reading it all.
        most = min(selection.start + MAX_WAVEFORMS + 1, MAX_EVENT_NUMBER + 1)
        stop = most if selection.stop is None else min(selection.stop, most)
        table = read(lambda: tarnkit.read_events(source, reader_type, start=selection.start, stop=stop))
        if len(table) > MAX_WAVEFORMS:
            raise UserError(f"--events {selection.start}:{selection.stop or ''}: more than {MAX_WAVEFORMS} events; "
                            f"draw the waveforms of at most {MAX_WAVEFORMS} at once (--hist takes any number)")
        waves = _plotting.waveforms(table, selection.start, args.period_unit)
        if not waves:
            raise UserError(f"{path}: no event with samples in events {selection.start}:{selection.stop or ''}")
        title = f"{name} ({reader_type}): events {waves[0].index} to {waves[-1].index}"
        with replacing(out, source) as handle, naming_output(out):
            _plotting.draw_waveforms(waves, handle, image_format, title=title, reader_type=reader_type,
                                     value_unit=value_unit)
    say(f"wrote {out}")
    return 0


# --- examples -------------------------------------------------------------------------------------

def run_examples(args: argparse.Namespace) -> int:
    from tarnkit.examples import FILES, ExamplesStopped, write_examples

    try:
        written = write_examples(args.folder, force=args.force)
    except FileExistsError as error:
        raise UserError(f"{error.filename}: exists already; nothing was written (--force overwrites the "
                        "guide's files)") from None
    except ExamplesStopped as stopped:
        cause, done = stopped.error, stopped.written
        wrote = f"the {len(done)} before it were written: {', '.join(done)}" if done else "nothing was written"
        raise UserError(f"{cause.filename}: {cause.strerror or cause}; {wrote} (of the {len(FILES)} files)") from None
    say(f"wrote {len(written)} files to {args.folder}: the files the guide's examples read")
    return 0


def bin_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {count}")
    if count > MAX_BINS:
        raise argparse.ArgumentTypeError(f"at most {MAX_BINS}, not {count}")
    return count


# --- command line ---------------------------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROGRAM, description="Look into, convert and draw WD1 and WD2 event files.")
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {VERSION}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add_format(command: argparse.ArgumentParser) -> None:
        command.add_argument("-f", "--format", type=str.upper, choices=FORMATS, help="the file format (guessed from the first events if not given)")

    info = commands.add_parser("info", help="what a file holds: format, layout, events, counters, damage",
                               description="Reads each file once and tells what it holds. "
                                           "Exit status 1 when a file is damaged or cannot be read.")
    info.add_argument("files", nargs="+", metavar="FILE",
                      help="a run file, a pipe, or - for standard input (with --format)")
    add_format(info)
    info.add_argument("--json", action="store_true",
                      help="a JSON list, one object per file, for scripts (each with the tarnkit_version that read it)")
    info.set_defaults(run=run_info)

    convert = commands.add_parser("convert", help="write the events to Parquet, Arrow IPC, .npz or CSV",
                                  description="Streams the events into OUT, chosen by its suffix: "
                                              + ", ".join(f"{suffix} ({kind})" for suffix, kind in SUFFIXES.items())
                                              + ". CSV holds the header values only.")
    convert.add_argument("file", metavar="FILE", help="a run file, a pipe, or - for standard input (with --format)")
    convert.add_argument("out", metavar="OUT")
    add_format(convert)
    convert.add_argument("--stop-at-damage", action="store_true",
                         help="write the events before damage instead of failing (a warning names the offset)")
    convert.set_defaults(run=run_convert)

    plot = commands.add_parser("plot", help="draw waveforms, or a histogram with --hist",
                               description="Draws the waveforms of some events against time, one panel per channel.")
    plot.add_argument("file", metavar="FILE", help="a run file, a pipe, or - for standard input (with --format)")
    add_format(plot)
    plot.add_argument("--events", type=parse_events, metavar="A:B",
                      help=f"which events, as a Python slice (waveforms: default {DEFAULT_EVENTS}; histogram: all)")
    plot.add_argument("-o", "--output", metavar="PNG",
                      help=f"the picture's file (default: FILE's name + .png; {STDIN_NAME}.png for standard input)")
    plot.add_argument("--hist", metavar="KEY",
                      help="a histogram of a header key (e.g. timestamp) or of each event's max or min sample")
    plot.add_argument("--bins", type=bin_count, default=50, help=f"histogram bins (default 50, at most {MAX_BINS})")
    plot.add_argument("--period-unit", choices=sorted(PERIOD_UNITS_NS), default="ps",
                      help="what one unit of WD2's sampling_period is (default ps)")
    plot.add_argument("--unit", help="the unit of the sample values (default: ADC counts for WD1, mV for WD2)")
    plot.set_defaults(run=run_plot)

    examples = commands.add_parser("examples", help="write the files the user guide's examples read",
                                   description="Writes the guide's example files, under the guide's names, into DIR "
                                               "(made if missing). Files already there are kept unless --force.")
    examples.add_argument("folder", metavar="DIR")
    examples.add_argument("--force", action="store_true", help="overwrite example files already in DIR")
    examples.set_defaults(run=run_examples)
    return parser


def report(error: BaseException) -> None:
    """One line on standard error; nothing when there is none to write to (closed, or gone with
    its terminal): the exit status still tells."""
    if sys.stderr is None:
        return
    with contextlib.suppress(OSError, ValueError):
        print(f"{PROGRAM}: {error}", file=sys.stderr, flush=True)


def say(text: str) -> None:
    """`text` on standard output, now: a failure to write it is the command's, reported as such."""
    if sys.stdout is None:
        return  # closed: `info` refuses to start; the others' files are what they make
    try:
        try:
            print(text, flush=True)
        except UnicodeEncodeError:
            # A file name the output's encoding has no character for (PYTHONIOENCODING=ascii, a
            # name of undecodable bytes): escaped, as standard error does.
            encoding = sys.stdout.encoding or "utf-8"
            print(text.encode(encoding, "backslashreplace").decode(encoding), flush=True)
    except BrokenPipeError:
        raise
    except OSError as error:
        silence_standard_output()
        raise UserError(f"standard output: {error.strerror or error}") from None


def silence_standard_output() -> None:
    """Points standard output at the null device, so that the interpreter's flush at exit finds no
    fault to print a second time."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)


def hold_standard_descriptors() -> None:
    """Opens the null device on descriptors 0, 1 and 2 where the shell closed them (`<&-`): else
    the next file opened takes the lowest free number, and a write meant for standard output or
    error would land in an input or output file. Python has set sys.stdin (or stdout) to None."""
    if os.name != "posix":
        return
    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != number:
                os.dup2(null, number)
                os.close(null)


def raise_stopped(signal_number: int, frame: object) -> None:
    raise Stopped(signal_number)


@contextlib.contextmanager
def stopping_on_signals() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Stopped while the command runs (their default kills the process
    at once, leaving an output's temporary file behind); a signal someone chose to ignore (nohup)
    stays ignored. The handlers before are back afterwards."""
    previous: dict[int, Any] = {}
    for number in STOP_SIGNALS:
        with contextlib.suppress(ValueError, OSError):  # not the main thread: no handlers there
            if signal.getsignal(number) == signal.SIG_DFL:
                previous[number] = signal.signal(number, raise_stopped)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def main(argv: Sequence[str] | None = None) -> int:
    hold_standard_descriptors()
    with stopping_on_signals():
        try:
            args = build_parser().parse_args(argv)
            status: int = args.run(args)
        except (UserError, MissingExtraError) as error:
            report(error)
            return 1
        except BrokenPipeError:
            # `tarnkit info ... | head`: the reader left; say nothing more, not even at exit.
            silence_standard_output()
            return 1
        except OSError as error:
            # Writing the output failed (a missing folder, no space, no permission).
            report(UserError(f"{error.filename}: {error.strerror}" if error.filename and error.strerror else str(error)))
            return 1
        except Exception as error:
            # A fault of tarnkit's own, or one it has no words for yet: still one line for the
            # user (a traceback is for its developers, who can call main() themselves).
            report(UserError(f"unexpected {type(error).__name__}: {error}"))
            return 1
        except KeyboardInterrupt:
            report(UserError("stopped by SIGINT"))
            return 128 + signal.SIGINT
        except Stopped as stopped:
            report(UserError(f"stopped by {stopped}"))
            return 128 + stopped.signal_number
    return status


if __name__ == "__main__":
    sys.exit(main())

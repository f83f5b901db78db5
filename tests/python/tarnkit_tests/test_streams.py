"""What is read once, front to back: binary file objects, named pipes written in pieces, standard
input through the command, and fsspec URLs served on the loopback address (an HTTP server and an
S3-compatible one). Each gives the table read_events gives for a regular file of the same bytes."""

from __future__ import annotations

import functools
import io
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import tarnkit
from campaign import file_bytes
from support import object_store
from support.environment import ON_WINDOWS
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes

KIND_FORMATS = {"WD1": "WD1", "WD2-single": "WD2", "WD2-multi": "WD2"}


def damaged_header(kind: str) -> bytes:
    """A header claiming a payload no event can have, in the kind's own layout."""
    if kind == "WD1":
        return wd1_bytes([Wd1Event(event_size=10, event_counter=99999)])
    channels = 3 if kind == "WD2-multi" else 1
    return wd2_bytes([Wd2Event(event_counter=99999, samples=0x7FFFFFFF, raw_payload=b"")], channels)


@functools.cache
def run_bytes(kind: str, shape: str, end: str) -> bytes:
    """Thousands of events of a skewed shape, ending cleanly, torn inside an event, or damaged
    (with bytes after the damage that must not be read as events)."""
    content = file_bytes(kind, 3000, seed=len(kind) * 7 + len(shape), shape=shape)
    if end == "torn":
        last = file_bytes(kind, 3, seed=5, samples=50)
        content += last[: len(last) - 13]
    elif end == "damaged":
        content += damaged_header(kind) + bytes(range(256)) * 40
    return content


def assert_same_table(got: tarnkit.EventTable, want: tarnkit.EventTable) -> None:
    assert got.reader_type == want.reader_type
    assert got.keys() == want.keys()
    for key in want.keys():
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
        assert got[key].dtype == want[key].dtype
    assert got.values.tobytes() == want.values.tobytes()
    np.testing.assert_array_equal(got.offsets, want.offsets)
    assert got.trailing_bytes == want.trailing_bytes
    assert got.damage == want.damage
    assert got.first_event == want.first_event


class Trickle(io.RawIOBase):
    """A file object that hands out pieces of random sizes, from one byte to a few blocks, through
    `read` alone, as a socket or decompressor would."""

    def __init__(self, content: bytes, seed: int) -> None:
        self._content = memoryview(content)
        self._at = 0
        self._rng = random.Random(seed)

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        count = min(size if size >= 0 else len(self._content), self._rng.choice([1, 7, 100, 5000, 300000]))
        piece = self._content[self._at:self._at + count].tobytes()
        self._at += len(piece)
        return piece

    readinto = None  # type: ignore[assignment]


@pytest.fixture(scope="module")
def local_runs(tmp_path_factory) -> dict[tuple[str, str, str], str]:
    """Every run of run_bytes as a regular file: the reference reads."""
    directory = tmp_path_factory.mktemp("runs")
    paths = {}
    for kind in KIND_FORMATS:
        for shape in ("zero-suppressed", "one-huge"):
            for end in ("clean", "torn", "damaged"):
                path = directory / f"{kind}-{shape}-{end}.dat"
                path.write_bytes(run_bytes(kind, shape, end))
                paths[kind, shape, end] = str(path)
    return paths


RUNS = [(kind, shape, end) for kind in KIND_FORMATS for shape in ("zero-suppressed", "one-huge")
        for end in ("clean", "torn", "damaged")]


@pytest.mark.parametrize("kind, shape, end", RUNS)
@pytest.mark.parametrize("source", ["bytesio", "trickle"])
def test_file_objects_give_the_files_table(local_runs, kind, shape, end, source):
    reader_type = KIND_FORMATS[kind]
    content = run_bytes(kind, shape, end)
    stream = io.BytesIO(content) if source == "bytesio" else Trickle(content, seed=len(RUNS))
    want = tarnkit.read_events(local_runs[kind, shape, end], reader_type, errors="stop")
    assert len(want) >= 3000 - 1
    assert_same_table(tarnkit.read_events(stream, reader_type, errors="stop"), want)


@pytest.mark.parametrize("kind", KIND_FORMATS)
@pytest.mark.parametrize("step_size", [500, "100 KB"])
def test_steps_of_a_stream_are_the_files_steps(local_runs, kind, step_size):
    reader_type = KIND_FORMATS[kind]
    path = local_runs[kind, "one-huge", "torn"]
    want = list(tarnkit.iterate_events(path, reader_type, step_size=step_size))
    got = list(tarnkit.iterate_events(Trickle(run_bytes(kind, "one-huge", "torn"), seed=3), reader_type,
                                      step_size=step_size))
    assert len(got) == len(want) > 2
    for got_step, want_step in zip(got, want):
        assert_same_table(got_step, want_step)


@pytest.mark.parametrize("kind", KIND_FORMATS)
def test_a_range_of_events_from_a_stream(local_runs, kind):
    reader_type = KIND_FORMATS[kind]
    path = local_runs[kind, "zero-suppressed", "clean"]
    stream = io.BytesIO(run_bytes(kind, "zero-suppressed", "clean"))
    assert_same_table(tarnkit.read_events(stream, reader_type, start=1234, stop=2345),
                      tarnkit.read_events(path, reader_type, start=1234, stop=2345))


@pytest.mark.parametrize("kind", KIND_FORMATS)
def test_damage_in_a_stream_raises_as_in_its_file(local_runs, kind):
    reader_type = KIND_FORMATS[kind]
    with pytest.raises(tarnkit.DamagedFileError) as from_file:
        tarnkit.read_events(local_runs[kind, "zero-suppressed", "damaged"], reader_type)
    stream = io.BytesIO(run_bytes(kind, "zero-suppressed", "damaged"))
    with pytest.raises(tarnkit.DamagedFileError) as from_stream:
        tarnkit.read_events(stream, reader_type)
    assert (from_stream.value.event_index, from_stream.value.byte_offset) == (
        from_file.value.event_index, from_file.value.byte_offset)


@pytest.mark.parametrize("content, damaged", [
    (b"", False),  # nothing at all
    (wd2_bytes([Wd2Event(values=[1.0, 2.0], event_counter=1)], 2), False),  # one event: the probe needs two
    (wd2_bytes([Wd2Event(event_counter=1, samples=0xFFFFFFFF, channels=0xFFFF, raw_payload=b"")], 2) + bytes(300),
     True),  # a first header impossible in either layout
])
def test_wd2_streams_too_short_or_damaged_at_the_start(tmp_path, content, damaged):
    path = tmp_path / "start.wd2"
    path.write_bytes(content)
    if damaged:
        want = tarnkit.read_events(path, "WD2", errors="stop")
        assert_same_table(tarnkit.read_events(io.BytesIO(content), "WD2", errors="stop"), want)
        assert want.damage is not None and want.damage.event_index == 0
        return
    with pytest.raises(OSError) as from_file:
        tarnkit.read_events(path, "WD2")
    with pytest.raises(OSError) as from_stream:
        tarnkit.read_events(io.BytesIO(content), "WD2")
    assert type(from_stream.value) is type(from_file.value)
    assert from_stream.value.strerror == from_file.value.strerror == "failed to fill whole buffer"


# ---- Pipes and standard input ------------------------------------------------------------------

# Writes its standard input's bytes to the named pipe in pieces of a few hundred KB, pausing
# between them, so that the reader waits for bytes again and again in the middle of events.
WRITER = """
import sys, time
content = sys.stdin.buffer.read()
with open(sys.argv[1], "wb", buffering=0) as pipe:
    for at in range(0, len(content), 300001):
        pipe.write(content[at:at + 300001])
        time.sleep(0.01)
"""


def piped(tmp_path: Path, content: bytes) -> tuple[str, subprocess.Popen[bytes]]:
    fifo = tmp_path / "acquisition.pipe"
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(fifo)], stdin=subprocess.PIPE)
    assert writer.stdin is not None
    writer.stdin.write(content)
    writer.stdin.close()
    return str(fifo), writer


@pytest.mark.skipif(ON_WINDOWS, reason="named pipes in the file system are POSIX")
@pytest.mark.parametrize("kind", KIND_FORMATS)
def test_a_named_pipe_written_in_pieces(tmp_path, local_runs, kind):
    reader_type = KIND_FORMATS[kind]
    # A long acquisition: runs one after another, the last torn.
    content = run_bytes(kind, "zero-suppressed", "clean") * 12 + run_bytes(kind, "one-huge", "torn")
    assert len(content) > 2 << 20
    local = tmp_path / "acquisition.dat"
    local.write_bytes(content)
    fifo, writer = piped(tmp_path, content)
    got = tarnkit.read_events(fifo, reader_type)
    assert writer.wait() == 0
    assert_same_table(got, tarnkit.read_events(local, reader_type))


@pytest.mark.skipif(ON_WINDOWS, reason="named pipes in the file system are POSIX")
@pytest.mark.parametrize("kind", ["WD1", "WD2-multi"])
def test_open_on_a_named_pipe(tmp_path, local_runs, kind):
    reader_type = KIND_FORMATS[kind]
    fifo, writer = piped(tmp_path, run_bytes(kind, "zero-suppressed", "clean"))
    with tarnkit.open(fifo, reader_type) as events:
        got = list(events)
    assert writer.wait() == 0
    want = tarnkit.read_events(local_runs[kind, "zero-suppressed", "clean"], reader_type)
    assert len(got) == len(want)
    for index in (0, 1, len(want) // 2, len(want) - 1):
        assert got[index]["event_counter"] == want.event(index)["event_counter"]
        assert got[index]["data"].tobytes() == want.event(index)["data"].tobytes()


def test_open_needs_the_format_of_a_file_object():
    with pytest.raises(ValueError) as raised:
        tarnkit.open(io.BytesIO(b""))
    assert str(raised.value).endswith(": the format of a stream is not guessed: give reader_type 'WD1' or 'WD2'")


@pytest.mark.parametrize("kind", KIND_FORMATS)
def test_the_command_reads_standard_input(local_runs, kind):
    reader_type = KIND_FORMATS[kind]
    path = local_runs[kind, "one-huge", "torn"]
    command = [sys.executable, "-m", "tarnkit", "info", "--json", "-f", reader_type]
    with open(path, "rb") as stdin:
        piped_run = subprocess.run([*command, "-"], stdin=stdin, capture_output=True, check=True)
    from_file = subprocess.run([*command, path], capture_output=True, check=True)
    [got], [want] = json.loads(piped_run.stdout), json.loads(from_file.stdout)
    assert got.pop("path") == "-"
    want.pop("path")
    assert got == want and want["trailing_bytes"] > 0


def text_of(output: bytes) -> str:
    """What the command printed, its line ends as Python writes them in text mode on any platform."""
    return output.decode().replace(os.linesep, "\n")


def tarnkit_command(*argv: str, cwd: Path, **stdin: object) -> subprocess.CompletedProcess[bytes]:
    """The command run in `cwd`, standard input as subprocess.run is told (`input=` bytes go through a pipe)."""
    return subprocess.run([sys.executable, "-m", "tarnkit", *argv], cwd=cwd, capture_output=True, check=False,
                          **stdin)  # type: ignore[call-overload]


@pytest.mark.parametrize("command", [["info", "-"], ["convert", "-", "out.npz"], ["plot", "-"]])
def test_standard_input_needs_a_format(tmp_path, command):
    done = tarnkit_command(*command, cwd=tmp_path, input=b"")
    assert done.returncode == 1
    assert done.stderr.decode().strip() == (
        "tarnkit: -: standard input cannot be guessed from: give --format WD1 or --format WD2")
    assert os.listdir(tmp_path) == []


def saved_npz(path: Path) -> dict[str, np.ndarray]:
    with np.load(path) as saved:
        return {key: saved[key] for key in saved.files}


@pytest.mark.parametrize("kind", KIND_FORMATS)
def test_convert_reads_a_pipe_on_standard_input(tmp_path, local_runs, kind):
    reader_type = KIND_FORMATS[kind]
    path = local_runs[kind, "one-huge", "torn"]
    piped_run = tarnkit_command("convert", "-f", reader_type, "-", "piped.npz", cwd=tmp_path,
                                input=run_bytes(kind, "one-huge", "torn"))
    from_file = tarnkit_command("convert", "-f", reader_type, path, "file.npz", cwd=tmp_path)
    assert (piped_run.returncode, from_file.returncode) == (0, 0)
    trailing = tarnkit.read_events(path, reader_type).trailing_bytes
    assert text_of(piped_run.stderr) == (
        f"tarnkit: -: left out the last {trailing} bytes, a torn event after the last complete one\n")
    assert piped_run.stdout.decode().startswith("wrote 30")
    got, want = saved_npz(tmp_path / "piped.npz"), saved_npz(tmp_path / "file.npz")
    assert got.keys() == want.keys()
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], strict=True, err_msg=key)


def test_convert_from_standard_input_never_writes_the_file_it_reads(tmp_path, local_runs):
    # `tarnkit convert -f WD1 - run.csv < run.csv`: the shell redirected the output into the input.
    target = tmp_path / "run.csv"
    target.write_bytes(run_bytes("WD1", "zero-suppressed", "clean"))
    with open(target, "rb") as stdin:
        done = tarnkit_command("convert", "-f", "WD1", "-", "./run.csv", cwd=tmp_path, stdin=stdin)
    assert done.returncode == 1
    assert text_of(done.stderr) == (
        "tarnkit: ./run.csv: the output is the input file read as standard input; name another file\n")
    assert target.read_bytes() == run_bytes("WD1", "zero-suppressed", "clean")


@pytest.mark.parametrize("kind", ["WD1", "WD2-multi"])
def test_convert_from_standard_input_damaged_at_once_keeps_the_output(tmp_path, kind):
    # Standard input's first header is damaged: the output there before stays, no temporary is left.
    (tmp_path / "out.parquet").write_bytes(b"last week's conversion")
    done = tarnkit_command("convert", "-f", KIND_FORMATS[kind], "-", "out.parquet", cwd=tmp_path,
                           input=damaged_header(kind) + run_bytes(kind, "zero-suppressed", "clean"))
    assert done.returncode == 1
    assert "capacity overflow" in done.stderr.decode() and done.stderr.decode().startswith("tarnkit: -: ")
    assert os.listdir(tmp_path) == ["out.parquet"]
    assert (tmp_path / "out.parquet").read_bytes() == b"last week's conversion"


@pytest.mark.parametrize("options", [[], ["--hist", "max"], ["--events", "0:3", "-o", "some.png"]])
def test_plot_draws_standard_input(tmp_path, options):
    pytest.importorskip("matplotlib")
    done = tarnkit_command("plot", "-f", "WD2", "-", *options, cwd=tmp_path,
                           input=run_bytes("WD2-multi", "zero-suppressed", "torn"))
    picture = options[-1] if "-o" in options else "stdin.max.png" if options else "stdin.png"
    assert (done.returncode, text_of(done.stdout), done.stderr.decode()) == (0, f"wrote {picture}\n", "")
    assert (tmp_path / picture).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


# ---- Remote files through fsspec ---------------------------------------------------------------

@pytest.mark.parametrize("read", [
    lambda: tarnkit.read_events("s3://bucket/run42.wd2", "WD2"),
    lambda: tarnkit.read_many("https://example.org/runs/run_*.wd1", "WD1"),
])
def test_urls_without_the_extra_name_it(monkeypatch, read):
    monkeypatch.setitem(sys.modules, "fsspec", None)  # as if not installed
    with pytest.raises(tarnkit.MissingExtraError) as raised:
        read()
    assert raised.value.extra == "remote"
    assert str(raised.value) == "reading URLs needs fsspec, an optional extra of tarnkit: pip install \"tarnkit[remote]\""


@pytest.fixture(scope="module")
def http_runs(local_runs):
    """The runs' folder served over HTTP on the loopback address."""
    with object_store.http_folder(Path(next(iter(local_runs.values()))).parent) as url:
        yield url


@pytest.mark.parametrize("kind, shape, end", [run for run in RUNS if run[1] == "one-huge"])
def test_http_urls_give_the_files_table(http_runs, local_runs, kind, shape, end):
    reader_type = KIND_FORMATS[kind]
    path = local_runs[kind, shape, end]
    url = f"{http_runs}/{Path(path).name}"
    assert_same_table(tarnkit.read_events(url, reader_type, errors="stop"),
                      tarnkit.read_events(path, reader_type, errors="stop"))


@pytest.fixture(scope="module")
def s3_bucket(local_runs):
    """A bucket on an S3-compatible server holding the WD1 and WD2 runs, and the storage options
    that reach it."""
    runs = [path for (_, shape, _), path in local_runs.items() if shape == "zero-suppressed"]
    with object_store.s3_bucket("runs", runs) as bucket:
        yield bucket


@pytest.mark.parametrize("kind, end", [(kind, end) for kind in KIND_FORMATS for end in ("clean", "torn", "damaged")])
def test_s3_urls_give_the_files_table(s3_bucket, local_runs, kind, end):
    bucket, options = s3_bucket
    reader_type = KIND_FORMATS[kind]
    path = local_runs[kind, "zero-suppressed", end]
    got = tarnkit.read_events(f"{bucket}/{Path(path).name}", reader_type, errors="stop", storage_options=options)
    assert_same_table(got, tarnkit.read_events(path, reader_type, errors="stop"))


@pytest.mark.parametrize("errors", ["raise", "skip"])
def test_read_many_expands_a_glob_in_a_bucket(s3_bucket, local_runs, errors):
    bucket, options = s3_bucket
    # Both WD2 layouts, each settled on its own; with "skip", damaged runs are left out by name.
    ends = ("clean", "torn") if errors == "raise" else ("clean", "torn", "damaged")
    local = sorted(local_runs[kind, "zero-suppressed", end] for kind in ("WD2-multi", "WD2-single") for end in ends)
    pattern = f"{bucket}/WD2-*-zero-suppressed-*.dat" if errors == "skip" else f"{bucket}/WD2-*-zero-suppressed-[ct]*.dat"
    got = tarnkit.read_many(pattern, "WD2", errors=errors, storage_options=options)
    want = tarnkit.read_many(local, "WD2", errors=errors)
    assert got.files == [f"{bucket}/{Path(path).name}" for path in local]
    assert [Path(record.path).name for record in got.skipped] == [Path(record.path).name for record in want.skipped]
    assert len(want.skipped) == (2 if errors == "skip" else 0)
    for key in want.keys():
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    assert got.values.tobytes() == want.values.tobytes()
    assert got.trailing_bytes == want.trailing_bytes > 0

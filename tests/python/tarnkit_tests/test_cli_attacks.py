"""The `tarnkit` command run as a program and attacked: bad values, odd inputs, closed standard
streams, failing outputs and signals. Whatever happens, a failure is one line on standard error
and a non-zero exit status, never a traceback, and no temporary file stays behind."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from support.children import shared_folder
from support.event_files import Wd1Event, wd1_bytes, write

POSIX = os.name == "posix"
TIME_LIMIT = 120  # only catches a hang: each run takes a second or two
BIG = 2**63


def wd1_run(count: int, samples: int = 4) -> bytes:
    return wd1_bytes([Wd1Event(list(range(samples)), event_counter=n, timestamp=n) for n in range(count)])


@dataclass
class Attack:
    """One run of the command: `argv` with the `inputs` fixture's names and {out} filled in;
    what standard input and output are ("closed", "text" to read, "devnull", a "pipe" read, a
    "broken" pipe nobody reads, "/dev/full"); the exit status expected and a piece of the one line
    on standard error (None: nothing there; "": at most that one line)."""

    argv: list[str]
    status: int
    message: str | None
    stdin: str = "devnull"
    stdout: str = "pipe"
    posix_only: bool = False
    env: dict[str, str] = field(default_factory=dict)
    # An optional module whose absence the command reports first (a picture needs matplotlib).
    needs: str | None = None


ATTACKS = {
    # The format of a pipe or device cannot be guessed: its bytes are read once.
    "info-fifo-unguessed": Attack(["info", "{fifo}"], 1, "{fifo}: a named pipe: give --format", posix_only=True),
    "convert-fifo-unguessed": Attack(["convert", "{fifo}", "{out}.csv"], 1, "{fifo}: a named pipe: give --format",
                                     posix_only=True),
    "plot-device-unguessed": Attack(["plot", "/dev/null"], 1, "/dev/null: a character device: give --format",
                                    posix_only=True, needs="matplotlib"),
    "info-stdin-closed": Attack(["info", "-f", "WD1", "-"], 1, "-: standard input is closed", stdin="closed",
                                posix_only=True),
    "convert-stdin-closed": Attack(["convert", "-f", "WD1", "-", "{out}.csv"], 1, "-: standard input is closed",
                                   stdin="closed", posix_only=True),
    # Event numbers and bins beyond what any file or picture has are wrong usage, said by argparse.
    "events-10**30": Attack(["plot", "-f", "WD1", "{run}", "--events", str(10**30)], 2, "--events: event numbers"),
    "events-2**64:": Attack(["plot", "-f", "WD1", "{run}", "--events", f"{2**64}:"], 2, "--events: event numbers"),
    "events-:2**63": Attack(["plot", "-f", "WD1", "{run}", "--hist", "max", "--events", f":{BIG}"], 2,
                            "--events: event numbers"),
    "events-all-of-many": Attack(["plot", "-f", "WD1", "{many}", "--events", ":"], 1,
                                 "tarnkit: --events 0:: more than 1000 events", needs="matplotlib"),
    "events-empty": Attack(["plot", "-f", "WD1", "{run}", "--events", ""], 2, "--events: not an event range: ''"),
    "events-1e9": Attack(["plot", "-f", "WD1", "{run}", "--events", "1e9"], 2, "--events: not an event range"),
    "bins-2**63": Attack(["plot", "-f", "WD1", "{run}", "--hist", "max", "--bins", str(BIG)], 2, "--bins: at most"),
    "bins-10**30": Attack(["plot", "-f", "WD1", "{run}", "--hist", "max", "--bins", str(10**30)], 2, "--bins: at most"),
    "bins-10**8": Attack(["plot", "-f", "WD1", "{run}", "--hist", "max", "--bins", str(10**8)], 2, "--bins: at most"),
    "bins--1": Attack(["plot", "-f", "WD1", "{run}", "--hist", "max", "--bins", "-1"], 2, "--bins: must be at least 1"),
    "bins-1e9": Attack(["plot", "-f", "WD1", "{run}", "--hist", "max", "--bins", "1e9"], 2, "--bins: not a whole number"),
    # Inputs that are not event files.
    "info-folder": Attack(["info", "{folder}"], 1, "{folder}: is a directory"),
    "convert-folder": Attack(["convert", "-f", "WD2", "{folder}", "{out}.npz"], 1, "{folder}: is a directory"),
    "info-text-guessed": Attack(["info", "{text}"], 1, "{text}: cannot tell the format"),
    # A non-empty input of which not one event can be read converts to nothing: no output, status 1.
    # (Which words say why depends on how far the reader gets; the line names the input.)
    "convert-text": Attack(["convert", "-f", "WD1", "{text}", "{out}.csv"], 1, "tarnkit: {text}: "),
    "convert-text-stdin": Attack(["convert", "-f", "WD2", "-", "{out}.npz"], 1, "tarnkit: -: ", stdin="text"),
    "info-text": Attack(["info", "-f", "WD1", "{text}"], 1, ""),
    # The output is the pipe the input reads, under another name: refused before either is opened.
    "convert-into-its-fifo": Attack(["convert", "-f", "WD1", "{fifo}", "{fifo_link}"], 1,
                                    "the output is the input file {fifo}", posix_only=True),
    "plot-into-a-file": Attack(["plot", "-f", "WD1", "{run}", "-o", "{run}/picture.png"], 1,
                               "{run}/picture.png: {run} is not a folder"),
    "convert-into-a-file": Attack(["convert", "-f", "WD1", "{run}", "{text}/out.csv"], 1,
                                  "{text}/out.csv: {text} is not a folder"),
    "examples-into-a-file": Attack(["examples", "{run}"], 1, "{run}: is not a folder"),
    # Standard output that cannot take the report.
    "info-stdout-broken-pipe": Attack(["info", "-f", "WD1", "{run}"], 1, None, stdout="broken", posix_only=True),
    "info-json-broken-pipe": Attack(["info", "--json", "-f", "WD1", "{run}"], 1, None, stdout="broken",
                                    posix_only=True),
    "help-broken-pipe": Attack(["--help"], 0, None, stdout="broken", posix_only=True),
    "info-stdout-closed": Attack(["info", "-f", "WD1", "{run}"], 1, "standard output is closed", stdout="closed",
                                 posix_only=True),
    # A name of bytes no character stands for, printed where only ASCII can be: escaped, not a traceback.
    "info-undecodable-name": Attack(["info", "-f", "WD1", "{odd_name}"], 0, None, env={"PYTHONIOENCODING": "ascii"},
                                    posix_only=True),
    "info-stdout-full": Attack(["info", "-f", "WD1", "{run}"], 1, "standard output: No space left on device",
                               stdout="full", posix_only=True),
}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    folder = tmp_path_factory.mktemp("inputs")
    paths = {
        "run": write(folder / "run.wd1", wd1_run(20)),
        "many": write(folder / "many.wd1", wd1_run(1500)),
        "text": write(folder / "notes.txt", b"Shift notes: the digitizer was restarted at 14:02.\n" * 40),
        "folder": str(folder),
    }
    if POSIX:
        odd_name = os.fsencode(folder) + b"/run\xff.wd1"
        with open(odd_name, "wb") as odd:
            odd.write(wd1_run(3))
        paths["odd_name"] = os.fsdecode(odd_name)
        os.mkfifo(folder / "fifo")
        (folder / "fifo.csv").symlink_to(folder / "fifo")
        paths.update(fifo=str(folder / "fifo"), fifo_link=str(folder / "fifo.csv"))
    return paths


@contextlib.contextmanager
def standard_stream(kind: str, inputs: dict[str, str], reading: bool) -> Iterator[int | None]:
    """The descriptor a child gets for standard input (`reading`) or output; None to close it."""
    if kind == "closed":
        yield None
    elif kind == "pipe":
        yield subprocess.PIPE
    elif kind == "broken":
        # A pipe whose reader is gone before the child writes: every write fails with EPIPE.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            yield write_end
        finally:
            os.close(write_end)
    else:
        path = {"devnull": os.devnull, "full": "/dev/full", "text": inputs["text"]}[kind]
        descriptor = os.open(path, os.O_RDONLY if reading else os.O_WRONLY)
        try:
            yield descriptor
        finally:
            os.close(descriptor)


def run_command(argv: list[str], *, stdin: int | None, stdout: int | None, cwd: Path,
                env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    closing = [number for number, stream in ((0, stdin), (1, stdout)) if stream is None]

    def prepare() -> None:
        for number in closing:
            os.close(number)

    try:
        return subprocess.run([sys.executable, "-m", "tarnkit", *argv], stdin=stdin, stdout=stdout,
                              stderr=subprocess.PIPE, text=True, cwd=cwd, env={**os.environ, **env},
                              timeout=TIME_LIMIT, check=False,
                              preexec_fn=prepare if closing else None)
    except subprocess.TimeoutExpired:
        pytest.fail(f"tarnkit {' '.join(argv)}: still running after {TIME_LIMIT} s")


def one_line(stderr: str) -> str:
    assert "Traceback" not in stderr, stderr
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    return lines[0]


@pytest.mark.parametrize("name", sorted(ATTACKS))
def test_every_failure_is_one_line_and_a_status(tmp_path, inputs, name):
    attack = ATTACKS[name]
    if attack.posix_only and not POSIX:
        pytest.skip("needs POSIX pipes, devices or closed descriptors")
    if attack.needs is not None:
        pytest.importorskip(attack.needs)
    fill = {**inputs, "out": str(tmp_path / "out")}
    argv = [part.format(**fill) for part in attack.argv]
    with standard_stream(attack.stdin, inputs, True) as stdin, standard_stream(attack.stdout, inputs, False) as stdout:
        done = run_command(argv, stdin=stdin, stdout=stdout, cwd=tmp_path, env=attack.env)
    assert done.returncode == attack.status, done.stderr
    if attack.message is None:
        assert done.stderr == ""
    elif attack.message == "":
        assert "Traceback" not in done.stderr and len(done.stderr.splitlines()) <= 1, done.stderr
    elif attack.status == 2:
        # argparse's own way: the usage, then one line of error.
        assert "Traceback" not in done.stderr and done.stderr.startswith("usage: tarnkit"), done.stderr
        line = done.stderr.splitlines()[-1]
        assert line.startswith(f"tarnkit {argv[0]}: error: argument "), line
        assert attack.message.format(**fill) in line, line
    else:
        line = one_line(done.stderr)
        assert line.startswith("tarnkit: "), line
        assert attack.message.format(**fill) in line, line
    # Nothing is written for a failure, not even a temporary file.
    assert os.listdir(tmp_path) == []


# --- outputs that cannot be written ---------------------------------------------------------------

# Without a size limit, the child drops root after its imports, when it has it: root writes into
# a read-only folder. (Another user cannot read this interpreter's library: what the command
# imports later is imported first.)
LAUNCHER = """
import os, resource, sys
import locale, tarnkit.cli, tarnkit._writers
if sys.argv[1] != "-":
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))
elif os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
sys.exit(tarnkit.cli.main(sys.argv[2:]))
"""


def run_limited(argv: list[str], *, file_size: int | None = None) -> subprocess.CompletedProcess[str]:
    """The command under another user when root, and with at most `file_size` bytes per file
    written: past it, writes fail with EFBIG (Python ignores SIGXFSZ), as on a full disk."""
    try:
        return subprocess.run([sys.executable, "-c", LAUNCHER, "-" if file_size is None else str(file_size), *argv],
                              capture_output=True, text=True, timeout=TIME_LIMIT, check=False)
    except subprocess.TimeoutExpired:
        pytest.fail(f"tarnkit {' '.join(argv)}: still running after {TIME_LIMIT} s")


OUTPUT_KINDS = [".csv", ".npz", ".parquet", ".arrow"]


@pytest.fixture
def shared() -> Iterator[Path]:
    with shared_folder() as (folder, _):
        yield folder


@pytest.mark.skipif(not POSIX, reason="file size limits and read-only folders of POSIX")
@pytest.mark.parametrize("suffix", OUTPUT_KINDS)
@pytest.mark.parametrize("fault", ["read-only folder", "file too large"])
def test_a_failed_write_names_the_output_and_its_cause(shared, suffix, fault):
    if suffix in (".parquet", ".arrow"):
        pytest.importorskip("pyarrow")
    source = Path(write(shared / "run.wd1", wd1_run(400, samples=256)))
    source.chmod(0o644)
    content = source.read_bytes()
    folder = shared / "outputs"
    folder.mkdir()
    out = folder / f"out{suffix}"
    if fault == "read-only folder":
        folder.chmod(0o555)
        done = run_limited(["convert", "-f", "WD1", str(source), str(out)])
        cause = os.strerror(13)
    else:
        folder.chmod(0o777)
        done = run_limited(["convert", "-f", "WD1", str(source), str(out)], file_size=4 << 10)
        cause = os.strerror(27)
    assert done.returncode == 1, done.stderr
    assert one_line(done.stderr) == f"tarnkit: {out}: {cause}"
    assert source.read_bytes() == content
    assert os.listdir(folder) == []


# --- signals --------------------------------------------------------------------------------------

# Small steps, so the output's temporary file is made while the pipe still holds back the rest.
SMALL_STEPS = """
import sys
from tarnkit import _summary, cli
_summary.STEP_SIZE = 2
sys.exit(cli.main(sys.argv[1:]))
"""

SIGNALS = [name for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name)]


@pytest.mark.skipif(not POSIX, reason="named pipes and these signals are POSIX")
@pytest.mark.parametrize("suffix", [".csv", ".npz"])
@pytest.mark.parametrize("name", SIGNALS)
def test_a_signal_leaves_no_temporary_file(tmp_path, name, suffix):
    fifo = tmp_path / "feed"
    os.mkfifo(fifo)
    outputs = tmp_path / "outputs"
    outputs.mkdir()
    out = outputs / f"out{suffix}"
    # Read and write: the open does not wait for the child, and the pipe stays open, never ending.
    writer = os.open(fifo, os.O_RDWR)
    # The signal's own action in the child, whatever this process inherited (nohup ignores SIGHUP,
    # and the command rightly keeps a signal ignored that its caller chose to ignore).
    child = subprocess.Popen([sys.executable, "-c", SMALL_STEPS, "convert", "-f", "WD1", str(fifo), str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(getattr(signal, name), signal.SIG_DFL))
    try:
        os.write(writer, wd1_run(6))
        deadline = time.monotonic() + TIME_LIMIT
        while not os.listdir(outputs):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the conversion never began its output"
            time.sleep(0.02)
        child.send_signal(getattr(signal, name))
        _, stderr = child.communicate(timeout=TIME_LIMIT)
    finally:
        os.close(writer)
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 128 + getattr(signal, name), stderr
    assert one_line(stderr) == f"tarnkit: stopped by {name}"
    assert os.listdir(outputs) == []


@pytest.mark.parametrize("when", ["as the temporary is made", "while it is written"])
def test_an_exception_of_a_signal_handler_leaves_no_temporary_file(tmp_path, monkeypatch, when):
    # A handler raises at the interpreter's next check, which can come as the open that made the
    # temporary returns, before its descriptor or name reaches the writer.
    from tarnkit import _output

    real_open = os.open

    def open_then_interrupted(path, flags, mode=0o777):
        os.close(real_open(path, flags, mode))
        raise KeyboardInterrupt

    if when == "as the temporary is made":
        monkeypatch.setattr(_output.os, "open", open_then_interrupted)
    with pytest.raises(KeyboardInterrupt), _output.replacing(tmp_path / "out.csv", None) as handle:
        handle.write(b"partial")
        raise KeyboardInterrupt
    assert os.listdir(tmp_path) == []

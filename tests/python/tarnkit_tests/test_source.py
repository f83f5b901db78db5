"""What each kind of argument is classified as: the kind that decides how it is read, and the name
errors and tables give it. Nothing is opened to tell: a named pipe with no writer is classified
without waiting for one."""

from __future__ import annotations

import contextlib
import io
import os
import socket
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from support.environment import ON_WINDOWS
from support.event_files import Wd1Event, wd1_bytes
from tarnkit._source import classify

POSIX_ONLY = pytest.mark.skipif(ON_WINDOWS, reason="named pipes, sockets and devices in the file system are POSIX")


def run_file(folder: Path) -> Path:
    path = folder / "run.wd1"
    path.write_bytes(wd1_bytes([Wd1Event(event_counter=1)]))
    return path


@contextlib.contextmanager
def bound_socket(folder: Path) -> Iterator[Path]:
    path = folder / "socket"
    listener = socket.socket(socket.AF_UNIX)
    try:
        listener.bind(os.fspath(path))
        yield path
    finally:
        listener.close()


@contextlib.contextmanager
def connected_socket_file() -> Iterator[Any]:
    one, other = socket.socketpair()
    with one, other, one.makefile("rb") as file:
        yield file


@contextlib.contextmanager
def opened_run(folder: Path) -> Iterator[Any]:
    with open(run_file(folder), "rb") as file:
        yield file


def fifo(folder: Path) -> Path:
    path = folder / "fifo"
    os.mkfifo(path)
    return path


def made(make: Callable[[Path], Any]) -> Callable[[Path], contextlib.AbstractContextManager[Any]]:
    """A case's argument made in the test's folder, with nothing to clean up."""
    return lambda folder: contextlib.nullcontext(make(folder))


# Each case: how to make the argument in a folder, the kind expected, and the name expected (a
# function of the argument: paths are named as spelled, file objects by their name or repr).
CASES = {
    "str path": (made(lambda folder: os.fspath(run_file(folder))), "file", str),
    "pathlib path": (made(run_file), "file", os.fspath),
    "bytes path": (made(lambda folder: os.fsencode(run_file(folder))), "file", os.fsdecode),
    "folder": (made(lambda folder: folder), "file", os.fspath),
    "missing path": (made(lambda folder: folder / "nothing.wd1"), "file", os.fspath),
    # The command's "-" means standard input; to the library it is a file named "-".
    "dash": (made(lambda folder: "-"), "file", str),
    "file URL": (made(lambda folder: run_file(folder).as_uri()), "file", str),
    "empty scheme": (made(lambda folder: "://run.wd1"), "file", str),
    "not a path": (made(lambda folder: 42), "file", repr),
    "FIFO": pytest.param(made(fifo), "stream-path", os.fspath, marks=POSIX_ONLY),
    "socket in the file system": pytest.param(bound_socket, "stream-path", os.fspath, marks=POSIX_ONLY),
    "character device": pytest.param(made(lambda folder: Path("/dev/null")), "stream-path", os.fspath,
                                     marks=POSIX_ONLY),
    "open file": (opened_run, "file-object", lambda file: file.name),
    "bytes in memory": (made(lambda folder: io.BytesIO(b"")), "file-object", repr),
    "connected socket file": (lambda folder: connected_socket_file(), "file-object", repr),
    "S3 URL": (made(lambda folder: "s3://bucket/runs/run42.wd2"), "url", str),
    "HTTP URL, upper case": (made(lambda folder: "HTTP://127.0.0.1:8/run.wd1"), "url", str),
}


@pytest.mark.parametrize(("make", "kind", "name_of"), CASES.values(), ids=CASES.keys())
def test_each_argument_is_classified_by_what_it_is(tmp_path: Path, make: Any, kind: str, name_of: Any) -> None:
    with make(tmp_path) as argument:
        source = classify(argument)
        assert (source.kind, source.name) == (kind, name_of(argument))
        assert source.given is argument
        assert classify(source) is source  # what an entry point passes on is not classified again


@pytest.mark.skipif(ON_WINDOWS, reason="/dev/stdin is POSIX")
@pytest.mark.parametrize(("stdin", "kind"), [("pipe", "stream-path"), ("file", "file")])
def test_dev_stdin_is_what_standard_input_is(tmp_path: Path, stdin: str, kind: str) -> None:
    """"/dev/stdin" leads to whatever standard input is: a pipe is read once, a redirected file is
    a file."""
    child = [sys.executable, "-c", "import tarnkit._source as s; print(s.classify('/dev/stdin').kind)"]
    if stdin == "pipe":
        done = subprocess.run(child, input=b"", capture_output=True, timeout=60, check=True)
    else:
        with open(run_file(tmp_path), "rb") as redirected:
            done = subprocess.run(child, stdin=redirected, capture_output=True, timeout=60, check=True)
    assert done.stdout.decode().strip() == kind


def test_a_file_object_is_the_file_it_has_open_for_the_output_check(tmp_path: Path) -> None:
    """The output must not be the input: a file object is known by the file under its descriptor,
    bytes in memory and URLs by nothing."""
    path = run_file(tmp_path)
    with open(path, "rb") as file:
        status = classify(file).status()
    assert status is not None and os.path.samestat(status, os.stat(path))
    assert classify(io.BytesIO(b"")).status() is None
    assert classify("s3://bucket/run.wd1").status() is None
    assert classify(tmp_path / "nothing.wd1").status() is None


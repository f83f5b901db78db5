"""I/O errors raised by EventReader: the class CPython would pick for the system's error code, the
system's text with the code, and the message as the only argument (errno, strerror, filename None)."""

from __future__ import annotations

import errno
import os
import socket
from pathlib import Path

import pytest
from event_files import Wd1Event, wd1_bytes, write
from process_checks import run_script
from tarn import EventReader


def os_message(code: int) -> str:
    return f"{os.strerror(code)} (os error {code})"


def assert_raised_alone(error: BaseException, exception_class: type, message: str) -> None:
    """The exact class, the message as the only argument, and nothing filled in from a code."""
    assert type(error) is exception_class
    assert error.args == (message,)
    assert str(error) == message
    assert (error.errno, error.strerror, error.filename, error.filename2) == (None, None, None, None)


def make_missing(tmp: Path) -> str:
    return str(tmp / "missing.wd1")


def make_directory(tmp: Path) -> str:
    return str(tmp)


def make_below_a_file(tmp: Path) -> str:
    return write(tmp / "plain", b"") + "/events.wd1"


def make_symlink_loop(tmp: Path) -> str:
    (tmp / "loop").symlink_to(tmp / "loop")
    return str(tmp / "loop")


def make_overlong_name(tmp: Path) -> str:
    return str(tmp / ("n" * 300))


def make_socket(tmp: Path) -> str:
    # The socket's file stays after the socket is closed; opening it fails with ENXIO.
    path = str(tmp / "socket")
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(path)
    return path


@pytest.mark.parametrize(
    ("make_path", "exception_class", "code"),
    [
        (make_missing, FileNotFoundError, errno.ENOENT),
        (make_directory, IsADirectoryError, errno.EISDIR),
        (make_below_a_file, NotADirectoryError, errno.ENOTDIR),
        # Codes without a subclass of their own stay plain OSError.
        (make_symlink_loop, OSError, errno.ELOOP),
        (make_overlong_name, OSError, errno.ENAMETOOLONG),
        (make_socket, OSError, errno.ENXIO),
    ],
    ids=lambda value: getattr(value, "__name__", str(value)),
)
@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_failed_open(tmp_path, make_path, exception_class, code, reader_type):
    with pytest.raises(OSError) as caught:
        EventReader(make_path(tmp_path), reader_type)
    assert_raised_alone(caught.value, exception_class, os_message(code))


def test_missing_file_is_reported_before_an_unknown_reader_type(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        EventReader(str(tmp_path / "missing"), "wd1")
    assert_raised_alone(caught.value, FileNotFoundError, os_message(errno.ENOENT))


@pytest.mark.parametrize("path", ["events\0.wd1", "\0", "/tmp/\0/x"])
def test_nul_in_path(path):
    with pytest.raises(OSError) as caught:
        EventReader(path, "WD1")
    assert_raised_alone(caught.value, OSError, "strings passed to WinAPI cannot contain NULs")


@pytest.mark.parametrize(
    "content",
    [b"", b"\x00" * 27, wd1_bytes([Wd1Event(samples=[1, 2, 3])])[:20]],
    ids=["empty", "short-header", "truncated"],
)
def test_wd2_file_too_short_for_the_probe(tmp_path, content):
    with pytest.raises(OSError) as caught:
        EventReader(write(tmp_path / "short.wd2", content), "WD2")
    assert_raised_alone(caught.value, OSError, "failed to fill whole buffer")


def test_wd2_probe_read_error_is_plain_oserror_with_the_system_text():
    # Reading /proc/self/mem at offset 0 fails with EIO: the probe meets a real read error.
    with pytest.raises(OSError) as caught:
        EventReader("/proc/self/mem", "WD2")
    assert_raised_alone(caught.value, OSError, os_message(errno.EIO))


def test_refused_access_is_permission_error(tmp_path):
    locked = write(tmp_path / "locked.wd1", wd1_bytes([Wd1Event()]))
    os.chmod(locked, 0)
    # Root reads any file, so the script gives up root first (after importing everything it needs).
    script = """
        import os, sys
        from tarn import EventReader
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        try:
            EventReader(sys.argv[1], "WD1")
        except BaseException as error:
            print(type(error).__name__, error.args, error.errno)
    """
    done = run_script(script, locked)
    assert done.stdout == f"PermissionError ({os_message(errno.EACCES)!r},) None\n"

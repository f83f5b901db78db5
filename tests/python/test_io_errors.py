"""I/O errors raised by EventReader: the class CPython would pick for the system's error code, the
system's text with the code, and the message as the only argument (errno, strerror, filename None).
The system's codes and texts are its own: errno and strerror on POSIX, Windows system codes and
FormatMessageW there (Wine's texts differ from Windows', so they are asked of the system at test time)."""

from __future__ import annotations

import errno
import os
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from support.children import run_script, shared_folder
from support.environment import ON_WINDOWS
from support.event_files import Wd1Event, wd1_bytes, write
from tarn import EventReader

posix_only = pytest.mark.skipif(ON_WINDOWS, reason="POSIX file system and errno codes")
windows_only = pytest.mark.skipif(not ON_WINDOWS, reason="Windows file system and system codes")


def system_text(code: int) -> str:
    """The system's own text for an error code: strerror, or FormatMessageW with trailing white space cut."""
    if not ON_WINDOWS:
        return os.strerror(code)
    import ctypes

    buffer = ctypes.create_unicode_buffer(2048)
    flags = 0x1000 | 0x200  # FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS
    length = ctypes.windll.kernel32.FormatMessageW(flags, None, code, 0, buffer, 2048, None)
    assert length > 0, f"the system has no text for {code}"
    return buffer.value[:length].rstrip()


def os_message(code: int) -> str:
    return f"{system_text(code)} (os error {code})"


# A missing file's code: ENOENT on POSIX, ERROR_FILE_NOT_FOUND on Windows (both happen to be 2).
MISSING_FILE = 2 if ON_WINDOWS else errno.ENOENT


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


def make_missing_folder(tmp: Path) -> str:
    return str(tmp / "no-such-folder" / "events.wd1")


def make_invalid_name(tmp: Path) -> str:
    return str(tmp / "what?*.wd1")


# Each platform's refusals with its own codes: errno values, or Windows system codes.
POSIX_REFUSALS = [
    (make_missing, FileNotFoundError, errno.ENOENT),
    (make_directory, IsADirectoryError, errno.EISDIR),
    (make_below_a_file, NotADirectoryError, errno.ENOTDIR),
    # Codes without a subclass of their own stay plain OSError.
    (make_symlink_loop, OSError, errno.ELOOP),
    (make_overlong_name, OSError, errno.ENAMETOOLONG),
    (make_socket, OSError, errno.ENXIO),
]
WINDOWS_REFUSALS = [
    (make_missing, FileNotFoundError, 2),
    (make_missing_folder, FileNotFoundError, 3),
    # The system's own refusal of a directory: access denied.
    (make_directory, PermissionError, 5),
    (make_invalid_name, OSError, 123),
]


@pytest.mark.parametrize(
    ("make_path", "exception_class", "code"),
    WINDOWS_REFUSALS if ON_WINDOWS else POSIX_REFUSALS,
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
    assert_raised_alone(caught.value, FileNotFoundError, os_message(MISSING_FILE))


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


@posix_only
def test_wd2_probe_read_error_is_plain_oserror_with_the_system_text():
    # Reading /proc/self/mem at offset 0 fails with EIO: the probe meets a real read error.
    with pytest.raises(OSError) as caught:
        EventReader("/proc/self/mem", "WD2")
    assert_raised_alone(caught.value, OSError, os_message(errno.EIO))


@posix_only
def test_refused_access_is_permission_error():
    # Root reads any file, so the script gives up root first (after importing everything it needs),
    # in a folder anyone may enter: what refuses the read is the file's own mode.
    script = """
        import sys
        from tarn import EventReader
        become_nobody()
        try:
            EventReader(sys.argv[1], "WD1")
        except BaseException as error:
            print(type(error).__name__, error.args, error.errno)
    """
    with shared_folder() as (folder, env):
        locked = write(folder / "locked.wd1", wd1_bytes([Wd1Event()]))
        os.chmod(locked, 0)
        done = run_script(script, locked, env=env, cwd=folder)
    assert done.stdout == f"PermissionError ({os_message(errno.EACCES)!r},) None\n"


# ---- Windows ---------------------------------------------------------------------------------


HOLD_WITHOUT_SHARING = """
import ctypes, sys
from ctypes import wintypes
kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
kernel32.CreateFileW.restype = wintypes.HANDLE
handle = kernel32.CreateFileW(sys.argv[1], 0x80000000, 0, None, 3, 0, None)  # GENERIC_READ, no sharing, OPEN_EXISTING
assert handle != wintypes.HANDLE(-1).value, ctypes.get_last_error()
print("held", flush=True)
sys.stdin.readline()
"""


@windows_only
def test_file_held_by_another_process_without_sharing_is_a_sharing_violation(tmp_path):
    path = write(tmp_path / "held.wd1", wd1_bytes([Wd1Event(event_counter=4)]))
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD_WITHOUT_SHARING, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(OSError) as caught:
            EventReader(path, "WD1")
        assert_raised_alone(caught.value, OSError, os_message(32))
    finally:
        holder.communicate("\n", timeout=60)
    assert [event["event_counter"] for event in EventReader(path, "WD1")] == [4]


@windows_only
@pytest.mark.parametrize("separator", ["\\", "/"])
def test_path_beyond_the_classic_limit_opens(tmp_path, separator):
    # Created through the long-path form, which the classic calls need beyond 260 characters.
    folder = Path("\\\\?\\" + str(tmp_path)) / ("d" * 100) / ("e" * 100) / ("f" * 100)
    folder.mkdir(parents=True)
    write(folder / "long.wd1", wd1_bytes([Wd1Event(event_counter=n) for n in range(3)]))
    path = separator.join([str(tmp_path), "d" * 100, "e" * 100, "f" * 100, "long.wd1"])
    assert len(path) > 300
    assert [event["event_counter"] for event in EventReader(path, "WD1")] == [0, 1, 2]
    with pytest.raises(FileNotFoundError) as caught:
        EventReader(path[: -len("long.wd1")] + "missing.wd1", "WD1")
    assert_raised_alone(caught.value, FileNotFoundError, os_message(2))


@windows_only
def test_file_renamed_and_deleted_by_another_process_reads_on(tmp_path):
    path = write(tmp_path / "doomed.wd1", wd1_bytes([Wd1Event(event_counter=n, samples=[n] * 5000) for n in range(4)]))
    reader = EventReader(path, "WD1")
    assert next(reader)["event_counter"] == 0
    script = """
        import os, sys
        os.rename(sys.argv[1], sys.argv[1] + ".renamed")
        os.remove(sys.argv[1] + ".renamed")
    """
    run_script(textwrap.dedent(script), path)
    assert not os.path.exists(path)
    assert [(event["event_counter"], event["data"][-1]) for event in reader] == [(1, 1), (2, 2), (3, 3)]
    # The deleted file goes with the last handle on it. (Until then Wine still shows its new name;
    # Windows, depending on its version, shows the name but refuses to open it, or no name at all.)
    del reader
    assert not os.path.exists(path + ".renamed")

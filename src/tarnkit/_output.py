"""Output files that never cost the user a file: everything is checked before the output is
touched, written to a fresh temporary file beside it and renamed into place only when complete.

The temporary file is created exclusively under an unpredictable name (as mkstemp makes it), so
nobody sharing the folder can have planted a link there for the writer to follow. A failure, or a
signal whose handler raises, removes it; a killed writer leaves at most it."""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Iterator
from typing import BinaryIO

from tarnkit._source import Source

OutPath = str | os.PathLike[str]
# The input an output must not be (see Source.status), or None when there is no input.
InputArg = Source | None


def check_output(out: OutPath, source: InputArg, *, overwrite: bool = True) -> str:
    """`out` as a str once it is known to be writable in place: not a folder, in a folder that
    exists, not the file `source` reads (the same file under whatever name: a link, another
    spelling, the file a file object has open; None: the output has no input), and, unless `overwrite`, not
    there at all. Raises OSError naming `out` (FileExistsError for a file kept), or ValueError for
    the input itself."""
    shown = os.fspath(out)
    if not isinstance(shown, str):
        raise TypeError(f"the output path must be str or os.PathLike[str], not {type(out).__name__}")
    folder = os.path.dirname(os.path.abspath(shown))
    if not os.path.isdir(folder):
        if os.path.lexists(folder):
            raise NotADirectoryError(errno.ENOTDIR, f"{folder} is not a folder", shown)
        raise FileNotFoundError(errno.ENOENT, f"the folder {folder} does not exist", shown)
    try:
        status = os.stat(shown)
    except FileNotFoundError:
        return shown
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, "is a folder, not a file to write", shown)
    if not overwrite:
        raise FileExistsError(errno.EEXIST, "exists already, and is kept", shown)
    read = None if source is None else source.status()
    if read is not None and os.path.samestat(status, read):
        assert source is not None
        raise ValueError(f"{shown}: the output is the input file {source.input_name()}; name another file")
    return shown


@contextlib.contextmanager
def naming_output(out: str) -> Iterator[None]:
    """Gives an OSError raised in the block the output's name where it has none: what writing the
    output fails on (no space, no permission, a file size limit) is the output's fault, and a
    message naming nothing would leave the user to guess the input."""
    try:
        yield
    except OSError as error:
        if error.filename is None:
            error.filename = out
        raise


@contextlib.contextmanager
def replacing(out: OutPath, source: InputArg, *, overwrite: bool = True) -> Iterator[BinaryIO]:
    """A binary file to write `out`'s new content to; it becomes `out` when the block ends
    normally, and is removed when the block raises. Errors name `out`, never the temporary file.
    Unless `overwrite`, a file at `out`, there before or arriving meanwhile, is kept
    (FileExistsError)."""
    shown = check_output(out, source, overwrite=overwrite)
    folder = os.path.dirname(os.path.abspath(shown))
    # The name is known before the file exists: a signal whose handler raises between the file's
    # creation and its name reaching this frame (mkstemp's return) would leave it behind.
    named: list[str] = []
    try:
        descriptor = _create_temporary(folder, shown, named)
        temporary = named[0]
        handle = os.fdopen(descriptor, "wb")
        try:
            yield handle
            with naming_output(shown):
                handle.flush()
                os.fsync(handle.fileno())  # the content is on disk before the name leads to it
                handle.close()
        except BaseException:
            # Closing flushes what the buffer holds, and fails again on a full disk: the first
            # failure is the one to tell. The descriptor is closed either way.
            with contextlib.suppress(OSError):
                handle.close()
            raise
        with naming_output(shown):
            os.chmod(temporary, _mode_for(shown))
            if overwrite:
                os.replace(temporary, shown)
            else:
                _place_new(temporary, shown)
    except BaseException as error:
        for temporary in named:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
            if isinstance(error, OSError) and error.filename == temporary:
                error.filename = shown
        raise


# Exclusive, never through a link, and not inherited (os.open's own default): mkstemp's flags.
_TEMPORARY_FLAGS = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
                    | getattr(os, "O_BINARY", 0))
_TEMPORARY_TRIES = 100


def _create_temporary(folder: str, shown: str, named: list[str]) -> int:
    """A new file in `folder` under an unpredictable hidden name, opened for writing; its name is
    in `named` from before its creation until the call fails with a name taken by another."""
    for _ in range(_TEMPORARY_TRIES):
        named.append(os.path.join(folder, f".{os.path.basename(shown)}.{secrets.token_hex(6)}.tmp"))
        try:
            return os.open(named[-1], _TEMPORARY_FLAGS, 0o600)
        except FileExistsError:
            named.pop()  # somebody else's file: never removed here
        except OSError as error:
            named.pop()
            raise type(error)(error.errno, error.strerror, shown) from None
    raise FileExistsError(errno.EEXIST, f"no free name for a temporary file in {folder}", shown)


def _place_new(temporary: str, out: str) -> None:
    """Gives the complete temporary file the name `out` only if nothing has it: a link fails on a
    name taken, where a rename would replace it. Where the file system has no links, the name
    was checked free before writing, and is taken by a rename."""
    try:
        os.link(temporary, out)
    except FileExistsError:
        raise
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.ENOSYS, errno.EMLINK):
            raise
        os.replace(temporary, out)
        return
    os.unlink(temporary)


def _mode_for(out: str) -> int:
    """The permissions `out` would have had written in place: its own when it exists, else those
    of a new file under the process's umask (mkstemp's own 0600 would hide the output from others)."""
    try:
        return stat.S_IMODE(os.stat(out).st_mode)
    except FileNotFoundError:
        return 0o666 & ~_umask()


def _umask() -> int:
    try:
        with open("/proc/self/status") as status:  # Linux: read without changing it
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask

"""Remote files: fsspec URLs opened for one read from the first byte to the last, and the one place
where what their transports raise becomes tarnkit's errors naming the URL.

An http(s) URL is one GET whose body is handed on as it arrives, in pieces: no range requests, so a
server that ignores `Range` serves it as well as one that honours it, memory stays bounded by a
piece, and the bytes are one version of the file whatever the server does to it meanwhile. Other
filesystems are read through their own files (s3fs reads ranges, each sent with If-Match on the
ETag of its first answer, and says when the object changed)."""

from __future__ import annotations

import contextlib
import errno
import io
import sys
from collections.abc import Buffer, Callable, Iterator
from typing import IO, Any, cast

from tarnkit._extras import import_extra
from tarnkit.errors import FileChangedError

HTTP_PROTOCOLS = ("http", "https")

# A transfer that stalls this long without a byte fails; a long one that keeps moving does not.
# aiohttp's own default limits the whole request, body included, to 5 minutes: a large file on a
# slow link would fail part way however well it flowed.
STALL_SECONDS = 300.0
CONNECT_SECONDS = 30.0


def open_url(url: str, storage_options: dict[str, Any] | None) -> IO[bytes]:
    """A binary file over the URL, for reading once, in order; faults raise as remote_error says."""
    fsspec = import_extra("fsspec", "remote", "reading URLs")
    with remote_faults(url):
        filesystem, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
        if url.partition("://")[0].lower() in HTTP_PROTOCOLS:
            return cast(IO[bytes], _HTTPBody(filesystem, url))
        return cast(IO[bytes], _RemoteFile(filesystem.open(path, "rb"), url))


@contextlib.contextmanager
def remote_faults(url: str) -> Iterator[None]:
    """Raises what the block raises as remote_error makes it for `url`."""
    try:
        yield
    except Exception as error:
        raised = remote_error(url, error)
        if raised is error:
            raise
        raise raised from error


def remote_error(url: str, error: Exception) -> Exception:
    """tarnkit's error for what reading `url` raised: an OSError naming the URL in `filename`
    (PermissionError, FileNotFoundError, ConnectionError for a server's failure or a transfer that
    broke off, ...), FileChangedError when the file changed between two requests of one read, or
    the error itself when it is no fault of the transport (a bad storage option, a bug)."""
    if isinstance(error, OSError) and error.filename == url:
        return error  # raised here, or named already
    cause = error.__cause__
    if isinstance(error, OSError) and isinstance(cause, Exception) and _kind(cause) not in (None, "os"):
        # fsspec's HTTP info says FileNotFoundError for every failure; the status is in its cause.
        return remote_error(url, cause)
    kind = _kind(error)
    if kind is None:
        return error
    return _FAULTS[kind](url, error)


def status_error(url: str, status: int, reason: str | None) -> OSError:
    """The error of an HTTP answer that is not a success."""
    answer = f"HTTP {status} {reason or ''}".rstrip()
    for statuses, kind, number, meaning in _STATUSES:
        if status in statuses:
            return kind(number, f"{answer}: {meaning}", url)
    return OSError(errno.EIO, f"{answer}: the server does not give the file", url)


# How an HTTP status reads as an error: the statuses, the error's class and errno, and what it means.
_STATUSES: tuple[tuple[range | tuple[int, ...], type[OSError], int, str], ...] = (
    ((401, 403), PermissionError, errno.EACCES, "the server refuses access to the file"),
    ((404, 410), FileNotFoundError, errno.ENOENT, "the server has no such file"),
    (range(500, 600), ConnectionError, errno.EIO, "the server failed to give the file"),
)

# What each transport's exceptions are, the first row whose class the error is an instance of
# deciding. Classes are looked up in the modules already loaded: a library never imported raised
# nothing, and none is imported to ask. aiohttp's connection errors are OSErrors too: they come
# before OSError; its timeouts are TimeoutErrors as fsspec's are.
_KINDS = (
    ("s3fs.utils", "FileExpired", "changed"),
    ("builtins", "TimeoutError", "os"),
    ("aiohttp", "ClientResponseError", "status"),
    ("aiohttp", "ClientPayloadError", "cut"),
    ("aiohttp", "ClientConnectionError", "connection"),
    ("botocore.exceptions", "HTTPClientError", "connection"),
    ("botocore.exceptions", "ConnectionError", "connection"),
    ("builtins", "OSError", "os"),
)


def _kind(error: BaseException) -> str | None:
    for module_name, class_name, kind in _KINDS:
        module = sys.modules.get(module_name)
        fault = getattr(module, class_name, None) if module is not None else None
        if isinstance(fault, type) and isinstance(error, fault):
            return kind
    return None


def _reason(error: BaseException) -> str:
    """The library's own words, on one line."""
    return " ".join(str(error).split()) or type(error).__name__


def _changed(url: str, error: Exception) -> Exception:
    return FileChangedError(f"{url}: the file changed on the server while it was read", url)


def _status(url: str, error: Exception) -> Exception:
    return status_error(url, getattr(error, "status", 0), getattr(error, "message", None))


def _cut(url: str, error: Exception) -> Exception:
    return ConnectionError(errno.ECONNRESET, f"the transfer broke off before the end of the file ({_reason(error)})", url)


def _connection(url: str, error: Exception) -> Exception:
    number = error.errno if isinstance(error, OSError) and error.errno else errno.ECONNRESET
    return ConnectionError(number, _reason(error), url)


# The errno of an OSError that came without one, by its class.
_ERRNOS = {FileNotFoundError: errno.ENOENT, PermissionError: errno.EACCES, TimeoutError: errno.ETIMEDOUT,
           ConnectionError: errno.ECONNRESET, IsADirectoryError: errno.EISDIR}


def _os(url: str, error: Exception) -> Exception:
    """The same OSError named by the URL, of its nearest built-in class (a library's own may take
    other arguments)."""
    assert isinstance(error, OSError)
    kind = next(base for base in type(error).__mro__ if issubclass(base, OSError) and base.__module__ == "builtins")
    number = error.errno or _ERRNOS.get(kind, errno.EIO)
    return kind(number, error.strerror or _reason(error), url)


_FAULTS: dict[str, Callable[[str, Exception], Exception]] = {
    "changed": _changed, "status": _status, "cut": _cut, "connection": _connection, "os": _os,
}


class _Remote(io.RawIOBase):
    """A remote file read in order, its faults raised as remote_error makes them."""

    def __init__(self, url: str) -> None:
        super().__init__()
        self.name = url

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Buffer) -> int:
        with remote_faults(self.name):
            return self._fill(memoryview(buffer).cast("B"))

    def close(self) -> None:
        if not self.closed:
            try:
                with remote_faults(self.name):
                    self._release()
            finally:
                super().close()

    def _fill(self, view: memoryview) -> int:
        raise NotImplementedError

    def _release(self) -> None:
        raise NotImplementedError


class _RemoteFile(_Remote):
    """A file of an fsspec filesystem, as that filesystem reads it."""

    def __init__(self, opened: Any, url: str) -> None:
        super().__init__(url)
        self._file = opened

    def _fill(self, view: memoryview) -> int:
        return int(self._file.readinto(view))

    def _release(self) -> None:
        self._file.close()


class _HTTPBody(_Remote):
    """The body of one GET of the URL through fsspec's HTTP filesystem (its aiohttp session, event
    loop and request options), read as it arrives. A body shorter than its Content-Length raises
    (aiohttp checks it): a cut transfer is never taken for a short file."""

    def __init__(self, filesystem: Any, url: str) -> None:
        self._response: Any = None
        super().__init__(url)
        sync = import_extra("fsspec.asyn", "remote", "reading URLs").sync
        self._sync: Callable[..., Any] = sync
        self._loop = filesystem.loop
        session = sync(self._loop, filesystem.set_session)
        options = dict(filesystem.kwargs)
        if "timeout" not in options and "timeout" not in filesystem.client_kwargs:
            aiohttp = import_extra("aiohttp", "remote", "reading URLs")
            options["timeout"] = aiohttp.ClientTimeout(total=None, sock_connect=CONNECT_SECONDS,
                                                       sock_read=STALL_SECONDS)
        response = sync(self._loop, _get, session, filesystem.encode_url(url), options)
        if not 200 <= response.status < 300:
            sync(self._loop, _release, response)
            raise status_error(url, response.status, response.reason)
        self._response = response

    def _fill(self, view: memoryview) -> int:
        if self._response is None:
            return 0
        piece = self._sync(self._loop, self._response.content.read, len(view))
        view[:len(piece)] = piece
        return len(piece)

    def _release(self) -> None:
        response, self._response = self._response, None
        if response is not None and not self._loop.is_closed():
            self._sync(self._loop, _release, response)


async def _get(session: Any, url: Any, options: dict[str, Any]) -> Any:
    return await session.get(url, **options)


async def _release(response: Any) -> None:
    response.close()

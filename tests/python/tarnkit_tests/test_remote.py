"""Remote files over HTTP, against servers written here on the loopback address: one that honours
Range, one that ignores it (as Python's own http.server does), one that cuts the connection part way
through a body, one that answers with an error status, and one whose file is replaced between
requests. A URL is read once, front to back, in bounded memory; its faults are OSErrors naming it;
its bytes are one version of the file."""

from __future__ import annotations

import contextlib
import errno
import http.server
import socket
import threading
import time
import tracemalloc
from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest
import tarnkit
from tarnkit import _remote
from support import object_store
from support.event_files import WD1_HEADER, wd1_header, wd2_header

pytest.importorskip("fsspec")
aiohttp = pytest.importorskip("aiohttp")

BIG_BYTES = 20 << 20


def realistic_run(reader_type: str, size: int, seed: int) -> bytes:
    """About `size` bytes of events as a digitizer writes them: a baseline with noise, a pulse in
    some events, empty (zero-suppressed) events between, rising counters and timestamps."""
    rng = np.random.default_rng(seed)
    samples = 1024 if reader_type == "WD1" else 256
    channels = 1 if reader_type == "WD1" else 3
    sample_bytes = 2 if reader_type == "WD1" else 4
    count = size // (samples * channels * sample_bytes) + 1
    shape = np.exp(-np.arange(samples) / 40.0)
    pulses = rng.exponential(800.0, count)[:, None, None] * shape
    waves = 2000.0 + rng.normal(0.0, 3.0, (count, channels, samples)) - pulses
    triggered = rng.random(count) < 0.9
    triggered[:2] = True  # a WD2 file's first two events settle its layout
    pieces = []
    for index in range(count):
        wave = waves[index] if triggered[index] else waves[index, :, :0]
        if reader_type == "WD1":
            payload = np.clip(wave, 0, 65535).astype("<u2").tobytes()
            pieces.append(wd1_header(WD1_HEADER.size + len(payload), 3, 0, 0, index, 8 * index) + payload)
        else:
            payload = wave.astype("<f4").tobytes()
            pieces.append(wd2_header(index, 8 * index, wave.shape[1], 200, channels) + payload)
    return b"".join(pieces)


def assert_same_table(got: tarnkit.EventTable, want: tarnkit.EventTable) -> None:
    assert got.keys() == want.keys()
    for key in want.keys():
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    assert got.values.tobytes() == want.values.tobytes()
    np.testing.assert_array_equal(got.offsets, want.offsets)
    assert (got.trailing_bytes, got.damage) == (want.trailing_bytes, want.damage)


# ---- The servers -------------------------------------------------------------------------------

class FileServer(http.server.ThreadingHTTPServer):
    """Files held in memory, by URL path; `replace` gives a path new content (and a new ETag) for
    the requests that start after it. Each request's method and Range are kept in `requests`."""

    daemon_threads = True

    def __init__(self, handler: type[http.server.BaseHTTPRequestHandler], files: dict[str, bytes]) -> None:
        super().__init__(("127.0.0.1", 0), handler)
        self.files = {f"/{name}": (content, '"v1"') for name, content in files.items()}
        self.requests: list[tuple[str, str | None]] = []
        self.lock = threading.Lock()

    def handle_error(self, request: object, client_address: object) -> None:
        pass  # a client that left part way: what the tests do on purpose

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"

    def replace(self, name: str, content: bytes) -> None:
        with self.lock:
            version = int(self.files[f"/{name}"][1].strip('"v')) + 1
            self.files[f"/{name}"] = (content, f'"v{version}"')


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """Serves the file as its request finds it, honouring `Range: bytes=a-b` (and `a-`)."""

    protocol_version = "HTTP/1.1"
    server: FileServer

    def log_message(self, *args: object) -> None:
        pass

    def do_HEAD(self) -> None:
        self.answer(send_body=False)

    def do_GET(self) -> None:
        self.answer(send_body=True)

    def answer(self, send_body: bool) -> None:
        with self.server.lock:
            self.server.requests.append((self.command, self.headers.get("Range")))
            content, etag = self.server.files.get(self.path, (None, ""))
        if content is None:
            self.send_error(404)
            return
        start, end = self.span(len(content))
        self.send_response(206 if (start, end) != (0, len(content)) else 200)
        if (start, end) != (0, len(content)):
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(content)}")
        self.send_header("Content-Length", str(end - start))
        self.send_header("ETag", etag)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if send_body:
            self.send_body(content[start:end])

    def span(self, size: int) -> tuple[int, int]:
        wanted = self.headers.get("Range", "")
        if not wanted.startswith("bytes=") or "," in wanted:
            return 0, size
        first, _, last = wanted[len("bytes="):].partition("-")
        return int(first), min(int(last) + 1, size) if last else size

    def send_body(self, body: bytes) -> None:
        self.wfile.write(body)


class WholeHandler(RangeHandler):
    """Ignores Range: every GET gets the whole file, as from `python -m http.server`."""

    def span(self, size: int) -> tuple[int, int]:
        return 0, size


class CuttingHandler(WholeHandler):
    """Announces the whole file, sends `CUT_AT` of its bytes and closes the connection. The path's
    first part says how the body is framed: /length/... with Content-Length, /chunked/... in chunks
    (the last chunk never comes)."""

    CUT_AT = 0

    def answer(self, send_body: bool) -> None:
        framing, _, name = self.path.lstrip("/").partition("/")
        content = self.server.files[f"/{name}"][0]
        self.send_response(200)
        if framing == "length":
            self.send_header("Content-Length", str(len(content)))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        sent = content[:self.CUT_AT]
        if framing == "chunked" and sent:  # an empty chunk would be the last, a whole (empty) body
            sent = f"{len(sent):x}\r\n".encode() + sent + b"\r\n"
        self.wfile.write(sent)
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)
        self.close_connection = True


class StatusHandler(RangeHandler):
    """Answers /<status>/... with that status and a short page."""

    def answer(self, send_body: bool) -> None:
        status = int(self.path.strip("/").split("/")[0])
        page = f"status {status}".encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        if send_body:
            self.wfile.write(page)


class TricklingHandler(WholeHandler):
    """Sends the body in `PIECES` pieces spread over `SECONDS`."""

    PIECES = 8
    SECONDS = 2.0

    def send_body(self, body: bytes) -> None:
        step = -(-len(body) // self.PIECES)
        for start in range(0, len(body), step):
            self.wfile.write(body[start:start + step])
            self.wfile.flush()
            time.sleep(self.SECONDS / self.PIECES)


class StallingHandler(WholeHandler):
    """Sends half the body, then nothing until `RESUME` is set."""

    RESUME = threading.Event()

    def send_body(self, body: bytes) -> None:
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        self.RESUME.wait(60)
        self.wfile.write(body[len(body) // 2:])


@contextlib.contextmanager
def serving(handler: type[RangeHandler], files: dict[str, bytes]) -> Iterator[FileServer]:
    server = FileServer(handler, files)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


# ---- Large files, whatever the server does with Range ---------------------------------------------

@pytest.fixture(scope="module")
def big_runs(tmp_path_factory) -> dict[str, tuple[bytes, str]]:
    """About 20 MB of events of each format, and the same bytes in a local file."""
    folder = tmp_path_factory.mktemp("big")
    runs = {}
    for seed, reader_type in enumerate(("WD1", "WD2")):
        content = realistic_run(reader_type, BIG_BYTES, seed)
        path = folder / f"{reader_type}.dat"
        path.write_bytes(content)
        runs[reader_type] = (content, str(path))
    return runs


@pytest.mark.parametrize("handler", [WholeHandler, RangeHandler], ids=["ignores-range", "honours-range"])
@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_a_large_file_reads_as_the_local_one_with_one_request(big_runs, handler, reader_type):
    content, path = big_runs[reader_type]
    with serving(handler, {"run.dat": content}) as server:
        got = tarnkit.read_events(f"{server.url}/run.dat", reader_type)
        assert server.requests == [("GET", None)]
    assert len(got) > 5000
    assert_same_table(got, tarnkit.read_events(path, reader_type))


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_a_large_file_reads_through_pythons_own_http_server(big_runs, reader_type):
    _, path = big_runs[reader_type]
    with object_store.http_folder(Path(path).parent) as url:  # the guide's `python -m http.server`
        got = tarnkit.read_events(f"{url}/{Path(path).name}", reader_type)
    assert_same_table(got, tarnkit.read_events(path, reader_type))


def test_a_large_file_is_read_in_bounded_memory(big_runs):
    content, path = big_runs["WD1"]
    with serving(WholeHandler, {"run.dat": content}) as server:
        steps = tarnkit.iterate_events(f"{server.url}/run.dat", "WD1", step_size="1 MB")
        local = tarnkit.iterate_events(path, "WD1", step_size="1 MB")
        tracemalloc.start()
        try:
            count = 0
            for got, want in zip(steps, local, strict=True):
                assert_same_table(got, want)
                count += len(got)
                del got, want
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
    assert count == len(tarnkit.read_events(path, "WD1"))
    # What Python objects hold at once (the transport's buffers, the pieces of the body handed to
    # the decoder) stays far from the whole file; the tables' columns are the extension's own.
    assert peak < BIG_BYTES // 2, peak


def test_a_transfer_longer_than_the_clients_total_timeout_is_not_cut(monkeypatch):
    # aiohttp's session limits a whole request, body included, to 5 minutes unless told otherwise;
    # here 1 second stands for those 5 minutes, and the body takes 2 to come, steadily.
    monkeypatch.setattr(aiohttp.client, "DEFAULT_TIMEOUT", aiohttp.ClientTimeout(total=1.0))
    content = realistic_run("WD1", 200_000, seed=7)
    with serving(TricklingHandler, {"run.dat": content}) as server:
        got = tarnkit.read_events(f"{server.url}/run.dat", "WD1", storage_options={"skip_instance_cache": True})
    assert got.values.nbytes + len(got) * WD1_HEADER.size == len(content)


def test_a_transfer_that_stalls_raises_a_timeout_naming_the_url(monkeypatch):
    monkeypatch.setattr(_remote, "STALL_SECONDS", 0.5)  # for 5 minutes without a byte
    content = realistic_run("WD1", 200_000, seed=8)
    handler = type("Stalling", (StallingHandler,), {"RESUME": threading.Event()})
    with serving(handler, {"run.dat": content}) as server:
        url = f"{server.url}/run.dat"
        try:
            with pytest.raises(TimeoutError) as raised:
                tarnkit.read_events(url, "WD1")
        finally:
            handler.RESUME.set()
    assert (raised.value.errno, raised.value.filename) == (errno.ETIMEDOUT, url)


# ---- Faults: OSErrors that name the URL ----------------------------------------------------------

def read_whole(url: str) -> object:
    return tarnkit.read_events(url, "WD1")


def read_in_steps(url: str) -> object:
    return list(tarnkit.iterate_events(url, "WD1", step_size=100))


def read_opened(url: str) -> object:
    with tarnkit.open(url, "WD1") as events:
        return list(events)


def read_many_raising(url: str) -> object:
    return tarnkit.read_many([url], "WD1")


READS = [read_whole, read_in_steps, read_opened, read_many_raising]

STATUSES = [
    (401, PermissionError, errno.EACCES, "HTTP 401 Unauthorized: the server refuses access to the file"),
    (403, PermissionError, errno.EACCES, "HTTP 403 Forbidden: the server refuses access to the file"),
    (404, FileNotFoundError, errno.ENOENT, "HTTP 404 Not Found: the server has no such file"),
    (410, FileNotFoundError, errno.ENOENT, "HTTP 410 Gone: the server has no such file"),
    (500, ConnectionError, errno.EIO, "HTTP 500 Internal Server Error: the server failed to give the file"),
    (503, ConnectionError, errno.EIO, "HTTP 503 Service Unavailable: the server failed to give the file"),
    (418, OSError, errno.EIO, "HTTP 418 I'm a Teapot: the server does not give the file"),
]


@pytest.fixture(scope="module")
def status_server():
    with serving(StatusHandler, {}) as server:
        yield server


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("status, kind, number, reason", STATUSES)
def test_an_error_status_raises_an_oserror_naming_the_url(status_server, read, status, kind, number, reason):
    url = f"{status_server.url}/{status}/run.dat"
    with pytest.raises(OSError) as raised:
        read(url)
    assert type(raised.value) is kind
    assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (number, reason, url)


@pytest.fixture(scope="module")
def small_run() -> bytes:
    return realistic_run("WD1", 300_000, seed=3)


def event_boundary(content: bytes, near: int) -> int:
    """The offset of the first WD1 event that starts at or after `near`."""
    at = 0
    while at < near:
        at += int.from_bytes(content[at:at + 4], "little")
    return at


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("framing", ["length", "chunked"])
@pytest.mark.parametrize("where", ["inside an event", "between events", "before the body"])
def test_a_transfer_cut_short_is_a_connection_error_never_a_short_file(small_run, read, framing, where):
    # Cut between two events, the bytes that came are a clean file of fewer events: only the
    # transfer's framing tells that more were due.
    cut_at = {"inside an event": len(small_run) // 2 + 5, "between events": event_boundary(small_run, len(small_run) // 2),
              "before the body": 0}[where]
    handler = type("Cutting", (CuttingHandler,), {"CUT_AT": cut_at})
    with serving(handler, {"run.dat": small_run}) as server:
        url = f"{server.url}/{framing}/run.dat"
        with pytest.raises(ConnectionError) as raised:
            read(url)
    assert raised.value.filename == url
    assert raised.value.strerror.startswith("the transfer broke off before the end of the file (")


def test_a_refused_connection_is_a_connection_error_naming_the_url():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{unused.getsockname()[1]}/run.dat"  # bound, never listening
        with pytest.raises(ConnectionError) as raised:
            tarnkit.read_events(url, "WD1")
    assert (raised.value.errno, raised.value.filename) == (errno.ECONNREFUSED, url)


def test_read_many_skips_each_faulty_url_and_reads_the_rest(small_run):
    handler = type("Cutting", (CuttingHandler,), {"CUT_AT": len(small_run) // 2})
    with serving(RangeHandler, {"good.dat": small_run}) as good, serving(handler, {"run.dat": small_run}) as cutting, \
            serving(StatusHandler, {}) as status:
        urls = [f"{good.url}/good.dat", f"{cutting.url}/length/run.dat", f"{status.url}/403/run.dat",
                f"{status.url}/404/run.dat", f"{status.url}/500/run.dat", f"{good.url}/good.dat"]
        table = tarnkit.read_many(urls, "WD1", errors="skip")
    assert table.files == urls
    assert [(record.path, type(record.error)) for record in table.skipped] == [
        (urls[1], ConnectionError), (urls[2], PermissionError), (urls[3], FileNotFoundError), (urls[4], ConnectionError)]
    assert all(record.error.filename == record.path for record in table.skipped)
    # The skipped keep no traceback, nor one through what they were caused by.
    assert all(record.error.__traceback__ is None and record.error.__cause__ is None for record in table.skipped)
    assert table["file"].tolist() == [0] * (len(table) // 2) + [5] * (len(table) // 2)


# ---- One version of the file ---------------------------------------------------------------------

def steps_of(url: str) -> Iterator[tarnkit.EventTable]:
    return tarnkit.iterate_events(url, "WD1", step_size=500)


def events_of(url: str) -> Iterator[dict]:
    return iter(tarnkit.open(url, "WD1"))


@pytest.mark.parametrize("handler", [RangeHandler, WholeHandler], ids=["honours-range", "ignores-range"])
@pytest.mark.parametrize("iterate", [steps_of, events_of])
def test_a_file_replaced_between_two_steps_is_read_as_it_was(big_runs, handler, iterate):
    old, path = big_runs["WD1"]
    new = realistic_run("WD1", len(old) // 2, seed=11)
    with serving(handler, {"run.dat": old}) as server:
        steps = iterate(f"{server.url}/run.dat")
        first = next(steps)
        server.replace("run.dat", new)
        rest = list(steps)
    want = list(iterate(path))
    got = [first, *rest]
    assert len(got) == len(want)
    if iterate is steps_of:
        for got_step, want_step in zip(got, want):
            assert_same_table(got_step, want_step)
    else:
        assert [event["event_counter"] for event in got] == [event["event_counter"] for event in want]
        assert all(np.array_equal(a["data"], b["data"]) for a, b in zip(got, want))


def test_an_object_replaced_between_two_range_reads_raises_file_changed(big_runs):
    # s3fs reads ranges, each sent with If-Match on the ETag of the first: a new version is refused.
    _, path = big_runs["WD1"]
    local = Path(path)
    with object_store.s3_bucket("runs", [local]) as (bucket, options):
        import boto3

        url = f"{bucket}/{local.name}"
        steps = tarnkit.iterate_events(url, "WD1", step_size=500, storage_options={**options, "default_block_size": 1 << 20})
        next(steps)
        client = boto3.client("s3", aws_access_key_id="testing", aws_secret_access_key="testing",
                              **options["client_kwargs"])
        client.put_object(Bucket="runs", Key=local.name, Body=realistic_run("WD1", 1 << 20, seed=12))
        with pytest.raises(tarnkit.FileChangedError) as raised:
            list(steps)
    assert raised.value.path == url
    assert str(raised.value) == f"{url}: the file changed on the server while it was read"


@pytest.mark.parametrize("status, kind", [(403, PermissionError), (500, ConnectionError)])
@pytest.mark.parametrize("errors", ["raise", "skip"])
def test_a_pattern_whose_listing_fails_raises_an_oserror_naming_it(status_server, status, kind, errors):
    pattern = f"{status_server.url}/{status}/run_*.dat"
    with pytest.raises(kind) as raised:
        tarnkit.read_many(pattern, "WD1", errors=errors)
    assert raised.value.filename == pattern

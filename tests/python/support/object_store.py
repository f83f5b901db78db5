"""Servers on the loopback address for the remote-file tests, on ephemeral ports: an S3-compatible
one (moto's server, the one s3fs's own tests use, with buckets made by moto's own client, boto3)
and a plain HTTP one (http.server) serving a folder."""

from __future__ import annotations

import contextlib
import functools
import http.server
import threading
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import pytest


@contextlib.contextmanager
def s3_bucket(name: str, files: Iterable[str | Path], folder: Path | None = None, *, public: bool = False
              ) -> Iterator[tuple[str, dict[str, Any]]]:
    """A bucket holding the files under their own names (or their paths in `folder`, when given),
    and the storage options that reach it (plain data: they travel to Dask's workers as they are).
    A public bucket lets anyone list and read it, unsigned requests included. Skips without the
    test extras."""
    s3fs = pytest.importorskip("s3fs")
    moto_server = pytest.importorskip("moto.server")
    boto3 = pytest.importorskip("boto3")
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        client_kwargs = {"endpoint_url": f"http://{host}:{port}", "region_name": "us-east-1"}
        options = {"key": "testing", "secret": "testing", "client_kwargs": client_kwargs}
        client = boto3.client("s3", aws_access_key_id="testing", aws_secret_access_key="testing", **client_kwargs)
        acl = {"ACL": "public-read"} if public else {}
        client.create_bucket(Bucket=name, **acl)
        filesystem = s3fs.S3FileSystem(**options)
        for path in files:
            key = Path(path).relative_to(folder).as_posix() if folder is not None else Path(path).name
            filesystem.put(str(path), f"{name}/{key}", **acl)
        # The readers under test make their own filesystem, not this one with its listings cached.
        s3fs.S3FileSystem.clear_instance_cache()
        yield f"s3://{name}", options
    finally:
        server.stop()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args: object) -> None:
        pass


@contextlib.contextmanager
def http_folder(folder: Path) -> Iterator[str]:
    """The folder served over HTTP, as its URL. Skips without fsspec's HTTP client (aiohttp)."""
    pytest.importorskip("fsspec")
    pytest.importorskip("aiohttp")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(_QuietHandler, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()

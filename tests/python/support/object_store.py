"""An S3-compatible server on the loopback address for the remote-file tests: moto's server, the
one s3fs's own tests use, on an ephemeral port, with buckets made by moto's own client (boto3)."""

from __future__ import annotations

import contextlib
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import pytest


@contextlib.contextmanager
def s3_bucket(name: str, files: Iterable[str | Path]) -> Iterator[tuple[str, dict[str, Any]]]:
    """A bucket holding the files under their own names, and the storage options that reach it
    (plain data: they travel to Dask's workers as they are). Skips without the test extras."""
    s3fs = pytest.importorskip("s3fs")
    moto_server = pytest.importorskip("moto.server")
    boto3 = pytest.importorskip("boto3")
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        client_kwargs = {"endpoint_url": f"http://{host}:{port}", "region_name": "us-east-1"}
        options = {"key": "testing", "secret": "testing", "client_kwargs": client_kwargs}
        boto3.client("s3", aws_access_key_id="testing", aws_secret_access_key="testing",
                     **client_kwargs).create_bucket(Bucket=name)
        filesystem = s3fs.S3FileSystem(**options)
        for path in files:
            filesystem.put(str(path), f"{name}/{Path(path).name}")
        # The readers under test make their own filesystem, not this one with its listings cached.
        s3fs.S3FileSystem.clear_instance_cache()
        yield f"s3://{name}", options
    finally:
        server.stop()

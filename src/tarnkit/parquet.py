"""A whole file to Parquet, step by step, so memory stays bounded by one step."""

from __future__ import annotations

import os
from typing import Any

from tarnkit._lowlevel import PathArg
from tarnkit.conversions import _optional, arrow_schema
from tarnkit.reading import iterate_events


def to_parquet(path: PathArg, reader_type: str, out: str | os.PathLike[str], *, step_size: int | str = "64 MiB",
               errors: str = "raise", compression: str = "snappy") -> None:
    """Writes the events of `path` to the Parquet file `out`, one row group per step of
    iterate_events: the header columns, and "data" as a list column of the samples. With
    errors="raise" on damage, `out` is removed again."""
    pq: Any = _optional("pyarrow.parquet", "arrow", "to_parquet")
    schema = arrow_schema(reader_type)
    writer = pq.ParquetWriter(out, schema, compression=compression)
    try:
        for table in iterate_events(path, reader_type, step_size=step_size, errors=errors):
            writer.write_table(table.to_arrow())
    except BaseException:
        writer.close()
        os.unlink(out)
        raise
    writer.close()

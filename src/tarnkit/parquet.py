"""A whole file to Parquet, step by step, so memory stays bounded by one step."""

from __future__ import annotations

import os

from tarnkit._extras import import_extra
from tarnkit._lowlevel import PathArg
from tarnkit._output import check_output
from tarnkit._source import classify
from tarnkit._writers import PARQUET_COMPRESSION, write_events
from tarnkit.reading import open_steps
from tarnkit.sizes import DEFAULT_STEP_SIZE


def to_parquet(path: PathArg, reader_type: str, out: str | os.PathLike[str], *,
               step_size: int | str = DEFAULT_STEP_SIZE, errors: str = "raise",
               compression: str = PARQUET_COMPRESSION) -> None:
    """Writes the events of `path` to the Parquet file `out`, one row group per step of
    iterate_events: the header columns, and "data" as a list column of the samples.

    `out` is replaced only once it is complete: every argument is checked and `path` opened first,
    the events go to a temporary file beside `out`, and any failure (damage with errors="raise"
    included) leaves `out` as it was. An `out` that is `path` itself raises ValueError."""
    import_extra("pyarrow.parquet", "arrow", "to_parquet")
    _check_compression(compression)
    source = classify(path)
    steps = open_steps(source, reader_type, step_size=step_size, errors=errors)
    check_output(out, source)
    write_events(out, source, steps, reader_type, "Parquet", compression=compression)


def _check_compression(compression: str) -> None:
    """Refuses a codec Parquet cannot write here, before anything is read or written."""
    pyarrow = import_extra("pyarrow", "arrow", "to_parquet")
    if not isinstance(compression, str):
        raise TypeError(f"compression must be a str such as 'snappy' or 'zstd', not {type(compression).__name__}")
    if compression.lower() == "none":
        return
    try:
        available = pyarrow.Codec.is_available(compression)
    except ValueError:
        available = False
    if not available:
        raise ValueError(f"compression {compression!r} is not a codec Parquet can write here; "
                         "try 'snappy', 'zstd', 'gzip' or 'none'")

"""EventTables as pandas DataFrames and Arrow tables. pandas and pyarrow are optional extras of the
wheel, imported on first use."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from tarnkit._extras import import_extra
from tarnkit.formats import event_format

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

    from tarnkit.table import EventTable


def table_to_pandas(table: EventTable, *, expand_data: bool = False) -> pandas.DataFrame:
    pd = import_extra("pandas", "pandas", "EventTable.to_pandas")
    index = pd.RangeIndex(table.first_event, table.first_event + len(table), name="event")
    frame = pd.DataFrame({key: table[key] for key in table.keys()}, index=index)
    if expand_data:
        block = table.data
        names = [f"data_{j}" for j in range(block.shape[1])]
        return pd.concat([frame, pd.DataFrame(block, columns=names, index=index)], axis=1)
    values, offsets = table.values, table.offsets
    # One array per event, so an object column whatever the count: without the dtype, a table of no
    # events would get pandas' float64 guess for an empty list.
    frame["data"] = pd.Series([values[offsets[i] : offsets[i + 1]] for i in range(len(table))], index=index,
                              dtype=object)
    return frame


def arrow_schema(reader_type: str) -> pyarrow.Schema:
    """The Arrow schema of a format's tables: the header columns, then "data"."""
    pa = import_extra("pyarrow", "arrow", "Arrow and Parquet output")
    form = event_format(reader_type)
    fields = [pa.field(key, pa.from_numpy_dtype(dtype), nullable=False)
              for key, dtype in zip(form.keys, form.header_dtypes)]
    fields.append(pa.field("data", pa.large_list(pa.field("item", pa.from_numpy_dtype(form.value_dtype),
                                                          nullable=False)), nullable=False))
    return pa.schema(fields)


def table_to_arrow(table: EventTable) -> pyarrow.Table:
    """The header columns of the table's format and "data"; columns a subclass adds are its own to append."""
    pa = import_extra("pyarrow", "arrow", "EventTable.to_arrow")
    schema = arrow_schema(table.reader_type)
    columns = [pa.array(table[key]) for key in event_format(table.reader_type).keys]
    # Arrow takes the NumPy memory of values and offsets as it is.
    data = pa.LargeListArray.from_arrays(pa.array(np.asarray(table.offsets)), pa.array(table.values))
    return pa.Table.from_arrays([*columns, data.cast(schema.field("data").type)], schema=schema)

"""EventTables as pandas DataFrames, Arrow tables and Parquet files. pandas and pyarrow are
optional extras of the wheel, imported on first use."""

from __future__ import annotations

from types import ModuleType
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]
    import pyarrow  # type: ignore[import-untyped, unused-ignore]

    from tarnkit.table import EventTable


def _optional(module: str, extra: str, purpose: str) -> ModuleType:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{purpose} needs {module.split('.')[0]}, an optional extra of tarn: "
                          f"pip install 'tarn[{extra}]'") from error


def table_to_pandas(table: EventTable, *, expand_data: bool = False) -> pandas.DataFrame:
    pd: Any = _optional("pandas", "pandas", "EventTable.to_pandas")
    index = pd.RangeIndex(table.first_event, table.first_event + len(table), name="event")
    frame = pd.DataFrame({key: table[key] for key in table.keys()}, index=index)
    if expand_data:
        block = table.data
        names = [f"data_{j}" for j in range(block.shape[1])]
        return pd.concat([frame, pd.DataFrame(block, columns=names, index=index)], axis=1)
    values, offsets = table.values, table.offsets
    frame["data"] = [values[offsets[i] : offsets[i + 1]] for i in range(len(table))]
    return frame


def arrow_schema(reader_type: str) -> pyarrow.Schema:
    """The Arrow schema of a format's tables."""
    from tarnkit.formats import event_format

    pa: Any = _optional("pyarrow", "arrow", "Arrow and Parquet output")
    form = event_format(reader_type)
    fields = [pa.field(key, pa.from_numpy_dtype(dtype), nullable=False)
              for key, dtype in zip(form.keys, form.header_dtypes)]
    fields.append(pa.field("data", pa.large_list(pa.field("item", pa.from_numpy_dtype(form.value_dtype),
                                                          nullable=False)), nullable=False))
    return pa.schema(fields)


def table_to_arrow(table: EventTable) -> pyarrow.Table:
    pa: Any = _optional("pyarrow", "arrow", "EventTable.to_arrow")
    schema = arrow_schema(table.reader_type)
    columns = [pa.array(table[key]) for key in table.keys()]
    # Arrow takes the NumPy memory of values and offsets as it is.
    data = pa.LargeListArray.from_arrays(pa.array(np.asarray(table.offsets)), pa.array(table.values))
    return pa.Table.from_arrays([*columns, data.cast(schema.field("data").type)], schema=schema)

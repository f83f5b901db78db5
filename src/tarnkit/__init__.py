"""tarnkit: whole WD1 and WD2 files as columns, decoded by tarn's C++ reader core.

    table = tarnkit.read_events("run42.wd2", "WD2")
    table["timestamp"], table.values, table.offsets, table.data, table.event(0)

    for step in tarnkit.iterate_events("big.wd1", "WD1", step_size="100 MB"):
        ...

read_events and iterate_events give the events EventReader gives, with the same WD2 layout;
EventTable.to_pandas, EventTable.to_arrow and to_parquet need the extras tarn[pandas] and tarn[arrow].
"""

from tarnkit.errors import Damage, DamagedFileError
from tarnkit.parquet import to_parquet
from tarnkit.reading import iterate_events, read_events
from tarnkit.table import EventTable

__all__ = ["Damage", "DamagedFileError", "EventTable", "iterate_events", "read_events", "to_parquet"]

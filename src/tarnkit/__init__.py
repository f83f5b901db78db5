"""tarnkit: whole WD1 and WD2 files as columns, decoded by tarn's C++ reader core.

    table = tarnkit.read_events("run42.wd2", "WD2")
    table["timestamp"], table.values, table.offsets, table.data, table.event(0)
    table[10:20], table.channel_data, table.time_axis()   # views: nothing copied

    for step in tarnkit.iterate_events("big.wd1", "WD1", step_size="100 MB"):
        ...

    table = tarnkit.read_many("runs/*.wd1", "WD1")     # + columns "file", "event_index"; table.files
    for event in tarnkit.follow("live.wd2", "WD2", idle_timeout=60): ...   # a file still being written
    with tarnkit.open("run42.wd2") as events: ...      # EventReader's dicts, format guessed

read_events and iterate_events give the events EventReader gives, with the same WD2 layout;
EventTable.to_pandas, EventTable.to_arrow and to_parquet need the extras tarnkit[pandas] and
tarnkit[arrow]; tarnkit.dask (Dask collections over many files) needs tarnkit[dask]. The distribution
tarnkit installs both tarn and tarnkit; __version__ is its version. `tarnkit examples DIR` (or
tarnkit.examples.write_examples) writes the files the user guide's examples read.
"""

from tarnkit import _distribution
from tarnkit.errors import Damage, DamagedFileError, FileChangedError, MissingExtraError, SkippedFile
from tarnkit.live import follow
from tarnkit.many import ManyFileTable, concatenate, read_many
from tarnkit.opening import EventFile, guess_format, open
from tarnkit.parquet import to_parquet
from tarnkit.reading import iterate_events, read_events
from tarnkit.table import EventTable

__version__ = _distribution.VERSION

__all__ = [
    "Damage",
    "DamagedFileError",
    "EventFile",
    "EventTable",
    "FileChangedError",
    "ManyFileTable",
    "MissingExtraError",
    "SkippedFile",
    "concatenate",
    "follow",
    "guess_format",
    "iterate_events",
    "open",
    "read_events",
    "read_many",
    "to_parquet",
]

"""EventTables through the Arrow PyCapsule interface: pyarrow, polars, DuckDB and pandas (through
pyarrow) read them over the table's own memory, with to_arrow's schema; the stream lets go of the
arrays when released, and polars and DuckDB take it with pyarrow never imported."""

from __future__ import annotations

import gc
import subprocess
import sys
import textwrap
import weakref
from types import ModuleType

import numpy as np
import pytest

import tarnkit
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write
from tarnkit import _bulk


def wd1_table(tmp_path, sizes=(3, 0, 5, 2)) -> tarnkit.EventTable:
    events = [Wd1Event([(n * 7 + k) % 65536 for k in range(size)], board_id=n % 2, event_counter=n, timestamp=n)
              for n, size in enumerate(sizes)]
    return tarnkit.read_events(write(tmp_path / "run.wd1", wd1_bytes(events)), "WD1")


def wd2_table(tmp_path, count=3, channels=2) -> tarnkit.EventTable:
    events = [Wd2Event([n + k / 4 for k in range(4 * channels)], event_counter=n, timestamp=2**40 + n)
              for n in range(count)]
    return tarnkit.read_events(write(tmp_path / "run.wd2", wd2_bytes(events, channels)), "WD2")


def many_table(tmp_path) -> tarnkit.ManyFileTable:
    paths = []
    for n in range(2):
        events = [Wd1Event([n, k], board_id=n, event_counter=k) for k in range(n + 2)]
        paths.append(write(tmp_path / f"run-{n}.wd1", wd1_bytes(events)))
    return tarnkit.read_many(paths, "WD1")


TABLES = {
    "WD1": wd1_table,
    "WD2": wd2_table,
    "many": many_table,
    "WD1-empty": lambda tmp_path: tarnkit.EventTable.empty("WD1"),
    "WD2-empty": lambda tmp_path: tarnkit.EventTable.empty("WD2"),
}


@pytest.fixture(params=list(TABLES))
def table(request, tmp_path):
    return TABLES[request.param](tmp_path)


def buffer_address(array) -> int:
    return array.buffers()[-1].address


def test_pyarrow_reads_the_stream_as_to_arrow_over_the_tables_memory(table):
    pa = pytest.importorskip("pyarrow")
    expected = table.to_arrow()
    got = pa.table(table)
    assert got.schema == expected.schema
    assert got.equals(expected)
    data = got.column("data").chunks[0]
    assert data.type == pa.large_list(pa.field("item", pa.from_numpy_dtype(table.values.dtype), nullable=False))
    # The samples, offsets and header columns are the table's arrays, not copies.
    assert buffer_address(data.values) == table.values.ctypes.data
    assert data.buffers()[1].address == table.offsets.ctypes.data
    for key in table.keys():
        assert buffer_address(got.column(key).chunks[0]) == table[key].ctypes.data


def test_the_schema_capsule_is_to_arrows_schema(table):
    pa = pytest.importorskip("pyarrow")
    assert pa.schema(table) == table.to_arrow().schema


def test_polars_reads_every_column(table):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(table)
    assert frame.height == len(table)
    for key in table.keys():
        np.testing.assert_array_equal(frame[key].to_numpy(), table[key])
        assert frame[key].to_numpy().dtype == table[key].dtype
    offsets = table.offsets
    assert frame["data"].to_list() == [table.values[offsets[i] : offsets[i + 1]].tolist() for i in range(len(table))]


def test_pandas_takes_the_stream_through_pyarrow(table):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")  # pandas reads Arrow data only through it
    if not hasattr(pd.DataFrame, "from_arrow"):
        pytest.skip("pandas before 3.0 has no DataFrame.from_arrow")
    frame = pd.DataFrame.from_arrow(table)
    assert list(frame.columns) == table.to_arrow().column_names
    for key in table.keys():
        np.testing.assert_array_equal(frame[key].to_numpy(), table[key])
    assert [list(row) for row in frame["data"]] == [event["data"].tolist() for event in table]


def test_duckdb_queries_a_table_variable(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    run = wd1_table(tmp_path, sizes=(1, 2, 3, 4, 5))  # "table" is a reserved word in SQL
    counts = duckdb.sql("select board_id, count(*), sum(len(data)) from run group by 1 order by 1").fetchall()
    assert counts == [(0, 3, 1 + 3 + 5), (1, 2, 2 + 4)]


def test_the_columns_follow_keys_with_data_after_the_header(table):
    pl = pytest.importorskip("polars")
    header = tarnkit.formats.event_format(table.reader_type).keys
    assert pl.DataFrame(table).columns == [*header, "data", *table.keys()[len(header):]]


def test_a_requested_schema_gets_the_tables_own(tmp_path):
    pa = pytest.importorskip("pyarrow")
    table = wd2_table(tmp_path)
    requested = pa.schema([("timestamp", pa.string())])
    reader = pa.RecordBatchReader._import_from_c_capsule(table.__arrow_c_stream__(requested.__arrow_c_schema__()))
    assert reader.schema == table.to_arrow().schema


class Held(np.ndarray):
    """An ndarray that a weak reference can watch."""


def watched_table() -> tuple[tarnkit.EventTable, list[weakref.ref]]:
    values = np.arange(6, dtype=np.uint16).view(Held)
    offsets = np.array([0, 2, 6], np.int64).view(Held)
    columns = {key: np.arange(2, dtype=np.int32).view(Held) for key in tarnkit.formats.event_format("WD1").keys}
    arrays = [values, offsets, *columns.values()]
    return tarnkit.EventTable("WD1", columns, values, offsets), [weakref.ref(array) for array in arrays]


def assert_all_freed(watchers: list[weakref.ref]) -> None:
    gc.collect()
    assert [watcher() for watcher in watchers] == [None] * len(watchers)


@pytest.mark.parametrize("consume", ["unconsumed", "pyarrow", "polars", "duckdb", "schema"])
def test_dropping_the_stream_lets_go_of_the_arrays(consume):
    table, watchers = watched_table()
    if consume == "unconsumed":
        capsule = table.__arrow_c_stream__()
        del table
        gc.collect()
        assert all(watcher() is not None for watcher in watchers)  # the capsule keeps them
        del capsule
    elif consume == "schema":
        capsule = table.__arrow_c_schema__()
        del table, capsule
    else:
        engine = pytest.importorskip(consume)
        if consume == "pyarrow":
            result = engine.table(table)
        elif consume == "polars":
            result = engine.DataFrame(table)
        else:
            result = duckdb_sum(engine, table)
        del table, result
    assert_all_freed(watchers)


def duckdb_sum(duckdb: ModuleType, run: tarnkit.EventTable) -> object:
    """DuckDB finds `run` among its caller's locals; through CPython 3.12 that leaves a dict of them
    on the caller's frame, holding the table after `del`, so the query has a frame of its own."""
    return duckdb.sql("select sum(board_id) from run").fetchall()


def test_a_stream_ends_after_its_one_batch_and_its_capsule_frees_a_released_stream(tmp_path):
    pa = pytest.importorskip("pyarrow")
    capsule = wd1_table(tmp_path).__arrow_c_stream__()
    reader = pa.RecordBatchReader._import_from_c_capsule(capsule)
    assert reader.read_next_batch().num_rows == 4
    with pytest.raises(StopIteration):
        reader.read_next_batch()
    with pytest.raises(ValueError, match="released"):
        pa.RecordBatchReader._import_from_c_capsule(capsule)  # moved out: the capsule holds a released stream


@pytest.mark.parametrize(
    ("fields", "error", "message"),
    [
        ([("a", np.zeros(2, np.int32)), ("b", np.zeros(3, np.int32))], ValueError,
         "column 'b' has 3 rows, the first has 2"),
        ([("a", np.zeros(2, bool))], TypeError, "column 'a' has items of buffer format '?'"),
        ([("a", np.zeros((2, 2), np.int32))], ValueError, "column 'a' is not one-dimensional"),
        ([("a", np.zeros(4, np.int32)[::2])], ValueError, "not C-contiguous"),
        ([("d", (np.zeros(3, np.uint16), np.array([0, 1, 4])))], ValueError,
         "the offsets of column 'd' reach outside its 3 values"),
        ([("d", (np.zeros(3, np.uint16), np.array([0, 2, 1])))], ValueError,
         "the offsets of column 'd' decrease at row 1"),
        ([("d", (np.zeros(3, np.uint16), np.array([-1, 1])))], ValueError,
         "the offsets of column 'd' reach outside"),
        ([("d", (np.zeros(3, np.uint16), np.array([0, 1], np.int32)))], TypeError,
         "the offsets of column 'd' are not int64"),
        ([("d", (np.zeros(3, np.uint16), np.zeros(0, np.int64)))], TypeError,
         "the offsets of column 'd' are not int64, one more than rows"),
    ],
    ids=["rows-differ", "bool", "2-D", "strided", "offsets-past-end", "offsets-decrease", "offsets-negative",
         "offsets-int32", "offsets-empty"],
)
@pytest.mark.parametrize("export", [_bulk.arrow_stream, _bulk.arrow_schema])
def test_columns_arrow_cannot_take_safely_are_refused(export, fields, error, message):
    arrays = [column for _, value in fields for column in (value if isinstance(value, tuple) else (value,))]
    before = [sys.getrefcount(array) for array in arrays]
    with pytest.raises(error, match=message):
        export(fields)
    assert [sys.getrefcount(array) for array in arrays] == before


def test_polars_and_duckdb_take_the_stream_without_pyarrow(tmp_path):
    pytest.importorskip("polars")
    pytest.importorskip("duckdb")
    path = write(tmp_path / "run.wd2", wd2_bytes([Wd2Event([1.5, 2.5], event_counter=n) for n in range(3)], 1))
    # pyarrow made unimportable, so neither engine can go through it unseen.
    script = textwrap.dedent(f"""
        import sys
        sys.modules["pyarrow"] = None
        import duckdb, polars, tarnkit
        run = tarnkit.read_events({path!r}, "WD2")
        frame = polars.DataFrame(run)
        assert frame["event_counter"].to_list() == [0, 1, 2], frame
        assert frame["data"].to_list() == [[1.5, 2.5]] * 3, frame
        assert duckdb.sql("select sum(event_counter), sum(list_sum(data)) from run").fetchall() == [(3, 12.0)]
        assert sys.modules["pyarrow"] is None
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"

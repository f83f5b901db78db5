"""EventTables into pandas and Arrow, files into Parquet without ever destroying a file, and the
message when an extra is missing."""

from __future__ import annotations

import contextlib
import io
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import tarnkit
from support import links
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write


@pytest.fixture
def wd2_path(tmp_path):
    events = [Wd2Event([float(n), -float(n), 0.5, float("nan")], event_counter=n, timestamp=2**63 + n) for n in range(7)]
    return write(tmp_path / "f.wd2", wd2_bytes(events, 2))


@pytest.fixture
def ragged_wd1_path(tmp_path):
    return write(tmp_path / "f.wd1", wd1_bytes(Wd1Event(list(range(n)), board_id=-n, event_counter=n) for n in range(6)))


def test_pandas_keeps_types_and_events(wd2_path, ragged_wd1_path):
    pd = pytest.importorskip("pandas")
    table = tarnkit.read_events(wd2_path, "WD2", start=2)
    frame = table.to_pandas()
    assert list(frame.columns) == [*table.keys(), "data"]
    assert [str(frame[key].dtype) for key in table.keys()] == [str(table[key].dtype) for key in table.keys()]
    assert frame.index.tolist() == list(range(2, 7)) and frame.index.name == "event"
    assert frame.loc[4, "timestamp"] == 2**63 + 4
    assert frame.loc[4, "data"].tobytes() == table.event(2)["data"].tobytes()

    expanded = table.to_pandas(expand_data=True)
    assert list(expanded.columns)[-4:] == ["data_0", "data_1", "data_2", "data_3"]
    assert np.array_equal(expanded[["data_0", "data_1", "data_2"]].to_numpy(), table.data[:, :3])

    ragged = tarnkit.read_events(ragged_wd1_path, "WD1")
    assert [len(d) for d in ragged.to_pandas()["data"]] == list(range(6))
    with pytest.raises(ValueError, match="differ in length"):
        ragged.to_pandas(expand_data=True)
    empty = tarnkit.read_events(ragged_wd1_path, "WD1", stop=0).to_pandas()
    assert isinstance(empty, pd.DataFrame)
    # One array per event whatever the count: no float64 guess for a table of no events.
    assert empty["data"].dtype == ragged.to_pandas()["data"].dtype == object


def test_arrow_shares_the_samples(wd2_path, ragged_wd1_path):
    pa = pytest.importorskip("pyarrow")
    for path, reader_type in ((wd2_path, "WD2"), (ragged_wd1_path, "WD1")):
        table = tarnkit.read_events(path, reader_type)
        arrow = table.to_arrow()
        assert arrow.column_names == [*table.keys(), "data"]
        assert arrow.num_rows == len(table)
        for key in table.keys():
            assert np.array_equal(arrow.column(key).to_numpy(), table[key])
        assert arrow.column("data").num_chunks == 1
        data = arrow.column("data").chunk(0)
        assert pa.types.is_large_list(data.type)
        assert np.shares_memory(data.values.to_numpy(), table.values)
        for index in range(len(table)):
            assert data[index].values.to_numpy().tobytes() == table.event(index)["data"].tobytes()


def test_many_file_tables_reach_arrow_and_parquet(tmp_path, wd2_path, ragged_wd1_path):
    pq = pytest.importorskip("pyarrow.parquet")
    many = tarnkit.read_many([ragged_wd1_path, ragged_wd1_path], "WD1")
    for table in (many, tarnkit.concatenate([many, many])):
        arrow = table.to_arrow()
        assert arrow.column_names == [*tarnkit.EventTable.empty("WD1").keys(), "data", "file", "event_index"]
        for key in table.keys():
            assert np.array_equal(arrow.column(key).to_numpy(), table[key])
        pq.write_table(arrow, tmp_path / "many.parquet")
        assert pq.read_table(tmp_path / "many.parquet").equals(arrow)


def test_parquet_round_trip_in_steps(tmp_path, ragged_wd1_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    tarnkit.to_parquet(ragged_wd1_path, "WD1", out, step_size=4)
    assert pq.ParquetFile(out).num_row_groups == 2
    assert pq.read_metadata(out).metadata[b"tarnkit_version"] == tarnkit.__version__.encode()
    assert pq.read_table(out).equals(tarnkit.read_events(ragged_wd1_path, "WD1").to_arrow())

    empty = write(tmp_path / "empty", b"")
    tarnkit.to_parquet(empty, "WD1", tmp_path / "empty.parquet")
    back = pq.read_table(tmp_path / "empty.parquet")
    assert back.num_rows == 0 and back.column_names[-1] == "data"


@pytest.mark.parametrize(("content", "reader_type", "layout"), [
    (wd2_bytes([Wd2Event([1.0] * 6, event_counter=n) for n in range(5)], 3), "WD2", ("multi-channel", "3")),
    (wd2_bytes([Wd2Event([0.0, 2.0], event_counter=n) for n in range(5)], 1), "WD2", ("single-channel", "1")),
    (wd1_bytes([Wd1Event([1, 2, 3])] * 4), "wd1", None),
    # A first header already damaged: no event tells the layout, so none is claimed.
    (wd2_bytes([Wd2Event(samples=2**30, channels=4, event_counter=n) for n in range(2)], 4), "WD2", None),
], ids=["WD2-multi", "WD2-single", "WD1", "WD2-damaged"])
def test_parquet_files_say_what_they_were_read_from(tmp_path, content, reader_type, layout):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    tarnkit.to_parquet(write(tmp_path / "f", content), reader_type, out, errors="stop")
    expected = {"tarnkit_version": tarnkit.__version__, "source_format": reader_type.upper()}
    if layout is not None:
        expected.update(wd2_layout=layout[0], wd2_channels=layout[1])
    assert pq.read_table(out).schema.metadata == {key.encode(): value.encode() for key, value in expected.items()}


def test_parquet_on_damage(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    path = write(tmp_path / "f", wd1_bytes([Wd1Event([1, 2]), Wd1Event(event_size=0)]))
    out = tmp_path / "out.parquet"
    with pytest.raises(tarnkit.DamagedFileError):
        tarnkit.to_parquet(path, "WD1", out)
    assert not out.exists()
    assert sorted(os.listdir(tmp_path)) == ["f"]  # no temporary file left behind
    tarnkit.to_parquet(path, "WD1", out, errors="stop")
    assert pq.read_table(out).num_rows == 1


def import_dask(table, path, out):
    sys.modules.pop("tarnkit.dask", None)
    import tarnkit.dask  # noqa: F401


@pytest.mark.parametrize(
    ("module", "call", "extra"),
    [("pandas", lambda table, path, out: table.to_pandas(), "tarnkit[pandas]"),
     ("pyarrow", lambda table, path, out: table.to_arrow(), "tarnkit[arrow]"),
     ("pyarrow", lambda table, path, out: tarnkit.to_parquet(path, "WD1", out), "tarnkit[arrow]"),
     ("dask", import_dask, "tarnkit[dask]")],
    ids=["to_pandas", "to_arrow", "to_parquet", "tarnkit.dask"],
)
def test_a_missing_extra_is_named(tmp_path, monkeypatch, module, call, extra):
    path = write(tmp_path / "f", wd1_bytes([Wd1Event([1])]))
    table = tarnkit.read_events(path, "WD1")
    for name in list(sys.modules):
        if name == module or name.startswith(module + "."):
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, module, None)  # import now fails as if it were not installed
    monkeypatch.delitem(sys.modules, "tarnkit.dask", raising=False)
    with pytest.raises(tarnkit.MissingExtraError, match=rf'pip install "{extra}"'.replace("[", r"\[").replace("]", r"\]")) as raised:
        call(table, path, tmp_path / "out.parquet")
    assert isinstance(raised.value, ImportError) and raised.value.name == module
    assert not (tmp_path / "out.parquet").exists()



# --- to_parquet never destroys a file -------------------------------------------------------------

OLD_OUTPUT = b"the user's earlier output"


def hard_link(path):
    link = os.path.join(os.path.dirname(path), "link.parquet")
    os.link(path, link)
    return link


@pytest.mark.parametrize(
    ("spelling", "error"),
    [(lambda path: path, ValueError),
     (lambda path: os.path.join(os.path.dirname(path), ".", os.path.basename(path)), ValueError),
     (hard_link, ValueError)],
    ids=["same-name", "other-spelling", "hard-link"],
)
def test_to_parquet_refuses_its_own_input(ragged_wd1_path, spelling, error):
    pytest.importorskip("pyarrow.parquet")
    before = open(ragged_wd1_path, "rb").read()
    with pytest.raises(error, match="the output is the input file"):
        tarnkit.to_parquet(ragged_wd1_path, "WD1", spelling(ragged_wd1_path))
    assert open(ragged_wd1_path, "rb").read() == before


@pytest.mark.parametrize(
    ("arguments", "error"),
    [(dict(path="missing.wd1"), FileNotFoundError),
     (dict(reader_type="WD3"), ValueError),
     (dict(errors="ignore"), ValueError),
     (dict(step_size=0), ValueError),
     (dict(compression="no-such-codec"), ValueError),
     (dict(path="damaged.wd1"), tarnkit.DamagedFileError)],
    ids=["missing-input", "format", "errors", "step_size", "compression", "damage"],
)
def test_a_failed_to_parquet_leaves_the_output_as_it_was(tmp_path, ragged_wd1_path, arguments, error):
    pytest.importorskip("pyarrow.parquet")
    write(tmp_path / "damaged.wd1", wd1_bytes([Wd1Event([1, 2]), Wd1Event(event_size=0)]))
    out = tmp_path / "out.parquet"
    out.write_bytes(OLD_OUTPUT)
    call = {"path": ragged_wd1_path, "reader_type": "WD1", **arguments}
    if not os.path.isabs(call["path"]):
        call["path"] = str(tmp_path / call["path"])
    with pytest.raises(error):
        tarnkit.to_parquet(call.pop("path"), call.pop("reader_type"), out, **call)
    assert out.read_bytes() == OLD_OUTPUT
    assert sorted(os.listdir(tmp_path)) == ["damaged.wd1", "f.wd1", "out.parquet"]


def test_to_parquet_replaces_an_output_keeping_its_permissions(tmp_path, ragged_wd1_path):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    out.write_bytes(OLD_OUTPUT)
    out.chmod(0o640)
    # Windows keeps no more than a read-only flag: chmod(0o640) leaves the file writable, 0o666.
    kept = 0o640 if os.name == "posix" else 0o666
    tarnkit.to_parquet(ragged_wd1_path, "WD1", out)
    assert pq.read_table(out).num_rows == 6
    assert (out.stat().st_mode & 0o777) == kept
    fresh = tmp_path / "fresh.parquet"
    tarnkit.to_parquet(ragged_wd1_path, "WD1", fresh)
    umask = os.umask(0)
    os.umask(umask)
    assert (fresh.stat().st_mode & 0o777) == 0o666 & ~umask


def test_to_parquet_refuses_a_folder(tmp_path, ragged_wd1_path):
    pytest.importorskip("pyarrow.parquet")
    with pytest.raises(IsADirectoryError) as raised:
        tarnkit.to_parquet(ragged_wd1_path, "WD1", tmp_path)
    assert raised.value.filename == str(tmp_path)


# --- every kind of source, one set of overwrite rules ---------------------------------------------

def symbolic_link(path):
    link = os.path.join(os.path.dirname(path), "symlink.parquet")
    links.symbolic_link(path, link)
    return link


def test_to_parquet_refuses_its_own_input_through_a_symbolic_link(ragged_wd1_path):
    pytest.importorskip("pyarrow.parquet")
    before = open(ragged_wd1_path, "rb").read()
    with pytest.raises(ValueError, match="the output is the input file"):
        tarnkit.to_parquet(ragged_wd1_path, "WD1", symbolic_link(ragged_wd1_path))
    assert open(ragged_wd1_path, "rb").read() == before


@contextlib.contextmanager
def opened_file(path, folder):
    with open(path, "rb") as handle:
        yield handle


@contextlib.contextmanager
def bytes_in_memory(path, folder):
    with open(path, "rb") as handle:
        yield io.BytesIO(handle.read())


@contextlib.contextmanager
def pipe(path, folder):
    """A real pipe, fed by a thread: the read end as a file object."""
    read_end, write_end = os.pipe()
    content = open(path, "rb").read()

    def feed():
        with os.fdopen(write_end, "wb") as writer:
            writer.write(content)

    feeder = threading.Thread(target=feed)
    feeder.start()
    with os.fdopen(read_end, "rb", buffering=0) as reader:
        yield reader
    feeder.join(timeout=60)


@contextlib.contextmanager
def url(path, folder):
    from support.object_store import http_folder

    with http_folder(folder) as address:
        yield f"{address}/{os.path.basename(path)}"


@pytest.mark.parametrize("source", [opened_file, bytes_in_memory, pipe, url])
def test_to_parquet_from_a_stream_replaces_an_output_as_from_a_path(tmp_path, ragged_wd1_path, source):
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    out.write_bytes(OLD_OUTPUT)
    with source(ragged_wd1_path, tmp_path) as stream:
        tarnkit.to_parquet(stream, "WD1", out)
    assert pq.read_table(out).equals(tarnkit.read_events(ragged_wd1_path, "WD1").to_arrow())
    assert sorted(os.listdir(tmp_path)) == ["f.wd1", "out.parquet"]


@pytest.mark.parametrize("spelling", [lambda path: path, hard_link, symbolic_link], ids=["same-name", "hard-link",
                                                                                          "symbolic-link"])
def test_to_parquet_refuses_the_file_a_file_object_reads(ragged_wd1_path, spelling):
    pytest.importorskip("pyarrow.parquet")
    before = open(ragged_wd1_path, "rb").read()
    with open(ragged_wd1_path, "rb") as handle:
        with pytest.raises(ValueError, match=f"the output is the input file open as {re.escape(ragged_wd1_path)}"):
            tarnkit.to_parquet(handle, "WD1", spelling(ragged_wd1_path))
    assert open(ragged_wd1_path, "rb").read() == before

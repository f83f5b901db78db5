"""Many files as one table: read_many and concatenate give the events of every file, in order,
as EventReader gives them, with the file and the index within it for each event."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pytest
import tarnkit
from campaign import assert_same_event, file_bytes, reader_events, write_campaign
from support.environment import ON_WINDOWS
from support.event_files import SKEWED_SHAPES, Wd1Event, Wd2Event, wd1_bytes, wd2_bytes


@pytest.fixture(scope="module")
def campaign(tmp_path_factory):
    return write_campaign(tmp_path_factory.mktemp("campaign"), 4)


def reference(paths: list[str], reader_type: str) -> list[tuple[int, int, dict]]:
    return [(f, i, event) for f, path in enumerate(paths) for i, event in enumerate(reader_events(path, reader_type))]


def assert_table_matches(table, paths: list[str], reader_type: str) -> None:
    expected = reference(paths, reader_type)
    assert table.files == [str(path) for path in paths]
    assert table.skipped == ()
    assert len(table) == len(expected)
    assert table["file"].tolist() == [f for f, _, _ in expected]
    assert table["event_index"].tolist() == [i for _, i, _ in expected]
    for row, (_, _, event) in enumerate(expected):
        assert_same_event(table.event(row), event)


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
def test_read_many_gives_every_file_in_order(campaign, reader_type):
    paths = campaign[reader_type]  # for WD2 both layouts, each file probed on its own
    assert_table_matches(tarnkit.read_many(paths, reader_type), paths, reader_type)


def test_read_many_takes_a_glob_pattern_in_sorted_order(tmp_path):
    for n in (3, 1, 2):
        (tmp_path / f"run-{n}.dat").write_bytes(file_bytes("WD1", n, seed=n))
    (tmp_path / "notes.txt").write_text("not a run")
    table = tarnkit.read_many(str(tmp_path / "run-*.dat"), "WD1")
    assert table.files == [str(tmp_path / f"run-{n}.dat") for n in (1, 2, 3)]
    assert table["file"].tolist() == [0, 1, 1, 2, 2, 2]
    assert table["event_index"].tolist() == [0, 0, 1, 0, 1, 2]


def test_an_existing_path_with_wildcard_characters_is_read_as_it_is(tmp_path):
    literal = tmp_path / "run[1].dat"
    literal.write_bytes(file_bytes("WD1", 2, seed=1))
    (tmp_path / "run1.dat").write_bytes(file_bytes("WD1", 5, seed=2))  # what "run[1].dat" matches as a pattern
    table = tarnkit.read_many(str(literal), "WD1")
    assert table.files == [str(literal)]
    assert table["event_index"].tolist() == [0, 1]


def test_read_many_takes_pathlike_paths_and_keeps_file_columns_typed(campaign):
    paths = [Path(path) for path in campaign["WD1"][:2]]
    table = tarnkit.read_many(paths, "WD1")
    assert table.files == [os.fspath(path) for path in paths]
    assert table["file"].dtype == np.int32
    assert table["event_index"].dtype == np.int64
    assert list(table.keys())[-2:] == ["file", "event_index"]


def test_read_many_of_no_files_is_an_empty_table():
    table = tarnkit.read_many([], "WD2")
    assert len(table) == 0 and table.files == [] and table.reader_type == "WD2"
    assert table.values.dtype == np.float32 and table.offsets.tolist() == [0]


@pytest.mark.parametrize("errors", ["raise", "skip"])  # the pattern is the caller's, not a file to skip
def test_a_glob_that_matches_nothing_names_the_pattern(tmp_path, errors):
    pattern = str(tmp_path / "*.dat")
    with pytest.raises(FileNotFoundError) as raised:
        tarnkit.read_many(pattern, "WD1", errors=errors)
    assert raised.value.filename == pattern


def test_a_damaged_file_among_many_is_named(tmp_path, campaign):
    damaged = tmp_path / "damaged.dat"
    # Two good events, then a header whose size word leaves a negative payload.
    damaged.write_bytes(file_bytes("WD1", 2, seed=5) + wd1_bytes([Wd1Event(samples=[1, 2], event_size=10)]))
    paths = [campaign["WD1"][0], str(damaged), campaign["WD1"][1]]
    with pytest.raises(tarnkit.DamagedFileError) as raised:
        tarnkit.read_many(paths, "WD1")
    error = raised.value
    assert (error.path, error.event_index) == (str(damaged), 2)
    assert error.byte_offset == len(file_bytes("WD1", 2, seed=5))


def test_a_missing_file_among_many_raises_with_its_name(tmp_path, campaign):
    missing = str(tmp_path / "missing.dat")
    with pytest.raises(FileNotFoundError) as raised:
        tarnkit.read_many([campaign["WD1"][0], missing], "WD1")
    assert raised.value.filename == missing


# ---- one bad file among many: errors="raise" | "skip" --------------------------------------------


def write_bad_file(path: Path, bad: str) -> None:
    if bad == "directory":
        path.mkdir()
    elif bad == "damaged after good events":
        # A header whose size word leaves a negative payload, between good events.
        path.write_bytes(file_bytes("WD1", 3, seed=7) + wd1_bytes([Wd1Event(event_size=10)]) + file_bytes("WD1", 2, seed=8))
    elif bad == "damaged first header":
        # Multi-channel headers claiming 2^31 bytes each, and no single-channel reading either.
        events = [Wd2Event(event_counter=n, samples=2**28, channels=2, raw_payload=b"\0" * 8) for n in range(2)]
        path.write_bytes(wd2_bytes(events, 2))
    elif bad == "truncated header":
        path.write_bytes(file_bytes("WD2-multi", 3, seed=7)[:10])  # too short for the layout probe
    else:
        assert bad == "missing"
        path.symlink_to(path.with_name("moved-away.dat"))  # dangling: the glob still matches it


# (the bad file, the format of the glob, the error it raises). Windows refuses to open a folder with
# access denied; a dangling link there needs the right to make links, which the tests do not assume.
BAD_FILES = [
    pytest.param("missing", "WD1", FileNotFoundError, id="missing",
                 marks=pytest.mark.skipif(ON_WINDOWS, reason="a dangling link needs symlink rights on Windows")),
    pytest.param("directory", "WD2", PermissionError if ON_WINDOWS else IsADirectoryError, id="directory"),
    pytest.param("damaged after good events", "WD1", tarnkit.DamagedFileError, id="damaged after good events"),
    pytest.param("damaged first header", "WD2", tarnkit.DamagedFileError, id="damaged first header"),
    pytest.param("truncated header", "WD2", OSError, id="truncated header"),
]


def runs_with_a_bad_file(directory: Path, bad: str, reader_type: str) -> tuple[str, list[str], str]:
    """A glob over five runs of skewed shapes (both layouts for WD2), the third one bad: the
    pattern, every path it matches in order, and the bad one."""
    kinds = ["WD1"] if reader_type == "WD1" else ["WD2-single", "WD2-multi"]
    paths = []
    for n, shape in enumerate([*SKEWED_SHAPES, None, None]):
        path = directory / f"run-{n}.dat"
        paths.append(str(path))
        if n == 2:
            write_bad_file(path, bad)
        else:
            path.write_bytes(file_bytes(kinds[n % len(kinds)], 4 + n, seed=n, shape=shape))
    return str(directory / "run-*.dat"), paths, paths[2]


def error_path(error: Exception) -> str:
    return error.path if isinstance(error, tarnkit.DamagedFileError) else error.filename


@pytest.mark.parametrize("bad, reader_type, error_type", BAD_FILES)
def test_errors_raise_names_the_bad_file(tmp_path, bad, reader_type, error_type):
    pattern, _, bad_path = runs_with_a_bad_file(tmp_path, bad, reader_type)
    with pytest.raises(error_type) as raised:
        tarnkit.read_many(pattern, reader_type)
    assert error_path(raised.value) == bad_path


@pytest.mark.parametrize("bad, reader_type, error_type", BAD_FILES)
def test_errors_skip_reads_every_other_file_and_lists_the_bad_one(tmp_path, bad, reader_type, error_type):
    pattern, paths, bad_path = runs_with_a_bad_file(tmp_path, bad, reader_type)
    table = tarnkit.read_many(pattern, reader_type, errors="skip")
    # The bad file stays in `files`, without events, so `file` still indexes the paths as given.
    assert table.files == paths
    (skipped,) = table.skipped
    assert isinstance(skipped, tarnkit.SkippedFile) and skipped.path == bad_path
    assert type(skipped.error) is error_type or (error_type is OSError and isinstance(skipped.error, OSError))
    # An OSError shows its file as repr does (doubled backslashes on Windows); damage shows it as is.
    assert error_path(skipped.error) == bad_path
    assert bad_path in skipped.reason or repr(bad_path) in skipped.reason
    expected = [(f, i, event) for f, path in enumerate(paths) if path != bad_path
                for i, event in enumerate(tarnkit.read_events(path, reader_type))]
    assert table["file"].tolist() == [f for f, _, _ in expected]
    assert table["event_index"].tolist() == [i for _, i, _ in expected]
    for row, (_, _, event) in enumerate(expected):
        assert_same_event(table.event(row), event)
    assert "1 skipped" in repr(table)
    # Joined tables keep what each skipped, with the files renumbered past the first table's.
    joined = tarnkit.concatenate([table, table])
    assert joined.files == paths * 2 and joined.skipped == (skipped, skipped)
    assert joined["file"].tolist() == table["file"].tolist() + (table["file"] + len(paths)).tolist()


def test_errors_skip_leaves_out_the_events_before_damage_too(tmp_path):
    _, paths, bad_path = runs_with_a_bad_file(tmp_path, "damaged after good events", "WD1")
    assert len(tarnkit.read_events(bad_path, "WD1", errors="stop")) == 3  # what it leaves out
    table = tarnkit.read_many(paths, "WD1", errors="skip")
    assert 2 not in table["file"].tolist()
    assert table.skipped[0].error.event_index == 3


@pytest.mark.parametrize("errors", ["stop", "ignore", "Skip", None])
def test_an_unknown_errors_value_is_refused_at_the_call(tmp_path, errors):
    # Refused before the pattern is looked at, which would raise FileNotFoundError.
    with pytest.raises(ValueError, match="errors must be 'raise' or 'skip'"):
        tarnkit.read_many(str(tmp_path / "*.dat"), "WD1", errors=errors)


# ---- concatenate ---------------------------------------------------------------------------------


def test_concatenate_renumbers_the_files_of_many_file_tables(campaign):
    paths = campaign["WD2"]
    parts = [tarnkit.read_many(paths[:3], "WD2"), tarnkit.read_many(paths[3:], "WD2")]
    assert_table_matches(tarnkit.concatenate(parts), paths, "WD2")


def test_concatenate_of_single_file_tables_gives_their_events_in_order(campaign):
    paths = campaign["WD1"][:3]
    tables = [tarnkit.read_events(path, "WD1") for path in paths]
    joined = tarnkit.concatenate(tables)
    expected = [event for path in paths for event in reader_events(path, "WD1")]
    assert len(joined) == len(expected)
    for row, event in enumerate(expected):
        assert_same_event(joined.event(row), event)
    assert joined.offsets[-1] == len(joined.values)


@pytest.mark.parametrize(
    "tables, message",
    [
        ([], "concatenate needs at least one table"),
        ("mixed", "cannot concatenate WD1 and WD2 tables"),
    ],
)
def test_concatenate_refuses_what_has_no_single_format(campaign, tables, message):
    if tables == "mixed":
        tables = [tarnkit.read_events(campaign["WD1"][0], "WD1"), tarnkit.read_events(campaign["WD2"][0], "WD2")]
    with pytest.raises(ValueError) as raised:
        tarnkit.concatenate(tables)
    assert str(raised.value) == message


# ---- one set of columns for all files: the same table as each file read alone ---------------------


def torn(content: bytes) -> bytes:
    return content + content[:30]  # a header, and a few bytes of its payload


def write_mixed_runs(directory: Path, reader_type: str, bad: list[str]) -> list[str]:
    """Runs of every skewed shape (both layouts for WD2), some with a torn tail, an empty WD1 one, and
    one of a single long event (two for WD2, whose layout probe reads two); then the bad files named
    (see write_bad_file)."""
    kinds = ["WD1"] if reader_type == "WD1" else ["WD2-single", "WD2-multi"]
    contents = []
    for n, shape in enumerate([*SKEWED_SHAPES, *SKEWED_SHAPES, None]):
        content = file_bytes(kinds[n % len(kinds)], 3 + 7 * n, seed=n, shape=shape)
        contents.append(torn(content) if n % 2 else content)
    if reader_type == "WD1":
        contents.insert(3, b"")  # (a WD2 file too short for its layout probe is an OSError)
    contents.append(file_bytes(kinds[0], 1 if reader_type == "WD1" else 2, seed=99, samples=3000))  # the probe reads two
    paths = []
    for n, content in enumerate(contents):
        paths.append(str(directory / f"run-{n}.dat"))
        Path(paths[-1]).write_bytes(content)
    for n, kind in enumerate(bad):
        path = directory / f"bad-{n}.dat"
        write_bad_file(path, kind)
        paths.insert(2 + 3 * n, str(path))
    return paths


def assert_same_as_each_file_alone(table, paths: list[str], reader_type: str, bad: set[str]) -> None:
    alone = [tarnkit.read_events(path, reader_type, threads=1) if path not in bad else tarnkit.EventTable.empty(reader_type)
             for path in paths]
    joined = tarnkit.concatenate(alone)
    assert table.files == paths
    assert [record.path for record in table.skipped] == [path for path in paths if path in bad]
    for key in joined.keys():
        np.testing.assert_array_equal(table[key], joined[key], err_msg=key)
        assert table[key].dtype == joined[key].dtype
    np.testing.assert_array_equal(table.values, joined.values)
    np.testing.assert_array_equal(table.offsets, joined.offsets)
    assert table["file"].tolist() == [f for f, part in enumerate(alone) for _ in range(len(part))]
    assert table["event_index"].tolist() == [i for part in alone for i in range(len(part))]
    assert table.trailing_bytes == sum(part.trailing_bytes for part in alone)


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("min_range_bytes", [0, 1 << 20], ids=["event ranges", "file ranges"])
def test_read_many_is_each_file_read_alone_joined(tmp_path, monkeypatch, reader_type, threads, min_range_bytes):
    # With no least range, every event can be a thread's range of its own: the slices of every
    # file meet exactly, in rows, values and offsets.
    monkeypatch.setattr(tarnkit._lowlevel, "MIN_RANGE_BYTES", min_range_bytes)
    paths = write_mixed_runs(tmp_path, reader_type, [])
    table = tarnkit.read_many(paths, reader_type, threads=threads)
    assert table.trailing_bytes > 0
    assert_same_as_each_file_alone(table, paths, reader_type, set())


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_errors_skip_among_torn_and_skewed_files_keeps_the_rest_as_read_alone(tmp_path, monkeypatch, threads):
    monkeypatch.setattr(tarnkit._lowlevel, "MIN_RANGE_BYTES", 0)
    kinds = ["missing", "damaged after good events", "directory"]
    paths = write_mixed_runs(tmp_path, "WD1", kinds)
    bad = {path for path in paths if "bad-" in path}
    table = tarnkit.read_many(paths, "WD1", errors="skip", threads=threads)
    assert_same_as_each_file_alone(table, paths, "WD1", bad)
    folder_error = PermissionError if ON_WINDOWS else IsADirectoryError  # Windows: access denied
    assert [type(record.error) for record in table.skipped] == [FileNotFoundError, tarnkit.DamagedFileError,
                                                                 folder_error]
    # errors="raise" names the first bad file in file order, whichever thread met which first.
    with pytest.raises(FileNotFoundError) as raised:
        tarnkit.read_many(paths, "WD1", threads=threads)
    assert raised.value.filename == min(bad, key=paths.index)


def test_a_file_rewritten_while_read_is_read_again_one_by_one(tmp_path, monkeypatch):
    # The decoder reports a file whose bytes differ from its scan by giving no table: each file is
    # then read as it is now, with the same table and skipped files as ever.
    paths = write_mixed_runs(tmp_path, "WD1", ["damaged after good events"])
    bad = {path for path in paths if "bad-" in path}
    calls = []
    monkeypatch.setattr(tarnkit.many, "decode_files", lambda *args, **kwargs: calls.append(args))
    table = tarnkit.read_many(paths, "WD1", errors="skip", threads=2)
    assert len(calls) == 1
    assert_same_as_each_file_alone(table, paths, "WD1", bad)

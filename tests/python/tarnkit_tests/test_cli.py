"""The `tarnkit` command on generated files: what each command prints and writes, and how it fails."""

from __future__ import annotations

import csv
import importlib.metadata
import io
import json
import os
import re
import signal
import subprocess
import sys
import tomllib
from pathlib import Path

import numpy as np
import pytest
import tarnkit
from support import links
from support.environment import UNDER_ASAN
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write
from tarnkit import _plotting, _summary, cli
from tarnkit._progress import Progress

WD1_EVENTS = [
    Wd1Event(samples=[1, 2, 3], event_counter=5, timestamp=100),
    Wd1Event(samples=[4, 5, 6, 7, 8], event_counter=6, timestamp=200),
    Wd1Event(samples=[9, 10, 11], event_counter=8, timestamp=300),
    Wd1Event(samples=[12, 13, 14, 60000], event_counter=9, timestamp=400),
]
# A counter that wraps from 2^32 - 1 to 0 goes up by one: no gap.
WD2_MULTI_EVENTS = [
    Wd2Event(values=[float(n + 10 * i) for n in range(12)], event_counter=c, timestamp=10**12 + i, sampling_period=2000)
    for i, c in enumerate([2**32 - 1, 0, 1])
]
# The first sample 0.0 keeps the layout probe off the multi-channel layout.
WD2_SINGLE_EVENTS = [
    Wd2Event(values=[0.0, 1.5, -2.5, 4.0, float(i)], event_counter=i, timestamp=50 * i, sampling_period=1000)
    for i in range(4)
]
TORN_TAIL = b"\x01" * 7


def third_party(name: str):
    """An optional module the test needs; skipped under ASan, where matplotlib's and pyarrow's own
    allocations for the life of the process show up as leaks."""
    if UNDER_ASAN:
        pytest.skip(f"{name} keeps allocations for the life of the process, which LeakSanitizer reports")
    return pytest.importorskip(name)


@pytest.fixture
def files(tmp_path: Path) -> dict[str, str]:
    return {
        "wd1": write(tmp_path / "run.wd1", wd1_bytes(WD1_EVENTS) + TORN_TAIL),
        "multi": write(tmp_path / "multi.wd2", wd2_bytes(WD2_MULTI_EVENTS, 3)),
        "single": write(tmp_path / "single.wd2", wd2_bytes(WD2_SINGLE_EVENTS, 1)),
        # The third event's size word is impossible: reading stops there.
        "damaged": write(tmp_path / "damaged.wd1", wd1_bytes([*WD1_EVENTS[:2], Wd1Event(event_size=4), *WD1_EVENTS[2:]])),
        "one_event": write(tmp_path / "one.wd2", wd2_bytes(WD2_MULTI_EVENTS[:1], 3)),
    }


def run(capsys: pytest.CaptureFixture[str], *argv: str) -> tuple[int, str, str]:
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def small_steps(monkeypatch: pytest.MonkeyPatch) -> None:
    """Two events per step, so that counters, offsets and gaps cross step boundaries."""
    monkeypatch.setattr(_summary, "STEP_SIZE", 2)


EXPECTED_INFO = {
    "wd1": dict(format="WD1", events=4, layout=None, channels=None, samples_min=3, samples_max=5, first_counter=5,
                last_counter=9, first_timestamp=100, last_timestamp=400, counter_gaps=1,
                first_gap=dict(event_index=2, previous=6, counter=8), trailing_bytes=7, damage=None),
    "multi": dict(format="WD2", events=3, layout="multi-channel", channels=3, samples_min=4, samples_max=4,
                  first_counter=2**32 - 1, last_counter=1, first_timestamp=10**12, last_timestamp=10**12 + 2,
                  counter_gaps=0, first_gap=None, trailing_bytes=0, damage=None),
    "single": dict(format="WD2", events=4, layout="single-channel", channels=1, samples_min=5, samples_max=5,
                   first_counter=0, last_counter=3, first_timestamp=0, last_timestamp=150, counter_gaps=0,
                   first_gap=None, trailing_bytes=0, damage=None),
}


@pytest.mark.parametrize("name", sorted(EXPECTED_INFO))
@pytest.mark.parametrize("steps", ["one step", "two events per step"])
def test_info_json(capsys, files, monkeypatch, name, steps):
    if steps != "one step":
        monkeypatch.setattr(_summary, "STEP_SIZE", 2)
    expected = EXPECTED_INFO[name]
    status, out, err = run(capsys, "info", "--json", "--format", expected["format"], files[name])
    assert (status, err) == (0, "")
    [record] = json.loads(out)
    assert record == {"path": files[name], "format_guessed": False, "size": os.path.getsize(files[name]), **expected,
                      "tarnkit_version": tarnkit.__version__}


def test_info_text(capsys, files):
    status, out, err = run(capsys, "info", "--format", "WD2", files["multi"], files["single"])
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        files["multi"],
        "  format               WD2",
        f"  size                 {os.path.getsize(files['multi'])} bytes",
        "  layout               multi-channel, 3 channels",
        "  events               3",
        "  samples per channel  4 .. 4",
        "  event counter        4294967295 .. 1",
        "  timestamp            1000000000000 .. 1000000000002",
        "  counter gaps         0",
        "  trailing bytes       0",
        "  damage               none",
        files["single"],
        "  format               WD2",
        f"  size                 {os.path.getsize(files['single'])} bytes",
        "  layout               single-channel, 1 channel",
        "  events               4",
        "  samples per channel  5 .. 5",
        "  event counter        0 .. 3",
        "  timestamp            0 .. 150",
        "  counter gaps         0",
        "  trailing bytes       0",
        "  damage               none",
    ]


def test_info_reports_damage_with_its_place_and_fails(capsys, files):
    status, out, err = run(capsys, "info", "--format", "WD1", "--json", files["damaged"])
    assert (status, err) == (1, "")
    [record] = json.loads(out)
    damage_offset = 2 * 24 + 2 * (3 + 5)
    assert record["events"] == 2
    assert record["damage"]["event_index"] == 2
    assert record["damage"]["byte_offset"] == damage_offset
    assert "capacity overflow" in record["damage"]["reason"]

    status, out, err = run(capsys, "info", "--format", "WD1", files["damaged"])
    assert status == 1
    assert f"reading stops at event 2, byte offset {damage_offset}" in out
    # Damage in a file of the format given has its own line, and no note on the format.
    assert "\n  note " not in out


def long_runs(tmp_path: Path) -> dict[str, str]:
    """A WD1 run and a four-channel WD2 run of 60 events each, long enough for the format guess."""
    wd1 = [Wd1Event([3800 - (k * n) % 700 for k in range(256)], board_id=3, event_counter=n, timestamp=40 * n)
           for n in range(60)]
    wd2 = [Wd2Event([float((k * n) % 90) for k in range(4 * 64)], event_counter=n, timestamp=10**6 * n,
                    sampling_period=2000) for n in range(60)]
    return {"WD1": write(tmp_path / "run.wd1", wd1_bytes(wd1)), "WD2": write(tmp_path / "run.wd2", wd2_bytes(wd2, 4))}


@pytest.mark.parametrize(("given", "actual"), [("WD2", "WD1"), ("WD1", "WD2")])
def test_info_notes_a_file_mostly_unread_and_the_format_it_looks_like(capsys, tmp_path, given, actual):
    path = long_runs(tmp_path)[actual]
    status, out, err = run(capsys, "info", "--format", given, path)
    [note] = [line for line in out.splitlines() if line.lstrip().startswith("note")]
    size = os.path.getsize(path)
    assert re.fullmatch(rf"  note +most of the file was not read: \d+ of its {size} bytes \(its first headers read "
                        rf"as {actual}, not {given}\)", note), note
    [record] = json.loads(run(capsys, "info", "--json", "--format", given, path)[1])
    assert record["note"] == note.split(None, 1)[1]
    assert list(record)[-2:] == ["note", "tarnkit_version"]
    # Read as what it is, the file has no note.
    assert "\n  note " not in run(capsys, "info", "--format", actual, path)[1]


def missing_text(path: str) -> str:
    """What the system says for a missing file (its words differ between platforms)."""
    with pytest.raises(FileNotFoundError) as missing:
        os.stat(path)
    return missing.value.strerror


def user_error(status: int, err: str) -> str:
    """The one line a user error prints; no traceback."""
    assert status == 1
    assert "Traceback" not in err
    [line] = err.splitlines()
    assert line.startswith("tarnkit: ")
    return line


@pytest.mark.parametrize("command", [["info", "--format", "WD1"], ["plot", "--format", "WD1"],
                                     ["convert", "--format", "WD1", "{file}", "{tmp}/out.csv"]])
def test_missing_file(capsys, tmp_path, command):
    missing = str(tmp_path / "absent.wd1")
    argv = [part.format(file=missing, tmp=tmp_path) for part in command]
    if "{file}" not in command:
        argv.append(missing)
    line = user_error(*run(capsys, *argv)[::2])
    assert line == f"tarnkit: {missing}: {missing_text(missing)}"
    assert not (tmp_path / "out.csv").exists()


def test_info_goes_on_after_a_bad_file(capsys, files, tmp_path):
    missing = str(tmp_path / "absent.wd2")
    status, out, err = run(capsys, "info", "--format", "WD2", "--json", missing, files["multi"])
    assert user_error(status, err) == f"tarnkit: {missing}: {missing_text(missing)}"
    records = json.loads(out)
    assert records[0] == {"path": missing, "error": f"{missing}: {missing_text(missing)}",
                          "tarnkit_version": tarnkit.__version__}
    assert records[1]["events"] == 3


def test_a_one_event_wd2_file_cannot_be_read_as_wd2(capsys, files):
    line = user_error(*run(capsys, "info", "--format", "WD2", files["one_event"])[::2])
    assert line == (f"tarnkit: {files['one_event']}: cannot be read as WD2: failed to fill whole buffer"
                    " (the WD2 layout probe needs two whole events)")


def test_convert_fails_on_damage_naming_its_offset_and_leaves_no_output(capsys, files, tmp_path):
    out = tmp_path / "out.npz"
    line = user_error(*run(capsys, "convert", "--format", "WD1", files["damaged"], str(out))[::2])
    assert files["damaged"] in line and str(2 * 24 + 2 * (3 + 5)) in line
    assert list(tmp_path.glob("*out.npz*")) == []


def test_convert_can_stop_at_damage(capsys, files, tmp_path):
    out = tmp_path / "out.csv"
    status, stdout, err = run(capsys, "convert", "--format", "WD1", "--stop-at-damage", files["damaged"], str(out))
    assert status == 0
    assert "byte offset 64 (event 2)" in err
    assert [row["event_counter"] for row in csv.DictReader(out.open())] == ["5", "6"]


@pytest.mark.parametrize("argv", [["plot", "--events", "-1:3", "f"], ["plot", "--events", "a:b", "f"],
                                  ["info", "--format", "WD3", "f"], ["info"], []])
def test_wrong_usage_exits_with_2(capsys, argv):
    with pytest.raises(SystemExit) as stop:
        cli.main(argv)
    assert stop.value.code == 2
    assert "usage: tarnkit" in capsys.readouterr().err


@pytest.mark.parametrize("command", [["convert", "--format", "WD1", "{file}", "{out}.csv"],
                                     ["plot", "--format", "WD1", "{file}", "-o", "{out}.png"]])
def test_output_into_a_missing_folder(capsys, files, tmp_path, command):
    out = tmp_path / "absent" / "out"
    argv = [part.format(file=files["wd1"], out=out) for part in command]
    line = user_error(*run(capsys, *argv)[::2])
    assert line.startswith(f"tarnkit: {out}.") and line.endswith(f": the folder {out.parent} does not exist")


@pytest.mark.parametrize(("command", "message"), [
    (["convert", "--format", "WD1", "{file}", "{folder}"], "{folder}: is a folder, not a file to write"),
    (["plot", "--format", "WD1", "{file}", "-o", "{folder}/p.xyz"], "{folder}/p.xyz: cannot tell the picture format"),
])
def test_unusable_outputs_are_one_line(capsys, files, tmp_path, command, message):
    if command[0] == "plot":
        third_party("matplotlib")
    argv = [part.format(file=files["wd1"], folder=tmp_path) for part in command]
    line = user_error(*run(capsys, *argv)[::2])
    assert line.startswith("tarnkit: " + message.format(folder=tmp_path))


def test_histogram_bins_must_be_positive(capsys, files):
    with pytest.raises(SystemExit) as stop:
        cli.main(["plot", "--format", "WD1", files["wd1"], "--hist", "max", "--bins", "0"])
    assert stop.value.code == 2
    assert "--bins: must be at least 1, not 0" in capsys.readouterr().err


def same_name(path: Path) -> Path:
    return path


def other_spelling(path: Path) -> Path:
    return path.parent / "." / path.name


def hard_link(path: Path) -> Path:
    link = path.with_name(f"link{path.suffix}")
    os.link(path, link)
    return link


def symbolic_link(path: Path) -> Path:
    link = path.with_name(f"symlink{path.suffix}")
    links.symbolic_link(path, link)
    return link


@pytest.mark.parametrize("spelling", [same_name, other_spelling, hard_link, symbolic_link])
@pytest.mark.parametrize("command", [["convert", "--format", "WD1", "{input}", "{out}"],
                                     ["plot", "--format", "WD1", "{input}", "-o", "{out}"]])
def test_the_output_is_never_the_input(capsys, tmp_path, spelling, command):
    suffix = ".csv" if command[0] == "convert" else ".png"
    if command[0] == "plot":
        third_party("matplotlib")
    content = wd1_bytes(WD1_EVENTS)
    given = Path(write(tmp_path / f"run{suffix}", content))
    out = spelling(given)
    argv = [part.format(input=given, out=out) for part in command]
    line = user_error(*run(capsys, *argv)[::2])
    assert "the output is the input file" in line
    assert given.read_bytes() == content


def test_a_planted_link_at_a_predictable_name_is_not_followed(capsys, files, tmp_path):
    # Another user of a shared folder plants links where a conversion might write its partial file.
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    for name in (".out.csv.partial", ".out.csv.tmp", "out.csv.partial", ".out.csv"):
        (tmp_path / name).symlink_to(victim)
    status, stdout, err = run(capsys, "convert", "--format", "WD2", files["multi"], str(tmp_path / "out.csv"))
    assert (status, err) == (0, "")
    assert victim.read_bytes() == b"precious"
    assert not (tmp_path / "out.csv").is_symlink()


@pytest.mark.parametrize("suffix", [".npz", ".csv", ".parquet"])
def test_a_killed_conversion_leaves_at_most_its_temporary_file(tmp_path, suffix):
    if suffix == ".parquet":
        third_party("pyarrow")
    source = write(tmp_path / "run.wd1", wd1_bytes(WD1_EVENTS * 3))
    out = tmp_path / f"out{suffix}"
    out.write_bytes(b"the earlier output")
    # The conversion kills itself once its second step is written: SIGKILL, or on Windows (which
    # has none) TerminateProcess, which os.kill calls there: no clean-up runs either way.
    script = (
        "import os, signal, sys\n"
        "from tarnkit import _summary, _writers, cli\n"
        "_summary.STEP_SIZE = 2\n"
        "for sink in (_writers.NpzSink, _writers.CsvSink, _writers.ArrowSink):\n"
        "    def write(self, table, _write=sink.write, seen=[]):\n"
        "        _write(self, table)\n"
        "        seen.append(table)\n"
        "        if len(seen) == 2:\n"
        "            os.kill(os.getpid(), getattr(signal, 'SIGKILL', signal.SIGTERM))\n"
        "    sink.write = write\n"
        "cli.main(sys.argv[1:])\n"
    )
    done = subprocess.run([sys.executable, "-c", script, "convert", "--format", "WD1", source, str(out)],
                          capture_output=True, text=True, check=False)
    assert done.returncode == (signal.SIGTERM if sys.platform == "win32" else -signal.SIGKILL), done.stderr
    assert out.read_bytes() == b"the earlier output"
    left = sorted(set(os.listdir(tmp_path)) - {"run.wd1", out.name})
    assert len(left) <= 1 and all(name.startswith(f".{out.name}.") for name in left), left


def test_unknown_output_suffix(capsys, files, tmp_path):
    line = user_error(*run(capsys, "convert", "--format", "WD1", files["wd1"], str(tmp_path / "out.txt"))[::2])
    assert "cannot tell the output format from 'out.txt'" in line


# --- convert: every output holds the same events as the reader ------------------------------------

def reference(path: str, reader_type: str) -> tarnkit.EventTable:
    return tarnkit.read_events(path, reader_type)


def read_npz(out: Path, table) -> None:
    with np.load(out) as saved:
        for key in table.keys():
            np.testing.assert_array_equal(saved[key], table[key], strict=True)
        np.testing.assert_array_equal(saved["values"], table.values, strict=True)
        np.testing.assert_array_equal(saved["offsets"], table.offsets, strict=True)


def read_csv(out: Path, table) -> None:
    rows = list(csv.reader(out.open()))
    assert rows[0] == list(table.keys())
    assert rows[1:] == [[str(table[key][i]) for key in table.keys()] for i in range(len(table))]


def read_arrow_table(out: Path):
    pyarrow = third_party("pyarrow")
    if out.suffix == ".parquet":
        return third_party("pyarrow.parquet").read_table(out)
    with pyarrow.ipc.open_file(out) as reader:
        return reader.read_all()


def read_arrow(out: Path, table) -> None:
    saved = read_arrow_table(out)
    assert saved.column_names[: len(table.keys())] == list(table.keys())
    for key in table.keys():
        np.testing.assert_array_equal(saved[key].to_numpy(), table[key], strict=True)
    per_event = saved["data"].to_pylist()
    assert per_event == [table.values[table.offsets[i]:table.offsets[i + 1]].tolist() for i in range(len(table))]


CHECKS = {".npz": read_npz, ".csv": read_csv, ".parquet": read_arrow, ".arrow": read_arrow, ".feather": read_arrow}


@pytest.mark.parametrize("suffix", sorted(CHECKS))
@pytest.mark.parametrize(("name", "reader_type"), [("wd1", "WD1"), ("multi", "WD2"), ("single", "WD2")])
def test_convert_round_trip(capsys, files, tmp_path, small_steps, suffix, name, reader_type):
    if suffix in (".parquet", ".arrow", ".feather"):
        third_party("pyarrow")
    out = tmp_path / f"out{suffix}"
    status, stdout, err = run(capsys, "convert", "--format", reader_type, files[name], str(out))
    # The torn event after the last whole one is left out, and said so.
    torn = f"tarnkit: {files[name]}: left out the last 7 bytes, a torn event after the last complete one\n"
    assert (status, err) == (0, torn if name == "wd1" else "")
    table = reference(files[name], reader_type)
    assert stdout == f"wrote {len(table)} events of {files[name]} ({reader_type}) to {out}\n"
    CHECKS[suffix](out, table)
    if suffix in (".parquet", ".arrow", ".feather"):
        # Which tarnkit wrote the file, from which format, and the WD2 layout the reader settled.
        expected = {"tarnkit_version": tarnkit.__version__, "source_format": reader_type}
        if EXPECTED_INFO[name]["layout"] is not None:
            expected.update(wd2_layout=EXPECTED_INFO[name]["layout"], wd2_channels=str(EXPECTED_INFO[name]["channels"]))
        assert read_arrow_table(out).schema.metadata == {k.encode(): v.encode() for k, v in expected.items()}


def test_convert_an_empty_file(capsys, tmp_path):
    empty = write(tmp_path / "empty.wd1", b"")
    out = tmp_path / "out.npz"
    assert run(capsys, "convert", "--format", "WD1", empty, str(out))[0] == 0
    with np.load(out) as saved:
        assert len(saved["event_counter"]) == 0
        np.testing.assert_array_equal(saved["offsets"], [0])


@pytest.mark.parametrize("content", [TORN_TAIL, wd1_bytes([Wd1Event(event_size=4)])], ids=["torn", "damaged"])
@pytest.mark.parametrize("options", [[], ["--stop-at-damage"]])
def test_convert_of_bytes_without_one_event_writes_nothing(capsys, tmp_path, content, options):
    source = write(tmp_path / "run.wd1", content)
    out = tmp_path / "out.npz"
    line = user_error(*run(capsys, "convert", "--format", "WD1", *options, source, str(out))[::2])
    assert line.startswith(f"tarnkit: {source}: ")
    if content == TORN_TAIL or options:
        reason = "its 7 bytes hold no complete event" if content == TORN_TAIL else "damage at byte offset 0"
        assert line.startswith(f"tarnkit: {source}: not one event could be read as WD1 ({reason}")
    assert os.listdir(tmp_path) == ["run.wd1"]


@pytest.mark.parametrize(("content", "status"), [(b"", 0), (TORN_TAIL, 1), (wd1_bytes(WD1_EVENTS), 0)])
def test_info_fails_for_bytes_without_one_event(capsys, tmp_path, content, status):
    source = write(tmp_path / "run.wd1", content)
    assert run(capsys, "info", "--format", "WD1", source)[0] == status


@pytest.mark.parametrize(("raised", "line"), [
    (lambda path: tarnkit.FileChangedError(f"{path}: shrank while it was read", path), "tarnkit: {path}: shrank while it was read"),
    (lambda path: RuntimeError("a fault of tarnkit's own"), "tarnkit: unexpected RuntimeError: a fault of tarnkit's own"),
], ids=["file-changed", "unforeseen"])
def test_a_failure_while_reading_is_one_line(capsys, files, monkeypatch, raised, line):
    def summarize(path, *args, **kwargs):
        raise raised(path)

    monkeypatch.setattr(_summary, "summarize", summarize)
    assert user_error(*run(capsys, "info", "--format", "WD1", files["wd1"])[::2]) == line.format(path=files["wd1"])


# --- file patterns, expanded by the command where the shell does not ------------------------------

@pytest.fixture
def numbered_runs(tmp_path: Path) -> Path:
    for name in ("run_10.wd1", "run_2.wd1", "run_1.wd1", "other.wd1"):
        write(tmp_path / name, wd1_bytes(WD1_EVENTS))
    return tmp_path


@pytest.mark.parametrize(("windows", "patterns", "expected"), [
    (True, ["run_*.wd1"], ["run_1.wd1", "run_10.wd1", "run_2.wd1"]),
    (True, ["run_?.wd1", "other.wd1"], ["run_1.wd1", "run_2.wd1", "other.wd1"]),
    (True, ["run_[12].wd1", "-"], ["run_1.wd1", "run_2.wd1", "-"]),
    # POSIX shells expanded the patterns already: what reaches the command is a name.
    (False, ["run_*.wd1"], ["run_*.wd1"]),
])
def test_patterns_are_expanded_on_windows_only(numbered_runs, monkeypatch, windows, patterns, expected):
    monkeypatch.chdir(numbered_runs)
    assert cli.expand_patterns(patterns, windows=windows) == expected


def test_a_name_that_exists_is_no_pattern(numbered_runs, monkeypatch):
    monkeypatch.chdir(numbered_runs)
    if os.name == "nt":
        pytest.skip("Windows file names have no * in them")
    write(numbered_runs / "run_*.wd1", b"")
    assert cli.expand_patterns(["run_*.wd1"], windows=True) == ["run_*.wd1"]


@pytest.mark.parametrize(("argv", "message"), [
    (["info", "-f", "WD1", "{folder}/none_*.wd1"], "{folder}/none_*.wd1: no file matches this pattern"),
    # The matches are the pattern's folder joined to each name, with the system's separator.
    (["plot", "-f", "WD1", "{folder}/run_*.wd1"], "{folder}/run_*.wd1: matches 3 files ({folder}{sep}run_1.wd1, "
                                                  "{folder}{sep}run_10.wd1, {folder}{sep}run_2.wd1); name one"),
    (["convert", "-f", "WD1", "{folder}/none?.wd1", "{folder}/out.csv"], "{folder}/none?.wd1: no file matches"),
])
def test_patterns_that_match_no_file_or_too_many(capsys, numbered_runs, monkeypatch, argv, message):
    monkeypatch.setattr(cli, "EXPANDS_PATTERNS", True)
    line = user_error(*run(capsys, *[part.format(folder=numbered_runs) for part in argv])[::2])
    assert line.startswith("tarnkit: " + message.format(folder=numbered_runs, sep=os.sep))


def test_info_reads_every_file_a_pattern_matches(capsys, numbered_runs, monkeypatch):
    monkeypatch.setattr(cli, "EXPANDS_PATTERNS", True)
    status, out, err = run(capsys, "info", "--json", "-f", "WD1", str(numbered_runs / "run_*.wd1"))
    assert (status, err) == (0, "")
    assert [record["path"] for record in json.loads(out)] == [str(numbered_runs / name) for name in
                                                              ("run_1.wd1", "run_10.wd1", "run_2.wd1")]


# --- plot -----------------------------------------------------------------------------------------

def test_waveforms_split_channels_and_scale_time(files):
    table = tarnkit.read_events(files["multi"], "WD2", start=1)
    waves = _plotting.waveforms(table, 1, "ps")
    assert [wave.index for wave in waves] == [1, 2]
    assert [wave.counter for wave in waves] == [0, 1]
    # Multi-channel payloads hold one channel after the other.
    np.testing.assert_array_equal(waves[0].channels, np.arange(10, 22, dtype=np.float32).reshape(3, 4))
    # 2000 ps per sample: 2 ns.
    np.testing.assert_allclose(waves[0].times, [0.0, 2.0, 4.0, 6.0])
    assert _plotting.waveforms(table, 1, "ns")[0].times[1] == 2000.0


@pytest.mark.parametrize("count", [3, 10, 11, 20, 21, 40])
def test_every_event_gets_its_own_colour(count):
    third_party("matplotlib")
    waves = [_plotting.Waveform(i, i, np.zeros((1, 2)), np.zeros(2)) for i in range(count)]
    colours, colour_bar = _plotting.event_colours(waves)
    assert len({tuple(np.round(colour, 3)) for colour in colours}) == count
    assert (colour_bar is None) == (count <= _plotting.CYCLE_COLOURS)


def test_per_event_maxima_skip_events_without_samples(tmp_path):
    path = write(tmp_path / "gappy.wd1", wd1_bytes([Wd1Event(samples=s) for s in ([3, 9], [], [7], [], [1, 2, 5])]))
    table = tarnkit.read_events(path, "WD1")
    np.testing.assert_array_equal(cli.per_event_statistic(table, "max"), [9, 7, 5])
    np.testing.assert_array_equal(cli.per_event_statistic(table, "min"), [3, 7, 1])


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("options", [[], ["--events", "1:3"], ["--hist", "max"], ["--hist", "timestamp", "--events", "1:"]])
@pytest.mark.parametrize(("name", "reader_type"), [("wd1", "WD1"), ("multi", "WD2")])
def test_plot_writes_a_picture(capsys, files, tmp_path, options, name, reader_type):
    third_party("matplotlib")
    out = tmp_path / "picture.png"
    status, stdout, err = run(capsys, "plot", "--format", reader_type, files[name], "-o", str(out), *options)
    assert (status, stdout, err) == (0, f"wrote {out}\n", "")
    assert out.read_bytes().startswith(PNG_SIGNATURE)


@pytest.mark.parametrize(("options", "message"), [
    (["--hist", "board_id"], "--hist board_id: not a WD2 header key nor a sample statistic; choose one of"
                             " event_counter, timestamp, samples, sampling_period, channels, max, min"),
    (["--events", "7:9"], "no event with samples in events 7:9"),
])
def test_plot_refuses(capsys, files, tmp_path, options, message):
    third_party("matplotlib")
    line = user_error(*run(capsys, "plot", "--format", "WD2", files["multi"], "-o", str(tmp_path / "p.png"),
                           *options)[::2])
    assert message in line


# --- progress and the command as a program --------------------------------------------------------

class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(("stream", "drawn"), [(Terminal(), True), (io.StringIO(), False)])
def test_progress_draws_on_a_terminal_only(stream, drawn):
    pytest.importorskip("tqdm")
    with Progress(1000, "run.wd1", stream=stream, delay=0) as progress:
        progress.update(500)
        assert progress.drawing == drawn
    assert ("run.wd1:" in stream.getvalue()) == drawn


def test_program_prints_no_progress_into_a_pipe(files):
    done = subprocess.run([sys.executable, "-m", "tarnkit", "info", "--format", "WD1", files["wd1"]],
                          capture_output=True, text=True, check=False)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(files["wd1"] + "\n")


def test_one_version_from_pyproject_to_the_command():
    """pyproject.toml's version is the only one: the installed distribution carries it, and
    tarnkit.__version__ and `tarnkit --version` read it from there. A stale install fails here."""
    project = Path(__file__).resolve().parents[3] / "pyproject.toml"
    declared = tomllib.loads(project.read_text(encoding="utf-8"))["project"]["version"]
    assert tarnkit.__version__ == importlib.metadata.version("tarnkit") == declared
    done = subprocess.run([sys.executable, "-m", "tarnkit", "--version"], capture_output=True, text=True, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (0, f"tarnkit {declared}\n", "")


def test_program_reports_user_errors_without_traceback(tmp_path):
    missing = str(tmp_path / "absent.wd1")
    done = subprocess.run([sys.executable, "-m", "tarnkit", "plot", "--format", "WD1", missing],
                          capture_output=True, text=True, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"tarnkit: {missing}: {missing_text(missing)}\n")


def test_the_command_is_fully_typed():
    """mypy --strict on the command's own modules, checked against the installed tarnkit's types."""
    pytest.importorskip("mypy")
    if UNDER_ASAN:
        pytest.skip("type checking does not touch the extension's memory")
    modules = ["tarnkit.cli", "tarnkit._summary", "tarnkit._writers", "tarnkit._plotting", "tarnkit._progress"]
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
                           "--cache-dir=/dev/null", *[arg for module in modules for arg in ("-m", module)]],
                          cwd=Path(__file__).parent, capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stdout + done.stderr

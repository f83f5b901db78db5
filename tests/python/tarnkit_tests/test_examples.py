"""`tarnkit examples DIR`: the guide's files under the guide's names, never over a file the user has."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import tarn
import tarnkit
import tarnkit.examples
from support import links
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes
from tarnkit import cli
from tarnkit._output import replacing
from tarnkit.examples import FILES


def run(capsys: pytest.CaptureFixture[str], *argv: str) -> tuple[int, str, str]:
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def files_in(folder: Path) -> list[str]:
    """The files under `folder`, named as the guide names them ("runs/run_000.wd2") on every platform."""
    return sorted(path.relative_to(folder).as_posix() for path in folder.rglob("*") if path.is_file())


def test_the_command_writes_the_guides_files(capsys, tmp_path):
    folder = tmp_path / "new" / "guide"
    assert run(capsys, "examples", str(folder)) == (0, f"wrote 11 files to {folder}: the files the guide's examples "
                                                       "read\n", "")
    assert files_in(folder) == sorted(FILES)
    run42 = tarnkit.read_events(folder / "run42.wd2", "WD2")
    assert (len(run42), run42.channel_data.shape[1:]) == (200, (4, 256))
    assert run42["event_counter"][56:58].tolist() == [56, 58]
    damaged = tarnkit.read_events(folder / "damaged.wd1", "WD1", errors="stop")
    assert (len(damaged), damaged.damage.event_index, damaged.damage.byte_offset) == (3, 3, 840)
    with pytest.raises(OSError, match="failed to fill whole buffer"):
        tarn.EventReader(str(folder / "one_event.wd2"), "WD2")
    assert len(tarnkit.read_many(str(folder / "runs" / "*.wd2"), "WD2").files) == 5


def test_the_files_are_what_the_tests_writer_makes_of_their_events(tmp_path):
    # The package writes its examples itself; the tests' writer, written apart, agrees byte for byte.
    tarnkit.examples.write_examples(tmp_path)
    for name, channels in [("run42.wd2", 4), ("live.wd2", 4), ("runs/run_002.wd2", 4)]:
        events = [Wd2Event(event["data"].tolist(), event_counter=event["event_counter"], timestamp=event["timestamp"],
                           sampling_period=event["sampling_period"]) for event in tarn.EventReader(str(tmp_path / name), "WD2")]
        assert wd2_bytes(events, channels) == (tmp_path / name).read_bytes(), name
    for name in ("run42.wd1", "big.wd1"):
        events = [Wd1Event(event["data"].tolist(), board_id=event["board_id"], event_counter=event["event_counter"],
                           timestamp=event["timestamp"]) for event in tarn.EventReader(str(tmp_path / name), "WD1")]
        assert wd1_bytes(events) == (tmp_path / name).read_bytes(), name


def test_files_already_there_are_kept_and_nothing_is_written(capsys, tmp_path):
    (tmp_path / "runs").mkdir()
    mine = tmp_path / "runs" / "run_003.wd2"
    mine.write_bytes(b"mine")
    status, out, err = run(capsys, "examples", str(tmp_path))
    assert (status, out) == (1, "")
    assert err == f"tarnkit: {mine}: exists already; nothing was written (--force overwrites the guide's files)\n"
    assert files_in(tmp_path) == ["runs/run_003.wd2"] and mine.read_bytes() == b"mine"

    assert run(capsys, "examples", "--force", str(tmp_path))[0] == 0
    assert files_in(tmp_path) == sorted(FILES)
    assert len(tarnkit.read_events(mine, "WD2")) == 40


def test_a_folder_that_is_a_file_is_refused(capsys, tmp_path):
    taken = tmp_path / "taken"
    taken.write_bytes(b"mine")
    assert run(capsys, "examples", str(taken)) == (1, "", f"tarnkit: {taken}: is not a folder\n")
    assert taken.read_bytes() == b"mine"


def test_a_file_arriving_while_written_is_kept(tmp_path):
    out = tmp_path / "out.wd1"
    with pytest.raises(FileExistsError) as raised:
        with replacing(out, None, overwrite=False) as handle:
            handle.write(b"new")
            out.write_bytes(b"theirs")  # another program took the name meanwhile
    assert raised.value.filename == str(out)
    assert out.read_bytes() == b"theirs"
    assert os.listdir(tmp_path) == ["out.wd1"]  # the temporary file is gone


# --- links at the guide's names are replaced, never written through -------------------------------

def plant(folder: Path, outside: Path, kind: str) -> Path:
    """What another user of a shared folder leaves at one of the guide's names."""
    if "link" in kind:
        links.symbolic_link(outside, folder / "probe", folder=True)
        if os.name == "nt":
            os.rmdir(folder / "probe")  # a link to a folder is removed as a folder there
        else:
            os.unlink(folder / "probe")
    if kind == "link to a file":
        (outside / "victim").write_bytes(b"precious")
        (folder / "run42.wd1").symlink_to(outside / "victim")
        return folder / "run42.wd1"
    if kind == "dangling link":
        (folder / "big.wd1").symlink_to(outside / "nothing")
        return folder / "big.wd1"
    if kind == "link to a folder":
        (folder / "runs").symlink_to(outside, target_is_directory=True)
        return folder / "runs"
    (folder / "runs").write_bytes(b"mine")  # a file where the guide has a folder
    return folder / "runs"


@pytest.mark.parametrize("kind", ["link to a file", "dangling link", "link to a folder", "file at a folder's name"])
def test_nothing_is_written_past_a_name_taken(capsys, tmp_path, kind):
    folder, outside = tmp_path / "guide", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    planted = plant(folder, outside, kind)
    before = sorted(os.listdir(outside))
    status, out, err = run(capsys, "examples", str(folder))
    assert (status, out) == (1, "")
    reason = "is not a folder" if kind == "file at a folder's name" else "exists already; nothing was written"
    assert err.startswith(f"tarnkit: {planted}: {reason}"), err
    assert sorted(os.listdir(folder)) == [planted.name]
    assert sorted(os.listdir(outside)) == before


@pytest.mark.parametrize("kind", ["link to a file", "dangling link", "link to a folder"])
def test_force_replaces_links_and_leaves_what_they_lead_to(capsys, tmp_path, kind):
    folder, outside = tmp_path / "guide", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    planted = plant(folder, outside, kind)
    before = {path.name: path.read_bytes() for path in outside.iterdir()}
    assert run(capsys, "examples", "--force", str(folder))[0] == 0
    assert files_in(folder) == sorted(FILES)
    assert not planted.is_symlink()
    assert {path.name: path.read_bytes() for path in outside.iterdir()} == before


def test_a_file_taken_meanwhile_is_kept_and_what_was_written_is_said(capsys, tmp_path, monkeypatch):
    written: list[Path] = []
    place = tarnkit.examples.replacing

    def another_program_takes_the_third_name(target, source, *, overwrite):
        written.append(Path(target))
        if len(written) == 3:
            Path(target).write_bytes(b"theirs")
        return place(target, source, overwrite=overwrite)

    monkeypatch.setattr(tarnkit.examples, "replacing", another_program_takes_the_third_name)
    status, out, err = run(capsys, "examples", str(tmp_path))
    first, second, third = (str(path) for path in written)
    assert (status, out) == (1, "")
    assert err == (f"tarnkit: {third}: exists already, and is kept; the 2 before it were written: {first}, {second} "
                   f"(of the {len(FILES)} files)\n")
    assert files_in(tmp_path) == sorted(Path(path).relative_to(tmp_path).as_posix() for path in written)
    assert Path(third).read_bytes() == b"theirs"

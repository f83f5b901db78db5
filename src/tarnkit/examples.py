"""The event files the user guide's examples read, written under the guide's names: `tarnkit
examples DIR`, or write_examples(folder). The same files every time (seeded random numbers):
digitizer-like pulses, a counter gap, a damaged header, a WD2 file too short for its layout probe."""

from __future__ import annotations

import errno
import os
import stat
import struct
from collections.abc import Sequence
from pathlib import Path

import numpy as np
import numpy.typing as npt

from tarnkit._output import replacing

SAMPLES = 256
CHANNELS = 4
SAMPLING_PERIOD_PS = 2000  # 500 MS/s
SEED = 42

# Six signed words; the multi-channel WD2 header (counter, timestamp, samples, period, channels).
_WD1_HEADER = struct.Struct("<6i")
_WD2_HEADER = struct.Struct("<IQIQi")

# Every file written, relative to the folder, in the order written (_contents' keys).
FILES = ("run42.wd2", "run42.wd1", "big.wd1", "one_event.wd2", "damaged.wd1",
         *(f"runs/run_{number:03}.wd2" for number in range(5)), "live.wd2")


def _pulse(rng: np.random.Generator, samples: int, height: float) -> npt.NDArray[np.float64]:
    t = np.clip(np.arange(samples) - 64 - rng.uniform(0, 4), 0, None)
    wave = height * (np.exp(-t / 30.0) - np.exp(-t / 2.0)) + rng.normal(0, 0.5, samples)
    return np.asarray(wave, dtype=np.float64)


def _wd2_run(rng: np.random.Generator, counters: Sequence[int], first_timestamp: int) -> bytes:
    """Multi-channel events, one pulse per channel, 25 ms apart."""
    out = bytearray()
    for number, counter in enumerate(counters):
        waves = [_pulse(rng, SAMPLES, rng.uniform(20, 400) / (channel + 1)) for channel in range(CHANNELS)]
        out += _WD2_HEADER.pack(counter, first_timestamp + 25_000_000 * number, SAMPLES, SAMPLING_PERIOD_PS, CHANNELS)
        out += np.concatenate(waves).astype("<f4").tobytes()
    return bytes(out)


def _wd1_event(counts: npt.NDArray[np.int64], *, board_id: int, counter: int, timestamp: int,
               event_size: int | None = None) -> bytes:
    size = _WD1_HEADER.size + 2 * len(counts) if event_size is None else event_size
    return _WD1_HEADER.pack(size, board_id, 0, 0, counter, timestamp) + counts.astype("<u2").tobytes()


def _wd1_run(rng: np.random.Generator, count: int) -> list[bytes]:
    """12-bit ADC counts on a baseline near 3800, negative-going pulses, 40 ticks apart."""
    events = []
    for counter in range(count):
        height = rng.uniform(50, 500)
        counts = np.clip(np.rint(3800 - 4 * _pulse(rng, 128, height)), 0, 4095).astype(np.int64)
        events.append(_wd1_event(counts, board_id=3, counter=counter, timestamp=1000 + 40 * counter))
    return events


def _contents() -> dict[str, bytes]:
    rng = np.random.default_rng(SEED)
    contents: dict[str, bytes] = {}
    # Counter 57 is missing: `tarnkit info` shows the gap.
    contents["run42.wd2"] = _wd2_run(rng, [*range(57), *range(58, 201)], 5_000_000)
    contents["run42.wd1"] = b"".join(_wd1_run(rng, 100))
    contents["big.wd1"] = b"".join(_wd1_run(rng, 500))
    contents["one_event.wd2"] = _wd2_run(rng, [0], 0)
    # The fourth event's size word is 4: no event is that short.
    good = _wd1_run(rng, 6)
    damaged = _wd1_event(np.empty(0, np.int64), board_id=1, counter=0, timestamp=0, event_size=4)
    contents["damaged.wd1"] = b"".join([*good[:3], damaged, *good[3:]])
    for number in range(5):
        contents[f"runs/run_{number:03}.wd2"] = _wd2_run(rng, range(40), 10**9 * number)
    contents["live.wd2"] = _wd2_run(rng, range(3), 0)
    return contents


class ExamplesStopped(OSError):
    """Writing the examples failed part of the way: `error` (an OSError naming the file) stopped
    it, after the files `written` were in place. An OSError itself, with the error's number and
    file name, for callers that catch those."""

    def __init__(self, error: OSError, written: list[str]) -> None:
        done = f"{len(written)} of the {len(FILES)} files were written before it" if written else "nothing was written"
        super().__init__(error.errno, f"{error.strerror or error}; {done}", error.filename)
        self.error = error
        self.written = written

    def __reduce__(self) -> tuple[type[ExamplesStopped], tuple[OSError, list[str]]]:
        return type(self), (self.error, self.written)


def _plan(root: Path, force: bool) -> list[Path]:
    """Checks every name before anything is written, as lstat sees it (a link is a name taken,
    whatever it leads to, or if it leads nowhere): FileExistsError for a name taken, unless
    `force`; a folder where a file goes, or a non-folder where runs/ goes, is refused either way.
    Returns the links at folder names, which `force` replaces by folders: writing through them
    would put the files wherever they lead, outside `root`."""
    links: list[Path] = []
    for folder in sorted({(root / name).parent for name in FILES} - {root}):
        try:
            status = folder.lstat()
        except FileNotFoundError:
            continue
        if stat.S_ISLNK(status.st_mode):
            if not force:
                raise FileExistsError(errno.EEXIST, "exists already (a link)", os.fspath(folder))
            links.append(folder)
        elif not stat.S_ISDIR(status.st_mode):
            raise NotADirectoryError(errno.ENOTDIR, "is not a folder", os.fspath(folder))
    for name in FILES:
        target = root / name
        if target.parent in links:
            continue  # replaced by an empty folder
        try:
            status = target.lstat()
        except FileNotFoundError:
            continue
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, "is a folder, not a file to write", os.fspath(target))
        if not force:
            raise FileExistsError(errno.EEXIST, "exists already, and is kept", os.fspath(target))
    return links


def write_examples(folder: str | os.PathLike[str], *, force: bool = False) -> list[str]:
    """Writes the guide's files into `folder` (made if missing, with its subfolder runs/) and
    returns their paths. A file or link already at one of their names is kept and FileExistsError
    raised, before anything is written, unless `force`. Each file is written to a temporary name
    and renamed into place, which replaces a link there, never the file it leads to; with `force`
    a link at runs/ is replaced by a folder. A failure after some files were written raises
    ExamplesStopped, which lists them."""
    root = Path(folder)
    if root.exists() and not root.is_dir():
        raise NotADirectoryError(errno.ENOTDIR, "is not a folder", os.fspath(folder))
    links = _plan(root, force)
    written: list[str] = []
    try:
        for link in links:
            link.unlink()
        for name, content in _contents().items():
            target = root / name
            target.parent.mkdir(parents=True, exist_ok=True)
            with replacing(target, None, overwrite=force) as handle:
                handle.write(content)
            written.append(os.fspath(target))
    except OSError as error:
        if error.filename is None:
            error.filename = os.fspath(root)
        raise ExamplesStopped(error, written) from error
    return written

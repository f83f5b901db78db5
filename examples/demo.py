"""Writes the example files and reads them back with tarn, one event per line.

    python examples/demo.py [--data DIR]

`make demo` then runs `tarnkit info` on the files and draws their waveforms with `tarnkit plot`.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

import tarn

if TYPE_CHECKING:
    from tarn import Wd1Event, Wd2Event

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_examples import TRIGGER_SAMPLE, ExampleFile, write_examples  # noqa: E402

@dataclass
class Totals:
    events: int = 0
    values: int = 0
    bytes: int = 0
    peak: float = 0.0
    dtype: str = "-"


def channel_waves(event: Wd1Event | Wd2Event) -> np.ndarray:
    """The event's samples as rows of channels (WD2 examples store one channel after the other)."""
    data = event["data"]
    channels = max(event["channels"], 1) if "channels" in event else 1
    return data.reshape(channels, len(data) // channels)


def amplitudes(waves: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Baseline (mean before the trigger), signed peak height above it, and where the peak is."""
    baselines = waves[:, : TRIGGER_SAMPLE - 8].astype(np.float64).mean(axis=1)
    offsets = waves.astype(np.float64) - baselines[:, None]
    peaks = np.abs(offsets).argmax(axis=1)
    return baselines, offsets[np.arange(len(waves)), peaks], peaks


def show_file(example: ExampleFile, path: Path) -> Totals:
    print(f"\n{path.name}  ({example.description})")
    print(f"{'event':>6} {'timestamp':>12} {'samples':>8} {'ch':>3} {'baseline':>9} {'peak@':>6}  amplitude per channel")
    totals = Totals()
    for event in tarn.EventReader(str(path), example.reader_type):
        waves = channel_waves(event)
        baselines, heights, peaks = amplitudes(waves)
        heights_text = " ".join(f"{h:8.1f}" for h in heights)
        print(
            f"{event['event_counter']:>6} {event['timestamp']:>12} {waves.shape[1]:>8} {len(waves):>3}"
            f" {baselines[0]:>9.1f} {peaks[0]:>6}  {heights_text}"
        )
        totals.events += 1
        totals.values += event["data"].size
        totals.bytes += event["data"].nbytes
        totals.peak = max(totals.peak, float(np.abs(heights).max()))
        totals.dtype = str(event["data"].dtype)
    print(
        f"{totals.events} events, {totals.values} sample values ({totals.bytes} bytes, {totals.dtype}),"
        f" largest pulse {totals.peak:.1f}"
    )
    return totals


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=Path(__file__).resolve().parent, help="where the files go")
    args = parser.parse_args()

    files = write_examples(args.data)
    grand = Totals()
    for example, path in files:
        totals = show_file(example, path)
        grand.events += totals.events
        grand.values += totals.values
        grand.bytes += totals.bytes
    print(f"\nall files: {grand.events} events, {grand.values} sample values, {grand.bytes} bytes of samples")


if __name__ == "__main__":
    main()

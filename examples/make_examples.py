"""Writes small, deterministic example event files with digitizer-like pulse waveforms.

    python examples/make_examples.py [--out DIR]

Three files, the same every run (seeded random numbers):

- pulses.wd1      WD1: 12-bit ADC counts on a baseline near 3800, negative-going pulses.
- pulses_4ch.wd2  WD2, multi-channel layout: 4 channels in millivolts, one pulse per channel.
- pulses_1ch.wd2  WD2, single-channel layout: one channel in millivolts relative to its first sample.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

import numpy as np

# The file formats are written in one place, beside the tests that check tarn reads them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from support.event_files import WD1_HEADER, WD1_SAMPLE, WD2_SAMPLE, wd1_header, wd2_header  # noqa: E402

SEED = 20240611
EVENTS_PER_FILE = 12
SAMPLES_PER_EVENT = 256
SAMPLING_PERIOD_PS = 2000  # 500 MS/s
TRIGGER_SAMPLE = 64


@dataclass(frozen=True)
class ExampleFile:
    name: str
    reader_type: Literal["WD1", "WD2"]
    description: str


EXAMPLE_FILES = (
    ExampleFile("pulses.wd1", "WD1", "WD1, 12-bit ADC counts"),
    ExampleFile("pulses_4ch.wd2", "WD2", "WD2, 4 channels, mV"),
    ExampleFile("pulses_1ch.wd2", "WD2", "WD2, single channel, mV"),
)


def pulse(samples: int, start: float, amplitude: float, rise: float, decay: float) -> np.ndarray:
    """A detector pulse: fast exponential rise, slow exponential decay, peak height `amplitude`."""
    # Zero before the start: both exponentials are 1 there.
    t = np.clip(np.arange(samples, dtype=np.float64) - start, 0.0, None)
    shape: np.ndarray = np.exp(-t / decay) - np.exp(-t / rise)
    # Peak of the difference of exponentials, to scale the shape to the wanted height.
    t_peak = rise * decay / (decay - rise) * np.log(decay / rise)
    height: float = np.exp(-t_peak / decay) - np.exp(-t_peak / rise)
    return amplitude / height * shape


def wd1_events(rng: np.random.Generator) -> bytes:
    out = bytearray()
    timestamp = 1_000
    for counter in range(EVENTS_PER_FILE):
        baseline = 3800 + rng.normal(0, 1.5)
        start = TRIGGER_SAMPLE + rng.uniform(-2, 2)
        wave = baseline - pulse(SAMPLES_PER_EVENT, start, rng.uniform(300, 2500), 2.0, 30.0)
        wave += rng.normal(0, 2.5, SAMPLES_PER_EVENT)
        counts = np.clip(np.rint(wave), 0, 4095).astype(WD1_SAMPLE)
        timestamp += int(rng.integers(5_000, 50_000))
        size = WD1_HEADER.size + counts.nbytes
        out += wd1_header(size, 3, 0, 0, counter, timestamp & 0x7FFFFFFF)
        out += counts.tobytes()
    return bytes(out)


def wd2_multi_channel_events(rng: np.random.Generator, channels: int = 4) -> bytes:
    # The reader keeps the payload flat; this file stores it channel by channel.
    out = bytearray()
    timestamp = 5_000_000
    for counter in range(EVENTS_PER_FILE):
        start = TRIGGER_SAMPLE + rng.uniform(-3, 3)
        waves = []
        for channel in range(channels):
            amplitude = rng.uniform(20, 400) / (channel + 1)
            wave = pulse(SAMPLES_PER_EVENT, start + channel, amplitude, 1.5 + channel, 25.0 + 5 * channel)
            waves.append(wave + rng.normal(0, 0.8, SAMPLES_PER_EVENT))
        payload = np.concatenate(waves).astype(WD2_SAMPLE)
        timestamp += int(rng.integers(10_000_000, 90_000_000))
        out += wd2_header(counter, timestamp, SAMPLES_PER_EVENT, SAMPLING_PERIOD_PS, channels)
        out += payload.tobytes()
    return bytes(out)


def wd2_single_channel_events(rng: np.random.Generator) -> bytes:
    # Nothing in a WD2 file names its layout: the reader tries the multi-channel layout first and
    # takes the first sample's bits as a channel count. Waveforms measured against their own first
    # sample start with an exact 0.0, which such a probe cannot mistake for a channel count.
    out = bytearray()
    timestamp = 7_000_000
    for counter in range(EVENTS_PER_FILE):
        start = TRIGGER_SAMPLE + rng.uniform(-3, 3)
        wave = -pulse(SAMPLES_PER_EVENT, start, rng.uniform(50, 800), 1.2, 40.0)
        wave += rng.normal(0, 1.2, SAMPLES_PER_EVENT)
        wave -= wave[0]
        timestamp += int(rng.integers(10_000_000, 90_000_000))
        out += wd2_header(counter, timestamp, SAMPLES_PER_EVENT, SAMPLING_PERIOD_PS)
        out += wave.astype(WD2_SAMPLE).tobytes()
    return bytes(out)


def write_examples(out_dir: Path) -> list[tuple[ExampleFile, Path]]:
    """Writes the example files into `out_dir` and returns them with their paths."""
    rng = np.random.default_rng(SEED)
    contents = {
        "pulses.wd1": wd1_events(rng),
        "pulses_4ch.wd2": wd2_multi_channel_events(rng),
        "pulses_1ch.wd2": wd2_single_channel_events(rng),
    }
    out_dir.mkdir(parents=True, exist_ok=True)
    written = []
    for example in EXAMPLE_FILES:
        path = out_dir / example.name
        path.write_bytes(contents[example.name])
        written.append((example, path))
    return written


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent, help="output directory")
    args = parser.parse_args()
    for example, path in write_examples(args.out):
        print(f"wrote {path} ({path.stat().st_size} bytes, {example.description})")


if __name__ == "__main__":
    main()

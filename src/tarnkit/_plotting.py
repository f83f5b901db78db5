"""Pictures of `tarnkit plot`: waveforms against time, and histograms of one value per event."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO

import numpy as np

from tarnkit._extras import import_extra
from tarnkit.formats import PERIOD_UNITS_NS
from tarnkit.table import EventTable

# Up to 10 lines get the ten clearly different colours of matplotlib's "tab10", up to 20 those of
# "tab20" (its ten hues, each dark and light), named in a legend; more take evenly spaced colours of
# a continuous map, read off a colour bar, since any cycle would repeat.
QUALITATIVE_MAPS = ((10, "tab10"), (20, "tab20"))
CYCLE_COLOURS = QUALITATIVE_MAPS[-1][0]
# Viridis without its last, pale yellow end, which vanishes on white.
COLOUR_MAP = "viridis"
COLOUR_MAP_END = 0.9

DEFAULT_VALUE_UNITS = {"WD1": "ADC counts", "WD2": "mV"}


def pyplot() -> Any:
    matplotlib = import_extra("matplotlib", "plot", "plotting")
    matplotlib.use("Agg")  # files only: no display needed
    return import_extra("matplotlib.pyplot", "plot", "plotting")


def picture_format(out: str) -> str:
    """The picture format that `out`'s suffix names (png, svg, pdf, ...); ValueError for a suffix
    matplotlib cannot write, said before anything is read or drawn."""
    agg = import_extra("matplotlib.backends.backend_agg", "plot", "plotting")
    known: dict[str, str] = agg.FigureCanvasAgg.get_supported_filetypes()
    suffix = os.path.splitext(out)[1].lower().lstrip(".")
    if suffix not in known:
        raise ValueError(f"{out}: cannot tell the picture format from its name: name it "
                         + ", ".join(f"*.{name}" for name in sorted(known)))
    return suffix


@dataclass
class Waveform:
    """One event's samples split into channels, with its time axis."""

    index: int
    counter: int
    channels: np.ndarray[Any, Any]  # (channels, samples)
    times: np.ndarray[Any, Any]  # (samples,), in ns, or sample numbers when the format has no period


def waveforms(table: EventTable, first_index: int, period_unit: str) -> list[Waveform]:
    out = []
    for position in range(len(table)):
        values = table.values[table.offsets[position]:table.offsets[position + 1]]
        if table.reader_type == "WD2":
            samples = int(table["samples"][position])
            if samples == 0:
                continue
            # Multi-channel payloads hold one channel after the other: `samples` values each.
            channels = values.reshape(len(values) // samples, samples)
            times = np.arange(samples) * (float(table["sampling_period"][position]) * PERIOD_UNITS_NS[period_unit])
        else:
            if len(values) == 0:
                continue
            channels = values.reshape(1, len(values))
            times = np.arange(len(values), dtype=np.float64)
        out.append(Waveform(first_index + position, int(table["event_counter"][position]), channels, times))
    return out


def event_colours(waves: Sequence[Waveform]) -> tuple[list[Any], Any]:
    """A colour per event, and the colour bar's mappable when the colours come from a continuous map."""
    plt = pyplot()
    for most, name in QUALITATIVE_MAPS:
        if len(waves) <= most:
            return [plt.get_cmap(name)(i) for i in range(len(waves))], None
    colors = import_extra("matplotlib.colors", "plot", "plotting")
    colour_map = colors.ListedColormap(plt.get_cmap(COLOUR_MAP)(np.linspace(0.0, COLOUR_MAP_END, 256)))
    scale = plt.cm.ScalarMappable(cmap=colour_map, norm=plt.Normalize(waves[0].index, waves[-1].index))
    return [scale.to_rgba(wave.index) for wave in waves], scale


def draw_waveforms(waves: Sequence[Waveform], out: BinaryIO, image_format: str, *, title: str, reader_type: str,
                   value_unit: str) -> None:
    plt = pyplot()
    panels = max(len(wave.channels) for wave in waves)
    figure, axes = plt.subplots(panels, 1, figsize=(10, 2.2 + 2.3 * panels), sharex=True, squeeze=False,
                                constrained_layout=True)
    colours, scale = event_colours(waves)
    for colour, wave in zip(colours, waves):
        for channel, samples in enumerate(wave.channels):
            axes[channel, 0].plot(wave.times, samples, color=colour, linewidth=0.9,
                                  label=f"event {wave.index} (counter {wave.counter})")
    for channel in range(panels):
        axis = axes[channel, 0]
        axis.set_ylabel(f"channel {channel} [{value_unit}]" if panels > 1 else f"amplitude [{value_unit}]")
        axis.grid(alpha=0.3)
    axes[-1, 0].set_xlabel("time [ns]" if reader_type == "WD2" else "sample number (WD1 has no sampling period)")
    if scale is None:
        figure.legend(*axes[0, 0].get_legend_handles_labels(), loc="outside right upper", fontsize="small")
    else:
        figure.colorbar(scale, ax=axes[:, 0].tolist(), label="event index")
    figure.suptitle(title)
    figure.savefig(out, format=image_format, dpi=110)
    plt.close(figure)


def draw_histogram(values: np.ndarray[Any, Any], out: BinaryIO, image_format: str, *, title: str, label: str,
                   bins: int) -> None:
    plt = pyplot()
    figure, axis = plt.subplots(figsize=(8, 4.5), constrained_layout=True)
    axis.hist(values, bins=bins, color=plt.get_cmap("tab10")(0))
    axis.set_xlabel(label)
    axis.set_ylabel("events")
    axis.yaxis.get_major_locator().set_params(integer=True)
    axis.set_title(title)
    axis.grid(alpha=0.3)
    figure.savefig(out, format=image_format, dpi=110)
    plt.close(figure)

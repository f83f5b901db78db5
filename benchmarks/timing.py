"""How `make bench` times: methods in a fresh random order every repeat, each call preceded by the
memory state it is measured in, and ratios taken between calls of the same repeat.

Memory states (on this kind of VM, memory freed and left idle for a few seconds goes back to the
host, and the next fresh page costs far more than one the guest still holds):
  warm  a same-size allocation is touched and freed just before the call, so the call's own fresh
        pages are ones the guest already holds
  idle  the call follows a sleep of a few seconds, as a call in a script that did something else
        before it would
"""

from __future__ import annotations

import os
import platform
import random
import statistics
import subprocess
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

STATES = ("warm", "idle")


@dataclass
class Plan:
    """Repeats per state, the idle pause, and the order's random source (its seed is printed)."""

    warm_repeats: int
    idle_repeats: int
    idle_seconds: float
    seed: int
    rng: random.Random = field(init=False)

    def __post_init__(self) -> None:
        self.rng = random.Random(self.seed)

    def repeats(self, state: str) -> int:
        return self.warm_repeats if state == "warm" else self.idle_repeats


def prepare(state: str, plan: Plan, touch_bytes: int) -> None:
    if state == "warm":
        block = np.ones(touch_bytes, dtype=np.uint8)  # every page written, so faulted in
        del block
    else:
        time.sleep(plan.idle_seconds)


def measure(methods: dict[str, Callable[[], object]], plan: Plan, touch_bytes: int,
            states: Sequence[str] = STATES, only_warm: Sequence[str] = (),
            only_first: dict[str, int] | None = None) -> dict[str, dict[str, list[float | None]]]:
    """Seconds per call: times[state][method][repeat]. Methods in `only_warm` are not run idle, and
    a method in `only_first` only in that many first repeats (None in the others), for the slow ones."""
    limits = only_first or {}
    times: dict[str, dict[str, list[float | None]]] = {}
    for state in states:
        per_method: dict[str, list[float | None]] = {name: [] for name in methods}
        for repeat in range(plan.repeats(state)):
            names = [name for name in methods if not (state == "idle" and name in only_warm)]
            plan.rng.shuffle(names)
            for name in names:
                if repeat >= limits.get(name, repeat + 1):
                    continue
                prepare(state, plan, touch_bytes)
                start = time.perf_counter_ns()
                own = methods[name]()
                elapsed = (time.perf_counter_ns() - start) / 1e9
                per_method[name].append(own if isinstance(own, float) else elapsed)
            for name in methods:
                per_method[name] += [None] * (repeat + 1 - len(per_method[name]))
        times[state] = per_method
    return times


def ratios(times: dict[str, list[float | None]], mine: str, theirs: str) -> list[float]:
    """theirs ÷ mine per repeat where both ran: above 1 means `mine` is faster."""
    return [b / a for a, b in zip(times.get(mine, []), times.get(theirs, [])) if a is not None and b is not None]


def spread(values: list[float], digits: int = 2) -> str:
    if not values:
        return "n/a"
    return " / ".join(f"{v:.{digits}f}" for v in (min(values), statistics.median(values), max(values)))


def median_of(values: list[float | None]) -> float | None:
    present = [v for v in values if v is not None]
    return statistics.median(present) if present else None


# --- the machine ----------------------------------------------------------------------------------

def _meminfo_mib(field: str) -> float | None:
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            return next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or "unknown CPU"


def machine_state() -> str:
    """One line: load, cores, free memory, now; the load and memory change during a run."""
    load = " / ".join(f"{v:.2f}" for v in os.getloadavg())
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    free, available = _meminfo_mib("MemFree"), _meminfo_mib("MemAvailable")
    memory = (f"{free / 1024:.1f} GiB free, {available / 1024:.1f} GiB available"
              if free is not None and available is not None else "free memory unknown")
    return f"load average {load} (1 / 5 / 15 min) on {cores} usable CPUs; {memory}; {time.strftime('%Y-%m-%d %H:%M %Z')}"


def machine_description() -> str:
    try:
        revision = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                  cwd=Path(__file__).parent).stdout.strip() or "?"
    except OSError:
        revision = "?"
    return (f"{cpu_model()}, {os.cpu_count()} CPUs, Linux {platform.release()}; Python {platform.python_version()}, "
            f"NumPy {np.__version__}; tarn at {revision}")

"""Markers and run sizes shared by the test modules.

TARN_STRESS=1 (set by `make stress`) selects the long variants: the scale of the lifetime and
live-file runs (see `stress_scale`) and the "stress" hypothesis profile with many more examples."""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path

STRESS = os.environ.get("TARN_STRESS") == "1"
# The Windows build under Wine (make test-windows); tests of one platform's behaviour skip on the other.
ON_WINDOWS = sys.platform == "win32"
# tarnkit's tests need tarnkit, which the Windows build does not build: there they are not
# collected. Everywhere else a missing tarnkit fails them, as it should.
if ON_WINDOWS and importlib.util.find_spec("tarnkit") is None:
    collect_ignore_glob = ["tarnkit_tests/*"]
# Whether this run is under the preloaded AddressSanitizer runtime (make test-asan).
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

try:
    from hypothesis import HealthCheck, settings
    from hypothesis.database import DirectoryBasedExampleDatabase
except ImportError:  # an environment without the property tests' dependency; those tests skip themselves
    pass
else:
    # Bounded in `make test`; thorough under `make stress`. Each example writes files and reads them
    # back through the extension, slower than pure-Python examples: no deadline. Failing examples are
    # kept with the build products, where the next run replays them first.
    database = DirectoryBasedExampleDatabase(str(Path(__file__).resolve().parents[2] / "build" / "hypothesis"))
    for name, examples in (("default", 400), ("stress", 5000)):
        settings.register_profile(
            name,
            max_examples=examples,
            deadline=None,
            suppress_health_check=[HealthCheck.too_slow],
            database=database,
        )
    settings.load_profile("stress" if STRESS else "default")


def stress_scale(normal: int, stress: int) -> int:
    """`stress` under TARN_STRESS=1, else `normal`."""
    return stress if STRESS else normal


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "rss: judges the process's resident set size, which a sanitizer's quarantine of freed memory distorts "
        "(make test-asan runs these with the quarantine off)",
    )

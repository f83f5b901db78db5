"""The hypothesis profiles and the markers. What the test modules share they import from the
`support` package (tests/python/support)."""

from __future__ import annotations

from pathlib import Path

from support.environment import STRESS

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


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "rss: judges the process's resident set size, which a sanitizer's quarantine of freed memory distorts "
        "(make test-asan runs these with the quarantine off)",
    )

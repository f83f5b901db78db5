"""What kind of run this is: its platform, its sanitizer and its sizes.

TARN_STRESS=1 (set by `make stress`) selects the long variants: the scale of the lifetime and
live-file runs and of the differential tests' files (see `stress_scale`), and the "stress"
hypothesis profile (tests/python/conftest.py) with many more examples."""

from __future__ import annotations

import os
import sys

STRESS = os.environ.get("TARN_STRESS") == "1"
# The Windows build under Wine (make test-windows); tests of one platform's behaviour skip on the other.
ON_WINDOWS = sys.platform == "win32"
# Whether this run is under the preloaded AddressSanitizer runtime (make test-asan).
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def stress_scale(normal: int, stress: int) -> int:
    """`stress` under TARN_STRESS=1, else `normal`."""
    return stress if STRESS else normal

"""Reference counts as the running interpreter reports them."""

from __future__ import annotations

import sys


def local_name_count(holders: int) -> int:
    """What sys.getrefcount gives for an object bound to a local name and held by `holders` other
    references. CPython up to 3.13 counts getrefcount's own argument as well; 3.14 passes a local
    without a new reference, so the same object counts one less there."""
    probe = object()
    held = [probe] * holders
    count = sys.getrefcount(probe)
    del held
    return count

"""Symbolic links for tests that need them to behave as links: skipped where none can be made
(Windows without the privilege) or where one is made but does not lead to its target (Wine's)."""

from __future__ import annotations

import os

import pytest


def symbolic_link(target: str | os.PathLike[str], link: str | os.PathLike[str], *, folder: bool = False) -> None:
    """Makes `link` lead to `target`, or skips the test."""
    try:
        os.symlink(target, link, target_is_directory=folder)
    except OSError as error:
        pytest.skip(f"no symbolic links here: {error}")
    try:
        leads_there = os.path.islink(link) and os.path.samefile(link, target)
    except OSError:
        leads_there = False
    if not leads_there:
        pytest.skip("symbolic links here do not lead to their target (Wine)")

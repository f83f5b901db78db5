"""The optional dependencies of tarnkit's extras, imported on first use."""

from __future__ import annotations

import importlib
from typing import Any

from tarnkit.errors import MissingExtraError


def import_extra(module: str, extra: str, purpose: str) -> Any:
    """The module, or MissingExtraError (an ImportError) naming the extra to install. Typed Any:
    pandas, pyarrow, Dask and matplotlib carry few or no types."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise MissingExtraError(module, extra, purpose) from error

"""The Windows runs under Wine (make test-windows, make wheels-windows) install the optional extras
whose wheels work there and name them in TARN_EXPECTED_EXTRAS; their tests skip wherever an
import fails, so a wheel that stops loading would quietly take its tests out of the run. Here it
fails instead, naming the module and the error."""

from __future__ import annotations

import importlib
import os

import pytest

EXPECTED_EXTRAS = os.environ.get("TARN_EXPECTED_EXTRAS", "").split()

pytestmark = pytest.mark.skipif(not EXPECTED_EXTRAS, reason="only a run that names the extras it installed checks them")


@pytest.mark.parametrize("name", EXPECTED_EXTRAS)
def test_an_installed_extra_loads(name):
    try:
        module = importlib.import_module(name)
    except Exception as error:  # noqa: BLE001 - any failure to load is the finding, whatever its type
        pytest.fail(f"{name} is installed for this run but does not import: {type(error).__name__}: {error}")
    if name == "polars":
        # polars imports with only a warning when its compiled runtime cannot load; the first frame
        # built tells.
        assert module.DataFrame({"a": [1, 2]})["a"].sum() == 3

"""Checks an installed tarnkit wheel: the module tarn, its stub files, and one event of each format;
the companion package tarnkit beside it, typed, reading the same events as columns; the
distribution's name, version and licence as pip sees them."""

import importlib.metadata
import importlib.util
import pathlib
import sys
import sysconfig
import tempfile

import numpy as np
import tarn
import tarnkit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write  # noqa: E402

site = pathlib.Path(tarn.__file__).parent
missing = [name for name in ("tarn.pyi", "tarn-stubs/__init__.pyi", "tarn-stubs/py.typed") if not (site / name).is_file()]
if missing:
    sys.exit(f"wheel lacks {missing}")
if importlib.util.find_spec("tarn").origin != tarn.__file__:
    sys.exit("tarn was not imported from the installed wheel")
# A free-threaded CPython turns the GIL back on when it imports a module that does not declare it
# can run without it.
if sysconfig.get_config_var("Py_GIL_DISABLED") and sys._is_gil_enabled():
    sys.exit("importing tarn and tarnkit turned the GIL back on")

with tempfile.TemporaryDirectory() as directory:
    one = [Wd1Event(samples=[7, 65535], board_id=1, pattern=2, board_channel=3, event_counter=4, timestamp=5)]
    wd1 = write(pathlib.Path(directory, "one.wd1"), wd1_bytes(one))
    (event,) = list(tarn.EventReader(wd1, "WD1"))
    assert event["event_counter"] == 4 and event["data"].tolist() == [7, 65535], event

    two = [Wd2Event(values=[n, -n], event_counter=n, timestamp=10 * n, sampling_period=8) for n in (7, 8)]
    wd2 = write(pathlib.Path(directory, "two.wd2"), wd2_bytes(two, channel_count=2))
    events = list(tarn.EventReader(wd2, "WD2"))
    assert [e["channels"] for e in events] == [2, 2], events
    assert events[1]["data"].dtype == np.float32 and events[1]["data"].tolist() == [8.0, -8.0], events

    kit = pathlib.Path(tarnkit.__file__).parent
    if not (kit / "py.typed").is_file() or not list(kit.glob("_bulk*")) or kit.parent != site:
        sys.exit(f"wheel lacks tarnkit's py.typed or extension, or installs it apart from tarn: {kit}")
    table = tarnkit.read_events(wd2, "WD2")
    assert table["event_counter"].tolist() == [7, 8] and table.data.tolist() == [[7.0, -7.0], [8.0, -8.0]], table

distribution = importlib.metadata.distribution("tarnkit")
if tarnkit.__version__ != distribution.version or hasattr(tarn, "__version__"):
    sys.exit(f"tarnkit.__version__ {tarnkit.__version__!r} is not the distribution's {distribution.version!r}, "
             "or tarn has a __version__ of its own")
if distribution.metadata["License-Expression"] != "MIT" or not any(
        str(file).endswith("licenses/LICENSE") for file in distribution.files or ()):
    sys.exit("the distribution lacks its licence expression or LICENSE file")

print(f"installed wheel OK ({distribution.name} {distribution.version}): {tarn.__file__}, {tarnkit.__file__}")

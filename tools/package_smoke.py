"""Checks an installed tarn wheel: the module, its stub files, and one event of each format."""

import importlib.util
import pathlib
import struct
import sys
import tempfile

import numpy as np
import tarn

site = pathlib.Path(tarn.__file__).parent
missing = [name for name in ("tarn.pyi", "tarn-stubs/__init__.pyi", "tarn-stubs/py.typed") if not (site / name).is_file()]
if missing:
    sys.exit(f"wheel lacks {missing}")
if importlib.util.find_spec("tarn").origin != tarn.__file__:
    sys.exit("tarn was not imported from the installed wheel")

with tempfile.TemporaryDirectory() as directory:
    wd1 = pathlib.Path(directory, "one.wd1")
    wd1.write_bytes(struct.pack("<6i2H", 28, 1, 2, 3, 4, 5, 7, 65535))
    (event,) = list(tarn.EventReader(str(wd1), "WD1"))
    assert event["event_counter"] == 4 and event["data"].tolist() == [7, 65535], event

    wd2 = pathlib.Path(directory, "two.wd2")
    header = struct.Struct("<IQIQi")
    wd2.write_bytes(b"".join(header.pack(n, 10 * n, 1, 8, 2) + struct.pack("<2f", n, -n) for n in (7, 8)))
    events = list(tarn.EventReader(str(wd2), "WD2"))
    assert [e["channels"] for e in events] == [2, 2], events
    assert events[1]["data"].dtype == np.float32 and events[1]["data"].tolist() == [8.0, -8.0], events

print(f"installed wheel OK: {tarn.__file__}")

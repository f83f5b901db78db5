"""Use of an EventReader by Python code that runs inside one of its own steps: refused at once with
RuntimeError, the running step undisturbed.

Python code runs inside a step when the step goes through the import system: the first event of a
process loads NumPy's C API with an import, which calls builtins.__import__. A replaced __import__
is therefore a deterministic hook, in a fresh process."""

from __future__ import annotations

import json

import pytest
from event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write
from process_checks import run_script

NESTED_USE = """
    import builtins, json, sys
    from tarn import EventReader

    reader = EventReader(sys.argv[1], sys.argv[2])
    attempts = []
    real_import = builtins.__import__

    def attempt(call):
        try:
            call()
            return "allowed"
        except RuntimeError as error:
            return [type(error).__name__, list(error.args)]

    def import_inside_the_step(*args, **kwargs):
        if not attempts:
            attempts.append(attempt(lambda: next(reader)))
            attempts.append(attempt(lambda: iter(reader)))
        return real_import(*args, **kwargs)

    builtins.__import__ = import_inside_the_step
    first = next(reader)
    builtins.__import__ = real_import
    after = [event["event_counter"] for event in reader]
    print(json.dumps({"attempts": attempts, "first": first["event_counter"], "after": after,
                      "iter": iter(reader) is reader}))
"""


FILES = {
    "WD1": lambda: wd1_bytes([Wd1Event(samples=[n], event_counter=n) for n in range(3)]),
    "WD2": lambda: wd2_bytes([Wd2Event(values=[1.0, 2.0], event_counter=n) for n in range(3)], channel_count=1),
}


@pytest.mark.parametrize("reader_type", FILES)
def test_nested_use_during_a_step_is_refused(tmp_path, reader_type):
    path = write(tmp_path / "events", FILES[reader_type]())
    result = json.loads(run_script(NESTED_USE, path, reader_type).stdout)
    assert result == {
        "attempts": [["RuntimeError", ["Already borrowed"]], ["RuntimeError", ["Already mutably borrowed"]]],
        # The refused calls neither consumed an event nor left the reader in use.
        "first": 0,
        "after": [1, 2],
        "iter": True,
    }

"""The module tarn and its class as Python sees them: names, docs, flags, the once-per-process
module object, and the refusal of a second interpreter."""

from __future__ import annotations

import gc
import importlib
import json
import sys
import sysconfig
import weakref

import pytest
import tarn
from support.event_files import write
from support.children import run_script
from tarn import EventReader


def test_module_attributes():
    assert tarn.__all__ == ["EventReader"]
    assert type(tarn.__all__) is list
    assert tarn.__doc__ == ""
    assert tarn.EventReader is EventReader
    assert sorted(name for name in vars(tarn) if not name.startswith("__")) == ["EventReader"]


def test_class_names_and_signature():
    assert (EventReader.__name__, EventReader.__qualname__, EventReader.__module__) == (
        "EventReader",
        "EventReader",
        "builtins",
    )
    assert EventReader.__text_signature__ == "(path, reader_type)"
    assert EventReader.__doc__ == ""
    assert EventReader.__bases__ == (object,)
    assert repr(EventReader) == "<class 'builtins.EventReader'>"


def test_class_refuses_subclasses():
    with pytest.raises(TypeError) as caught:
        type("Derived", (EventReader,), {})
    assert caught.value.args == ("type 'builtins.EventReader' is not an acceptable base type",)


def test_instances_have_no_dict_no_weak_references_and_no_gc_tracking(tmp_path):
    reader = EventReader(write(tmp_path / "empty.wd1", b""), "WD1")
    with pytest.raises(AttributeError):
        reader.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(reader)
    assert not gc.is_tracked(reader)
    # Nothing but the iteration protocol of its own.
    own = set(vars(EventReader)) - {"__doc__", "__module__", "__text_signature__"}
    assert own == {"__new__", "__iter__", "__next__"}


def test_reimport_returns_the_same_module_untouched():
    first = sys.modules.pop("tarn")
    try:
        again = importlib.import_module("tarn")
        assert again is first
        assert again.__all__ == ["EventReader"]
        assert again.EventReader is EventReader
    finally:
        sys.modules["tarn"] = first


def test_second_interpreter_is_refused():
    pytest.importorskip("_interpreters")  # CPython's own, private in 3.13
    script = """
        import json, _interpreters
        import tarn
        # 'legacy' lets single-phase modules be imported, so the refusal is tarn's own.
        sub = _interpreters.create("legacy")
        failures = [_interpreters.run_string(sub, "import tarn") for _ in range(2)]
        _interpreters.destroy(sub)
        import importlib, sys
        del sys.modules["tarn"]
        print(json.dumps({"failures": [[f.type.__name__, f.msg] for f in failures],
                          "main": importlib.import_module("tarn").__all__}))
    """
    result = json.loads(run_script(script).stdout)
    refusal = ["ImportError", "tarn does not support sub-interpreters yet: it can only be imported by the "
                              "interpreter that imported it first"]
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # A free-threaded CPython refuses a single-phase module to every sub-interpreter itself.
        refusal = ["ImportError", "module tarn does not support loading in subinterpreters"]
    assert result == {"failures": [refusal, refusal], "main": ["EventReader"]}

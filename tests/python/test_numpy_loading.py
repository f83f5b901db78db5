"""Loading NumPy's C-API table: once per process, from the right module, every failure an internal
fault that stores nothing, so that the next event tries again.

The table is process-wide, so each case runs in a fresh interpreter. Stand-in `numpy` packages,
put first on sys.path, make each loading step fail in turn."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pytest
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write
from support.children import internal_fault, run_for_result

CAPSULE_FAILURE = "Failed to access NumPy array API capsule: "


def no_traceback(error_repr: str) -> str:
    return f"{CAPSULE_FAILURE}PyErr {{ type: <class '{error_repr.split('(')[0]}'>, value: {error_repr}, traceback: None }}"


def missing_module(name: str) -> str:
    """The repr of the error the import system raises for a missing module, as this interpreter
    writes it (CPython 3.15 adds the error's name= to it)."""
    return repr(ModuleNotFoundError(f"No module named '{name}'", name=name))


def make_package(root: Path, files: dict[str, str]) -> str:
    for name, source in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source)
    return str(root)


@pytest.fixture
def wd1_file(tmp_path: Path) -> str:
    events = [Wd1Event(samples=[10 * n + k for k in range(3)], event_counter=n) for n in range(4)]
    return write(tmp_path / "events.wd1", wd1_bytes(events))


def numpy_standin(version: str = "'2.1.0'", major: str = "2", multiarray: str = "") -> dict[str, str]:
    """A fake numpy whose NumpyVersion reports `major` and whose multiarray modules hold `multiarray`."""
    return {
        "numpy/__init__.py": f"__version__ = {version}\n",
        "numpy/lib/__init__.py": f"class NumpyVersion:\n    def __init__(self, text):\n        self.major = {major}\n",
        "numpy/_core/__init__.py": "",
        "numpy/_core/multiarray.py": multiarray,
        "numpy/core/__init__.py": "",
        "numpy/core/multiarray.py": multiarray,
    }


# Reads the first event with the stand-in first on sys.path.
FIRST_EVENT = """
import sys, tarn
path, standin = sys.argv[1:]
sys.path.insert(0, standin)
reader = tarn.EventReader(path, "WD1")
report(first=outcome(lambda: next(reader)))
"""

NAMED_CAPSULE = """
import ctypes
ctypes.pythonapi.PyCapsule_New.restype = ctypes.py_object
ctypes.pythonapi.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_name = ctypes.create_string_buffer(b"numpy.api")
_ARRAY_API = ctypes.pythonapi.PyCapsule_New(1024, ctypes.addressof(_name), None)
"""


@pytest.mark.parametrize(
    ("files", "message"),
    [
        pytest.param(
            {"numpy/__init__.py": ""},
            no_traceback("""AttributeError("module 'numpy' has no attribute '__version__'")"""),
            id="no-version",
        ),
        pytest.param(
            {"numpy/__init__.py": "__version__ = '2.0.0'\n"},
            no_traceback(missing_module("numpy.lib")),
            id="no-numpy.lib",
        ),
        pytest.param(
            numpy_standin(major="'2'"),
            no_traceback('''TypeError("'str' object cannot be interpreted as an integer")'''),
            id="major-not-int",
        ),
        pytest.param(
            numpy_standin(major="256"),
            no_traceback("OverflowError('out of range integral type conversion attempted')"),
            id="major-256",
        ),
        pytest.param(
            numpy_standin(major="-1"),
            no_traceback("OverflowError('out of range integral type conversion attempted')"),
            id="major-negative",
        ),
        pytest.param(
            numpy_standin(major="2**64"),
            no_traceback("OverflowError('Python int too large to convert to C long')"),
            id="major-beyond-long",
        ),
        pytest.param(
            numpy_standin(major="1"),
            no_traceback("""AttributeError("module 'numpy.core.multiarray' has no attribute '_ARRAY_API'")"""),
            id="numpy1-layout",
        ),
        pytest.param(
            numpy_standin(major="2"),
            no_traceback("""AttributeError("module 'numpy._core.multiarray' has no attribute '_ARRAY_API'")"""),
            id="numpy2-layout",
        ),
        pytest.param(
            numpy_standin(major="255"),
            no_traceback("""AttributeError("module 'numpy._core.multiarray' has no attribute '_ARRAY_API'")"""),
            id="major-255",
        ),
        pytest.param(
            numpy_standin(major="0"),
            no_traceback("""AttributeError("module 'numpy.core.multiarray' has no attribute '_ARRAY_API'")"""),
            id="major-0",
        ),
        pytest.param(
            numpy_standin(multiarray="_ARRAY_API = 5\n"),
            no_traceback('''TypeError("'int' object cannot be cast as 'PyCapsule'")'''),
            id="not-a-capsule",
        ),
        pytest.param(
            numpy_standin(multiarray=NAMED_CAPSULE),
            no_traceback("ValueError('PyCapsule_GetPointer called with incorrect name')"),
            id="named-capsule",
        ),
    ],
)
def test_each_loading_step_failure_is_an_internal_fault(tmp_path, wd1_file, files, message):
    standin = make_package(tmp_path / "standin", files)
    result = run_for_result(FIRST_EVENT, wd1_file, standin)
    assert result["first"] == internal_fault(message)
    # The fault report on standard error carries the same message.
    assert message in result["stderr"]


def test_failing_import_carries_its_traceback(tmp_path, wd1_file):
    standin = make_package(tmp_path / "standin", {"numpy/__init__.py": "raise ImportError('stand-in refuses')\n"})
    result = run_for_result(FIRST_EVENT, wd1_file, standin)
    kind, name, is_exception, [message] = result["first"]
    assert [kind, name, is_exception] == ["tarn_runtime", "InternalFault", False]
    prefix = f"{CAPSULE_FAILURE}PyErr {{ type: <class 'ImportError'>, value: ImportError('stand-in refuses'), traceback: \""
    assert message.startswith(prefix)
    # The traceback's text is quoted with its backslashes escaped, Windows' path separators among them.
    assert os.path.join("numpy", "__init__.py").replace("\\", "\\\\") in message and "raise ImportError" in message


def test_numpy_missing_fails_each_event_until_it_can_be_imported(wd1_file):
    # tarn imported, then every place NumPy could come from taken off sys.path: NumPy really is
    # missing until the script puts its directory back.
    numpy_home = str(Path(np.__file__).parent.parent)
    result = run_for_result(
        """
        import sys, tarn
        path, numpy_home = sys.argv[1:]
        kept = [entry for entry in sys.path if entry != numpy_home]
        sys.path[:] = kept
        reader = tarn.EventReader(path, "WD1")
        first, second = outcome(lambda: next(reader)), outcome(lambda: next(reader))
        sys.path.append(numpy_home)
        third = next(reader)
        report(first=first, second=second, third=[third["event_counter"], third["data"].tolist()],
               fourth=next(reader)["event_counter"])
        """,
        wd1_file,
        numpy_home,
    )
    missing = internal_fault(no_traceback(missing_module("numpy")))
    assert result["first"] == missing
    assert result["second"] == missing
    # NumPy is loaded before an event is read: the failed steps consumed nothing.
    assert result["third"] == [0, [0, 1, 2]]
    assert result["fourth"] == 1


def test_failing_standin_is_imported_again_on_every_event(tmp_path, wd1_file):
    standin = make_package(
        tmp_path / "standin",
        {"numpy/__init__.py": "import sys\nsys.standin_imports = getattr(sys, 'standin_imports', 0) + 1\nraise ImportError('stand-in refuses')\n"},
    )
    result = run_for_result(
        """
        import sys, tarn
        path, standin = sys.argv[1:]
        sys.path.insert(0, standin)
        reader = tarn.EventReader(path, "WD1")
        first, second = outcome(lambda: next(reader)), outcome(lambda: next(reader))
        imports_while_failing = sys.standin_imports
        sys.path.remove(standin)
        third = next(reader)
        report(first=first[:3], second=second[:3], imports=imports_while_failing,
               third=[third["event_counter"], third["data"].tolist()], fourth=next(reader)["event_counter"],
               imports_after=sys.standin_imports)
        """,
        wd1_file,
        standin,
    )
    fault_class = ["tarn_runtime", "InternalFault", False]
    assert result["first"] == fault_class and result["second"] == fault_class
    assert result["imports"] == 2
    assert result["third"] == [0, [0, 1, 2]]
    assert result["fourth"] == 1
    assert result["imports_after"] == 2


def test_module_name_once_stored_is_not_looked_up_again(tmp_path, wd1_file):
    # NumPy 1 layout whose multiarray lacks the table: the core module name is stored, the table is
    # not. After the stand-in turns into "NumPy 2", the next event still goes to numpy.core.
    standin = make_package(tmp_path / "standin", numpy_standin(major="1"))
    result = run_for_result(
        """
        import sys, tarn
        path, standin = sys.argv[1:]
        sys.path.insert(0, standin)
        reader = tarn.EventReader(path, "WD1")
        first = outcome(lambda: next(reader))
        with open(standin + "/numpy/lib/__init__.py", "w") as lib:
            lib.write("class NumpyVersion:\\n    def __init__(self, text):\\n        self.major = 2\\n")
        for name in [name for name in sys.modules if name == "numpy" or name.startswith("numpy.")]:
            del sys.modules[name]
        second = outcome(lambda: next(reader))
        report(first=first[3], second=second[3], lib_imported_again="numpy.lib" in sys.modules)
        """,
        wd1_file,
        standin,
    )
    expected = [no_traceback("""AttributeError("module 'numpy.core.multiarray' has no attribute '_ARRAY_API'")""")]
    assert result["first"] == expected
    assert result["second"] == expected
    assert result["lib_imported_again"] is False


def test_next_reentered_from_the_numpy_import_is_refused(tmp_path, wd1_file):
    standin = make_package(
        tmp_path / "standin",
        {
            "numpy/__init__.py": (
                "import sys\n"
                "try:\n"
                "    next(sys.reader_under_test)\n"
                "    sys.reentry = 'returned'\n"
                "except BaseException as error:\n"
                "    sys.reentry = [type(error).__name__, str(error)]\n"
                "raise ImportError('stand-in refuses')\n"
            )
        },
    )
    result = run_for_result(
        """
        import sys, tarn
        path, standin = sys.argv[1:]
        sys.path.insert(0, standin)
        sys.reader_under_test = tarn.EventReader(path, "WD1")
        first = outcome(lambda: next(sys.reader_under_test))
        sys.path.remove(standin)
        report(first=first[:3], reentry=sys.reentry, then=next(sys.reader_under_test)["event_counter"])
        """,
        wd1_file,
        standin,
    )
    assert result["reentry"] == ["RuntimeError", "Already borrowed"]
    assert result["first"] == ["tarn_runtime", "InternalFault", False]
    # The failed step gave its exclusive use back and, failing before it read, consumed nothing.
    assert result["then"] == 0


def test_thread_waiting_for_another_threads_loading_does_not_hold_the_interpreter(tmp_path, wd1_file):
    # Thread A's import of the stand-in keeps running Python code after thread B has started to
    # wait for A's loading. If B waited with the interpreter lock, A could never finish: the
    # subprocess would hang and time out.
    standin = make_package(
        tmp_path / "standin",
        {
            "numpy/__init__.py": (
                "import sys, time\n"
                "sys.standin_imports = getattr(sys, 'standin_imports', 0) + 1\n"
                "if sys.standin_imports == 1:\n"
                "    sys.a_loading.set()\n"
                "    sys.b_started.wait()\n"
                "    for _ in range(50):\n"
                "        time.sleep(0.01)\n"
                "raise ImportError('stand-in refuses')\n"
            )
        },
    )
    result = run_for_result(
        """
        import sys, threading, tarn
        path, standin = sys.argv[1:]
        sys.path.insert(0, standin)
        sys.a_loading, sys.b_started = threading.Event(), threading.Event()
        outcomes = {}
        def step(name):
            reader = tarn.EventReader(path, "WD1")
            if name == "b":
                sys.a_loading.wait()
                sys.b_started.set()
            outcomes[name] = outcome(lambda: next(reader))[:3]
        threads = [threading.Thread(target=step, args=(name,)) for name in "ab"]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        report(outcomes=outcomes, imports=sys.standin_imports)
        """,
        wd1_file,
        standin,
    )
    fault_class = ["tarn_runtime", "InternalFault", False]
    assert result["outcomes"] == {"a": fault_class, "b": fault_class}
    # Nothing was stored by A's failure, so B loaded again after waiting.
    assert result["imports"] == 2


# A C-API table of ctypes callbacks that record how they are called: entry 2 the array type, 45
# PyArray_DescrFromType, 94 PyArray_NewFromDescr, 282 PyArray_SetBaseObject. sys.api_mode picks
# which call returns NULL (without setting an error).
RECORDING_TABLE = """
import ctypes, sys
calls = sys.api_calls = []
array_type, descr = type("ArrayTypeStandIn", (), {}), object()
void_p, ssize_p = ctypes.c_void_p, ctypes.POINTER(ctypes.c_ssize_t)

@ctypes.PYFUNCTYPE(void_p, ctypes.c_int)
def descr_from_type(type_number):
    calls.append(["descr_from_type", type_number])
    return None if sys.api_mode == "descr" else id(descr)

@ctypes.PYFUNCTYPE(void_p, void_p, void_p, ctypes.c_int, ssize_p, ssize_p, void_p, ctypes.c_int, void_p)
def new_from_descr(subtype, descriptor, nd, dims, strides, data, flags, obj):
    calls.append(["new_from_descr", subtype == id(array_type), descriptor == id(descr), nd, dims[0], strides[0],
                  bool(data), flags, obj])
    return None

@ctypes.PYFUNCTYPE(ctypes.c_int, void_p, void_p)
def set_base_object(array, base):
    calls.append(["set_base_object"])
    return 0

table = (void_p * 300)()
table[2] = id(array_type)
for entry, function in [(45, descr_from_type), (94, new_from_descr), (282, set_base_object)]:
    table[entry] = ctypes.cast(function, void_p).value
sys.table_alive = (table, array_type, descr, descr_from_type, new_from_descr, set_base_object)
ctypes.pythonapi.PyCapsule_New.restype = ctypes.py_object
ctypes.pythonapi.PyCapsule_New.argtypes = [void_p, void_p, void_p]
_ARRAY_API = ctypes.pythonapi.PyCapsule_New(ctypes.addressof(table), None, None)
"""


@pytest.mark.parametrize(
    ("reader_type", "content", "type_number", "count", "itemsize"),
    [
        pytest.param("WD1", wd1_bytes([Wd1Event(samples=[1, 2, 3])]), 4, 3, 2, id="WD1"),
        pytest.param("WD2", wd2_bytes([Wd2Event(values=[1.0] * 4, event_counter=n) for n in range(2)], 2), 11, 4, 4, id="WD2"),
    ],
)
@pytest.mark.parametrize("failing", ["descr", "array"])
def test_failed_numpy_calls_are_internal_faults(tmp_path, reader_type, content, type_number, count, itemsize, failing):
    standin = make_package(tmp_path / "standin", numpy_standin(multiarray=RECORDING_TABLE))
    result = run_for_result(
        """
        import sys, tarn
        path, reader_type, standin, sys.api_mode = sys.argv[1:]
        sys.path.insert(0, standin)
        reader = tarn.EventReader(path, reader_type)
        report(first=outcome(lambda: next(reader)), calls=sys.api_calls)
        """,
        write(tmp_path / "events", content),
        reader_type,
        standin,
        failing,
    )
    assert result["first"] == internal_fault("Python API call failed")
    made = ["new_from_descr", True, True, 1, count, itemsize, True, 0x0400, None]
    # The owner is never handed to an array that was not made.
    expected = {"descr": [["descr_from_type", type_number]], "array": [["descr_from_type", type_number], made]}
    assert result["calls"] == expected[failing]


def test_the_installed_numpy_gives_arrays_from_its_own_core_module(tmp_path, wd1_file):
    # The other major's core package would show up in sys.modules: NumPy 2 keeps numpy.core only
    # as a deprecated alias (a DeprecationWarning, an error here), NumPy 1.26 numpy._core as one.
    result = run_for_result(
        """
        import sys, warnings
        warnings.simplefilter("error", DeprecationWarning)
        import tarn, numpy
        path, = sys.argv[1:]
        event = next(tarn.EventReader(path, "WD1"))
        report(values=event["data"].tolist(), major=int(numpy.__version__.split(".")[0]),
               core_packages=sorted({name.split(".")[1] for name in sys.modules
                                     if name.startswith(("numpy.core", "numpy._core"))}))
        """,
        wd1_file,
    )
    assert result["values"] == [0, 1, 2]
    assert result["core_packages"] == (["_core"] if result["major"] >= 2 else ["core"])


RESUMED_FAULT = """
import builtins, sys, tarn
good, broken, standin = sys.argv[1:]
try:
    tarn.EventReader(broken, "WD2")
except BaseException as error:
    builtins.fault_class = type(error)
sys.path.insert(0, standin)
reader = tarn.EventReader(good, "WD1")
report(first=outcome(lambda: next(reader)))
"""


def test_fault_exception_let_out_by_python_code_resumes_that_fault(tmp_path, wd1_file):
    # Python code that the module runs (here NumPy's import) lets one of the module's own faults
    # out: it comes back as that fault, with its message, its Python traceback, and no second report.
    # A WD2 probe that faults: the fault class is had without a step, which would load NumPy.
    header = wd2_bytes([Wd2Event(samples=2**24, channels=2**8)], channel_count=2)
    broken = write(tmp_path / "broken.wd2", header + bytes(64))
    raising = "import builtins\nraise builtins.fault_class('raised inside numpy')\n"
    standin = make_package(tmp_path / "standin", {"numpy/__init__.py": raising})
    result = run_for_result(RESUMED_FAULT, wd1_file, broken, standin)
    assert result["first"] == internal_fault("raised inside numpy")
    stderr = result["stderr"]
    assert stderr.count("panicked at") == 1, stderr
    notice, trace = stderr.split("Python stack trace below:\n", 1)
    assert notice.endswith("tarn resumes an internal fault that it fetched back from Python\n"), stderr
    assert trace.startswith("Traceback (most recent call last):"), stderr
    assert "raise builtins.fault_class('raised inside numpy')" in trace
    assert trace.rstrip().endswith("tarn_runtime.InternalFault: raised inside numpy"), stderr


# ---- a failed load does not make the data raise --------------------------------------------

EVENT_0, EVENT_1 = (Wd1Event(samples=[n, n + 1, n + 2], event_counter=n).to_bytes() for n in (0, 1))
# event_size 0 leaves a negative payload: the reader's own fault, whatever NumPy does.
DAMAGED_HEADER = Wd1Event(event_size=0, event_counter=7).to_bytes()
STOP = ["builtins", "StopIteration", True, []]
REENTRY = ["builtins", "RuntimeError", True, ["tarn's one-time initialisation was re-entered by the thread that is running it"]]
FAULT_CLASS = ["tarn_runtime", "InternalFault", False]

# The data's own outcome for each file, when the step cannot load NumPy: the end of the data and a
# cut event end quietly, a damaged header raises "capacity overflow", and an event is kept for the
# step after the one that raises the load's failure.
DATA_OUTCOMES = [
    pytest.param(b"", STOP, [], id="empty"),
    pytest.param(EVENT_0[:10], STOP, [], id="cut-in-first-header"),
    pytest.param(EVENT_0[:-1], STOP, [], id="cut-in-first-payload"),
    pytest.param(DAMAGED_HEADER + EVENT_1, internal_fault("capacity overflow"), [[1, [1, 2, 3]]], id="damaged-header"),
    pytest.param(EVENT_0 + EVENT_1, None, [[0, [0, 1, 2]], [1, [1, 2, 3]]], id="events"),
]

# Reads `path` first with the stand-in on sys.path, then with the real NumPy.
FAILED_LOAD_THEN_REAL = """
import sys, tarn
path, standin = sys.argv[1:]
sys.path.insert(0, standin)
reader = tarn.EventReader(path, "WD1")
first = outcome(lambda: next(reader))
sys.path.remove(standin)
report(first=first, rest=[[event["event_counter"], event["data"].tolist()] for event in reader])
"""


@pytest.mark.parametrize(("content", "first", "rest"), DATA_OUTCOMES)
def test_step_that_cannot_load_numpy_gives_the_datas_own_outcome(tmp_path, content, first, rest):
    standin = make_package(tmp_path / "standin", {"numpy/__init__.py": "raise ImportError('stand-in refuses')\n"})
    result = run_for_result(FAILED_LOAD_THEN_REAL, write(tmp_path / "events.wd1", content), standin)
    if first is None:
        # An event is there: the load's failure is raised, and the event waits for the next step.
        kind_name_is_exception, [message] = result["first"][:3], result["first"][3]
        assert kind_name_is_exception == FAULT_CLASS and message.startswith(CAPSULE_FAILURE)
    else:
        assert result["first"] == first
        # No fault report of the load for a step that ended as its data does.
        assert CAPSULE_FAILURE not in result["stderr"]
    assert result["rest"] == rest


@pytest.mark.parametrize(("content", "inner", "rest"), DATA_OUTCOMES)
def test_step_run_from_inside_numpys_import_gives_the_datas_own_outcome(tmp_path, wd1_file, content, inner, rest):
    # The outer step's NumPy import steps a second reader: its load is refused as a re-entry, and
    # that refusal is raised only where an event is there to be kept.
    standin = make_package(
        tmp_path / "standin",
        {
            "numpy/__init__.py": (
                "import sys, tarn\n"
                "inner = tarn.EventReader(sys.inner_path, 'WD1')\n"
                "sys.inner = outcome(lambda: next(inner))\n"
                "sys.inner_rest = inner\n"
                "raise ImportError('stand-in refuses')\n"
            )
        },
    )
    result = run_for_result(
        """
        import builtins, sys, tarn
        path, standin, sys.inner_path = sys.argv[1:]
        builtins.outcome = outcome
        sys.path.insert(0, standin)
        reader = tarn.EventReader(path, "WD1")
        first = outcome(lambda: next(reader))
        sys.path.remove(standin)
        report(first=first[:3], inner=sys.inner,
               rest=[[event["event_counter"], event["data"].tolist()] for event in sys.inner_rest])
        """,
        wd1_file,
        standin,
        write(tmp_path / "inner.wd1", content),
    )
    assert result["first"] == FAULT_CLASS
    assert result["inner"] == (REENTRY if inner is None else inner)
    assert result["rest"] == rest

"""The module under hostile interpreter and OS conditions: Python code that patches its types, a
daemon thread torn down at exit, an exhausted address space, re-entry into and fork() during its
one-time set-up, signals during blocking reads, an embedding program that finalizes and initialises
the interpreter again, and exceptions raised while another is being handled.

What these guard against crashes or hangs the process, so each case runs in a fresh interpreter
with a time limit: a hang fails the test instead of stalling the suite."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from support.children import TIME_LIMIT, exit_text, hung, internal_fault, raised, run_child, run_for_result
from support.environment import UNDER_ASAN
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write

needs_address_space_limit = pytest.mark.skipif(
    UNDER_ASAN or not sys.platform.startswith("linux"),
    reason="limits the address space with RLIMIT_AS, which AddressSanitizer's shadow memory exceeds at once",
)


def small_events(path: Path, counters=range(3)) -> str:
    return write(path, wd1_bytes([Wd1Event(samples=[n, n + 1], event_counter=n) for n in counters]))


# ---- types that Python code must not change ---------------------------------------------------

PATCHED_NEW = """
    import sys, tarn
    path, type_name = sys.argv[1:]
    reader = tarn.EventReader(path, "WD1")
    target = {"EventReader": tarn.EventReader, "SampleBufferOwner": type(next(reader)["data"].base)}[type_name]
    refusals = []
    for name, value in [("__new__", staticmethod(lambda cls, *args: object.__new__(cls))), ("extra", 1)]:
        try:
            setattr(target, name, value)
            refusals.append("accepted")
        except TypeError as error:
            refusals.append(str(error))
    if refusals[0] == "accepted":
        # What the patch makes possible: an instance that holds no file, or no buffer.
        made = target()
        if target is tarn.EventReader:
            next(made)
        del made
    report(refusals=refusals, deleted=outcome(lambda: delattr(target, "__doc__"))[1],
           then=next(reader)["event_counter"])
"""


@pytest.mark.parametrize("type_name", ["EventReader", "SampleBufferOwner"])
def test_types_refuse_attribute_changes(tmp_path, type_name):
    result = run_for_result(PATCHED_NEW, small_events(tmp_path / "events.wd1"), type_name)
    assert result["refusals"] == [
        f"cannot set '{name}' attribute of immutable type 'builtins.{type_name}'" for name in ("__new__", "extra")
    ]
    assert result["deleted"] == "TypeError"
    # The types work as before.
    assert result["then"] == 1


# ---- a daemon thread inside a step while the interpreter exits -------------------------------

# The daemon's first step loads NumPy; the interpreter ends such a thread, when it next asks for
# the interpreter lock, by unwinding its stack from inside the module's code.
DAEMON_AT_EXIT = """
    import builtins, sys, threading, time, tarn
    path, where = sys.argv[1:]
    reader = tarn.EventReader(path, "WD1")
    loading = threading.Event()
    if where == "held in the NumPy load":
        real_import = builtins.__import__
        def slow_import(name, *args, **kwargs):
            if name == "numpy" and threading.current_thread() is not threading.main_thread():
                loading.set()
                for _ in range(5000):
                    time.sleep(0.001)  # hands the interpreter lock back and forth
            return real_import(name, *args, **kwargs)
        builtins.__import__ = slow_import
    def steps():
        for _ in reader:
            pass
    threading.Thread(target=steps, daemon=True).start()
    if where == "held in the NumPy load":
        loading.wait()
    else:
        time.sleep(0.02)
"""


# CPython 3.13's free-threaded build can itself hang at exit when a daemon thread is ended inside an
# import: the thread goes with the interpreter's type lock held, and finalization waits on it. Seen
# here without tarn at all (a daemon thread importing NumPy, the main thread leaving after 20 ms:
# 1 of 600 runs hung on 3.13.5t), so these runs would fail now and then for the interpreter's sake.
# 3.14 parks such threads instead of ending them.
INTERPRETER_HANGS_AT_EXIT = sys.version_info < (3, 14) and bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.skipif(INTERPRETER_HANGS_AT_EXIT, reason="a free-threaded 3.13 can hang at exit with a daemon thread "
                                                      "inside an import, without tarn")
@pytest.mark.parametrize("where", ["first step", "held in the NumPy load"])
def test_daemon_thread_inside_a_step_at_exit_leaves_a_clean_exit(tmp_path, where):
    path = small_events(tmp_path / "events.wd1", range(1000))
    # What the torn-down thread held stays allocated on purpose (its reader, whose buffer and file
    # the leak check would report): it cannot be released without touching Python objects.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: run_child(DAEMON_AT_EXIT, path, where, env=env), range(20)))
    failures = [f"{exit_text(done.returncode)}: {done.stderr[-2000:]}" for done in runs if done.returncode != 0]
    assert not failures, f"{len(failures)} of 20 runs failed; the first:\n{failures[0]}"


# ---- memory exhaustion ------------------------------------------------------------------------

# Reads the first event (NumPy is loaded by then), limits the address space to what the process
# holds, fills what is left of the heap, and gives back only small blocks (too small for anything
# like a new type object, none next to another), then takes the next step.
EXHAUSTED = """
    import resource, sys, tarn
    reader = tarn.EventReader(sys.argv[1], "WD1")
    first = next(reader)["event_counter"]

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    # Chains of tuples rather than lists: dropping a chain frees no block but its own.
    # Every name bound once the heap is full is bound now: a new global may need a larger dict of
    # globals, for which there is no memory then (so on CPython 3.14).
    reserve = kept = second = None
    for size in range(0, 480, 8):
        for _ in range(8):
            reserve = (bytes(size), reserve)
    for _ in range(64):
        reserve, kept = (bytes(600), reserve), (bytes(600), kept)
    hog, count = [None] * 1_000_000, 0
    resource.setrlimit(resource.RLIMIT_AS, (address_space(), resource.RLIM_INFINITY))
    size = 1 << 20
    while size >= 2:
        try:
            while True:
                hog[count] = bytes(size)
                count += 1
        except MemoryError:
            size //= 2
    reserve = None
    second = outcome(lambda: next(reader))
    hog = None
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    report(first=first, second=second)
"""


@needs_address_space_limit
def test_first_fault_of_the_process_under_memory_exhaustion_raises_the_fault_exception(tmp_path):
    events = [Wd1Event(samples=[1], event_counter=0), Wd1Event(samples=[0] * (4 << 20), event_counter=1)]
    result = run_for_result(EXHAUSTED, write(tmp_path / "large.wd1", wd1_bytes(events)))
    assert result["first"] == 0
    *kind, [message] = result["second"]
    assert kind == internal_fault(message)[:3]
    assert re.fullmatch(r"memory allocation of \d+ bytes failed", message)
    assert "uncaught panic" not in result["stderr"]


# After two small events, the address space may grow by 2 MiB: event 2's payload claims more.
LIMITED = """
    import resource, sys, tarn
    path, reader_type = sys.argv[1:]
    reader = tarn.EventReader(path, reader_type)
    seen = [next(reader)["event_counter"] for _ in range(2)]
    with open("/proc/self/status") as status:
        held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (held + (2 << 20), resource.RLIM_INFINITY))
    seen.append(outcome(lambda: next(reader)))
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    seen += [event["event_counter"] for event in reader]
    report(seen=seen)
"""

EIGHT_MIB_OF_ONES = b"\x01\x00" * (4 << 20)
# Two small events, so that the WD2 probe settles the layout on them.
WD1_SMALL = [Wd1Event(samples=[7], event_counter=n) for n in (0, 1, 3)]
WD1_LARGE = Wd1Event(event_size=24 + len(EIGHT_MIB_OF_ONES), event_counter=2)
WD2_SMALL = [Wd2Event(values=[1.0], event_counter=n) for n in (0, 1, 3)]
WD2_LARGE = Wd2Event(raw_payload=EIGHT_MIB_OF_ONES, event_counter=2)


@needs_address_space_limit
@pytest.mark.parametrize(
    ("reader_type", "large", "after_fault"),
    [
        pytest.param("WD1", WD1_LARGE.to_bytes() + EIGHT_MIB_OF_ONES, [3], id="WD1"),
        pytest.param("WD2", wd2_bytes([WD2_LARGE], 1), [3], id="WD2"),
        # The payload ends early: skipping it meets the end of the data, which ends the events.
        pytest.param("WD1", WD1_LARGE.to_bytes() + EIGHT_MIB_OF_ONES[: 4 << 20], None, id="WD1-truncated"),
    ],
)
def test_payload_that_memory_cannot_hold_is_skipped(tmp_path, reader_type, large, after_fault):
    if reader_type == "WD1":
        small = [event.to_bytes() for event in WD1_SMALL]
    else:
        small = [wd2_bytes([event], 1) for event in WD2_SMALL]
    tail = small[2] if after_fault else b""
    path = write(tmp_path / "large", small[0] + small[1] + large + tail)
    seen = run_for_result(LIMITED, path, reader_type)["seen"]
    assert seen[:2] == [0, 1]
    if after_fault is None:
        # Nothing is invented from the payload's bytes; the step that met the end is quiet.
        assert seen[2:] == [raised("StopIteration")]
        return
    *kind, [message] = seen[2]
    assert kind == internal_fault(message)[:3] and re.fullmatch(r"memory allocation of \d+ bytes failed", message)
    # Not the payload's bytes read as headers (counter 65537): the event after it.
    assert seen[3:] == after_fault


# ---- re-entry into and fork() during the one-time set-up ------------------------------------

REENTRY = """
    import builtins, gc, sys, tarn
    first_path, other_path, how = sys.argv[1:]
    first, other = tarn.EventReader(first_path, "WD1"), tarn.EventReader(other_path, "WD1")
    inner = []

    def step_other():
        inner.append(outcome(lambda: next(other)["event_counter"]))

    class StepsWhenCollected:
        def __init__(self):
            self.cycle = self
        def __del__(self):
            step_other()

    real_import = builtins.__import__
    def reentering_import(name, *args, **kwargs):
        if name == "numpy" and not inner:
            if how == "import hook":
                step_other()
            else:
                StepsWhenCollected()
                gc.collect()
        return real_import(name, *args, **kwargs)

    builtins.__import__ = reentering_import
    outer = next(first)["event_counter"]
    builtins.__import__ = real_import
    report(outer=outer, inner=inner, other_after=[event["event_counter"] for event in other])
"""

REENTRY_MESSAGE = "tarn's one-time initialisation was re-entered by the thread that is running it"


@pytest.mark.parametrize("how", ["import hook", "finalizer"])
def test_reentry_into_the_one_time_setup_is_refused_not_a_hang(tmp_path, how):
    first = small_events(tmp_path / "first.wd1")
    other = small_events(tmp_path / "other.wd1", [10, 11])
    result = run_for_result(REENTRY, first, other, how)
    assert result["inner"] == [raised("RuntimeError", REENTRY_MESSAGE)]
    assert result["outer"] == 0
    # The refused step consumed nothing.
    assert result["other_after"] == [10, 11]


# Thread "loader" is held inside the first step's NumPy set-up (in NumpyVersion, which the set-up
# calls) while the main thread forks; the child, where that thread does not exist, reads an event.
FORK_DURING_SETUP = """
    import os, sys, threading, time, tarn
    import numpy, numpy.lib
    path = sys.argv[1]
    real_version, parent = numpy.lib.NumpyVersion, os.getpid()
    inside, release = threading.Event(), threading.Event()

    class HeldVersion:
        def __new__(cls, text):
            if os.getpid() == parent and threading.current_thread().name == "loader":
                inside.set()
                release.wait()
            return real_version(text)

    numpy.lib.NumpyVersion = HeldVersion
    loaded = []
    loader = threading.Thread(name="loader", target=lambda: loaded.append(next(tarn.EventReader(path, "WD1"))["event_counter"]))
    loader.start()
    inside.wait()
    pid = os.fork()
    if pid == 0:
        try:
            status = 0 if next(tarn.EventReader(path, "WD1"))["event_counter"] == 0 else 3
        except BaseException:
            status = 4
        os._exit(status)
    deadline = time.monotonic() + 30
    while (waited := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if waited[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        child = "hung"
    else:
        child = os.waitstatus_to_exitcode(waited[1])
    release.set()
    loader.join()
    report(child=child, loaded=loaded)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_fork_during_another_threads_setup_leaves_the_child_a_usable_module(tmp_path):
    result = run_for_result(FORK_DURING_SETUP, small_events(tmp_path / "events.wd1"))
    assert result["child"] == 0
    assert result["loaded"] == [0]


# ---- signals during blocking opens and reads ------------------------------------------------

# A FIFO with no writer blocks open(); one whose writer stalls mid-event blocks read(). SIGALRM
# arrives every 50 ms while the call blocks; its handler either raises, or lets the call go on and,
# on its third run, supplies what the call waits for.
BLOCKED = """
    import os, signal, sys, tarn
    fifo, call, handler, before, supply = sys.argv[1:]

    class Interrupted(Exception):
        pass

    writer, calls = None, 0
    def on_alarm(signum, frame):
        global writer, calls
        calls += 1
        if handler == "raises":
            raise Interrupted("alarm")
        if calls == 3:
            if writer is None:
                writer = os.open(fifo, os.O_RDWR)
            os.write(writer, bytes.fromhex(supply))

    signal.signal(signal.SIGALRM, on_alarm)
    def blocking(step):
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.05)
        try:
            return outcome(step)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)

    if call == "open":
        readers = []
        blocked = blocking(lambda: readers.append(tarn.EventReader(fifo, "WD1")))
        reader = readers[0] if readers else iter(())
    else:
        writer = os.open(fifo, os.O_RDWR)
        reader = tarn.EventReader(fifo, "WD1")
        os.write(writer, bytes.fromhex(before))
        assert next(reader)["event_counter"] == 0
        blocked = blocking(lambda: next(reader)["event_counter"])
    if writer is not None:
        if handler == "raises":
            os.write(writer, bytes.fromhex(supply))
        os.close(writer)  # what it wrote stays readable; after it the events end
    later = [event["event_counter"] for event in reader]
    report(blocked=blocked, later=later, rest=[event["event_counter"] for event in reader])
"""

# Event 1's payload is itself the bytes of an event (counter 99): a step that resumes right after
# event 1's header reads it as an event of its own.
INNER_EVENT = Wd1Event(samples=[5, 6], event_counter=99).to_bytes()
EVENT_1_HEADER = Wd1Event(event_size=24 + len(INNER_EVENT), event_counter=1).to_bytes()
EVENT_0, EVENT_2 = (Wd1Event(samples=[n], event_counter=n).to_bytes() for n in (0, 2))
# What the raising handler's exception looks like where the blocked call gave it back.
INTERRUPTED = raised("Interrupted", "alarm", module="__main__")


@pytest.mark.skipif(not hasattr(os, "mkfifo") or not hasattr(signal, "setitimer"), reason="needs FIFOs and SIGALRM")
@pytest.mark.parametrize(
    ("call", "handler", "before", "supply", "blocked", "later"),
    [
        # The handler's exception leaves the constructor; nothing is open.
        pytest.param("open", "raises", b"", b"", INTERRUPTED, [], id="open-raises"),
        # Interrupted opens are retried until a writer comes.
        pytest.param("open", "returns", b"", EVENT_0 + EVENT_2, "ok: None", [0, 2], id="open-retries"),
        # The handler's exception leaves __next__; once the writer goes on, the next step returns
        # event 1 whole, not its payload read as an event of its own (counter 99).
        pytest.param("read", "raises", EVENT_0 + EVENT_1_HEADER, INNER_EVENT + EVENT_2, INTERRUPTED,
                     [1, 2], id="read-raises"),
        # Interrupted reads are retried until the rest of the event comes.
        pytest.param("read", "returns", EVENT_0 + EVENT_1_HEADER, INNER_EVENT + EVENT_2, "ok: 1", [2],
                     id="read-retries"),
    ],
)
def test_signal_handlers_run_during_blocking_calls(tmp_path, call, handler, before, supply, blocked, later):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    result = run_for_result(BLOCKED, str(fifo), call, handler, before.hex(), supply.hex())
    assert result["blocked"] == blocked
    assert result["later"] == later
    assert result["rest"] == []


# Ctrl-C arrives while the first step loads NumPy: the default handler raises KeyboardInterrupt in
# the middle of the import.
INTERRUPTED_LOAD = """
    import builtins, os, signal, sys, tarn
    reader = tarn.EventReader(sys.argv[1], "WD1")
    real_import = builtins.__import__
    def interrupted_import(name, *args, **kwargs):
        if name == "numpy":
            builtins.__import__ = real_import
            signal.raise_signal(signal.SIGINT)
        return real_import(name, *args, **kwargs)
    builtins.__import__ = interrupted_import
    first = outcome(lambda: next(reader))
    report(first=first, then=[event["event_counter"] for event in reader])
"""


def test_interrupted_numpy_load_consumes_no_event(tmp_path):
    result = run_for_result(INTERRUPTED_LOAD, small_events(tmp_path / "events.wd1"))
    *kind, [message] = result["first"]
    assert kind == internal_fault(message)[:3] and "KeyboardInterrupt" in message
    assert result["then"] == [0, 1, 2]


# ---- an embedding program --------------------------------------------------------------------


@pytest.fixture(scope="module")
def embedded_interpreter(tmp_path_factory) -> list[str]:
    """The command that runs tests/python/embedded_interpreter.cpp, built against this interpreter."""
    config = Path(sysconfig.get_config_var("BINDIR")) / f"python{sysconfig.get_python_version()}-config"
    compiler = shutil.which("g++")
    if not config.exists() or compiler is None:
        pytest.skip("needs g++ and the interpreter's python-config to build an embedding program")
    flags = subprocess.run([str(config), "--cflags", "--ldflags", "--embed"], capture_output=True, text=True, check=True)
    program = tmp_path_factory.mktemp("embedding") / "embedded_interpreter"
    source = Path(__file__).with_name("embedded_interpreter.cpp")
    # The compiler runs without the sanitizer runtime that `make test-asan` preloads into the tests.
    clean = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    subprocess.run([compiler, "-std=c++17", "-rdynamic", str(source), "-o", str(program), *flags.stdout.split()],
                   check=True, env=clean)
    return [str(program)]


def run_embedded(command: list[str], *scripts: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    # The embedded interpreter finds the installed module through this interpreter's search path.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(entry for entry in sys.path if entry))
    # Finalizing and initialising the interpreter again leaves the interpreter's own memory behind.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    try:
        return subprocess.run([*command, *map(textwrap.dedent, scripts)], capture_output=True, text=True,
                              env=env, cwd=cwd, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired as expired:
        hung(expired)


# Fails each C++ allocation of the constructor in turn, until one construction succeeds; after each
# attempt, counts the descriptors that still refer to the file.
FAILING_ALLOCATIONS = """
    import json, allocation_failures, tarn
    from support.processes import open_descriptors
    attempts = []
    while not attempts or attempts[-1][0] != "constructed":
        allocation_failures.fail_after(len(attempts))
        try:
            reader = tarn.EventReader("e.wd1", "WD1")
            attempt = "constructed"
        except BaseException as error:
            attempt = f"{type(error).__name__}: {error}"
        allocation_failures.fail_after(-1)
        reader = None
        attempts.append([attempt, open_descriptors("e.wd1")])
    print("RESULT " + json.dumps(attempts))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts descriptors in /proc/self/fd")
def test_failed_allocation_while_opening_leaves_no_descriptor(tmp_path, embedded_interpreter):
    # A short relative path: the constructor's first C++ allocation is then the open file's own.
    small_events(tmp_path / "e.wd1")
    done = run_embedded(embedded_interpreter, FAILING_ALLOCATIONS, cwd=tmp_path)
    assert done.returncode == 0, exit_text(done.returncode) + "\n" + done.stdout + done.stderr
    attempts = json.loads(done.stdout.split("RESULT ", 1)[1])
    assert len(attempts) >= 2
    assert all(attempt == "InternalFault: memory allocation failed" for attempt, _ in attempts[:-1]), attempts
    assert [descriptors for _, descriptors in attempts] == [0] * len(attempts)


REIMPORT = """
    import json
    try:
        import tarn
        outcome = ["imported", repr(tarn.EventReader)]
    except ImportError as error:
        outcome = ["ImportError", str(error)]
    print("RESULT " + json.dumps(outcome))
"""


def test_import_after_the_interpreter_is_initialised_again_is_refused(tmp_path, embedded_interpreter):
    done = run_embedded(embedded_interpreter, "import tarn\nassert tarn.EventReader", REIMPORT, cwd=tmp_path)
    assert done.returncode == 0, exit_text(done.returncode) + "\n" + done.stdout + done.stderr
    # Not the first interpreter's module, whose objects are gone (its EventReader was None).
    assert json.loads(done.stdout.split("RESULT ", 1)[1]) == [
        "ImportError",
        "tarn cannot be imported again after the interpreter that imported it first was finalized: "
        "it keeps that interpreter's objects for the life of the process",
    ]


# ---- exceptions raised while another is being handled ----------------------------------------

RAISED_WHILE_HANDLING = """
    import builtins, sys, tarn
    case, events, empty, broken = sys.argv[1:]

    def while_handling(step):
        try:
            raise KeyError("being handled")
        except KeyError:
            try:
                step()
            except BaseException as error:
                return [type(error).__name__, type(error.__context__).__name__ if error.__context__ else None]
        return "nothing raised"

    cases = {
        "missing argument": lambda: tarn.EventReader(events),
        "path not a str": lambda: tarn.EventReader(1, "WD1"),
        "lone surrogate": lambda: tarn.EventReader("\\ud800", "WD1"),
        "missing file": lambda: tarn.EventReader(events + ".missing", "WD1"),
        "unknown format": lambda: tarn.EventReader(events, "WD3"),
        "failed probe": lambda: tarn.EventReader(empty, "WD2"),
        "internal fault": lambda: next(tarn.EventReader(broken, "WD1")),
    }
    if case in cases:
        seen = while_handling(cases[case])
    else:
        # A step's own Python code (the NumPy import) uses the reader the step is running on.
        reader, seen = tarn.EventReader(events, "WD1"), []
        nested = {"already borrowed": lambda: next(reader), "already mutably borrowed": lambda: iter(reader)}[case]
        real_import = builtins.__import__
        def import_inside_the_step(*args, **kwargs):
            if not seen:
                seen.append(while_handling(nested))
            return real_import(*args, **kwargs)
        builtins.__import__ = import_inside_the_step
        next(reader)
        builtins.__import__ = real_import
        seen = seen[0]
    report(seen=seen)
"""


@pytest.mark.parametrize(
    ("case", "raised", "context"),
    [
        ("missing argument", "TypeError", "KeyError"),
        ("missing file", "FileNotFoundError", "KeyError"),
        ("unknown format", "ValueError", "KeyError"),
        ("failed probe", "OSError", "KeyError"),
        ("internal fault", "InternalFault", "KeyError"),
        ("already borrowed", "RuntimeError", "KeyError"),
        ("already mutably borrowed", "RuntimeError", "KeyError"),
        # Exceptions made before they are raised keep their own chaining: the argument's TypeError
        # is a new exception with no context, the interpreter's UnicodeEncodeError was raised (and
        # chained) by the interpreter itself.
        ("path not a str", "TypeError", None),
        ("lone surrogate", "UnicodeEncodeError", "KeyError"),
    ],
)
def test_exception_raised_while_another_is_handled_has_it_as_context(tmp_path, case, raised, context):
    events = small_events(tmp_path / "events.wd1")
    empty = write(tmp_path / "empty.wd2", b"")
    broken = write(tmp_path / "broken.wd1", wd1_bytes([Wd1Event(event_size=0)]))
    assert run_for_result(RAISED_WHILE_HANDLING, case, events, empty, broken)["seen"] == [raised, context]


# ---- the fault report's note ------------------------------------------------------------------

NOTE = "note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace"

BACKTRACE_THEN_NOT = """
    import os, sys, tarn
    faults = []
    for backtrace in ["1", None]:
        if backtrace is None:
            del os.environ["TARN_BACKTRACE"]
        else:
            os.environ["TARN_BACKTRACE"] = backtrace
        faults.append(outcome(lambda: next(tarn.EventReader(sys.argv[1], "WD1")))[1])
    report(faults=faults)
"""


def test_note_belongs_to_the_first_fault_even_when_that_printed_a_backtrace(tmp_path):
    broken = write(tmp_path / "broken.wd1", wd1_bytes([Wd1Event(event_size=0)]))
    env = {name: value for name, value in os.environ.items() if name != "TARN_BACKTRACE"}
    result = run_for_result(BACKTRACE_THEN_NOT, broken, env=env)
    assert result["faults"] == ["InternalFault", "InternalFault"]
    assert result["stderr"].count("panicked at") == 2
    assert "stack backtrace:" in result["stderr"]
    assert NOTE not in result["stderr"], result["stderr"]

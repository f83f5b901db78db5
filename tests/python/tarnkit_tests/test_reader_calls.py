"""One call at a time on a reader of tarnkit._bulk, as EventReader takes its steps: a second thread
calling while a call runs waits its turn (no refusal, no event lost or read twice), and only a call
from inside the running one, a signal handler's, is refused."""

from __future__ import annotations

import signal

import pytest

from support.children import run_for_result
from support.event_files import Wd1Event, write

pytestmark = pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs signals sent to a thread")


# A call of a threaded decode runs the signal handlers every few milliseconds while its threads
# decode, so a handler run there is inside the call: a deterministic place to act from. The handler
# first checks that it is (a call of its own is refused), then starts the second thread's call on
# the same reader and gives it a second to end: refused, it would end at once; waiting, it does not.
SECOND_THREAD = """
    import os, signal, sys, threading
    from tarnkit._lowlevel import FileReader

    path = sys.argv[1]
    seen = {"inside": None, "second": None, "done": False}
    reader = None

    def second_call(reader):
        try:
            table, stop = reader.decode()
            seen["second"] = [len(table), stop.reason]
        except RuntimeError as error:
            seen["second"] = str(error)

    def handler(signum, frame):
        if seen["done"] or reader is None:
            return
        try:
            reader.set_byte_limit(None)
            return  # between calls: the next signal tries again
        except RuntimeError as error:
            seen["inside"] = str(error)
        seen["done"] = True
        second = threading.Thread(target=second_call, args=(reader,), name="second")
        second.start()
        second.join(1.0)

    def signaller():
        while not seen["done"]:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
            threading.Event().wait(0.002)

    signal.signal(signal.SIGUSR1, handler)
    threading.Thread(target=signaller, name="signaller", daemon=True).start()
    attempts = 0
    while not seen["done"] and attempts < 200:
        attempts += 1
        reader = FileReader(path, "WD1")
        table, stop = reader.decode(threads=4)
    first = [len(table), stop.reason]
    for thread in threading.enumerate():
        if thread.name == "second":
            thread.join()
    report(inside=seen["inside"], first=first, second=seen["second"])
"""


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    """64 MiB of WD1 events: a threaded decode of it takes many signal checks."""
    samples = bytes(2 * 2**19)
    event = Wd1Event(samples=memoryview(samples).cast("H")).to_bytes()
    return write(tmp_path_factory.mktemp("long") / "events", event * 64)


def test_a_second_thread_waits_for_the_running_call_and_a_nested_call_is_refused(long_file):
    result = run_for_result(SECOND_THREAD, str(long_file))
    assert result["inside"] == "this tarnkit reader is already in use by a call in this thread"
    # The second thread's call waited for the first to end, then found nothing left.
    assert (result["first"], result["second"]) == ([64, "end"], [0, "end"])

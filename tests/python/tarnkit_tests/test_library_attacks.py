"""Attacks on the library's own state and on its reading of what it is given: a fork while another
thread is inside tarnkit, and files of the wrong format, or no format, named as one."""

from __future__ import annotations

import os

import pytest
from support.children import run_for_result

# The forked child gets this long to finish what takes it milliseconds; past it, it is taken as hung.
FORKED_CHILD_SECONDS = 30

FORK_WHILE_MAKING_OFFSETS = f"""
import os, signal, sys, threading, time, warnings
import numpy
import tarnkit.table as table_module
from tarnkit.formats import event_format
from tarnkit.table import EventTable, UniformOffsets

form = event_format("WD1")

def uniform_table():
    columns = {{key: numpy.zeros(3, dtype) for key, dtype in zip(form.keys, form.header_dtypes)}}
    return EventTable("WD1", columns, numpy.zeros(12, numpy.uint16), UniformOffsets(3, 4))

# A thread stopped inside the region where offsets are made, until the fork is done.
inside, release = threading.Event(), threading.Event()
real_numpy = table_module.np

class Stalling:
    int64 = numpy.int64

    @staticmethod
    def arange(*args, **kwargs):
        inside.set()
        release.wait()
        return real_numpy.arange(*args, **kwargs)

table_module.np = Stalling
held = uniform_table()
maker = threading.Thread(target=lambda: held.offsets)
maker.start()
inside.wait()
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: the point here
    pid = os.fork()
if pid == 0:
    table_module.np = real_numpy
    made = [held.offsets.tolist(), uniform_table().offsets.tolist()]
    os._exit(0 if made == [[0, 4, 8, 12]] * 2 else 1)
deadline = time.monotonic() + {FORKED_CHILD_SECONDS}
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        child = os.waitstatus_to_exitcode(status)
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        child = "hung"
        break
    time.sleep(0.01)
release.set()
maker.join()
report(child=child, parent=held.offsets.tolist())
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_while_a_thread_makes_offsets_makes_its_own():
    result = run_for_result(FORK_WHILE_MAKING_OFFSETS)
    assert result["child"] == 0, f"the forked child: {result['child']}\n{result['stderr']}"
    assert result["parent"] == [0, 4, 8, 12]

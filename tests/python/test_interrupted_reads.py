"""A read that a raising signal handler ends (Ctrl-C at a pipe whose writer paused mid-event) must
not split the event: the next step returns the whole event, decoded from its first byte.

Each case runs in a fresh interpreter, which reads a FIFO that it writes itself in pieces; SIGALRM
arrives every 50 ms while a step blocks, and its handler raises."""

from __future__ import annotations

import os
import signal

import pytest
from support.children import run_for_result
from support.event_files import Wd1Event

pytestmark = pytest.mark.skipif(
    not hasattr(os, "mkfifo") or not hasattr(signal, "setitimer"), reason="needs FIFOs and SIGALRM"
)

# Writes up to the first cut (event 0) and steps once; then at each cut the writer pauses: a step
# blocks and is interrupted, and the writer goes on to the next cut. At the end the writer closes.
PIECEWISE_WRITER = """
import os, signal, sys, tarn
fifo, content, cuts = sys.argv[1], bytes.fromhex(sys.argv[2]), [int(cut) for cut in sys.argv[3].split(",")]

class Interrupted(Exception):
    pass

def on_alarm(signum, frame):
    raise Interrupted("alarm")

signal.signal(signal.SIGALRM, on_alarm)
writer = os.open(fifo, os.O_RDWR)
reader = tarn.EventReader(fifo, "WD1")

def step():
    event = next(reader)
    return [event["event_counter"], event["data"].tolist()]

os.write(writer, content[: cuts[0]])
first = step()
interrupted = []
for start, end in zip(cuts, cuts[1:] + [len(content)]):
    signal.setitimer(signal.ITIMER_REAL, 0.2, 0.05)
    try:
        interrupted.append(outcome(step))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    os.write(writer, content[start:end])
os.close(writer)
report(first=first, interrupted=interrupted, later=[step() for _ in range(2)], rest=[e["event_counter"] for e in reader])
"""

SAMPLES_1 = [(7 * k) % 65536 for k in range(6000)]  # 12000 bytes: read partly past the buffer
EVENTS = [Wd1Event(samples=[0, 1], event_counter=0), Wd1Event(samples=SAMPLES_1, event_counter=1),
          Wd1Event(samples=[2], event_counter=2)]
EVENT_0_END = len(EVENTS[0].to_bytes())
HEADER = 24


@pytest.mark.parametrize(
    "pauses",
    [
        pytest.param([10], id="in-header"),
        pytest.param([HEADER], id="after-header"),
        pytest.param([HEADER + 3], id="in-a-sample"),
        pytest.param([5, HEADER + 100], id="in-header-then-payload"),
        # Past the 8192-byte buffer: the payload is read straight into the event's samples.
        pytest.param([HEADER + 100, HEADER + 9000, HEADER + 11999], id="in-large-payload-thrice"),
    ],
)
def test_step_after_an_interrupted_read_returns_the_whole_event(tmp_path, pauses):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    content = b"".join(event.to_bytes() for event in EVENTS)
    cuts = [EVENT_0_END] + [EVENT_0_END + pause for pause in pauses]
    result = run_for_result(PIECEWISE_WRITER, str(fifo), content.hex(), ",".join(map(str, cuts)))
    assert result["first"] == [0, [0, 1]]
    alarm = ["__main__", "Interrupted", True, ["alarm"]]
    # The first interruption comes before any byte of event 1, the others at the pauses.
    assert result["interrupted"] == [alarm] * len(cuts)
    assert result["later"] == [[1, SAMPLES_1], [2, [2]]]
    assert result["rest"] == []

"""Scripts in a fresh interpreter that report what they saw as one JSON line, for behaviour that
is decided once per process (NumPy loading, freeing of buffers)."""

from __future__ import annotations

import json
import textwrap

from process_checks import run_script

# Prepended to every script: how a script reports what one step did, and its results.
_PRELUDE = '''
import json as _json

def outcome(step):
    """[module, class name, is it an Exception?, args] of what step() raised, or "ok: <result>"."""
    try:
        return "ok: " + repr(step())
    except BaseException as error:
        return [type(error).__module__, type(error).__qualname__, isinstance(error, Exception), list(error.args)]

def report(**values):
    print("RESULT " + _json.dumps(values))
'''


def run_for_result(script: str, *args: str) -> dict:
    """Runs `script` (dedented) with `args` as sys.argv[1:]; it must call report(...) once and exit
    cleanly. Returns what it reported, with its standard error under "stderr"."""
    done = run_script(_PRELUDE + textwrap.dedent(script), *args)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, done.stdout + done.stderr
    result = json.loads(lines[0][len("RESULT ") :])
    result["stderr"] = done.stderr
    return result


def internal_fault(message: str) -> list:
    """What outcome() gives for the internal-fault exception carrying `message`."""
    return ["tarn_runtime", "InternalFault", False, [message]]

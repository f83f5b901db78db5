"""Scripts run in a fresh interpreter, for behaviour decided once per process (NumPy loading, the
one-time set-up, freeing of buffers), written to standard error, or that may crash or hang the
process. One harness for every such test:

- `run_child` runs a script and returns the finished process, whatever its exit;
- `run_script` also fails the test unless the child exited with status 0;
- `run_for_result` also returns what the script reported, one JSON line.

Every script gets `outcome(step)`, `report(**values)` and `become_nobody()` (see PRELUDE). A child still running after
TIME_LIMIT is killed and fails the test: a hang fails the test instead of stalling the suite."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

# Generous for a loaded machine under the sanitizers; the scripts themselves take seconds at most.
TIME_LIMIT = 300

# Prepended to every script. json is imported only when a script reports, so a script that checks
# which modules its interpreter loaded sees none of the harness's.
PRELUDE = '''
def outcome(step):
    """"ok: <repr of the result>", or [module, class name, is it an Exception?, args] of what step() raised."""
    try:
        return "ok: " + repr(step())
    except BaseException as error:
        return [type(error).__module__, type(error).__qualname__, isinstance(error, Exception), list(error.args)]

def report(**values):
    """Hands `values` to the test (run_for_result); arguments JSON cannot hold arrive as their repr()."""
    import json
    print("RESULT " + json.dumps(values, default=repr), flush=True)

def become_nobody():
    """As root, becomes user and group nobody (see shared_folder); call it after the imports: from
    then on the script may read only what anyone may read."""
    import os
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
'''


def internal_fault(message: str) -> list:
    """What outcome() gives for the internal-fault exception carrying `message`."""
    return ["tarn_runtime", "InternalFault", False, [message]]


def raised(name: str, *args, module: str = "builtins") -> list:
    """What outcome() gives for an Exception of class `name` raised with `args`."""
    return [module, name, True, list(args)]


def exit_text(status: int) -> str:
    return f"killed by {signal.Signals(-status).name}" if status < 0 else f"exit status {status}"


def hung(expired: subprocess.TimeoutExpired) -> None:
    stderr = expired.stderr.decode(errors="replace") if isinstance(expired.stderr, bytes) else expired.stderr
    pytest.fail(f"hung: still running after {expired.timeout} s\nstderr:\n{stderr}", pytrace=False)


def run_child(script: str, *args: str, env: dict[str, str] | None = None,
              cwd: str | Path | None = None) -> subprocess.CompletedProcess[str]:
    """Runs PRELUDE + `script` (dedented) in a new interpreter of this Python with `args` as
    sys.argv[1:]; `env` replaces the environment when given."""
    try:
        return subprocess.run(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(script), *args],
            capture_output=True,
            text=True,
            env=env,
            cwd=cwd,
            timeout=TIME_LIMIT,
        )
    except subprocess.TimeoutExpired as expired:
        hung(expired)


def run_script(script: str, *args: str, env: dict[str, str] | None = None,
               cwd: str | Path | None = None) -> subprocess.CompletedProcess[str]:
    """`run_child`, failing the test unless the script exits with status 0."""
    done = run_child(script, *args, env=env, cwd=cwd)
    assert done.returncode == 0, f"{exit_text(done.returncode)}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done


def run_for_result(script: str, *args: str, env: dict[str, str] | None = None,
                   cwd: str | Path | None = None) -> dict:
    """`run_script` for a script that calls report(...) once: what it reported, with its standard
    error under "stderr"."""
    done = run_script(script, *args, env=env, cwd=cwd)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, done.stdout + done.stderr
    result = json.loads(lines[0][len("RESULT ") :])
    result["stderr"] = done.stderr
    return result


# ---- scripts that give up root ----------------------------------------------------------------

_SUPPRESSIONS = re.compile(r"(?<![^:])suppressions=([^:]*)")


@contextmanager
def shared_folder() -> Iterator[tuple[Path, dict[str, str]]]:
    """A new folder that any user may enter and read (pytest's own are root's alone), and the
    environment for a child that gives up root (become_nobody): what the child reads once it is another user is
    copied into the folder. That is the leak checker's suppressions file (make test-asan), which
    it reads at the child's exit; the tests' checkout, where it lives, may be a folder only its
    owner can read (a home directory of mode 0700, `mktemp -d`)."""
    folder = Path(tempfile.mkdtemp(prefix="tarn-shared-"))
    try:
        folder.chmod(0o755)
        env = dict(os.environ)
        options = env.get("LSAN_OPTIONS", "")
        if found := _SUPPRESSIONS.search(options):
            copy = shutil.copy(found.group(1), folder / "lsan.supp")
            Path(copy).chmod(0o644)
            env["LSAN_OPTIONS"] = options[: found.start(1)] + str(copy) + options[found.end(1) :]
        yield folder, env
    finally:
        shutil.rmtree(folder)

"""Every example of the user guide and the README runs, and prints what the text says it prints.

Python blocks run in order, one namespace per document, in a folder holding the files they name
(tarnkit.examples, which `tarnkit examples DIR` runs). A line `code  # -> text` (or a line `# -> text` right after the code) claims that
the code prints `text` as its next line of output. In `console` blocks each `$ tarnkit ...` line is
run through the command's entry point and its output must equal the lines shown under it.
"""

from __future__ import annotations

import contextlib
import io
import re
import shlex
from pathlib import Path

import pytest
from support.environment import UNDER_ASAN
from tarnkit import cli
from tarnkit.examples import write_examples

if UNDER_ASAN:
    pytest.skip("the examples load matplotlib, pyarrow and Dask, whose allocations for the life of the process "
                "LeakSanitizer reports", allow_module_level=True)
# The guide shows every optional extra, and the engines tables go to, at work; an environment
# without one of them (the CPython 3.12 run installs none) cannot run it.
for _extra in ("matplotlib", "pandas", "pyarrow", "dask.dataframe", "polars", "duckdb"):
    pytest.importorskip(_extra)

ROOT = Path(__file__).resolve().parents[3]
DOCUMENTS = [ROOT / "README.md", ROOT / "docs" / "guide.md"]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.MULTILINE | re.DOTALL)
CLAIM = re.compile(r"#\s*->\s?(.*)$")


def blocks(document: Path, language: str) -> list[tuple[int, str]]:
    text = document.read_text()
    return [(text.count("\n", 0, match.start()) + 2, match.group(2)) for match in FENCE.finditer(text)
            if match.group(1) == language]


def claims(code: str) -> list[str]:
    return [match.group(1) for line in code.splitlines() if (match := CLAIM.search(line))]


@pytest.fixture
def guide_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    write_examples(tmp_path)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_the_guide_has_examples_of_each_kind():
    guide = DOCUMENTS[1]
    assert len(blocks(guide, "python")) >= 10
    assert len(blocks(guide, "console")) >= 2
    assert sum(len(claims(code)) for _, code in blocks(guide, "python")) >= 15


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_python_examples(guide_folder, document):
    namespace: dict[str, object] = {"__name__": "__guide__"}
    for line, code in blocks(document, "python"):
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            exec(compile(code, f"{document.name}, block at line {line}", "exec"), namespace)  # noqa: S102
        expected = claims(code)
        printed = output.getvalue().splitlines()
        assert printed[: len(expected)] == expected, f"{document.name}, block at line {line}"


def command_runs(code: str) -> list[tuple[str, list[str]]]:
    runs: list[tuple[str, list[str]]] = []
    for text in code.splitlines():
        if text.startswith("$ "):
            runs.append((text[2:], []))
        else:
            runs[-1][1].append(text)
    return runs


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_command_examples(guide_folder, document):
    for line, code in blocks(document, "console"):
        for command, expected in command_runs(code):
            argv = shlex.split(command)
            assert argv[0] == "tarnkit"
            output = io.StringIO()  # both streams, in the order the command writes them
            with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
                cli.main(argv[1:])
            assert output.getvalue().splitlines() == expected, f"{document.name}, line {line}: {command}"

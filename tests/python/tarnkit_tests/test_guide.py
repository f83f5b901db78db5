"""Every example of the user guide and the README runs, and prints what the text says it prints.

Python blocks run in order, one namespace per document, in a folder holding the files they name
(tarnkit.examples, which `tarnkit examples DIR` runs). A line `code  # -> text` (or a line `# -> text` right after the code) claims that
the code prints `text` as its next line of output. In `console` blocks each `$ tarnkit ...` line is
run through the command's entry point and its output must equal the lines shown under it.

The blocks that read URLs run apart, against servers on the loopback address holding the same files,
and skip where the remote-file extras are not installed.
"""

from __future__ import annotations

import contextlib
import io
import re
import shlex
from pathlib import Path

import pytest
from support import object_store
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
REMOTE = re.compile(r"\"(?:s3|https?)://")
# The guide's reader serves its folder with `python -m http.server 8000`; the test's server has a port of its own.
GUIDE_HTTP_SERVER = "http://localhost:8000"


def blocks(document: Path, language: str, *, remote: bool | None = None) -> list[tuple[int, str]]:
    """The blocks of the language, with the line each starts on; only those that read URLs (or
    only those that do not) when `remote` says so."""
    text = document.read_text()
    return [(text.count("\n", 0, match.start()) + 2, match.group(2)) for match in FENCE.finditer(text)
            if match.group(1) == language and remote in (None, bool(REMOTE.search(match.group(2))))]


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
    assert len(blocks(guide, "python", remote=True)) >= 3
    assert len(blocks(guide, "console")) >= 2
    assert sum(len(claims(code)) for _, code in blocks(guide, "python")) >= 15


def run_python_blocks(document: Path, code_blocks: list[tuple[int, str]]) -> None:
    """Runs the blocks in order in one namespace, checking each block's claims."""
    namespace: dict[str, object] = {"__name__": "__guide__"}
    for line, code in code_blocks:
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            exec(compile(code, f"{document.name}, block at line {line}", "exec"), namespace)  # noqa: S102
        expected = claims(code)
        printed = output.getvalue().splitlines()
        assert printed[: len(expected)] == expected, f"{document.name}, block at line {line}"


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_python_examples(guide_folder, document):
    run_python_blocks(document, blocks(document, "python", remote=False))


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_remote_python_examples(guide_folder, monkeypatch, document):
    code_blocks = blocks(document, "python", remote=True)
    if not code_blocks:
        pytest.skip(f"{document.name} reads no URL")
    fsspec = pytest.importorskip("fsspec")
    files = [path for path in guide_folder.rglob("*") if path.is_file()]
    with object_store.s3_bucket("bucket", files, guide_folder, public=True) as (_, options), \
            object_store.http_folder(guide_folder) as http_url:
        # The guide's S3 examples read a public bucket, s3://bucket; fsspec's configuration, the
        # guide's way to reach a store of one's own, sends them to moto's server instead of AWS,
        # shaped as the guide shows it (the keys go unused: a public bucket's requests are unsigned).
        monkeypatch.setitem(fsspec.config.conf, "s3", {"endpoint_url": options["client_kwargs"]["endpoint_url"],
                                                        "key": options["key"], "secret": options["secret"]})
        run_python_blocks(document, [(line, code.replace(GUIDE_HTTP_SERVER, http_url)) for line, code in code_blocks])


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

"""The type stub installed with the module describes what the module really returns."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest
import tarn
from support.event_files import Wd1Event, Wd2Event, wd1_bytes, wd2_bytes, write

SITE = Path(tarn.__file__).parent


def stub_tree() -> ast.Module:
    return ast.parse((SITE / "tarn.pyi").read_text())


def typed_dict_fields(name: str) -> list[tuple[str, str]]:
    [cls] = [node for node in stub_tree().body if isinstance(node, ast.ClassDef) and node.name == name]
    return [(item.target.id, ast.unparse(item.annotation)) for item in cls.body if isinstance(item, ast.AnnAssign)]


def test_stub_is_installed_beside_the_module_and_as_stub_package():
    stub = (SITE / "tarn.pyi").read_text()
    assert (SITE / "tarn-stubs" / "__init__.pyi").read_text() == stub
    assert (SITE / "tarn-stubs" / "py.typed").exists()


@pytest.mark.parametrize(
    ("shape", "reader_type", "content", "dtype"),
    [
        ("Wd1Event", "WD1", wd1_bytes([Wd1Event(samples=[1])]), "np.uint16"),
        ("Wd2Event", "WD2", wd2_bytes([Wd2Event(values=[1.0, 2.0], event_counter=n) for n in range(2)], 2), "np.float32"),
    ],
)
def test_event_shapes_match_the_dictionaries(tmp_path, shape, reader_type, content, dtype):
    event = next(tarn.EventReader(write(tmp_path / "events", content), reader_type))
    fields = typed_dict_fields(shape)
    assert [name for name, _ in fields] == list(event)
    assert all(annotation == "int" for name, annotation in fields if name != "data")
    assert dict(fields)["data"] == f"NDArray[{dtype}]"
    assert f"np.{event['data'].dtype}" == dtype


def test_stub_names_what_the_module_exports():
    tree = stub_tree()
    [exports] = [node.value for node in tree.body if isinstance(node, ast.Assign) and node.targets[0].id == "__all__"]
    assert ast.literal_eval(exports) == tarn.__all__
    [reader] = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "EventReader"]
    # One overload per format name, and one for any str.
    overloads = [node for node in reader.body if isinstance(node, ast.FunctionDef) and node.name == "__new__"]
    assert [ast.unparse(new.args.args[2].annotation) for new in overloads] == ["Literal['WD1']", "Literal['WD2']", "str"]
    assert all([arg.arg for arg in new.args.args] == ["cls", "path", "reader_type"] for new in overloads)
    assert tarn.EventReader.__text_signature__ == "(path, reader_type)"

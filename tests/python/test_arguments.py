"""Binding EventReader's arguments and converting them: TypeError messages, their order, and str
subclasses and lone surrogates."""

from __future__ import annotations

from pathlib import Path

import pytest
from support.event_files import Wd1Event, wd1_bytes, write
from tarn import EventReader

MISSING = "/nonexistent/events.wd1"  # a wrong call must fail before the file is looked at


@pytest.fixture
def wd1_file(tmp_path: Path) -> str:
    return write(tmp_path / "events.wd1", wd1_bytes([Wd1Event(samples=[1, 2], event_counter=7)]))


class PathText(str):
    pass


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, "EventReader.__new__() missing 2 required positional arguments: 'path' and 'reader_type'"),
        ((MISSING,), {}, "EventReader.__new__() missing 1 required positional argument: 'reader_type'"),
        ((), {"reader_type": "WD1"}, "EventReader.__new__() missing 1 required positional argument: 'path'"),
        ((), {"path": MISSING}, "EventReader.__new__() missing 1 required positional argument: 'reader_type'"),
        ((MISSING, "WD1", 3), {}, "EventReader.__new__() takes 2 positional arguments but 3 were given"),
        # Too many positional arguments is found before the keywords are looked at.
        ((MISSING, "WD1", 3), {"mode": "r"}, "EventReader.__new__() takes 2 positional arguments but 3 were given"),
        ((MISSING, "WD1", 3, 4), {}, "EventReader.__new__() takes 2 positional arguments but 4 were given"),
        ((MISSING, "WD1"), {"mode": "r"}, "EventReader.__new__() got an unexpected keyword argument 'mode'"),
        ((), {"Path": MISSING, "reader_type": "WD1"}, "EventReader.__new__() got an unexpected keyword argument 'Path'"),
        ((MISSING,), {"path": MISSING}, "EventReader.__new__() got multiple values for argument 'path'"),
        ((MISSING, "WD1"), {"reader_type": "WD1"}, "EventReader.__new__() got multiple values for argument 'reader_type'"),
        # A keyword that is not valid UTF-8 is shown with replacement characters.
        ((MISSING, "WD1"), {"\ud800": 1}, "EventReader.__new__() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        EventReader(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "construct",
    [
        lambda path: EventReader(path=path, reader_type="WD1"),
        lambda path: EventReader(reader_type="WD1", path=path),
        lambda path: EventReader(path, reader_type="WD1"),
        lambda path: EventReader(PathText(path), PathText("WD1")),
    ],
    ids=["keywords", "keywords-reversed", "mixed", "str-subclasses"],
)
def test_accepted_forms_bind_like_positional_arguments(wd1_file, construct):
    assert [event["event_counter"] for event in construct(wd1_file)] == [7]


@pytest.mark.parametrize(
    ("path", "reader_type", "message"),
    [
        (1, "WD1", "argument 'path': 'int' object cannot be cast as 'str'"),
        (b"/tmp/events.wd1", "WD1", "argument 'path': 'bytes' object cannot be cast as 'str'"),
        (Path("/tmp/events.wd1"), "WD1", f"argument 'path': '{type(Path()).__name__}' object cannot be cast as 'str'"),
        (MISSING, None, "argument 'reader_type': 'NoneType' object cannot be cast as 'str'"),
        (MISSING, b"WD1", "argument 'reader_type': 'bytes' object cannot be cast as 'str'"),
        # path is converted first, so it is the one named when both are wrong.
        (None, 2, "argument 'path': 'NoneType' object cannot be cast as 'str'"),
    ],
)
def test_wrongly_typed_arguments(path, reader_type, message):
    with pytest.raises(TypeError) as caught:
        EventReader(path, reader_type)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)
    assert caught.value.__cause__ is None


def test_qualified_name_of_a_nested_class_in_the_message():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as caught:
        EventReader(Outer.Inner(), "WD1")
    qualname = "test_qualified_name_of_a_nested_class_in_the_message.<locals>.Outer.Inner"
    assert caught.value.args == (f"argument 'path': '{qualname}' object cannot be cast as 'str'",)


@pytest.mark.parametrize(
    ("path", "reader_type", "bad"),
    [("/tmp/\ud800.wd1", "WD1", "\ud800"), (MISSING, "WD\udc001", "\udc00")],
    ids=["path", "reader_type"],
)
def test_lone_surrogate_raises_the_interpreters_unicode_error_unchanged(path, reader_type, bad):
    with pytest.raises(UnicodeEncodeError) as caught:
        EventReader(path, reader_type)
    error = caught.value
    assert type(error) is UnicodeEncodeError
    assert (error.encoding, error.object[error.start : error.end], error.reason) == ("utf-8", bad, "surrogates not allowed")
    assert not str(error).startswith("argument")


def test_lone_surrogate_in_path_is_reported_before_a_wrong_reader_type():
    with pytest.raises(UnicodeEncodeError):
        EventReader("\udfff", 5)

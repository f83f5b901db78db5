import tarn


def test_module_imports_with_empty_doc():
    assert tarn.__doc__ == ""

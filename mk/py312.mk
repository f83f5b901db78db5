# The pytest suite once more on CPython 3.12 with NumPy 1, so that NumPy 1's module layout
# (numpy.core rather than numpy._core) is exercised for real.
PYTHON312 ?= $(call find_python,python3.12,3.12)
VENV312    := .venv312
VENV312_PY := $(VENV312)/bin/python

.PHONY: python312-test venv312

venv312: $(VENV312)/.ready

$(VENV312)/.ready: requirements-py312.txt
	$(call make_venv,$(PYTHON312),3.12,$(VENV312),requirements-py312.txt)

python312-test: venv312
	$(VENV312_PY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(BUILD)/py312 .
	$(VENV312_PY) -m pytest -q $(PYTEST_PARALLEL) tests/python

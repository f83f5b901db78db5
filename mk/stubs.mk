# `make stub-check`: the type stubs of both extension modules (src/tarnkit/_bulk.pyi, src/stubs/tarn.pyi)
# against the installed modules, by mypy's stubtest: every name, signature and class flag the stubs
# state must be what the module has, and every public name of the module must be in its stub. Run from
# the build tree, so the installed package is imported, never src/. A few seconds; in make test's main lane.
.PHONY: stub-check

stub-check: install
	mkdir -p $(BUILD)
	cd $(BUILD) && $(CURDIR)/$(VENV_PY) -m mypy.stubtest --allowlist $(CURDIR)/src/stubs/stubtest-allowlist.txt \
	  tarnkit._bulk tarn

# `make test-asan`: the whole pytest suite against the extension built with AddressSanitizer and UBSan
# (CMake preset "asan-extension", build tree $(BUILD)/py313-asan), installed into its own venv.
# The interpreter is not instrumented, so the ASan runtime is preloaded, with libstdc++ beside it:
# ASan intercepts C++ throws, and a runtime loaded before any C++ library finds nothing to intercept.
# Leak detection runs at every interpreter's exit (pytest's and each test's subprocesses), with the
# suppressions of tests/python/asan/lsan.supp for the interpreter's own process-lifetime memory.
# Those match on an allocation's direct caller, so only two frames are kept per allocation: reports
# of a bad access still show its full stack, but allocation and free stacks are cut short (for a
# closer look, raise ASAN_MALLOC_CONTEXT; the suppressions then also hide blocks tarn allocated when
# called from the interpreter, so a clean leak check needs the default).
# intercept_tls_get_addr=0: GCC 12's runtime takes a dynamic TLS block (an extension module's
# thread_local, NumPy's) whose start lies 16 bytes past a page boundary for the header glibc dropped in
# 2.25, reads the two words before it as an address and a length, and LeakSanitizer's tracer then
# faults at exit ("Tracer caught signal 11"), failing a run whose tests had all passed, now and then,
# as a malloc'd block happens to land there. The blocks stay reachable for the leak check without it:
# glibc's thread descriptor points at the vector of them, a heap block LeakSanitizer walks.
VENV_ASAN    := .venv-asan
VENV_ASAN_PY := $(VENV_ASAN)/bin/python
ASAN_PRELOAD := $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
ASAN_MALLOC_CONTEXT ?= 2
ASAN_RUN      = LD_PRELOAD="$(ASAN_PRELOAD)" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0:malloc_context_size=$(ASAN_MALLOC_CONTEXT)$(1) \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/python/asan/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: test-asan install-asan venv-asan

venv-asan: $(VENV_ASAN)/.ready

$(VENV_ASAN)/.ready: requirements-dev.txt
	$(call make_venv,$(PYTHON313),3.13,$(VENV_ASAN),requirements-dev.txt)

install-asan: setup venv-asan
	$(VENV_ASAN_PY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(BUILD)/py313-asan \
	  -Ccmake.args=--preset=asan-extension -Ccmake.build-type=RelWithDebInfo .

# A step of `make test`: about a minute and a half from nothing, under one incrementally.
# Tests marked `rss` judge the resident set size, which ASan's quarantine of freed blocks would
# swell: they run in a second pass with the quarantine off (still under ASan, leaks still checked).
# Its workers are capped at four: a sanitized interpreter holds its quarantine and shadow memory
# (about a gigabyte each by the end), more than a small machine has per core.
ASAN_PYTEST_WORKERS := $(shell n=$(PYTEST_WORKERS); [ "$$n" -gt 4 ] && n=4; echo $$n)
# The workers' own sanitizer reports go to files in $(LEAK_REPORTS) (tests/python/support/leak_reports.py):
# the step fails if there is any (printing them, also when a worker died of one), as it does when
# pytest's own process finds a leak at its exit.
LEAK_REPORTS := $(BUILD)/leak-reports
test-asan: install-asan
	rm -rf $(LEAK_REPORTS)
	$(call ASAN_RUN) TARN_LEAK_REPORTS=$(CURDIR)/$(LEAK_REPORTS) PYTHONPATH=tests/python \
	  $(VENV_ASAN_PY) -m pytest -q -p support.leak_reports -n $(ASAN_PYTEST_WORKERS) --dist loadgroup -m "not rss" tests/python; \
	status=$$?; if ls $(LEAK_REPORTS)/* >/dev/null 2>&1; then cat $(LEAK_REPORTS)/*; \
	  echo "test-asan: sanitizer reports of pytest's worker processes, above ($(LEAK_REPORTS))"; status=1; fi; \
	exit $$status
	$(call ASAN_RUN,:quarantine_size_mb=0) $(VENV_ASAN_PY) -m pytest -q -m rss tests/python

# tarn: `make test` and `make demo` work on a fresh Debian machine; everything they need is set up here.
SHELL := /bin/bash
.DEFAULT_GOAL := test

# The first usable interpreter of each version: on PATH, Debian's, then pyenv's. Usable means it can
# make a venv with pip (Debian splits ensurepip into pythonX.Y-venv) and has its C headers (-dev).
PYTHON_USABLE := import ensurepip, os, sysconfig, venv; \
  assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
find_python = $(shell for c in $(1) /usr/bin/$(1) $$(pyenv root 2>/dev/null)/versions/$(2)*/bin/$(1) /root/.pyenv/versions/$(2)*/bin/$(1); do \
  if [ -x "$$(command -v $$c 2>/dev/null)" ] && "$$c" -c '$(PYTHON_USABLE)' >/dev/null 2>&1; then echo "$$c"; break; fi; done)
PYTHON313 ?= $(call find_python,python3.13,3.13)
# The version, pyproject.toml's (its only home), for what is built outside scikit-build-core.
PROJECT_VERSION := $(shell sed -n 's/^version = "\(.*\)"$$/\1/p' pyproject.toml)

# Recipe lines making a venv: $(call make_venv,<python>,<version>,<venv dir>,<requirements file>).
define make_venv
@[ -n "$(1)" ] || { echo "no working python$(2) found (PATH, /usr/bin, pyenv)"; exit 1; }
$(1) -m venv $(3)
$(3)/bin/python -m pip install -q --upgrade pip
$(3)/bin/python -m pip install -q -r $(4)
touch $(3)/.ready
endef

VENV      := .venv
VENV_PY   := $(VENV)/bin/python
BUILD     := build
CMAKE     := $(CURDIR)/$(VENV)/bin/cmake
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
SUDO      := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Every pytest pass of `make test` spreads its tests over worker processes (pytest-xdist), one per
# core: the suite is hundreds of short, mostly single-threaded tests (each big case runs in a child
# process of its own), so a pass takes about its CPU time divided by the cores. Tests that share an
# expensive fixture say so with an xdist_group mark and run on one worker. PYTEST_WORKERS=0 runs a
# pass in one process, as plain pytest does.
PYTEST_WORKERS ?= $(JOBS)
PYTEST_PARALLEL = -n $(PYTEST_WORKERS) --dist loadgroup
DEB_PACKAGES := libgtest-dev

.PHONY: test setup system-packages venv install cpp-test cpp-test-asan python-test clean

# The other targets, one fragment each; a fragment may add the Debian packages it needs (DEB_PACKAGES += ...).
# pythons.mk before wheels.mk, whose rules name its chroot and CPythons.
include mk/asan.mk mk/py312.mk mk/package.mk mk/pythons.mk mk/wheels.mk mk/fuzz.mk mk/demo.mk mk/bench.mk mk/stress.mk mk/windows.mk \
  mk/stubs.mk

# `make test`: the C++ unit tests of the reader core, plain then under ASan and UBSan; the fuzzers
# briefly; the Python tests against the installed module; the stubs against the modules (stubtest);
# the wheel as users install it; the Python
# tests on CPython 3.12 with NumPy 1, on 3.14 and 3.15, and on a free-threaded 3.13t with the GIL
# off; the Python tests against the sanitized extension; the Windows build's C++ and Python tests
# under Wine. These four lanes are the whole of it, and they share nothing they write once the
# Debian packages and the project venv exist, so they can run side by side (tools/run_test_lanes).
# No single step keeps a machine busy: the Wine run, the sanitized pass, the set-ups (downloads,
# debootstrap, configure scripts, pip) leave cores idle, and on 2 cores one after another kept them
# busy about two thirds of the time. TEST_LANES (4, 2 or 1) says how many run at once: by default 4
# on TEST_LANES_FROM cores or more with TEST_LANES_MEMORY_GIB available (their peak was 7.3 GB on 8
# cores), 2 on 2 cores or more with half that (the main lane with the newer CPythons, the sanitized
# one with Windows: about equal halves), else 1, the steps one after another in the lanes' order.
TEST_LANE_MAIN     := cpp-test fuzz-smoke python-test stub-check package-check python312-test
TEST_LANE_SANITIZED := cpp-test-asan test-asan
TEST_LANE_PYTHONS  := python314-test python315-test python313t-test
TEST_LANE_WINDOWS  := test-windows
TEST_STEPS         := $(TEST_LANE_MAIN) $(TEST_LANE_SANITIZED) $(TEST_LANE_PYTHONS) $(TEST_LANE_WINDOWS)
TEST_LANES_FROM    ?= 6
TEST_LANES_MEMORY_GIB ?= 12
TEST_LANES         ?= $(shell memory=$$(awk '/^MemAvailable:/ { print int($$2 / 1048576) }' /proc/meminfo); \
  if [ $(JOBS) -ge $(TEST_LANES_FROM) ] && [ $$memory -ge $(TEST_LANES_MEMORY_GIB) ]; then echo 4; \
  elif [ $(JOBS) -ge 2 ] && [ $$memory -ge $$(( $(TEST_LANES_MEMORY_GIB) / 2 )) ]; then echo 2; else echo 1; fi)
TEST_LOGS          := $(BUILD)/test-logs

# Each step's time is printed as it ends, and all of them once more at the end with the failed ones.
test:
	@start=$$(date +%s); $(MAKE) --no-print-directory setup venv || exit $$?; \
	echo "=== make test: setup and venv $$(( $$(date +%s) - start )) s"; \
	case "$(TEST_LANES)" in \
	  4) lanes=("$(TEST_LANE_MAIN)" "$(TEST_LANE_WINDOWS)" "$(TEST_LANE_PYTHONS)" "$(TEST_LANE_SANITIZED)") ;; \
	  2) lanes=("$(TEST_LANE_MAIN) $(TEST_LANE_PYTHONS)" "$(TEST_LANE_SANITIZED) $(TEST_LANE_WINDOWS)") ;; \
	  1) lanes=("$(TEST_STEPS)") ;; \
	  *) echo "TEST_LANES must be 4, 2 or 1, not '$(TEST_LANES)'"; exit 2 ;; \
	esac; \
	MAKE="$(MAKE)" tools/run_test_lanes $(TEST_LOGS) "$${lanes[@]}"

setup: system-packages venv

system-packages:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

venv: $(VENV)/.ready

$(VENV)/.ready: requirements-dev.txt
	$(call make_venv,$(PYTHON313),3.13,$(VENV),requirements-dev.txt)

# The extension, built by scikit-build-core into the project venv (incremental build directory).
# Only the venv: the build needs no Debian package, so `make demo` runs without root. Targets that
# need one (GoogleTest, clang for the fuzzers) depend on setup themselves.
install: venv
	$(VENV_PY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(BUILD)/py313 .

# The C++ unit tests, one recipe for both builds: the stem ("" or "-asan") picks the CMake preset
# (dev or asan, CMakePresets.json), its build tree $(BUILD)/cpp$* and the environment the tests run in.
CPP_TEST_PRESET      := dev
CPP_TEST_ENV         :=
CPP_TEST_PRESET-asan := asan
CPP_TEST_ENV-asan    := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1

cpp-test cpp-test-asan: cpp-test%: setup
	$(CMAKE) --preset $(CPP_TEST_PRESET$*) -B $(BUILD)/cpp$*
	$(CMAKE) --build $(BUILD)/cpp$* -j $(JOBS)
	cd $(BUILD)/cpp$* && $(CPP_TEST_ENV$*) $(CURDIR)/tools/run_gtest $(JOBS) ./tarn_core_tests

python-test: install
	$(VENV_PY) -m pytest -q $(PYTEST_PARALLEL) tests/python

# Everything the targets make: build trees (with the package venv and fuzzing corpora), the venvs,
# the benchmark's data files and the example files.
clean:
	rm -rf $(BUILD) $(VENV) $(VENV_ASAN) $(VENV312) _skbuild $(DIST) benchmarks/data $(DEMO_FILES)

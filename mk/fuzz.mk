# Fuzzing of the WD1 and WD2 readers, the bulk decoder, decode_many and the push decoder with libFuzzer, ASan and UBSan (sources and scripts in fuzz/).
#   make fuzz                  each target for FUZZ_SECONDS (default 60)
#   make fuzz-smoke            each target for FUZZ_SMOKE_SECONDS (default 20); part of `make test`
# Working corpora, crash inputs and logs stay under $(BUILD)/fuzz.

# clang 19 is the first Debian clang whose C++23 mode accepts libstdc++ 12's <expected>.
FUZZ_CXX           ?= clang++-19
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_BUILD         := $(BUILD)/fuzz
FUZZ_TARGETS       := wd1 wd2 bulk many push

DEB_PACKAGES += clang-19 libclang-rt-19-dev

.PHONY: fuzz fuzz-smoke fuzz-build

fuzz-build: setup
	$(CMAKE) -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)
	$(VENV_PY) fuzz/make_seeds.py $(FUZZ_BUILD)/seeds

fuzz: fuzz-build
	@for target in $(FUZZ_TARGETS); do fuzz/run_fuzzer.sh $(FUZZ_BUILD) $$target $(FUZZ_SECONDS) || exit 1; done

# The targets side by side: each is one process on one core (each logs to its own file), so the
# smoke step takes FUZZ_SMOKE_SECONDS however many targets there are; every target is waited for.
fuzz-smoke: fuzz-build
	@pids=""; for target in $(FUZZ_TARGETS); do \
	  fuzz/run_fuzzer.sh $(FUZZ_BUILD) $$target $(FUZZ_SMOKE_SECONDS) & pids="$$pids $$!"; done; \
	status=0; for pid in $$pids; do wait $$pid || status=1; done; exit $$status

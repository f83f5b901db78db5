# `make bench`: tarn against a pure-Python reader, np.fromfile and raw reads, side by side (benchmarks/).
# Data files are generated once under benchmarks/data/. TARN_BENCH_SCALE=0.05 makes a quick run;
# TARN_BENCH_REPEATS sets the repeats.
.PHONY: bench

# The reader core alone, built like the extension's Release build (CMake preset bench), for the core's own row.
CORE_BENCH_BUILD := $(BUILD)/bench
CORE_BENCH       := $(CORE_BENCH_BUILD)/core_bench

.PHONY: core-bench
core-bench: setup
	$(CMAKE) --preset bench -B $(CORE_BENCH_BUILD)
	$(CMAKE) --build $(CORE_BENCH_BUILD) -j $(JOBS) --target core_bench

bench: install core-bench
	TARN_CORE_BENCH=$(CORE_BENCH) $(VENV_PY) benchmarks/bench.py

# Instructions per small WD1 event of an EventReader loop, counted by callgrind over 10^5 and
# 2x10^5 events (benchmarks/instructions_per_event.py); machine load does not change it.
.PHONY: bench-instructions
bench-instructions: install
	$(VENV_PY) benchmarks/instructions_per_event.py

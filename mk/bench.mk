# `make bench`: tarn against a pure-Python reader, np.fromfile and raw reads, side by side (benchmarks/).
# Data files are generated once under benchmarks/data/. TARN_BENCH_SCALE=0.05 makes a quick run;
# TARN_BENCH_REPEATS sets the repeats.
.PHONY: bench

# The reader core alone, built like the extension's Release build, for the core's own row.
CORE_BENCH := $(BUILD)/bench/core_bench
CORE_BENCH_SOURCES := benchmarks/core_bench.cpp \
  $(wildcard $(addsuffix /*.cpp,$(addprefix src/,byte_input file_layer internal_fault memory wd1_reader wd2_reader)))

$(CORE_BENCH): $(CORE_BENCH_SOURCES) $(wildcard src/*/*.hpp)
	@mkdir -p $(@D)
	$(CXX) -std=c++23 -O3 -DNDEBUG -Wall -Wextra -Isrc -o $@ $(CORE_BENCH_SOURCES)

bench: install $(CORE_BENCH)
	TARN_CORE_BENCH=$(CORE_BENCH) $(VENV_PY) benchmarks/bench.py

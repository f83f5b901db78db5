# `make bench`: tarn and tarnkit against np.fromfile, raw reads, an EventReader loop, the pure-Python
# peer and Dask, side by side in one run (benchmarks/bench.py); the report also goes to
# $(BENCH_TABLES), which `make bench-readme` puts into README.md. Data files are generated once under
# benchmarks/data/. TARN_BENCH_SCALE=0.05 makes a quick run; TARN_BENCH_REPEATS and
# TARN_BENCH_IDLE_REPEATS set the repeats per memory state.
.PHONY: bench bench-readme

# The reader core alone, built like the extension's Release build (CMake preset bench), for the core's own row.
CORE_BENCH_BUILD := $(BUILD)/bench
CORE_BENCH       := $(CORE_BENCH_BUILD)/core_bench
BENCH_TABLES     := $(BUILD)/bench/tables.md

.PHONY: core-bench
core-bench: setup
	$(CMAKE) --preset bench -B $(CORE_BENCH_BUILD)
	$(CMAKE) --build $(CORE_BENCH_BUILD) -j $(JOBS) --target core_bench

# Then the free-threaded readers (mk/pythons.mk), on 3.13t with the GIL off and on 3.13, appended
# to the same report.
bench: install core-bench install-313t
	TARN_CORE_BENCH=$(CORE_BENCH) $(VENV_PY) benchmarks/bench.py --tables $(BENCH_TABLES)
	set -o pipefail; PYTHON_GIL=0 $(VENV313T)/bin/python benchmarks/free_threaded_readers.py | tee -a $(BENCH_TABLES)
	set -o pipefail; $(VENV_PY) benchmarks/free_threaded_readers.py | tee -a $(BENCH_TABLES)

# The README's benchmark block, between its marker comments, replaced by the last run's report.
bench-readme:
	$(VENV_PY) benchmarks/readme_tables.py $(BENCH_TABLES) README.md

# Instructions per small WD1 event of an EventReader loop, counted by callgrind over 10^5 and
# 2x10^5 events (benchmarks/instructions_per_event.py); machine load does not change it.
.PHONY: bench-instructions
bench-instructions: install core-bench
	$(VENV_PY) benchmarks/instructions_per_event.py --core-bench $(CORE_BENCH)

# `make stress`: the long variants of the reliability tests (TARN_STRESS=1, see tests/python/support/environment.py):
# 10^6 events per format in the lifetime run, thousands of damaged files per property test, more
# appends in the live-file runs, and tarnkit against EventReader on thousands of short files and a
# hundred long ones (up to 20,000 events) per layout, spread over the cores as in `make test`, which
# runs the same tests at their short sizes.
STRESS_TESTS := tests/python/test_lifetime.py tests/python/test_damaged_files.py tests/python/test_live_files.py \
  tests/python/tarnkit_tests/test_against_event_reader.py

.PHONY: stress

stress: install
	TARN_STRESS=1 $(VENV_PY) -m pytest -q $(PYTEST_PARALLEL) $(STRESS_TESTS)

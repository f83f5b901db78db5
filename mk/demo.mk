# `make demo`: example files under examples/ (git-ignored), written and read back by tarn.
DEMO_DIR := examples

.PHONY: demo-examples

# The example files alone, for trying tarn by hand.
demo-examples: install
	$(VENV_PY) $(DEMO_DIR)/make_examples.py --out $(DEMO_DIR)

DEMO_RUN := $(VENV_PY) $(DEMO_DIR)/demo.py --data $(DEMO_DIR)

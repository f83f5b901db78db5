# `make demo`: example files under examples/ (git-ignored), written and read back by tarn.
DEMO_DIR   := examples
DEMO_FILES := $(DEMO_DIR)/*.wd1 $(DEMO_DIR)/*.wd2

.PHONY: demo demo-examples

demo: install
	$(VENV_PY) $(DEMO_DIR)/demo.py --data $(DEMO_DIR)

# The example files alone, for trying tarn by hand.
demo-examples: install
	$(VENV_PY) $(DEMO_DIR)/make_examples.py --out $(DEMO_DIR)

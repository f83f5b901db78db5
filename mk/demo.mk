# `make demo`: example files under examples/ (git-ignored), written and read back by tarn, then
# described by `tarnkit info` and drawn by `tarnkit plot`. Needs only the venv and the build: no
# Debian package, no root.
DEMO_DIR     := examples
DEMO_FILES   := $(DEMO_DIR)/*.wd1 $(DEMO_DIR)/*.wd2
DEMO_PICTURE := $(BUILD)/demo/waveforms.png

.PHONY: demo demo-examples

demo: install
	$(VENV_PY) $(DEMO_DIR)/demo.py --data $(DEMO_DIR)
	$(VENV)/bin/tarnkit info --format WD1 $(DEMO_DIR)/*.wd1
	$(VENV)/bin/tarnkit info --format WD2 $(DEMO_DIR)/*.wd2
	@mkdir -p $(dir $(DEMO_PICTURE))
	$(VENV)/bin/tarnkit plot --format WD2 $(DEMO_DIR)/pulses_4ch.wd2 --events 0:12 -o $(DEMO_PICTURE)

# The example files alone, for trying tarn by hand.
demo-examples: install
	$(VENV_PY) $(DEMO_DIR)/make_examples.py --out $(DEMO_DIR)

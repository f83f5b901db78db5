# The package as users get it: `pip install .` (isolated build) into a clean venv, then a smoke read,
# the distribution's metadata and the `tarnkit` command with pyproject.toml's version. (`make wheels`
# builds and checks the release wheels; too slow for `make test`.)
PACKAGE_VENV := $(BUILD)/package-venv

.PHONY: package-check

package-check: setup
	rm -rf $(PACKAGE_VENV)
	$(PYTHON313) -m venv $(PACKAGE_VENV)
	$(PACKAGE_VENV)/bin/python -m pip install -q .
	cd $(BUILD) && $(CURDIR)/$(PACKAGE_VENV)/bin/python $(CURDIR)/tools/package_smoke.py
	$(PACKAGE_VENV)/bin/tarnkit --help > /dev/null  # the console script is installed and imports
	[ "$$($(PACKAGE_VENV)/bin/tarnkit --version)" = "tarnkit $(PROJECT_VERSION)" ]

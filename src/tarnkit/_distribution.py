"""The distribution that installs tarn and tarnkit, and its version: pyproject.toml's, read back from
the installed metadata so that no second copy can drift from it."""

from importlib import metadata

# PyPI's "tarn" is an unrelated project: every install hint names this one.
DISTRIBUTION = "tarnkit"
VERSION = metadata.version(DISTRIBUTION)

"""`python -m tarnkit`: the same as the `tarnkit` command."""

import sys

from tarnkit.cli import main

sys.exit(main())

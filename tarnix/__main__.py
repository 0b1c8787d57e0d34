"""``python -m tarnix``: the command line."""

import sys

from tarnix.cli import main

sys.exit(main())

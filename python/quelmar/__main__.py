"""`python -m quelmar`: the `quelmar` command."""

import sys

from .cli import main

sys.exit(main())

"""`python -m trellisk_corpus`: the same as the `trellisk` command."""

import sys

from .cli import main

sys.exit(main())

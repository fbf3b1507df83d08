"""trellisk_corpus: score whole corpora with trellisk, on one machine or a Dask cluster.

The `trellisk` command (keygen, score) and its Python counterpart `score` are built on the module's
two functions, trellisk.detect and trellisk.permutation_test_parallel.
"""

from .api import score
from .errors import KeyWarning, UsageError
from .keys import load_key, write_key
from .rows import Record
from .version import __version__

__all__ = ["score", "Record", "UsageError", "KeyWarning", "load_key", "write_key", "__version__"]

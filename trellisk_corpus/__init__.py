"""trellisk_corpus: score whole corpora with trellisk, on one machine or a Dask cluster.

The `trellisk` command (keygen, score) and its Python counterpart `score` are built on the module's
two functions, trellisk.detect and trellisk.permutation_test_parallel; the native engine of `engine`
(the compiled `_engine`) scores whole shards on a pool of its own.
"""

import pkgutil

# The compiled engine (_engine) may lie in another copy of this folder further on the path than the one
# imported: the installed package when the tests run from a checkout, a build folder in the sanitized run.
__path__ = pkgutil.extend_path(__path__, __name__)

from .api import score  # noqa: E402
from .errors import KeyWarning, UsageError  # noqa: E402
from .keys import load_key, write_key  # noqa: E402
from .rows import Record  # noqa: E402
from .version import __version__  # noqa: E402

__all__ = ["score", "Record", "UsageError", "KeyWarning", "load_key", "write_key", "__version__"]

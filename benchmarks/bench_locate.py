"""Build and run the benchmark of the statistic's cell: the fold with its cell against the fold alone.

For every shape and kernel the two take turns run by run, and the ratio of their medians is printed
(1.0: keeping the cell costs nothing). Small windows come first, where the fold weighs most beside the
alignments; "search" is detect's own path (the pruned search where it pays).

Usage: python benchmarks/bench_locate.py [--quick] [--kernel portable|avx2|avx512] [--cpu N]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_kernels  # noqa: E402

if __name__ == "__main__":
    sys.exit(bench_kernels.main("bench_locate", __doc__))

"""Build and run the benchmark of the statistic's cell: the fold with its cell against the fold alone.

For every shape and kernel the two take turns run by run, and the ratio of their medians is printed
(1.0: keeping the cell costs nothing). Small windows come first, where the fold weighs most beside the
alignments; "search" is detect's own path (the pruned search where it pays).

Usage: python benchmarks/bench_locate.py [--quick] [--kernel portable|avx2|avx512] [--cpu N]
"""

import argparse
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_kernels import ROOT, build, cpu_description  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timings")
    parser.add_argument("--kernel", choices=["portable", "avx2", "avx512"], help="one path only")
    parser.add_argument("--cpu", type=int, help="pin the benchmark to this CPU")
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    args = parser.parse_args()

    binary = build(pathlib.Path(args.build_dir), "bench_locate")
    command = [str(binary)] + (["--quick"] if args.quick else [])
    if args.kernel:
        command += ["--kernel", args.kernel]
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    print(cpu_description())
    sys.stdout.flush()
    return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())

"""Build and run the alignment-kernel benchmark: cells per second of every kernel path on this CPU.

Beside the kernels it times detect's pruned search on the same tables, and the permutation test's
generator (Philox4x32-10) on every path: nanoseconds a word, consecutive and gathered.

A cell is one interior cell of one alignment (windows x n x k^2 per call). The
yardstick is the literal reference statistic (logf per cell, a fresh table per
alignment, a full score table); on the largest shape it runs on a sample of
shifts and is scaled up. The kernels run on one thread; "kernel" times the
statistic on a filled cost table, "call" includes filling it.

Usage: python benchmarks/bench_kernels.py [--quick] [--kernel portable|avx2|avx512] [--cpu N]
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def cpu_description():
    model, flags = "unknown CPU", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and model == "unknown CPU":
                    model = value.strip()
                elif key.strip() == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    isa = [name for name in ("avx2", "avx512f", "avx512bw", "avx512vl") if name in flags]
    return f"{model}; {' '.join(isa) or 'no AVX2'}"


def build(build_dir, target="bench_kernels"):
    configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DTRELLISK_BUILD_BENCHMARKS=ON", "-DTRELLISK_BUILD_MODULE=OFF",
                 "-DTRELLISK_BUILD_TESTS=OFF"]
    if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", target], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "benchmarks" / target


def main(target="bench_kernels", doc=__doc__):
    """Builds the benchmark binary `target` and runs it with the options it shares with this one."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timings, a smaller sample")
    parser.add_argument("--kernel", choices=["portable", "avx2", "avx512"], help="one path only")
    parser.add_argument("--cpu", type=int, help="pin the benchmark to this CPU")
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    args = parser.parse_args()

    binary = build(pathlib.Path(args.build_dir), target)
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

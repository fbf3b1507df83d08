"""Run every benchmark in benchmarks/ and print one table of their figures, with the machine they came from.

Usage: python benchmarks/run.py [--quick] [--timeout SECONDS] [NAME ...]

Each benchmark is a script benchmarks/bench_*.py that prints its own figures; NAME picks some of them
(bench_buffers or buffers, say). A benchmark that is missing, fails or runs past the timeout is reported
in the table and the others still run; the exit status is 1 when any of them did not succeed.
"""

import argparse
import os
import platform
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

# The benchmarks the README quotes; any other bench_*.py found beside them runs too.
EXPECTED = (
    "bench_buffers.py", "bench_kernels.py", "bench_detect.py", "bench_permutation.py", "bench_pool.py",
    "bench_calls.py", "bench_corpus.py",
)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def cpu_features():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return [name for name in ("avx2", "fma", "avx512f", "avx512bw") if name in flags]
    except OSError:
        pass
    return []


def processors():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def machine_lines():
    features = " ".join(cpu_features()) or "no AVX2"
    settings = ", ".join(f"{name}={os.environ[name]}" if name in os.environ else f"{name} unset"
                         for name in ("TRELLISK_NUM_THREADS", "TRELLISK_KERNEL"))
    try:
        import trellisk

        module = trellisk.__file__
    except ImportError as error:
        module = f"not importable ({error})"
    return [
        f"machine: {cpu_model()}, {processors()} processors available to this process ({features})",
        f"system:  {platform.platform()}, Python {platform.python_version()}",
        f"setting: {settings}",
        f"module:  {module}",
    ]


def benchmark_list(directory, names):
    found = sorted(path.name for path in directory.glob("bench_*.py"))
    every = list(EXPECTED) + [name for name in found if name not in EXPECTED]
    if not names:
        return every
    wanted = []
    for name in names:
        stem = name[:-3] if name.endswith(".py") else name
        file = stem if stem.startswith("bench_") else f"bench_{stem}"
        wanted.append(file + ".py")
    return wanted


def last_lines(text, count):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-count:]


def run_one(directory, name, quick, timeout):
    """Runs one benchmark; returns (status, seconds or None, lines of figures or of explanation)."""
    path = directory / name
    if not path.is_file():
        return "missing", None, [f"{path} does not exist"]
    command = [sys.executable, str(path)] + (["--quick"] if quick else [])
    started = time.perf_counter()
    # A session of its own, so that a timeout also stops what the benchmark started (a compiler, say).
    process = subprocess.Popen(command, cwd=directory.parent, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, _ = process.communicate()
        return "timeout", time.perf_counter() - started, [f"stopped after {timeout:g} s"] + last_lines(stdout, 5)
    except KeyboardInterrupt:  # the benchmark's own session does not see Ctrl-C
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise
    result = subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
    seconds = time.perf_counter() - started
    if result.returncode != 0:
        why = last_lines(result.stderr, 3) or last_lines(result.stdout, 3) or ["(no output)"]
        return "failed", seconds, [f"exit status {result.returncode}:"] + why
    lines = result.stdout.rstrip().splitlines()
    return "ok", seconds, lines or ["(printed nothing)"]


def table(rows):
    """One table: a benchmark per row, its printed figures in the last column."""
    name_width = max([len("benchmark")] + [len(name) for name, _, _, _ in rows])
    head = f"{'benchmark':<{name_width}}  {'status':<7}  {'time':>7}  figures"
    out = [head, "-" * max(len(head), 100)]
    indent = " " * (name_width + 2 + 7 + 2 + 7 + 2)
    for name, status, seconds, lines in rows:
        took = f"{seconds:6.1f}s" if seconds is not None else "      -"
        first, rest = (lines[0], lines[1:]) if lines else ("", [])
        out.append(f"{name:<{name_width}}  {status:<7}  {took:>7}  {first}")
        out.extend(indent + line for line in rest)
        out.append("")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=textwrap.dedent(__doc__.split("\n", 2)[2]))
    parser.add_argument("--quick", action="store_true", help="pass --quick to every benchmark")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds one benchmark may take (default: 1800)")
    parser.add_argument("--directory", type=Path, default=Path(__file__).resolve().parent,
                        help="where the benchmarks are (default: this script's folder)")
    parser.add_argument("names", nargs="*", help="benchmarks to run (default: all)")
    args = parser.parse_args()

    directory = args.directory.resolve()
    rows = []
    for name in benchmark_list(directory, args.names):
        print(f"running {name}{' --quick' if args.quick else ''} ...", file=sys.stderr, flush=True)
        status, seconds, lines = run_one(directory, name, args.quick, args.timeout)
        rows.append((name, status, seconds, lines))

    mode = "quick run (--quick)" if args.quick else "full run"
    print(f"trellisk benchmarks, {mode}, {time.strftime('%Y-%m-%d %H:%M')}")
    for line in machine_lines():
        print(line)
    print()
    for line in table(rows):
        print(line.rstrip())
    bad = [name for name, status, _, _ in rows if status != "ok"]
    if bad:
        print(f"did not succeed: {', '.join(bad)}")
        return 1
    print(f"{len(rows)} of {len(rows)} benchmarks succeeded")
    return 0


if __name__ == "__main__":
    sys.exit(main())

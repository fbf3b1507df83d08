"""The caller's floating-point mode: the same bits under any rounding, flush-to-zero or trap setting, and
the caller's whole environment as it was after every call."""

import json
import platform
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import trellisk

from support import bits, child_env, engine_result, key_of

MACHINE = platform.machine()
pytestmark = pytest.mark.skipif(MACHINE not in ("x86_64", "aarch64"),
                                reason="the modes are set through this machine's fenv_t")

# A mode the caller sets on its thread: (rounding, flush to zero, sticky flags raised first, then every
# exception unmasked). With the traps, the flags are those that glibc raises without the x87 unit on
# x86-64, so that no x87 exception is pending once the traps are on (the C++ tests take that case).
MODES = {
    "to nearest": ("nearest", False, [], False),
    "upward": ("upward", False, [], False),
    "downward": ("downward", False, [], False),
    "toward zero": ("toward zero", False, [], False),
    "flush to zero": ("nearest", True, [], False),
    "flags raised": ("nearest", False, ["invalid", "divide by zero", "inexact"], False),
    "traps": ("nearest", False, [], True),
    "all at once": ("upward", True, ["invalid", "divide by zero"], True),
}

# Sets a mode through libm (fesetround, feraiseexcept, feenableexcept, and fesetenv for the flush bits,
# which fenv_t holds: MXCSR's FTZ and DAZ on x86-64, FPCR's FZ on AArch64), makes each call, and records
# the environment just before and just after it. Between setting the mode and putting the default back
# the script does no float arithmetic of its own, which a trap would end.
CHILD = textwrap.dedent("""
    import ctypes, ctypes.util, json, platform, struct, sys
    import numpy as np
    import trellisk
    from support import engine_result, key_of

    rounding, flush, flags, traps = json.loads(sys.argv[1])
    calls = json.loads(sys.argv[2])
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    x86 = platform.machine() == "x86_64"
    ROUNDING = ({"nearest": 0, "downward": 0x400, "upward": 0x800, "toward zero": 0xc00} if x86 else
                {"nearest": 0, "upward": 0x400000, "downward": 0x800000, "toward zero": 0xc00000})
    EXCEPT = ({"invalid": 1, "divide by zero": 4, "overflow": 8, "underflow": 16, "inexact": 32} if x86 else
              {"invalid": 1, "divide by zero": 2, "overflow": 4, "underflow": 8, "inexact": 16})
    ALL = sum(EXCEPT.values())
    DEFAULT = ctypes.c_void_p(-1)  # glibc's FE_DFL_ENV

    def environment():
        env = ctypes.create_string_buffer(32)
        libm.fegetenv(env)
        if x86:  # the x87 control word and flags, MXCSR
            control, status = struct.unpack_from("<HxxH", env.raw, 0)
            registers = [control, status & 0x3f, struct.unpack_from("<I", env.raw, 28)[0]]
            flushing = registers[2] & 0x8040 == 0x8040
        else:  # FPCR, FPSR
            registers = list(struct.unpack_from("<II", env.raw, 0))
            flushing = registers[0] & 1 << 24 != 0
        return {"rounding": libm.fegetround(), "traps": libm.fegetexcept(), "flags": libm.fetestexcept(ALL),
                "flushing": flushing, "registers": registers}

    def set_mode():
        libm.fesetenv(DEFAULT)  # no flags from before
        libm.fesetround(ROUNDING[rounding])
        if flush:
            env = ctypes.create_string_buffer(32)
            libm.fegetenv(env)
            raw = bytearray(env.raw)
            offset, bits = (28, 0x8040) if x86 else (0, 1 << 24)
            struct.pack_into("<I", raw, offset, struct.unpack_from("<I", raw, offset)[0] | bits)
            libm.fesetenv(ctypes.create_string_buffer(bytes(raw), 32))
        for name in flags:
            libm.feraiseexcept(EXCEPT[name])
        return not traps or libm.feenableexcept(ALL) != -1

    prepared = [(name, [key_of(*a) if i == 3 and name != "permutation_test_parallel" else a
                        for i, a in enumerate(args)]) for name, args in calls]
    report = []
    for name, args in prepared:
        function = engine_result if name == "engine" else getattr(trellisk, name)
        if not set_mode():
            libm.fesetenv(DEFAULT)
            print(json.dumps("no traps here"))
            sys.exit(0)
        before = environment()
        result = function(*args)
        after = environment()
        libm.fesetenv(DEFAULT)
        report.append([struct.pack("<d", result).hex(), before, after])
    print(json.dumps(report))
""")

rng = np.random.default_rng(5)
LIST_KEY = rng.random((6, 40)).tolist()
TOKENS = rng.integers(0, 40, size=30).tolist()
BELOW = -1e30  # below every statistic: no trial counts, p = 1 / (n_runs + 1)

# (name, arguments); a detect key is key_of's (dtype or None, values). Each detect rounds differently
# under each mode: float64 and long double entries and gap costs narrowed, logf, sums; the subnormal gap
# costs become 0 with flush-to-zero. The p-values' counts are known, but the division that makes each is
# inexact, rounded up (1/3) or down (1/10) to nearest; the trials run, on the bounded or the full path.
CALLS = [
    ("detect", [TOKENS, 6, 12, (None, LIST_KEY), 0.3]),
    ("detect", [TOKENS, 6, 30, ("float64", LIST_KEY), 1e-3]),
    ("detect", [TOKENS, 5, 7, ("float32", LIST_KEY), 0.1]),
    ("detect", [TOKENS, 6, 9, ("longdouble", LIST_KEY), 0.2]),
    ("detect", [[50, 60, 70], 2, 2, (None, [[0.5], [0.5]]), 1e-39]),
    ("detect", [[50, 60, 70], 2, 3, ("float16", [[0.5], [0.5]]), 3e-40]),
    ("permutation_test_parallel", [TOKENS, 6, 12, 40, BELOW, 2]),
    ("permutation_test_parallel", [TOKENS, 6, 12, 40, BELOW, 9]),
    ("permutation_test_parallel", [TOKENS, 16, 3, 40, BELOW, 3000]),
    # Every token beyond the rows: the test result's sign decides, and a subnormal one is negative.
    ("permutation_test_parallel", [[50, 60, 70], 2, 2, 40, -1e-45, 9]),
    # The engine module: a statistic with a gap cost narrowed from a double, and seeded p-values of the
    # sequential test (H / T, inexact) and of the fixed one, in steps whose deadlines are float arithmetic.
    ("engine", [TOKENS, 6, 12, ("float64", LIST_KEY), 0.3, 0, None, 1, 1]),
    ("engine", [TOKENS, 6, 12, ("float32", LIST_KEY), 0.0, 99, 3, 7, 2]),
    ("engine", [TOKENS, 6, 9, ("float16", LIST_KEY), 0.0, 9, None, 8, 2]),
]


def call_here(name, args):
    if name != "permutation_test_parallel":
        args = args[:3] + [key_of(*args[3])] + args[4:]
    if name == "engine":
        return engine_result(*args)
    return getattr(trellisk, name)(*args)


@pytest.fixture(scope="module")
def expected():
    return [bits(call_here(name, args)).hex() for name, args in CALLS]


def run_child(mode, trials):
    return subprocess.run([sys.executable, "-c", CHILD, json.dumps(MODES[mode]), json.dumps(CALLS)],
                          env=child_env(TRELLISK_TRIALS=trials), capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("trials", [None, "full"], ids=["bounded trials", "full trials"])
@pytest.mark.parametrize("mode", list(MODES))
def test_results_and_the_callers_environment_whatever_its_mode(mode, trials, expected):
    done = run_child(mode, trials)
    assert done.returncode == 0, done.stderr[-2000:] or f"child ended with {done.returncode}"
    report = json.loads(done.stdout)
    if report == "no traps here":
        pytest.skip("this processor does not trap on floating-point exceptions")
    assert [got for got, _, _ in report] == expected
    assert [after for _, _, after in report] == [before for _, before, _ in report]
    # The mode was really in force around the calls.
    rounding, flush, flags, traps = MODES[mode]
    for _, before, _ in report:
        assert ((before["rounding"] != 0, before["flushing"], before["flags"] != 0, before["traps"] != 0) ==
                (rounding != "nearest", flush, bool(flags), traps))

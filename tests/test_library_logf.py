"""Bounded trials on a C library whose logf is not monotone: the full path's p-values from the first call on."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import child_env

# The library's logarithm, made 40 times lower on part of (0, 1): no longer monotone, as a careless
# libm could be. Preloaded into a child, it is the logf of every call there, full path and bounded.
NON_MONOTONE_LOGF = textwrap.dedent("""
    #include <math.h>

    float logf(float x) {
        float y = (float)log((double)x);
        return x > 0.5f && x < 0.6f ? 40.0f * y : y;
    }
""")

# A test result at the median of the statistic under this logf, then the p-value of a first call (too
# few trials to have the approximation proven), of a call with trials enough for the proof, and of a
# call after it.
CHILD = textwrap.dedent("""
    import json
    import numpy as np
    import trellisk

    n, k, vocab_size = 32, 20, 64
    rng = np.random.default_rng(7)
    tokens = rng.integers(0, vocab_size, size=24).tolist()
    keys = [(rng.integers(0, 2**24, size=(n, vocab_size)) * 2.0**-24).astype(np.float32) for _ in range(21)]
    t = float(np.median([trellisk.detect(tokens, n, k, key, 0.0) for key in keys]))
    p = [trellisk.permutation_test_parallel(tokens, n, k, vocab_size, t, n_runs) for n_runs in (999, 30000, 999)]
    print(json.dumps(p))
""")


@pytest.fixture(scope="module")
def preload(tmp_path_factory):
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        if os.environ.get("CI"):
            pytest.fail("no C compiler to build the preloaded logf with")
        pytest.skip("no C compiler to build the preloaded logf with")
    directory = tmp_path_factory.mktemp("logf")
    (directory / "logf.c").write_text(NON_MONOTONE_LOGF)
    library = directory / "liblogf.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(directory / "logf.c"), "-lm"],
                   check=True, capture_output=True)
    return str(library)


def p_values(preload, trials):
    env = child_env(TRELLISK_TRIALS=trials)
    env["LD_PRELOAD"] = os.pathsep.join(filter(None, [env.get("LD_PRELOAD"), preload]))
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout)


# The bound from each token's largest entry holds only for a logf that is monotone (to within its
# widening), which the proof measures with the approximation: until then the trials must do without it.
# Taken on the first call, it put every trial above the median (p = 0.001).
def test_p_values_follow_the_full_path_before_and_after_the_proof(preload):
    full = p_values(preload, "full")
    bounded = p_values(preload, None)
    assert all(0.25 < p < 0.75 for p in full), full
    assert all(0.25 < p < 0.75 for p in bounded), bounded

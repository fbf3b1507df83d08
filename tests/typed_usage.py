# Calls of trellisk that a type checker must accept, and misuses it must reject (marked by ignores).
# Checked by test_stubs.py with --warn-unused-ignores: a misuse that is not reported fails the check.
# Never executed.
import array
from typing import List

import numpy as np

import trellisk


def accepted() -> List[float]:
    key = [[0.9, 0.0], [0.0, 0.9]]
    results: List[float] = [
        trellisk.detect([0, 1], 2, 2, key, 1.0),
        trellisk.detect(tokens=(0, 1), n=2, k=2, xi=key, gamma=1),
        trellisk.detect(range(2), 2, 2, [(0.5, 1), [True, 0.25]], 0.0),
        trellisk.detect(b"\x00\x01", np.int64(2), 2, key, np.float32(0.5)),
        trellisk.detect([np.int32(0), True], 2, 2, key, 0.0),
        trellisk.detect(np.array([0, 1]), 2, 2, np.zeros((2, 2), dtype=np.float32), 0.0),
        trellisk.detect(array.array("q", [0, 1]), 2, 2, [np.zeros(2), array.array("d", [0.5])], 0.0),
        trellisk.detect(memoryview(bytearray(2)), 2, 2, key, 0.0),
        trellisk.permutation_test_parallel([0, 1], 2, 2, 2, -4.6, 999),
        trellisk.permutation_test_parallel(
            tokens=np.arange(2), n=2, k=2, vocab_size=2, test_result=np.float64(-4.6), n_runs=99
        ),
    ]
    names: List[str] = trellisk.__all__
    return results + [float(len(names))]


def rejected() -> None:
    key = [[0.5]]
    trellisk.detect("ab", 1, 1, key, 0.0)  # type: ignore[arg-type]
    trellisk.detect(5, 1, 1, key, 0.0)  # type: ignore[arg-type]
    trellisk.detect([0.5], 1, 1, key, 0.0)  # type: ignore[list-item]
    trellisk.detect([0], 1.0, 1, key, 0.0)  # type: ignore[arg-type]
    trellisk.detect([0], 1, "1", key, 0.0)  # type: ignore[arg-type]
    trellisk.detect([0], 1, 1, [0.5], 0.0)  # type: ignore[list-item]
    trellisk.detect([0], 1, 1, [["0.5"]], 0.0)  # type: ignore[list-item]
    trellisk.detect([0], 1, 1, key, "0.0")  # type: ignore[arg-type]
    trellisk.detect([0], 1, 1, key, None)  # type: ignore[arg-type]
    trellisk.detect([0], 1, 1, key)  # type: ignore[call-arg]
    trellisk.detect([0], 1, 1, key, 0.0, 0.0)  # type: ignore[call-arg]
    trellisk.detect([0], 1, 1, key, gamma=0.0, g=1)  # type: ignore[call-arg]
    trellisk.permutation_test_parallel([0], 1, 1, 1, -1.0)  # type: ignore[call-arg]
    trellisk.permutation_test_parallel([0], 1, 1, 1.5, -1.0, 99)  # type: ignore[arg-type]
    trellisk.permutation_test_parallel([0], 1, 1, 1, -1.0, n_runs=9.9)  # type: ignore[arg-type]
    trellisk.permutation_test_parallel([0], 1, 1, 1, test_result="x", n_runs=9)  # type: ignore[arg-type]
    p: str = trellisk.permutation_test_parallel([0], 1, 1, 1, -1.0, 9)  # type: ignore[assignment]
    s: int = trellisk.detect([0], 1, 1, key, 0.0)  # type: ignore[assignment]
    trellisk.no_such_function()  # type: ignore[attr-defined]

"""A slow, independent statistic written from the recurrence, for checking the module bit for bit.

Every step is rounded to single precision: an operation in double precision
on two single-precision values, rounded once to single precision, equals the
single-precision operation. The logarithm is the C library's logf, called
through ctypes, because the module uses it too.
"""

import ctypes
import ctypes.util
import math
import struct

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]

INF = math.inf


def f32(x):
    """Round a Python float to the nearest single-precision value."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(INF, x)


def logf(x):
    return float(_libm.logf(x))


def nan_min(x, y):
    if math.isnan(x):
        return y
    return y if y < x else x


def pairing_cost(token, row):
    if token < 0 or token >= len(row):
        return INF
    u = row[token]
    if u >= 1.0:
        return INF
    return logf(f32(1.0 - u))


def levenshtein(window, rows, gamma):
    m, c = len(window), len(rows)
    table = [[0.0] * (c + 1) for _ in range(m + 1)]
    for j in range(c + 1):
        table[0][j] = f32(j * gamma)
    for e in range(1, m + 1):
        table[e][0] = f32(e * gamma)
        for j in range(1, c + 1):
            a = f32(table[e - 1][j] + gamma)
            b = f32(table[e][j - 1] + gamma)
            d = f32(pairing_cost(window[e - 1], rows[j - 1]) + table[e - 1][j - 1])
            table[e][j] = nan_min(nan_min(a, b), d)
    return table[m][c]


def located_statistic(tokens, n, k, xi, gamma):
    """The statistic on already narrowed inputs (entries and gamma single precision), and its cell
    (start, shift): the earliest of the fold that holds it, None when there is no cell or every one is NaN."""
    windows = len(tokens) - k + 1
    if windows == 0 or n == 0:
        return INF, None
    result, cell = None, None
    for s in range(windows):
        for i in range(n):
            rows = [xi[(i + l) % n] for l in range(k)]
            score = levenshtein(tokens[s:s + k], rows, gamma)
            if result is None or math.isnan(result) or score < result:
                cell = (s, i)
            result = score if result is None else nan_min(result, score)
    return result, None if math.isnan(result) else cell


def detection_statistic(tokens, n, k, xi, gamma):
    """The statistic on already narrowed inputs (entries and gamma single precision)."""
    return located_statistic(tokens, n, k, xi, gamma)[0]


def detect(tokens, n, k, xi, gamma):
    """What trellisk.detect returns for in-limit arguments of plain Python values: a NaN result is
    always float('nan') itself, whichever NaN the arithmetic made."""
    result = detection_statistic(list(tokens), n, k, [[f32(u) for u in row] for row in xi], f32(gamma))
    return math.nan if math.isnan(result) else result

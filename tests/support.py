"""Small helpers shared by the tests."""

import gc
import importlib.metadata
import os
import struct
import sys
from pathlib import Path

import numpy as np

import trellisk
from trellisk_corpus import _engine


def bits(x):
    """The float's bits: -0.0 differs from +0.0, and one NaN from another (every NaN that the
    module returns is that of float('nan'))."""
    return struct.pack("<d", x)


def child_env(**settings):
    """The environment of a fresh interpreter that imports this trellisk and these helpers, with each
    variable of `settings` set to its value, or unset where that is None."""
    env = dict(os.environ)
    for name, value in settings.items():
        env.pop(name, None)
        if value is not None:
            env[name] = value
    module_dir = os.path.dirname(os.path.abspath(trellisk.__file__))
    env["PYTHONPATH"] = os.pathsep.join([module_dir] + [p for p in sys.path if p])
    return env


def key_of(kind, values):
    """A key of the given values: as lists for kind None, else an array of that dtype. Long doubles are
    put just off the midpoints between float32s, so that how float() rounds them to a double (on the x87
    unit, on x86-64) decides the float32 they narrow to."""
    if kind == "longdouble":
        low = np.array(values, dtype=np.float32)
        middle = (low.astype(np.float64) + np.nextafter(low, np.float32(np.inf)).astype(np.float64)) / 2
        off = np.where(np.arange(low.size).reshape(low.shape) % 2 == 0, 1, -1) * np.longdouble(2.0**-60)
        return middle.astype(np.longdouble) * (1 + off)
    return np.array(values, dtype=kind) if kind else values


class Index:
    """Has only the index protocol."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    """Has only the float protocol."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def owned_objects(*roots):
    """The objects reachable from a call's arguments (through lists, tuples, dict values, instance
    attributes and the bases of NumPy arrays) whose reference counts only the call could change:
    not the shared ones (small ints, the empty tuple, text, None, types)."""
    found = {}
    pending = list(roots)
    while pending:
        obj = pending.pop()
        if id(obj) in found or obj is None or isinstance(obj, (bool, str, bytes, type)):
            continue
        if isinstance(obj, int) and -5 <= obj <= 256 or type(obj) is tuple and not obj:
            continue
        found[id(obj)] = obj
        if isinstance(obj, (list, tuple)):
            pending.extend(obj)
        elif isinstance(obj, dict):
            pending.extend(obj.values())
        elif isinstance(obj, np.ndarray):
            pending.extend([] if obj.base is None else [obj.base])
        else:
            pending.extend(getattr(obj, "__dict__", {}).values())
    return list(found.values())


def count_changes(call, objects):
    """Runs call() and returns what it returned (or the type of the exception it raised) and the
    (object, before, after) reference counts that it changed. The collector is off meanwhile: a
    collection could free unrelated garbage that refers to the objects."""
    gc.disable()
    try:
        before = [sys.getrefcount(o) for o in objects]
        try:
            outcome = call()
        except Exception as error:
            outcome = type(error)  # not the exception: its traceback holds the frames' locals
        after = [sys.getrefcount(o) for o in objects]
    finally:
        gc.enable()
    return outcome, [(o, b, a) for o, b, a in zip(objects, before, after) if a != b]


def installed_distribution():
    """The trellisk distribution when the module under test comes from an installed wheel, else None."""
    try:
        distribution = importlib.metadata.distribution("trellisk")
    except importlib.metadata.PackageNotFoundError:
        return None
    if Path(distribution.locate_file("")).resolve() != Path(trellisk.__file__).resolve().parent:
        return None  # the module under test is a build tree's, not this installation's
    return distribution


def engine_result(tokens, n, k, key, gamma, n_runs, stop_after, seed, column):
    """Field `column` of the engine's row for one sequence (1: its statistic, 2: its p-value)."""
    scoring = _engine.Engine(key, n, window=k, gamma=gamma, n_runs=n_runs, stop_after=stop_after, seed=seed)
    scoring.add(np.array(tokens, dtype=np.int64), np.array([0, len(tokens)], dtype=np.int64), 0)
    rows = []
    while scoring.pending:
        rows += scoring.step(1.0)
    return rows[0][column]

"""`trellisk show`: where one sequence follows its key, as a table of its best alignment and a picture.

The table is the alignment of the window that gives the statistic, step by step: each step pairs a
token with a key row at its pairing cost, or leaves one of them unpaired at the gap cost. Its totals
are the cells of the alignment's table, printed as the shortest text that reads back as the same
float32: a first run of gaps costs e * gamma after e of them, and every later total is the one before
plus the step's cost, rounded to single precision, as the kernels add them. The last is the statistic.

The picture (Matplotlib, the extra [plot]) draws every window's statistic along the sequence, the 1%
quantile of the statistics of null trials (keys drawn as the permutation test draws them, from the
streams of the seed and the row) and the window that was found.
"""

import dataclasses
import os
from typing import Any, List, Optional, Tuple

import numpy as np

from . import _engine
from .engine import key_in_place
from .errors import UsageError
from .files import atomic_write
from .inputs import Row, Source
from .reasons import EMPTY, outside, shorter_than_window
from .settings import Settings

PLOT_NEEDS = "Matplotlib, which is not installed (pip install matplotlib, or the extra trellisk[plot])"
# The null's quantile drawn as a line: statistics below it have p-values of about 1% or less.
QUANTILE = 0.01

Step = Tuple[str, Optional[int], Optional[int], float, float]  # kind, position, row, cost, total


@dataclasses.dataclass
class Shown:
    """What `show` found for one row."""

    index: int
    id: Any
    tokens: np.ndarray
    k: int
    n: int
    gamma: float
    statistic: float
    start: Optional[int]  # the statistic's cell; None when every cell is NaN
    shift: Optional[int]
    steps: List[Step]
    windows: Optional[List[float]]  # every window's statistic, when asked for
    nulls: List[float]  # the statistics of the null trials
    seed: int


def f32(value: float) -> str:
    """The shortest text that reads back as the same float32."""
    return str(np.float32(value))


def problem_of(tokens: np.ndarray, settings: Settings) -> Optional[str]:
    """Why the row cannot be scored, in the words of the scored output's error column; None when it can."""
    length = len(tokens)
    if length == 0:
        return EMPTY
    if tokens.max() >= settings.vocab_size or (tokens.dtype.kind == "i" and tokens.min() < 0):
        position = int(np.flatnonzero((tokens < 0) | (tokens >= settings.vocab_size))[0])
        return outside(position, int(tokens[position]), settings.vocab_size)
    k = length if settings.window is None else settings.window
    if k > length:
        return shorter_than_window(length, k)
    return None


def find_row(source: Source, index: int) -> Row:
    """Row `index` of the input (0-based), its text made token ids; UsageError when the input is shorter."""
    row = source.row(index)
    if row is None:
        rows = source.rows or 0
        raise UsageError(f"--row {index} is beyond the input's {rows:,} row{'s' if rows != 1 else ''}")
    return row


def inspect(settings: Settings, key: np.ndarray, index: int, id_: Any, tokens: np.ndarray, *, trials: int,
            windows: bool, seed: Optional[int] = None) -> Shown:
    """The located statistic, its alignment, and (as asked) every window's statistic and `trials` null
    statistics, from the engine module. Requires a row that can be scored (problem_of is None)."""
    engine = _engine.Engine(key_in_place(key), settings.n, window=settings.window, gamma=settings.gamma,
                            seed=seed)
    tokens = np.ascontiguousarray(tokens, dtype=tokens.dtype.newbyteorder("="))
    statistic, start, shift, steps, statistics, nulls = engine.inspect(tokens, index, trials=trials,
                                                                       windows=windows)
    k = len(tokens) if settings.window is None else settings.window
    return Shown(index, id_, tokens, k, settings.n, settings.gamma, statistic, start, shift, steps, statistics,
                 nulls, engine.seed)


def table(shown: Shown) -> str:
    """The best window's alignment as text: one line a step, and what it adds up to."""
    name = f"row {shown.index}" + (f" (id {shown.id})" if shown.id is not None else "")
    lines = [f"{name}: {len(shown.tokens):,} tokens, window k = {shown.k:,}, n = {shown.n:,}, "
             f"gamma {f32(shown.gamma)}"]
    if shown.start is None:
        lines.append(f"statistic {f32(shown.statistic)}: every cell of the score table is NaN, so no window "
                     "gives it and there is no alignment to show")
        return "\n".join(lines) + "\n"
    lines.append(f"statistic {f32(shown.statistic)}: the window of tokens {shown.start:,} .. "
                 f"{shown.start + shown.k - 1:,}, aligned from key row {shown.shift:,}")
    header = f"{'position':>9} {'token':>9} {'key row':>8} {'cost':>14} {'total':>14}"
    lines += ["", header]
    for kind, position, row, cost, total in shown.steps:
        token = "-" if position is None else str(int(shown.tokens[position]))
        note = {"pair": "", "token": "  token unpaired", "row": "  key row unpaired"}[kind]
        lines.append(f"{'-' if position is None else position:>9} {token:>9} {'-' if row is None else row:>8} "
                     f"{f32(cost):>14} {f32(total):>14}{note}")
    pairs = sum(kind == "pair" for kind, *_ in shown.steps)
    lines += ["", f"{pairs} of {shown.k} tokens paired; the totals add up the costs in float32, the last is the "
                  "statistic"]
    return "\n".join(lines) + "\n"


def null_quantile(shown: Shown) -> Optional[float]:
    return float(np.quantile(np.array(shown.nulls, dtype=np.float64), QUANTILE)) if shown.nulls else None


def draw(shown: Shown, path: str, force: bool = False) -> None:
    """The picture, written to `path` whole or not at all: every window's statistic along the sequence (for
    a window shorter than it) or the null's spread (for one window), the null's 1% quantile, the window found."""
    plt = pyplot()
    quantile = null_quantile(shown)
    fig, ax = plt.subplots(figsize=(8, 4.2), dpi=100)
    if shown.windows is not None and len(shown.windows) > 1:
        starts = np.arange(len(shown.windows))
        ax.plot(starts, shown.windows, color="#1f6fb4", linewidth=1,
                label=f"statistic of the {shown.k} tokens from here")
        if shown.start is not None:
            ax.axvspan(shown.start, shown.start + shown.k - 1, color="#1f6fb4", alpha=0.12, label="the window found")
            ax.plot([shown.start], [shown.statistic], "o", color="#1f6fb4")
        ax.set_xlabel("first token of the window")
        ax.set_ylabel("statistic (lower: follows the key)")
        if quantile is not None:
            ax.axhline(quantile, color="#d9822b", linestyle="--", linewidth=1,
                       label=f"null's 1% quantile ({len(shown.nulls)} trials)")
    else:
        ax.hist(shown.nulls, bins=min(40, max(5, len(shown.nulls) // 8)), color="#cccccc",
                label=f"null statistics ({len(shown.nulls)} trials)")
        if quantile is not None:
            ax.axvline(quantile, color="#d9822b", linestyle="--", linewidth=1, label="null's 1% quantile")
        ax.axvline(shown.statistic, color="#1f6fb4", linewidth=2, label="the statistic of the sequence")
        ax.set_xlabel("statistic (lower: follows the key)")
        ax.set_ylabel("trials")
    where = "" if shown.start is None else f": tokens {shown.start} .. {shown.start + shown.k - 1}, from key row " \
                                            f"{shown.shift}"
    ax.set_title(f"row {shown.index}, statistic {f32(shown.statistic)}{where}", fontsize=10)
    ax.legend(loc="best", frameon=False, fontsize=8)
    ax.spines[["top", "right"]].set_visible(False)
    fig.tight_layout()
    try:
        with atomic_write(path, "wb", replace=force) as out:
            fig.savefig(out, format="png")
    except FileExistsError:
        raise UsageError(f"{path} exists: pass --force to overwrite it") from None
    finally:
        plt.close(fig)


def pyplot() -> Any:
    """matplotlib.pyplot on a backend that draws to files; UsageError saying what to install without it."""
    try:
        import matplotlib
    except ImportError:
        raise UsageError(f"drawing a picture needs {PLOT_NEEDS}") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def picture_problem(path: str, force: bool) -> Optional[UsageError]:
    """Why the picture cannot be drawn, before anything is computed: a file that exists without --force
    is refused at once (raised), a missing Matplotlib returned, so that the table is shown all the same."""
    if not force and os.path.lexists(path):
        raise UsageError(f"{path} exists: pass --force to overwrite it")
    try:
        pyplot()
    except UsageError as problem:
        return problem
    return None

"""Records: what a run writes for each input row, scored or failed, with the output's columns in order."""

from typing import Any, Callable, Dict, Optional, TypedDict

from .settings import Settings

# The columns of a record, in output order; `id` is left out of outputs whose input has no ids.
COLUMNS = ("index", "id", "length", "k", "n", "statistic", "start", "shift", "p_value", "n_runs", "trials", "error")
# The columns only a run that locates writes (a record always holds them, None without locate).
LOCATED = ("start", "shift")


class Record(TypedDict):
    """One sequence's result. A row that could not be scored has its reason in `error` and None for
    every number; a scored row has error None."""

    index: int  # 0-based position in the input
    id: Any  # the input's id, or None
    length: Optional[int]
    k: Optional[int]
    n: Optional[int]
    statistic: Optional[float]
    start: Optional[int]  # with locate: the first token of the window that gives the statistic
    shift: Optional[int]  # with locate: the key row at which that window's alignment starts
    p_value: Optional[float]  # None with n_runs 0
    n_runs: Optional[int]
    trials: Optional[int]  # trials counted: fewer than n_runs when a sequential test stopped early
    error: Optional[str]


# Told of every row as it is scored, with the row's record.
OnRow = Optional[Callable[[Record], None]]


def failed(index: int, id_: Any, error: str) -> Record:
    """The record of a row that could not be scored: its reason, and None for every number."""
    record: Dict[str, Any] = dict.fromkeys(COLUMNS)
    record.update(index=index, id=id_, error=error)
    return record  # type: ignore[return-value]


def scored(index: int, id_: Any, length: int, k: int, settings: Settings, computed: Dict[str, Any]) -> Record:
    """The record of a scored row: what the settings and the row say, and the columns `computed` for it
    (statistic, p_value, trials, and start and shift with locate), in COLUMNS order."""
    record: Dict[str, Any] = {"index": index, "id": id_, "length": length, "k": k, "n": settings.n,
                              "n_runs": settings.n_runs, "start": None, "shift": None, "error": None, **computed}
    return {name: record[name] for name in COLUMNS}  # type: ignore[return-value]

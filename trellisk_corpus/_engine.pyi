"""Types of the compiled corpus engine (src/lib/engine_module.cpp)."""

from typing import Any, List, Optional, Tuple

# (index, statistic, p_value, trials, problem, start, shift): the numbers are None where problem is not;
# start and shift, the statistic's cell, are None without locate or a cell.
Row = Tuple[int, Optional[float], Optional[float], Optional[int], Optional[Tuple[Any, ...]], Optional[int],
            Optional[int]]

# (kind, position, row, cost, total): kind "pair", "token" (row None) or "row" (position None).
Step = Tuple[str, Optional[int], Optional[int], float, float]

class Engine:
    def __init__(self, key: Any, n: int, *, window: Optional[int] = ..., gamma: float = ..., n_runs: int = ...,
                 stop_after: Optional[int] = ..., seed: Optional[int] = ..., threads: Optional[int] = ...,
                 locate: bool = ...) -> None: ...
    def add(self, tokens: Any, offsets: Any, first_index: int) -> None: ...
    def step(self, seconds: float) -> List[Row]: ...
    def inspect(self, tokens: Any, index: int, *, trials: int = ..., windows: bool = ...) -> Tuple[
        float, Optional[int], Optional[int], List[Step], Optional[List[float]], List[float]]: ...
    @property
    def pending(self) -> int: ...
    @property
    def threads(self) -> int: ...
    @property
    def seed(self) -> int: ...
    @property
    def trials_run(self) -> int: ...

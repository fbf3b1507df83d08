"""A one-line progress bar on standard error: sequences done, their rate and the time left."""

import sys
import time
from typing import IO, Optional


def _duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    if seconds >= 3600:
        return f"{seconds // 3600}h{seconds % 3600 // 60:02d}m"
    if seconds >= 60:
        return f"{seconds // 60}m{seconds % 60:02d}s"
    return f"{seconds}s"


class Progress:
    """Redrawn at most five times a second; draws nothing when disabled."""

    def __init__(self, total: Optional[int], enabled: bool, stream: Optional[IO] = None, done: int = 0):
        self.total, self.enabled, self.stream = total, enabled, stream or sys.stderr
        self.done = self.skipped = done  # rows finished by an earlier run do not count in the rate
        self.started = time.perf_counter()
        self.drawn = 0.0
        self.width = 0

    def advance(self, rows: int) -> None:
        self.done += rows
        now = time.perf_counter()
        if self.enabled and (now - self.drawn >= 0.2 or self.done == self.total):
            self.drawn = now
            self._draw(now)

    def _draw(self, now: float) -> None:
        elapsed = max(now - self.started, 1e-9)
        rate = (self.done - self.skipped) / elapsed
        line = f"{self.done:,}" + (f"/{self.total:,}" if self.total is not None else "") + " sequences"
        if self.total:
            line = f"{100 * self.done / self.total:3.0f}% " + line
        line += f"  {rate:,.1f}/s  {_duration(elapsed)} elapsed"
        if self.total is not None and rate > 0:
            line += f"  {_duration((self.total - self.done) / rate)} left"
        self.stream.write("\r" + line.ljust(self.width))
        self.stream.flush()
        self.width = len(line)

    def close(self) -> None:
        if self.enabled and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()

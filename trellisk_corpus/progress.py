"""Progress on standard error: a one-line bar on a terminal, or a line every so often in a log.

Both keep moving while a long shard is scored: a thread redraws the bar every second (elapsed time and
the estimate left go on) and writes the log's lines on time, whether or not a row has finished.
"""

import sys
import threading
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
    """mode "bar" redraws one line in place, "lines" writes a line every `every` seconds, "off" writes nothing."""

    def __init__(self, total: Optional[int], mode: str, stream: Optional[IO] = None, done: int = 0,
                 every: float = 60.0):
        self.total, self.mode, self.stream, self.every = total, mode, stream or sys.stderr, every
        self.done = self.skipped = done  # rows finished by an earlier run do not count in the rate
        self.started = time.perf_counter()
        self.drawn = 0.0
        self.width = 0
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.ticker: Optional[threading.Thread] = None
        if mode != "off":
            self.ticker = threading.Thread(target=self._tick, name="trellisk-progress", daemon=True)
            self.ticker.start()

    def advance(self, rows: int) -> None:
        if self.mode == "off":
            self.done += rows
            return
        with self.lock:
            self.done += rows
            now = time.perf_counter()
            if self.mode == "bar" and (now - self.drawn >= 0.2 or self.done == self.total):
                self._draw(now)

    def _tick(self) -> None:
        period = 1.0 if self.mode == "bar" else self.every
        while not self.stopped.wait(period):
            with self.lock:
                if self.mode == "bar":
                    self._draw(time.perf_counter())
                else:
                    self.stream.write(f"trellisk score: {self._line(time.perf_counter())}\n")
                    self.stream.flush()

    def _line(self, now: float) -> str:
        elapsed = max(now - self.started, 1e-9)
        rate = (self.done - self.skipped) / elapsed
        line = f"{self.done:,}" + (f"/{self.total:,}" if self.total is not None else "") + " sequences"
        if self.total:
            line = f"{100 * self.done / self.total:3.0f}% " + line
        line += f"  {rate:,.1f}/s  {_duration(elapsed)} elapsed"
        if self.total is not None and rate > 0:
            line += f"  {_duration((self.total - self.done) / rate)} left"
        return line

    def _draw(self, now: float) -> None:
        self.drawn = now
        line = self._line(now)
        self.stream.write("\r" + line.ljust(self.width))
        self.stream.flush()
        self.width = len(line)

    def close(self) -> None:
        self.stopped.set()
        if self.ticker is not None:
            self.ticker.join()
        with self.lock:
            if self.mode == "bar" and self.width:
                self.stream.write("\r" + " " * self.width + "\r")
                self.stream.flush()
                self.width = 0

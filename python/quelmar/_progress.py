"""Progress of long operations: a tqdm bar with rate and ETA on a terminal when tqdm is installed,
plain lines otherwise (logs and pipes stay readable)."""

from __future__ import annotations

import shutil
import sys
import time
from typing import Any, Optional, TextIO


class LineProgress:
    """One line per update (at most one a second, and the last), with rate and ETA."""

    def __init__(self, what: str, total: Optional[int], unit: str, stream: TextIO, min_interval: float = 1.0):
        self.what, self.total, self.unit, self.stream = what, total, unit, stream
        self.done = 0
        self.start = time.monotonic()
        self.last_print = float("-inf")
        self.min_interval = min_interval
        self.closed = False
        self.stopped = False  # set when the work was stopped: the last line says so instead of "done"

    def line(self) -> str:
        elapsed = max(time.monotonic() - self.start, 1e-9)
        if not self.unit:  # a step without a count: how long it has run
            return f"{self.what}: {elapsed:.0f}s"
        rate = self.done / elapsed
        text = f"{self.what}: {self.done}"
        if self.total:
            text += f"/{self.total} {self.unit} ({100.0 * self.done / self.total:.0f}%)"
        else:
            text += f" {self.unit}"
        text += f", {rate:,.0f} {self.unit}/s"
        if self.total and rate > 0 and self.done < self.total:
            text += f", ETA {(self.total - self.done) / rate:.0f}s"
        return text

    def update(self, n: int = 1) -> None:
        self.done += n
        now = time.monotonic()
        if now - self.last_print >= self.min_interval:
            self.last_print = now
            print(self.line(), file=self.stream, flush=True)

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            print(self.line() + (", stopped" if self.stopped else ", done"), file=self.stream, flush=True)


def bar(enabled: Any, what: str, total: Optional[int] = None, unit: str = "rows",
        stream: Optional[TextIO] = None) -> Any:
    """A progress object with update(n) and close(). `enabled` may be True or "lines" (never a bar)."""
    out = stream if stream is not None else sys.stderr
    if enabled != "lines" and out.isatty():
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            # A terminal that reports no size (some pseudo-terminals) gets the usual 80 columns.
            width = shutil.get_terminal_size().columns
            if not unit:  # a step without a count: its name and how long it has run
                return tqdm(total=None, desc=what, file=out, ncols=width, bar_format="{desc}: {elapsed}")
            return tqdm(total=total or None, desc=what, unit=unit, unit_scale=not total or total >= 10000,
                        file=out, ncols=width)
    return LineProgress(what, total, unit, out)


def update_to(progress: Any, done: int, total: int) -> None:
    """Moves a bar to `done` of `total` (a total learned only while the work runs)."""
    if total and progress.total != total:
        progress.total = total
        if hasattr(progress, "refresh"):
            progress.refresh()
    current = progress.n if hasattr(progress, "n") else progress.done
    if done > current:
        progress.update(done - current)

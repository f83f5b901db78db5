"""A progress bar on standard error for the command-line tool, when tqdm is installed."""

from __future__ import annotations

import sys
from types import TracebackType
from typing import Any, Self, TextIO

from tarnkit._extras import import_extra
from tarnkit.errors import MissingExtraError

# Work that ends sooner than this never shows a bar: the bar is for waits a person notices.
SHOW_AFTER_SECONDS = 2.0


class Progress:
    """Counts bytes of a file worked through; draws nothing unless tqdm is there and `stream` is a terminal."""

    def __init__(self, total: int | None, description: str, *, stream: TextIO | None = None,
                 delay: float = SHOW_AFTER_SECONDS) -> None:
        self._bar: Any = None
        try:
            tqdm = import_extra("tqdm", "progress", "a progress bar")
        except MissingExtraError:
            return  # the bar is a comfort, never a need
        # No monitor thread: it only tunes the refresh of loops that stall, which these updates are not.
        tqdm.tqdm.monitor_interval = 0
        # disable=None: tqdm turns itself off when the stream is not a terminal (a pipe, a file,
        # a CI log), so scripts and logs never get carriage-return clutter.
        self._bar = tqdm.tqdm(total=total, desc=description, unit="B", unit_scale=True, unit_divisor=1024,
                              file=stream if stream is not None else sys.stderr, disable=None, delay=delay,
                              leave=False, dynamic_ncols=True)

    @property
    def drawing(self) -> bool:
        return self._bar is not None and not self._bar.disable

    def update(self, amount: int) -> None:
        if self._bar is not None:
            self._bar.update(amount)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

"""Searching depth after depth: to a depth, reporting each one, or within a
time budget that holds whatever the table answers at once."""

from __future__ import annotations

import time
from collections.abc import Callable, Iterator

from ._native import native

# How much longer the next depth is assumed to take than the last one, until
# two depths have been timed.
_FIRST_GROWTH = 6.0
_MIN_GROWTH = 1.5
_MAX_GROWTH = 30.0
# When a search is abandoned (time.monotonic()), or None.
Deadline = float | None


def deepen[T](
    step: Callable[[int, Deadline], T],
    depths: int,
    seconds: float | None,
    clock: Callable[[], float],
) -> Iterator[T]:
    """``step(1)``, ``step(2)``, ... up to ``depths``. With ``seconds``, no
    depth is started that cannot be expected to finish within the budget,
    judged by how the times of the previous depths grew, and a depth that
    runs past the budget all the same is abandoned where it is: the searches
    stop at the deadline they are given (whatever the table answers at once,
    a deeper depth can take long). Depth 1 always runs to its end."""
    started = clock()
    deadline = None if seconds is None else time.monotonic() + seconds
    previous: float | None = None
    last = 0.0
    for depth in range(1, depths + 1):
        if seconds is not None and depth > 1:
            growth = (
                _FIRST_GROWTH
                if not previous
                else min(max(last / previous, _MIN_GROWTH), _MAX_GROWTH)
            )
            if clock() - started + last * growth > seconds:
                return
        before = clock()
        try:
            result = step(depth, None if depth == 1 else deadline)
        except native.DeadlinePassed:
            return
        previous, last = (last or None), max(clock() - before, 1e-9)
        yield result


def check_budget(seconds: float | None, max_depth: int) -> None:
    if seconds is not None and not seconds > 0:
        raise ValueError(f"seconds must be positive, got {seconds!r}")
    if max_depth < 1:
        raise ValueError(f"max_depth must be 1 or more, got {max_depth!r}")


def last_of[T](results: Iterator[T], on_depth: Callable[[T], None] | None) -> T:
    last: T | None = None
    for last in results:
        if on_depth is not None:
            on_depth(last)
    assert last is not None, "depth 1 always runs"
    return last


def to_depth[T](
    step: Callable[[int, Deadline], T], depth: int, on_depth: Callable[[T], None] | None
) -> T:
    """``step(depth)``; with ``on_depth``, every depth from 1 on, each reported."""
    if on_depth is None or depth <= 1:
        result = step(depth, None)
        if on_depth is not None:
            on_depth(result)
        return result
    return last_of(deepen(step, depth, None, time.perf_counter), on_depth)


__all__ = ["Deadline", "check_budget", "deepen", "last_of", "to_depth"]

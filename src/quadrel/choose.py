"""Choosing a move within a time budget, by iterative deepening."""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import _quadrel

from .board import EMPTY, Move, _check_board, _check_player

# How much longer the next depth is assumed to take than the last one, until
# two depths have been timed.
_FIRST_GROWTH = 6.0
_MIN_GROWTH = 1.5
_MAX_GROWTH = 30.0


@dataclass(frozen=True)
class Choice:
    """The result of a search: every move that ties for the best value, the
    value (from black's point of view) and the depth that produced them."""

    moves: list[Move]
    value: float
    depth: int


def search(board: Sequence[Sequence[int]], player: int, depth: int) -> Choice:
    """All best moves of ``player`` at a fixed ``depth`` with the open window."""
    result = _quadrel.minimax_moves(board, player, depth, -math.inf, math.inf)
    return Choice(list(result["moves"]), result["val"], depth)


def best_moves(board: Sequence[Sequence[int]], player: int, seconds: float = 1.0, *,
               max_depth: int = 60, clock: Callable[[], float] = time.perf_counter) -> Choice:
    """All best moves of ``player`` found within about ``seconds``.

    Searches depth 1, 2, 3, ... and returns the result of the deepest depth
    that completed. A depth is started only when the time it can be expected
    to take (from how the times of the previous depths grew) still fits in
    what is left of the budget, so the call rarely runs over; depth 1 is
    always searched. Each search leaves its results in the engine's table, so
    asking again for the same position is answered from it.
    """
    _check_board(board)
    _check_player(player)
    if seconds <= 0:
        raise ValueError(f"seconds must be positive, got {seconds!r}")
    if max_depth < 1:
        raise ValueError(f"max_depth must be 1 or more, got {max_depth!r}")
    # Deeper than the number of empty squares finds nothing new.
    empties = sum(cell == EMPTY for row in board[:8] for cell in row[:8])
    deepest = max(1, min(max_depth, empties))

    started = clock()
    choice = search(board, player, 1)
    previous = None
    last = clock() - started
    depth = 1
    while depth < deepest and choice.moves:
        growth = _FIRST_GROWTH if not previous else min(max(last / previous, _MIN_GROWTH), _MAX_GROWTH)
        if clock() - started + last * growth > seconds:
            break
        depth += 1
        before = clock()
        choice = search(board, player, depth)
        previous, last = last, max(clock() - before, 1e-9)
    return choice

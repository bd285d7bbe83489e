"""Best moves a user can trust: verified ties, every move's own value, and
searches within a time budget.

The engine's own list (``minimax_moves``) holds the moves that reached the
best value inside the search's window. A move searched after the best one
gets a window that only asks whether it is better; when it is not, the value
it returns is a bound, and that bound can equal the best value although the
move is worse. :func:`search` and :func:`best_moves` therefore search each
listed move once more, with a window around the best value so narrow that
only an exact tie can land inside it, and keep the moves that do.
:func:`analyse` searches every legal move with the open window and gives each
its own exact value.

The engine never passes inside its search: it scores a position whose side
to move has no move as a finished game. The package passes as a real game
does wherever it can see it: a position whose side to move has no move is
searched for the opponent (``passed``), a move after which the opponent must
pass is valued by the position after the pass, and only a position where
neither side can move is called ``finished``.
"""

from __future__ import annotations

import functools
import math
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING

from ._native import core, native
from .board import BLACK, AnyBoard, Board, Move, as_board
from .deepening import Deadline, check_budget, deepen, last_of, to_depth

_INF = math.inf
# A value beyond this many (either way) scores a finished game: the disc
# difference moved this far from 0.
FINISHED_GAME: int = native.FINISHED_GAME


def finished_discs(value: float) -> int | None:
    """The disc difference (black's discs minus white's) of a value that scores
    a finished game, None for any other value.

    >>> finished_discs(100034.0), finished_discs(-100002.0), finished_discs(7.5)
    (34, -2, None)
    """
    if value > FINISHED_GAME:
        return round(value - FINISHED_GAME)
    if value < -FINISHED_GAME:
        return round(value + FINISHED_GAME)
    return None


class _Valued:
    """What a value means: the disc difference a finished-game score stands
    for, or the engine's estimate."""

    if TYPE_CHECKING:  # a field of each result, or a property of its own

        @property
        def value(self) -> float: ...

    @property
    def discs(self) -> int | None:
        """The disc difference (black minus white) that the value scores as the
        end of a game, None for an estimate. Inside its search the engine does
        not pass: it scores a position whose side to move has no move that
        way, so a line that would go on with a pass in a real game gets such a
        score too; ``finished`` tells a real end of the game."""
        return finished_discs(self.value)


@dataclass(frozen=True)
class Choice(_Valued):
    """The result of a search: every move whose value is the best value, the
    value (from black's point of view) and the depth that produced them.

    ``passed``: the side to move had no move, so it passes, and these are its
    opponent's moves. ``finished``: the game is over (neither side can move);
    the value is its final score and there is no move. ``exact``: the
    endgame solver gave the answer, and the value is the final result with
    perfect play (empty squares to the winner), on the scale of a finished
    game.
    """

    moves: list[Move]
    value: float
    depth: int
    passed: bool = False
    finished: bool = False
    exact: bool = False


@dataclass(frozen=True)
class MoveValue(_Valued):
    """One legal move and its value (from black's point of view);
    ``finished``: the move ends the game, and the value is its final score.
    ``deeper``: the depth of an earlier, deeper search that the table
    answered the move with (it answers a shallower search with a deeper
    exact entry), None when the value is of the depth asked for."""

    move: Move
    value: float
    finished: bool = False
    deeper: int | None = None


@dataclass(frozen=True)
class Analysis(_Valued):
    """Every legal move with its own value, best first (moves of equal value
    in row-major order), searched to ``depth``. ``passed`` and ``finished``
    as for :class:`Choice`: the moves are the opponent's after a pass, or
    there are none, the game being over (``value`` is then its final score)."""

    lines: list[MoveValue]
    depth: int
    passed: bool = False
    finished: bool = False
    final: float | None = None  # the score of a finished game

    @property
    def value(self) -> float:
        """The best value, or the final score of a finished game."""
        if self.lines:
            return self.lines[0].value
        return math.nan if self.final is None else self.final

    @property
    def best(self) -> list[Move]:
        """The moves whose value is the best value."""
        return [line.move for line in self.lines if line.value == self.value]


def minimax_moves(
    board: AnyBoard, player: int, depth: int, alpha: float = -_INF, beta: float = _INF
) -> dict[str, object]:
    """The engine's search as it stands (``_quadrel.minimax_moves``), with
    checked arguments: a board of 0, 1 and 2, player 1 or 2, a depth of 0 or
    more and a window with ``alpha < beta``.

    The moves it lists reached the value inside the window; some of them can
    be only bounded by it (see :func:`search` for verified ties).
    """
    rows = as_board(board, player).rows()
    if depth < 0:
        raise ValueError(f"depth must be 0 or more, got {depth!r}")
    if not alpha < beta:
        raise ValueError(f"the window must have alpha < beta, got ({alpha!r}, {beta!r})")
    return dict(core.minimax_moves(rows, player, depth, alpha, beta))


def _final_value(pos: Board) -> float:
    """The score of a position whose side to move has no move, as the engine
    gives it: for a finished game, its final score."""
    value: float = native.minimax(pos, 0, -_INF, _INF)[1]
    return value


def _child_value(
    pos: Board, move: Move, depth: int, alpha: float, beta: float, deadline: Deadline
) -> MoveValue:
    """The value of ``move`` searched to ``depth`` (its position one ply less),
    as a game goes on: when the opponent has no answer but the mover has a
    move again, the opponent passes; when neither has, the game is over."""
    child = pos.play(move)
    if not child.has_moves():
        if child.is_over():
            return MoveValue(move, _final_value(child), finished=True)
        child = child.pass_turn()
    value: float = native.minimax(child, depth - 1, alpha, beta, deadline)[1]
    return MoveValue(move, value, deeper=_deeper_answer(child, depth, value))


def _deeper_answer(child: Board, depth: int, value: float) -> int | None:
    """The depth, counted from the move, of the deeper exact entry that
    answered the move's position with ``value`` (the search returns such an
    entry as it stands), or None."""
    entry = native.table_entry(child)
    if entry is None:
        return None
    stored, flag, stored_depth = entry
    deeper = stored_depth + 1 > depth and flag == native.FLAG_EXACT and stored == value
    return stored_depth + 1 if deeper else None


def _exact_values(
    pos: Board, moves: Sequence[Move], depth: int, deadline: Deadline
) -> list[MoveValue]:
    return [_child_value(pos, m, depth, -_INF, _INF, deadline) for m in moves]


def _best_of(values: list[MoveValue], player: int) -> list[MoveValue]:
    """``values`` sorted best first for ``player``, equal values in their order."""
    return sorted(values, key=lambda mv: -mv.value if player == BLACK else mv.value)


def _makes_a_pass(pos: Board, moves: Sequence[Move]) -> bool:
    """Whether one of the moves leaves the opponent without a move: the engine's
    own search, which does not pass, scores such a move as the end of the game."""
    return any(not pos.play(move).has_moves() for move in moves)


def _search_once(pos: Board, depth: int, deadline: Deadline = None) -> Choice:
    if not pos.has_moves():
        if pos.is_over():
            return Choice([], _final_value(pos), depth, finished=True)
        return replace(_search_once(pos.pass_turn(), depth, deadline), passed=True)
    legal = pos.legal_moves()
    if depth > 0 and _makes_a_pass(pos, legal):
        return _ranked_choice(pos, legal, depth, deadline)
    moves, value = native.minimax(pos, depth, -_INF, _INF, deadline)
    if depth == 0:
        return Choice([], value, depth)
    listed = [m for m in moves if m in legal]
    if len(listed) == 1 and len(moves) == 1:
        return Choice(listed, value, depth)
    # Only a tie lands strictly between the two neighbours of the value.
    below, above = math.nextafter(value, -_INF), math.nextafter(value, _INF)
    tied = [m for m in listed if _child_value(pos, m, depth, below, above, deadline).value == value]
    if tied:
        return Choice(tied, value, depth)
    # The list did not hold the best move (a table filled by other searches
    # can answer the position with a list of its own): every move, exactly.
    return _ranked_choice(pos, legal, depth, deadline)


def _ranked_choice(pos: Board, legal: list[Move], depth: int, deadline: Deadline) -> Choice:
    """The best of every move's exact value."""
    ranked = _best_of(_exact_values(pos, legal, depth, deadline), pos.turn)
    return Choice([mv.move for mv in ranked if mv.value == ranked[0].value], ranked[0].value, depth)


def _analyse_once(pos: Board, depth: int, deadline: Deadline = None) -> Analysis:
    if not pos.has_moves():
        if pos.is_over():
            return Analysis([], depth, finished=True, final=_final_value(pos))
        return replace(_analyse_once(pos.pass_turn(), depth, deadline), passed=True)
    values = _exact_values(pos, pos.legal_moves(), depth, deadline)
    return Analysis(_best_of(values, pos.turn), depth)


def search(
    board: AnyBoard,
    depth: int,
    *,
    player: int | None = None,
    on_depth: Callable[[Choice], None] | None = None,
) -> Choice:
    """Every best move of the side to move at ``depth``, each verified to be
    worth the best value, with that value (from black's point of view).

    ``board`` is a :class:`Board`, whose side to move is searched, or rows of
    cells with ``player`` to move. With ``on_depth``, searches depth 1, 2, ...
    up to ``depth`` and calls it with each finished depth's result (the last
    result is the same as without), so that a caller can show progress or
    keep the deepest answer when it stops the search.

    >>> import quadrel
    >>> quadrel.start_fresh()  # an empty table: earlier searches answer nothing
    >>> choice = quadrel.search(quadrel.Board().play("d3"), 4)
    >>> [quadrel.square_name(move) for move in choice.moves], choice.finished
    (['c5'], False)
    """
    pos = as_board(board, player)
    if depth < 0:
        raise ValueError(f"depth must be 0 or more, got {depth!r}")
    return to_depth(functools.partial(_search_once, pos), depth, on_depth)


def best_moves(
    board: AnyBoard,
    seconds: float = 1.0,
    *,
    player: int | None = None,
    max_depth: int = 60,
    clock: Callable[[], float] = time.perf_counter,
    on_depth: Callable[[Choice], None] | None = None,
) -> Choice:
    """All best moves of the side to move found within about ``seconds``,
    verified as :func:`search` does (``board`` and ``player`` as there).

    Searches depth 1, 2, 3, ... and returns the result of the deepest depth
    that completed. A depth is started only when the time it can be expected
    to take (from how the times of the previous depths grew) still fits in
    what is left of the budget, so the call rarely runs over; depth 1 is
    always searched. ``on_depth`` is called with each finished depth's result.
    """
    pos = as_board(board, player)
    check_budget(seconds, max_depth)
    # Deeper than the number of empty squares finds nothing new.
    depths = max(1, min(max_depth, pos.empty_count())) if not pos.is_over() else 1
    return last_of(deepen(functools.partial(_search_once, pos), depths, seconds, clock), on_depth)


def analyse(
    board: AnyBoard,
    depth: int | None = None,
    *,
    player: int | None = None,
    seconds: float | None = None,
    max_depth: int = 60,
    clock: Callable[[], float] = time.perf_counter,
    on_depth: Callable[[Analysis], None] | None = None,
) -> Analysis:
    """Every legal move of the side to move with its own exact value, best
    first (``board`` and ``player`` as :func:`search` takes them).

    Give either ``depth`` (with ``on_depth``, depths 1 to ``depth`` are searched
    in turn) or ``seconds`` (the deepest depth finished within about that
    time, as :func:`best_moves`). Each move's position is searched with the
    open window, so each value is that move's own. ``on_depth`` is called
    with each finished depth's analysis.

    >>> import quadrel
    >>> lines = quadrel.analyse(quadrel.Board(), 1).lines
    >>> [quadrel.square_name(line.move) for line in lines]
    ['d3', 'c4', 'f5', 'e6']
    """
    pos = as_board(board, player)
    if (depth is None) == (seconds is None):
        raise ValueError("give either depth or seconds")
    if depth is not None:
        if depth < 1:
            raise ValueError(f"depth must be 1 or more, got {depth!r}")
        return to_depth(functools.partial(_analyse_once, pos), depth, on_depth)
    check_budget(seconds, max_depth)
    depths = max(1, min(max_depth, pos.empty_count()))
    return last_of(deepen(functools.partial(_analyse_once, pos), depths, seconds, clock), on_depth)


__all__ = [
    "FINISHED_GAME",
    "Analysis",
    "Choice",
    "MoveValue",
    "analyse",
    "best_moves",
    "finished_discs",
    "minimax_moves",
    "search",
]

"""Perfect endgames: the engine's solver under the real rules of the game.

The specified search scores a position whose side to move has no move as a
finished game and counts only the discs. The solver plays Othello as it is
played: a side without a move passes, the game ends when neither side can
move, and the empty squares of a finished game go to the winner (the scoring
of tournaments and of published endgame test suites). Its score is the
final disc difference with perfect play by both sides, black's discs minus
white's, as every value of the package is from black's point of view.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from ._native import native
from .board import AnyBoard, Board, Move, as_board
from .errors import QuadrelError
from .search import FINISHED_GAME, Choice


class NotSolved(QuadrelError):
    """The solver's time or node budget ran out before it finished."""


@dataclass(frozen=True)
class MoveScore:
    """One legal move and its exact final score (black's discs minus white's)."""

    move: Move
    score: int


@dataclass(frozen=True)
class Solution:
    """A position solved: ``score``, the final disc difference with perfect
    play (black minus white, the empty squares of a finished game going to
    the winner); every best move; the principal line to the end of the game
    from the first best move (None for a pass); with ``every_move``, each
    legal move's exact score, best first.

    ``passed``: the side to move had no move, so it passes, and the moves are
    its opponent's. ``finished``: neither side can move, so there is no move
    and the score is the game's result.
    """

    score: int
    moves: list[Move]
    line: list[Move | None]
    nodes: int = field(compare=False)  # what it took, which the solver's table can shorten
    seconds: float = field(compare=False)
    passed: bool = False
    finished: bool = False
    scores: list[MoveScore] | None = None

    @property
    def value(self) -> float:
        """The score on the scale of the engine's values: a finished game's
        disc difference moved 100000 towards the winner, 0 for a draw."""
        if self.score == 0:
            return 0.0
        return float(self.score + (FINISHED_GAME if self.score > 0 else -FINISHED_GAME))

    def choice(self, empty: int) -> Choice:
        """The solution as a search's answer (its value on the engine's scale,
        its depth the empty squares it looked through)."""
        return Choice(self.moves, self.value, empty, self.passed, self.finished, exact=True)


def solve(
    board: AnyBoard,
    player: int | None = None,
    *,
    seconds: float | None = None,
    nodes: int | None = None,
    every_move: bool = False,
) -> Solution:
    """The exact result of a position with perfect play by both sides, under
    the real rules (passes; the empty squares of a finished game go to the
    winner). ``board`` is a :class:`Board`, whose side to move is solved, or
    rows with ``player`` to move. With ``every_move``, each legal move's
    exact score too. ``seconds`` or ``nodes`` bound the work: NotSolved when
    they run out. Other Python threads run on while it solves; Ctrl-C stops
    it (KeyboardInterrupt).

    >>> import quadrel
    >>> board = quadrel.Board("X" * 40 + "O" * 20 + "X...", quadrel.WHITE)
    >>> solution = quadrel.solve(board)
    >>> solution.score, [quadrel.square_name(move) for move in solution.line]
    (24, ['f8', 'h8', 'g8'])
    """
    pos = as_board(board, player)
    if seconds is not None and not seconds > 0:
        raise ValueError(f"seconds must be positive, got {seconds!r}")
    if nodes is not None and nodes < 1:
        raise ValueError(f"nodes must be 1 or more, got {nodes!r}")
    result = native.solve(pos, every_move=every_move, seconds=seconds, nodes=nodes)
    if not result.solved:
        budget = f"{seconds} s" if seconds is not None else f"{nodes} nodes"
        raise NotSolved(f"not solved within {budget} ({result.nodes} nodes searched)")
    scores = None
    if result.scores is not None:
        scores = [MoveScore(move, score) for move, score in result.scores]
    return Solution(
        result.score,
        list(result.moves),
        list(result.line),
        result.nodes,
        result.seconds,
        passed=result.player != pos.turn and not pos.is_over(),
        finished=pos.is_over(),
        scores=scores,
    )


def perfect_choice(board: Board, perfect: int) -> Choice | None:
    """The solver's answer for a position with at most ``perfect`` empty
    squares (a game ``--perfect N`` plays perfectly from there on), None for
    any other (and for ``perfect`` 0)."""
    empty = board.empty_count()
    if not 0 < empty <= perfect:
        return None
    return solve(board).choice(empty)


__all__ = [
    "MoveScore",
    "NotSolved",
    "Solution",
    "perfect_choice",
    "solve",
]

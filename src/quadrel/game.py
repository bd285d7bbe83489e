"""The flow of a game: passes, the end, the result.

The engine itself never passes (a side without a move is scored as a finished
game inside its search); a game does: a side without a legal move passes, and
the game ends when neither side can move.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .board import BLACK, WHITE, Board, Move, as_board, opponent
from .notation import as_move


def _next_side(board: Board, mover: int) -> int | None:
    """Who moves after ``mover`` has moved: the opponent, or ``mover`` again when
    the opponent must pass, or None when neither side can move (game over)."""
    other = opponent(mover)
    if as_board(board, other).has_moves():
        return other
    if as_board(board, mover).has_moves():
        return mover
    return None


def _winner(board: Board) -> int:
    """``BLACK`` or ``WHITE`` for the side with more discs, 0 for a draw."""
    black, white = board.disc_counts()
    return BLACK if black > white else WHITE if white > black else 0


@dataclass
class Game:
    """A game in progress: the board (a :class:`Board` with the side to move;
    rows of cells are taken too), the side to move (None once the game is
    over) and the moves played, with ``None`` for a pass.

    >>> game = Game()
    >>> game.push((3, 2))          # black plays d3
    >>> game.push("c3")            # white answers c3
    >>> game.turn == BLACK, game.moves_played(), game.result()
    (True, 2, None)
    """

    board: Board = field(default_factory=Board)
    turn: int | None = BLACK
    moves: list[tuple[int, Move | None]] = field(default_factory=list)

    def __post_init__(self) -> None:
        self.board = as_board(self.board, self.turn if self.turn is not None else BLACK)

    def legal_moves(self) -> list[Move]:
        """The legal moves of the side to move (empty once the game is over)."""
        return [] if self.turn is None else self.board.legal_moves()

    def push(self, move: Move | str) -> None:
        """Plays a move of the side to move, given as ``(col, row)`` or like
        ``"d3"``; ValueError if it is illegal or the game is over.

        A pass of the next side is recorded by itself.
        """
        if self.turn is None:
            raise ValueError("the game is over")
        move = as_move(move)
        mover = self.turn
        after = self.board.play(move)
        self.board = after
        self.moves.append((mover, move))
        self.turn = _next_side(after, mover)
        if self.turn == mover:
            self.moves.append((opponent(mover), None))
            self.board = after.pass_turn()

    def is_over(self) -> bool:
        return self.turn is None

    def result(self) -> tuple[int, int, int] | None:
        """``(winner, black discs, white discs)``, winner 0 for a draw; None while
        the game is not over."""
        if not self.is_over():
            return None
        black, white = self.board.disc_counts()
        return _winner(self.board), black, white

    def moves_played(self) -> int:
        """The number of moves played so far, passes not counted."""
        return sum(move is not None for _, move in self.moves)


__all__ = ["Game"]

"""Boards and the rules of Reversi.

:class:`Board` is a position and the side to move, built in C++ on the
engine's own move rules: ``legal_moves()``, ``play(move)`` (a new board),
``flips(move)``, ``pass_turn()``, ``disc_counts()``, and conversions from and
to text and rows. A board is also a sequence of its 8 rows
(``board[row][col]``: 0 empty, 1 black ``BLACK``, 2 white ``WHITE``). A move
is a square ``(col, row)``, column first, or its name: ``"d3"`` is
``(3, 2)``.

The functions on rows of cells (:func:`start_board`, :func:`legal_moves`,
:func:`play`, :func:`flips`, :func:`disc_counts`) serve programs that drive the
low-level module ``_quadrel``, which takes and gives boards as rows; they
take a :class:`Board` too.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TypeAlias

from ._native import native

Board = native.Board
Sequence.register(Board)  # a board is a sequence of its rows

EMPTY = 0
BLACK = 1
WHITE = 2

Move: TypeAlias = tuple[int, int]
Rows: TypeAlias = list[list[int]]
AnyBoard: TypeAlias = Board | Sequence[Sequence[int]]


def check_player(player: int) -> None:
    """ValueError unless ``player`` is ``BLACK`` (1) or ``WHITE`` (2)."""
    if player not in (BLACK, WHITE):
        raise ValueError(f"player must be 1 (black) or 2 (white), got {player!r}")


def opponent(player: int) -> int:
    """The other side: ``WHITE`` for ``BLACK`` and ``BLACK`` for ``WHITE``."""
    check_player(player)
    return WHITE if player == BLACK else BLACK


def as_board(board: AnyBoard, player: int | None = None) -> Board:
    """``board`` as a :class:`Board`: a Board as it is, or with ``player`` to
    move when that is given; rows with ``player`` to move. ValueError for rows
    without a player, for a board that is not 8 rows of 8 cells of 0, 1 and 2,
    or for another player."""
    if isinstance(board, Board):
        return board if player is None or board.turn == player else Board(board, player)
    if player is None:
        raise ValueError("a board given as rows needs its side to move: player=BLACK or WHITE")
    return Board(board, player)


def start_board() -> Rows:
    """A new board with the four starting discs (white on d4 and e5), as rows."""
    return Board().rows()


def legal_moves(board: AnyBoard, player: int) -> list[Move]:
    """Every legal move of ``player``, row by row, as ``(col, row)``."""
    return as_board(board, player).legal_moves()


def flips(board: AnyBoard, move: Move | str, player: int) -> list[Move]:
    """The discs a move turns over, direction by direction, nearest first.

    Empty when the move is not legal.
    """
    return as_board(board, player).flips(move)


def play(board: AnyBoard, move: Move | str, player: int) -> Rows:
    """The rows of the board with ``player``'s move played; ValueError if it is
    illegal. (``Board.play`` gives a new Board.)"""
    return as_board(board, player).play(move).rows()


def disc_counts(board: AnyBoard) -> tuple[int, int]:
    """``(black discs, white discs)``."""
    return as_board(board, BLACK).disc_counts()


__all__ = [
    "BLACK",
    "EMPTY",
    "WHITE",
    "AnyBoard",
    "Board",
    "Move",
    "Rows",
    "as_board",
    "check_player",
    "disc_counts",
    "flips",
    "legal_moves",
    "opponent",
    "play",
    "start_board",
]

"""Boards, moves and the rules of Reversi.

:class:`Board` is a position and the side to move, built in C++ on the
engine's own move rules: ``legal_moves()``, ``play(move)`` (a new board),
``flips(move)``, ``pass_turn()``, ``disc_counts()``, and conversions from and
to text and rows. A board is also a sequence of its 8 rows (``board[row][col]``).

The functions of this module take a board either as a :class:`Board` or as 8
rows of 8 cells (``board[row][col]``: 0 empty, 1 black ``BLACK``, 2 white
``WHITE``), with the side they apply to. A move is a square ``(col, row)``,
column first, the form :func:`quadrel.minimax_moves` uses; in text a square
is a column letter and a row number: ``"d3"`` is ``(3, 2)``.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TypeAlias

from ._engine import Board

Sequence.register(Board)  # a board is a sequence of its rows

EMPTY = 0
BLACK = 1
WHITE = 2

Move: TypeAlias = tuple[int, int]
Rows: TypeAlias = list[list[int]]
AnyBoard: TypeAlias = Board | Sequence[Sequence[int]]

_SYMBOLS = {EMPTY: ".", BLACK: "X", WHITE: "O"}
_COLUMNS = "abcdefgh"


def check_player(player: int) -> None:
    """ValueError unless ``player`` is ``BLACK`` (1) or ``WHITE`` (2)."""
    if player not in (BLACK, WHITE):
        raise ValueError(f"player must be 1 (black) or 2 (white), got {player!r}")


def position(board: AnyBoard, player: int) -> Board:
    """``board`` as a :class:`Board` with ``player`` to move; ValueError for a
    board that is not 8 rows of 8 cells of 0, 1 and 2, or another player."""
    if isinstance(board, Board) and board.turn == player:
        return board
    return Board(board, player)


def check_board(board: AnyBoard) -> None:
    """ValueError unless ``board`` has 8 rows of 8 cells of 0, 1 and 2 (only the
    top-left 8x8 is read)."""
    position(board, BLACK)


def opponent(player: int) -> int:
    """The other side: ``WHITE`` for ``BLACK`` and ``BLACK`` for ``WHITE``."""
    check_player(player)
    return WHITE if player == BLACK else BLACK


def start_board() -> Rows:
    """A new board with the four starting discs (white on d4 and e5), as rows."""
    return Board().rows()


def parse_board(text: str) -> Rows:
    """A board from 8 lines of 8 characters: ``.`` empty, ``X`` black, ``O`` white.

    Blank lines and surrounding spaces are ignored; anything else raises
    ValueError naming the line.
    """
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    if len(lines) != 8:
        raise ValueError(f"a board has 8 lines of 8 cells, got {len(lines)} lines")
    codes = {symbol: code for code, symbol in _SYMBOLS.items()}
    board: Rows = []
    for number, line in enumerate(lines, start=1):
        if len(line) != 8 or any(ch not in codes for ch in line):
            raise ValueError(f"line {number} of the board must be 8 of '.', 'X', 'O', got {line!r}")
        board.append([codes[ch] for ch in line])
    return board


def format_board(board: AnyBoard) -> str:
    """The board as 8 lines of ``.``, ``X`` and ``O`` (the form parse_board reads)."""
    return str(position(board, BLACK))


def square_name(move: Move) -> str:
    """``(3, 2)`` -> ``"d3"``."""
    col, row = move
    if not (0 <= col < 8 and 0 <= row < 8):
        raise ValueError(f"square {move!r} is off the board")
    return f"{_COLUMNS[col]}{row + 1}"


def parse_square(text: str) -> Move:
    """``"d3"`` (or ``"D3"``) -> ``(3, 2)``; ValueError for anything else."""
    name = text.strip().lower()
    if len(name) != 2 or name[0] not in _COLUMNS or name[1] not in "12345678":
        raise ValueError(f"a square is a column a-h and a row 1-8, like d3; got {text!r}")
    return _COLUMNS.index(name[0]), int(name[1]) - 1


def as_move(move: Move | str) -> Move:
    """A square given as ``(col, row)`` or as text like ``"d3"``, as ``(col, row)``."""
    return parse_square(move) if isinstance(move, str) else move


def flips(board: AnyBoard, move: Move | str, player: int) -> list[Move]:
    """The discs a move turns over, direction by direction, nearest first.

    Empty when the move is not legal.
    """
    return position(board, player).flips(move)


def legal_moves(board: AnyBoard, player: int) -> list[Move]:
    """Every legal move of ``player``, row by row, as ``(col, row)``."""
    return position(board, player).legal_moves()


def play(board: AnyBoard, move: Move | str, player: int) -> Rows:
    """The rows of the board with ``player``'s move played; ValueError if it is
    illegal. (``Board.play`` gives a new Board.)"""
    return position(board, player).play(move).rows()


def disc_counts(board: AnyBoard) -> tuple[int, int]:
    """``(black discs, white discs)``."""
    return position(board, BLACK).disc_counts()


def rows_of(board: AnyBoard) -> Rows:
    """The top-left 8x8 of ``board`` as 8 lists of 8 cells, checked."""
    return position(board, BLACK).rows()


__all__ = [
    "BLACK",
    "EMPTY",
    "WHITE",
    "AnyBoard",
    "Board",
    "Move",
    "Rows",
    "as_move",
    "check_board",
    "check_player",
    "disc_counts",
    "flips",
    "format_board",
    "legal_moves",
    "opponent",
    "parse_board",
    "parse_square",
    "play",
    "position",
    "rows_of",
    "square_name",
    "start_board",
]

"""Boards, moves and the rules of Reversi, in plain Python.

A board is a list of 8 rows of 8 cells, ``board[row][col]``: 0 empty, 1 black
(``BLACK``), 2 white (``WHITE``). A move is a square ``(col, row)``, column
first, the same form :func:`quadrel.minimax_moves` uses. Squares are written
in text as a column letter and a row number: ``"d3"`` is ``(3, 2)``.
"""

from __future__ import annotations

from collections.abc import Sequence

EMPTY = 0
BLACK = 1
WHITE = 2

Board = list[list[int]]
Move = tuple[int, int]

_DIRECTIONS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))
_SYMBOLS = {EMPTY: ".", BLACK: "X", WHITE: "O"}


def opponent(player: int) -> int:
    """The other side: ``WHITE`` for ``BLACK`` and ``BLACK`` for ``WHITE``."""
    check_player(player)
    return WHITE if player == BLACK else BLACK


def start_board() -> Board:
    """A new board with the four starting discs (white on d4 and e5)."""
    board = [[EMPTY] * 8 for _ in range(8)]
    board[3][3] = board[4][4] = WHITE
    board[3][4] = board[4][3] = BLACK
    return board


def parse_board(text: str) -> Board:
    """A board from 8 lines of 8 characters: ``.`` empty, ``X`` black, ``O`` white.

    Blank lines and surrounding spaces are ignored; anything else raises
    ValueError naming the line.
    """
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    if len(lines) != 8:
        raise ValueError(f"a board has 8 lines of 8 cells, got {len(lines)} lines")
    codes = {symbol: code for code, symbol in _SYMBOLS.items()}
    board: Board = []
    for number, line in enumerate(lines, start=1):
        if len(line) != 8 or any(ch not in codes for ch in line):
            raise ValueError(f"line {number} of the board must be 8 of '.', 'X', 'O', got {line!r}")
        board.append([codes[ch] for ch in line])
    return board


def format_board(board: Sequence[Sequence[int]]) -> str:
    """The board as 8 lines of ``.``, ``X`` and ``O`` (the form parse_board reads)."""
    check_board(board)
    return "\n".join("".join(_SYMBOLS[cell] for cell in row[:8]) for row in board[:8]) + "\n"


def square_name(move: Move) -> str:
    """``(3, 2)`` -> ``"d3"``."""
    col, row = move
    if not (0 <= col < 8 and 0 <= row < 8):
        raise ValueError(f"square {move!r} is off the board")
    return f"{'abcdefgh'[col]}{row + 1}"


def parse_square(text: str) -> Move:
    """``"d3"`` (or ``"D3"``) -> ``(3, 2)``; ValueError for anything else."""
    name = text.strip().lower()
    if len(name) != 2 or name[0] not in "abcdefgh" or name[1] not in "12345678":
        raise ValueError(f"a square is a column a-h and a row 1-8, like d3; got {text!r}")
    return "abcdefgh".index(name[0]), int(name[1]) - 1


def flips(board: Sequence[Sequence[int]], move: Move, player: int) -> list[Move]:
    """The discs a move turns over, direction by direction, nearest first.

    Empty when the move is not legal.
    """
    check_board(board)
    check_player(player)
    col, row = move
    if not (0 <= col < 8 and 0 <= row < 8) or board[row][col] != EMPTY:
        return []
    other = opponent(player)
    turned: list[Move] = []
    for dc, dr in _DIRECTIONS:
        run: list[Move] = []
        c, r = col + dc, row + dr
        while 0 <= c < 8 and 0 <= r < 8 and board[r][c] == other:
            run.append((c, r))
            c, r = c + dc, r + dr
        if run and 0 <= c < 8 and 0 <= r < 8 and board[r][c] == player:
            turned.extend(run)
    return turned


def legal_moves(board: Sequence[Sequence[int]], player: int) -> list[Move]:
    """Every legal move of ``player``, row by row, as ``(col, row)``."""
    return [(col, row) for row in range(8) for col in range(8) if flips(board, (col, row), player)]


def play(board: Sequence[Sequence[int]], move: Move, player: int) -> Board:
    """A copy of the board with ``player``'s move played; ValueError if it is illegal."""
    turned = flips(board, move, player)
    if not turned:
        raise ValueError(f"{square_name(move) if _on_board(move) else move!r} is not a legal move "
                         f"for {'black' if player == BLACK else 'white'}")
    after = [list(row[:8]) for row in board[:8]]
    for col, row in [move, *turned]:
        after[row][col] = player
    return after


def disc_counts(board: Sequence[Sequence[int]]) -> tuple[int, int]:
    """``(black discs, white discs)``."""
    check_board(board)
    cells = [cell for row in board[:8] for cell in row[:8]]
    return cells.count(BLACK), cells.count(WHITE)


def _on_board(move: Move) -> bool:
    return 0 <= move[0] < 8 and 0 <= move[1] < 8


def as_move(move: Move | str) -> Move:
    """A square given as ``(col, row)`` or as text like ``"d3"``, as ``(col, row)``."""
    return parse_square(move) if isinstance(move, str) else move


def check_player(player: int) -> None:
    """ValueError unless ``player`` is ``BLACK`` (1) or ``WHITE`` (2)."""
    if player not in (BLACK, WHITE):
        raise ValueError(f"player must be 1 (black) or 2 (white), got {player!r}")


def check_board(board: Sequence[Sequence[int]]) -> None:
    """ValueError unless ``board`` has 8 rows of 8 cells of 0, 1 and 2 (only the
    top-left 8x8 is read)."""
    if len(board) < 8 or any(len(row) < 8 for row in board[:8]):
        raise ValueError("a board has 8 rows of 8 cells")
    for row in board[:8]:
        for cell in row[:8]:
            if cell not in _SYMBOLS:
                raise ValueError(f"cells must be 0 (empty), 1 (black) or 2 (white), got {cell!r}")

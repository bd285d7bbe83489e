"""Boards, sides, squares and games as text: the one codec of the package.

- A square is a column letter and a row number: ``"d3"`` is ``(3, 2)``.
- A board is 8 lines of 8 cells, ``.`` empty, ``X`` black, ``O`` white (``-``
  is read as empty too, and ``x``/``o`` as the discs), or those 64 cells on
  one line; a position adds the side to move: ``X``/``O``, ``b``/``w`` or
  ``black``/``white``.
- A game record is its moves from the start, passes left out:
  ``"f5d6c3"``.
"""

from __future__ import annotations

import re

from .board import BLACK, EMPTY, WHITE, AnyBoard, Board, Move, Rows, as_board

SYMBOLS = {EMPTY: ".", BLACK: "X", WHITE: "O"}
# What input to analyse may hold besides SYMBOLS (parse_board takes SYMBOLS only).
CELLS = {".": EMPTY, "-": EMPTY, "X": BLACK, "x": BLACK, "O": WHITE, "o": WHITE}
SIDE_NAMES = {BLACK: "black", WHITE: "white"}
_SIDES = {"x": BLACK, "b": BLACK, "black": BLACK, "o": WHITE, "w": WHITE, "white": WHITE}
_COLUMNS = "abcdefgh"
_GAME = re.compile(r"(?:[a-h][1-8]\s*)+", re.IGNORECASE)
_NEXT_MOVE = re.compile(r"\s*([a-h][1-8])", re.IGNORECASE)
# A game fills at most the 60 squares empty at the start, a move each.
MAX_GAME_MOVES = 60


# ---------------------------------------------------------------- squares ---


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
        raise ValueError(f"a square is a column a-h and a row 1-8, like d3; got {shown(text)}")
    return _COLUMNS.index(name[0]), int(name[1]) - 1


def as_move(move: Move | str) -> Move:
    """A square given as ``(col, row)`` or as text like ``"d3"``, as ``(col, row)``."""
    return parse_square(move) if isinstance(move, str) else move


def move_names(moves: list[Move]) -> str:
    """``[(3, 2), (2, 2)]`` -> ``"d3 c3"``."""
    return " ".join(square_name(move) for move in moves)


# ------------------------------------------------------------------ sides ---


def side_name(player: int) -> str:
    """``BLACK`` -> ``"black"``, ``WHITE`` -> ``"white"``."""
    return SIDE_NAMES[player]


def parse_side(text: str) -> int:
    """The side named by ``X``/``O``, ``b``/``w`` or ``black``/``white`` (any
    case); ValueError for anything else."""
    side = _SIDES.get(text.strip().lower())
    if side is None:
        raise ValueError(f"the side to move is X or O (black or white), got {text.strip()!r}")
    return side


def is_side(text: str) -> bool:
    """Whether ``text`` names a side, as :func:`parse_side` reads it."""
    return text.strip().lower() in _SIDES


# ----------------------------------------------------------------- boards ---


def is_cells(text: str, count: int) -> bool:
    """Whether ``text`` is exactly ``count`` cells (any of :data:`CELLS`)."""
    return len(text) == count and all(ch in CELLS for ch in text)


def cell_problem(cells: str, first: int = 0, accepted: str = "".join(SYMBOLS.values())) -> str:
    """What is wrong with a board's cells, row by row from its ``first``
    square (0 for a1, 8 for a2, ...): the first character that is not one of
    ``accepted``, named by its square, ``"e4: 'Z' is not a cell (., X, O)"``;
    "" when every one is a cell.

    >>> cell_problem("...Z....", first=24)
    "d4: 'Z' is not a cell (., X, O)"
    """
    for at, ch in enumerate(cells, start=first):
        if ch not in accepted:
            square = square_name((at % 8, at // 8))
            return f"{square}: {ch!r} is not a cell ({', '.join(SYMBOLS.values())})"
    return ""


def parse_board(text: str) -> Rows:
    """A board from 8 lines of 8 cells: ``.`` empty, ``X`` black, ``O`` white.

    Blank lines and surrounding spaces are ignored; anything else raises
    ValueError naming the line.
    """
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    if len(lines) != 8:
        got = "1 line" if len(lines) == 1 else f"{len(lines)} lines"
        raise ValueError(f"a board has 8 lines of 8 cells, got {got}")
    codes = {symbol: code for code, symbol in SYMBOLS.items()}
    for number, line in enumerate(lines, start=1):
        if len(line) != 8:
            raise ValueError(
                f"line {number} of the board must be 8 of '.', 'X', 'O', got {shown(line)}"
            )
        if problem := cell_problem(line, first=8 * (number - 1)):
            raise ValueError(problem)
    return [[codes[ch] for ch in line] for line in lines]


def _first_word(line: str) -> str:
    """The line's first word quoted, cut short when long, with its length."""
    word = line.split()[0]
    shown = repr(word) if len(word) <= 20 else repr(word[:20]) + "..."
    return f"{shown} ({len(word)} characters)"


def parse_position(text: str, player: int | None = None) -> Board:
    """A position from 8 lines of 8 cells (:func:`parse_board`) or its 64
    cells on one line, either followed by the side to move (``X``/``O``,
    ``b``/``w``, ``black``/``white``) or with ``player`` to move.

    ValueError when the board is malformed, when no side is given, or when
    the text names a side other than ``player``.
    """
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    side = None
    if len(lines) == 1 and len(lines[0].split()[0]) == 64:
        cells, *words = lines[0].split()
        if problem := cell_problem(cells, accepted="".join(CELLS)):
            raise ValueError(problem)
        rows = parse_board(
            "\n".join(cells[i : i + 8] for i in range(0, 64, 8)).upper().replace("-", ".")
        )
        side = " ".join(words) or None
    elif len(lines) == 1:
        raise ValueError(
            "a position is its 64 cells ('.', 'X', 'O') and the side to move on one line, "
            f"or 8 lines of 8 cells; got {_first_word(lines[0])}"
        )
    else:
        if len(lines) == 9 and is_side(lines[8]):
            side = lines.pop()
        rows = parse_board("\n".join(lines))
    named = None if side is None else parse_side(side)
    if named is not None and player is not None and named != player:
        raise ValueError(
            f"the position says {side_name(named)} is to move, the side given is "
            f"{side_name(player)}"
        )
    turn = named if named is not None else player
    if turn is None:
        raise ValueError("no side to move: add X or O (black or white) after the position")
    return Board(rows, turn)


def parse_cells(cells: str, player: int) -> Board:
    """A board from its 64 cells in one string (``is_cells``), with ``player``
    to move."""
    return Board(cells, player)


def format_board(board: AnyBoard) -> str:
    """The board as 8 lines of ``.``, ``X`` and ``O`` (the form parse_board reads)."""
    return str(as_board(board, BLACK))


def position_text(board: Board) -> str:
    """A position on one line: its 64 cells row by row and the side to move,
    ``"...XO... X"``."""
    return "".join(SYMBOLS[cell] for row in board for cell in row) + " " + SYMBOLS[board.turn]


# ------------------------------------------------------------------ games ---


def is_game(text: str) -> bool:
    """Whether ``text`` is a line of squares, like ``f5d6c3`` (spaces allowed)."""
    return _GAME.fullmatch(text.strip()) is not None


def parse_game(text: str) -> list[Move]:
    """The moves of a game record like ``"f5d6c3"`` (spaces allowed); ValueError
    for anything else, and for a record of more moves than a game has, found
    at its 61st move whatever its length. Whether the moves are legal is the
    game's to say."""
    record = text.strip()
    moves: list[Move] = []
    at = 0
    while at < len(record) or not moves:
        found = _NEXT_MOVE.match(record, at)
        if found is None:
            raise ValueError(f"a game record is a list of squares like f5d6c3, got {shown(record)}")
        if len(moves) == MAX_GAME_MOVES:
            raise ValueError(
                f"move {MAX_GAME_MOVES + 1} ({found[1].lower()}) comes after the end of the "
                f"game: a game has at most {MAX_GAME_MOVES} moves"
            )
        moves.append(parse_square(found[1]))
        at = found.end()
    return moves


def shown(text: str, most: int = 40) -> str:
    """``repr(text)``, cut short past ``most`` characters: an error message
    shows what it is about, not a whole line of any length."""
    return repr(text) if len(text) <= most else f"{text[:most]!r}... ({len(text)} characters)"


def game_text(moves: list[Move]) -> str:
    """A game record on one line, ``"f5d6c3"``."""
    return "".join(square_name(move) for move in moves)


__all__ = [
    "CELLS",
    "MAX_GAME_MOVES",
    "SIDE_NAMES",
    "SYMBOLS",
    "as_move",
    "cell_problem",
    "format_board",
    "game_text",
    "is_cells",
    "is_game",
    "is_side",
    "move_names",
    "parse_board",
    "parse_cells",
    "parse_game",
    "parse_side",
    "parse_square",
    "position_text",
    "shown",
    "side_name",
    "square_name",
]

"""What a batch analyses: positions and game records, and the text they are
read from.

The input holds three kinds of items, one parser each:

- a game record, a line of squares: ``f5d6c3d3c4`` (one game a line);
- a position on one line: 64 cells (``.`` or ``-`` empty, ``X`` black, ``O``
  white) and the side to move (``X``/``O``, ``black``/``white``);
- a position on 8 lines of 8 cells, followed by a line naming the side to
  move.
"""

from __future__ import annotations

import codecs
from collections.abc import Sequence
from dataclasses import dataclass, field

from ..board import Board, Move
from ..errors import InputError
from ..game import Game
from ..notation import (
    CELLS,
    cell_problem,
    game_text,
    is_cells,
    is_game,
    is_side,
    parse_cells,
    parse_game,
    parse_side,
    position_text,
)


@dataclass(frozen=True)
class PositionItem:
    """A position to analyse, with its side to move (a :class:`quadrel.Board`).
    ``source`` says where it came from (``"games.txt:3"``)."""

    board: Board
    source: str = field(default="", compare=False)

    @property
    def player(self) -> int:
        return self.board.turn

    @property
    def text(self) -> str:
        """The position as one line: 64 cells row by row and the side to move,
        ``"...XO... X"``."""
        return position_text(self.board)


@dataclass(frozen=True)
class Turn:
    """One move of a game record: its number in the record (1 is black's first
    move; passes are not numbered), the position before it (with the mover to
    move), the move, and whether the other side had to pass just before."""

    number: int
    board: Board
    move: Move
    after_pass: bool

    @property
    def player(self) -> int:
        return self.board.turn


@dataclass(frozen=True)
class GameRecord:
    """A game as its moves from the start, passes left out (a side passes
    where it has no move)."""

    moves: tuple[Move, ...]
    source: str = field(default="", compare=False)

    @classmethod
    def parse(cls, text: str, source: str = "") -> GameRecord:
        """A record from moves written like ``"f5d6c3"`` (spaces allowed).
        ValueError for anything else, or for a move that is not legal, naming
        the move's number."""
        record = cls(tuple(parse_game(text)), source)
        record.turns()
        return record

    @property
    def text(self) -> str:
        """The record as one line, ``"f5d6c3"``."""
        return game_text(list(self.moves))

    def turns(self) -> list[Turn]:
        """Every move with the board before it. ValueError naming the move's
        number when a move is not legal or comes after the end of the game."""
        game = Game()
        turns: list[Turn] = []
        for number, move in enumerate(self.moves, start=1):
            before = game.board
            game.push_numbered(move, number)
            after_pass = bool(turns) and turns[-1].player == before.turn
            turns.append(Turn(number, before, move, after_pass))
        return turns


# The longest line the input may have besides its comment: a game record of
# 60 moves takes 120 characters, and a position 64 cells and a side.
MAX_LINE_CHARACTERS = 1000

Item = PositionItem | GameRecord
# What a batch takes: a quadrel.Board stands for a position.
AnyItem = PositionItem | GameRecord | Board


def as_item(item: AnyItem) -> Item:
    return PositionItem(item) if isinstance(item, Board) else item


# ---------------------------------------------------------------- parsing ---


def _side(words: Sequence[str], default: int | None) -> int:
    if not words:
        if default is None:
            raise ValueError(
                "no side to move: add X or O (black or white) after the position, "
                "or give --player (the player argument of parse_items)"
            )
        return default
    if len(words) > 1:
        raise ValueError(f"the side to move is X or O (black or white), got {' '.join(words)!r}")
    return parse_side(words[0])


def _game(line: str, source: str, games: int) -> GameRecord:
    try:
        return GameRecord.parse(line, source)
    except ValueError as error:
        raise ValueError(f"game {games}: {error}") from None


def _position_line(line: str, source: str, player: int | None) -> PositionItem:
    cells, *side = line.split()
    return PositionItem(parse_cells(cells, _side(side, player)), source)


def _board_lines(lines: Sequence[str]) -> int:
    """How many of the first lines (at most 8) are rows of 8 cells."""
    rows = lines[:8]
    return next((n for n, row in enumerate(rows) if not is_cells(row, 8)), len(rows))


def _position_lines(
    lines: Sequence[str], rows: int, source: str, player: int | None
) -> tuple[PositionItem, int]:
    """The position that starts ``lines``, whose first ``rows`` lines are rows of
    cells (8 lines of cells, then perhaps the side to move), and the number of
    lines it took."""
    if rows < 8:
        if rows < len(lines) and len(lines[rows]) == 8:  # a row with a wrong cell
            raise ValueError(cell_problem(lines[rows], first=8 * rows, accepted="".join(CELLS)))
        raise ValueError(f"a board is 8 lines of 8 cells ('.', 'X', 'O'), this one has {rows}")
    side: list[str] = []
    taken = 8
    if len(lines) > 8 and len(lines[8].split()) == 1 and is_side(lines[8]):
        side, taken = [lines[8]], 9
    return PositionItem(parse_cells("".join(lines[:8]), _side(side, player)), source), taken


def input_text(data: bytes) -> str:
    """The text of an input file's bytes, read as :func:`parse_items` wants it:
    UTF-8, a byte-order mark at the start skipped. A byte that is not UTF-8
    stays in the text as a lone surrogate (``surrogateescape``): in a
    comment it does not matter, elsewhere parse_items names its line."""
    return data.removeprefix(codecs.BOM_UTF8).decode("utf-8", "surrogateescape")


def _data_lines(text: str) -> list[tuple[int, str]]:
    """The lines of ``text`` that hold something, numbered from 1: comments,
    surrounding space and a byte-order mark at the start left out."""
    numbered = [
        (number, raw.split("#", 1)[0].strip())
        for number, raw in enumerate(text.removeprefix("\ufeff").splitlines(), start=1)
    ]
    return [(number, line) for number, line in numbered if line]


def _unreadable(line: str) -> str | None:
    """Why a line cannot be read at all, before anything else is looked at: a
    byte that is not UTF-8 (see :func:`input_text`), or a length no item has
    (a line of a hundred million squares would take minutes to parse)."""
    if len(line) > MAX_LINE_CHARACTERS:
        return (
            f"a line of {len(line)} characters; no position or game record takes more "
            f"than {MAX_LINE_CHARACTERS}"
        )
    stray = next((ch for ch in line if "\udc80" <= ch <= "\udcff"), None)
    if stray is not None:
        return f"byte {ord(stray) - 0xDC00:#04x} is not UTF-8 text; items are written in ASCII"
    return None


def parse_items(text: str, name: str = "<input>", player: int | None = None) -> list[Item]:
    """The positions and game records in ``text``, in order (the forms are in
    the module's description); ``player`` is the side to move of positions
    that name none. Blank lines and text after ``#`` are ignored, and so is a
    byte-order mark at the start. InputError lists every problem, each with
    ``name`` and the line number.
    """
    numbered = _data_lines(text)
    lines = [line for _, line in numbered]
    items: list[Item] = []
    problems: list[str] = []
    games = 0
    at = 0
    while at < len(lines):
        number, line = numbered[at]
        source = f"{name}:{number}"
        taken = 1
        try:
            if (unreadable := _unreadable(line)) is not None:
                raise ValueError(unreadable)
            if is_game(line):
                games += 1
                items.append(_game(line, source, games))
            elif is_cells(line.split()[0], 64):
                items.append(_position_line(line, source, player))
            elif len(line.split()[0]) == 64:  # 64 cells but for a wrong one
                raise ValueError(cell_problem(line.split()[0], accepted="".join(CELLS)))
            elif is_cells(line, 8):
                taken = _board_lines(lines[at:])
                item, taken = _position_lines(lines[at:], taken, source, player)
                items.append(item)
            else:
                raise ValueError(
                    "neither a game record (squares like f5d6c3) nor a position "
                    "(64 cells and the side to move, or 8 lines of 8 cells)"
                )
        except ValueError as error:
            problems.append(f"{name} line {number}: {error}")
        at += taken
    if problems:
        raise InputError(problems)
    return items


__all__ = [
    "AnyItem",
    "GameRecord",
    "Item",
    "PositionItem",
    "Turn",
    "as_item",
    "input_text",
    "parse_items",
]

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

import io
import re
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import BinaryIO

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
# What a line longer than that is told; the input is not read further (its
# next line may never come: /dev/zero has none).
TOO_LONG = (
    f"a line of more than {MAX_LINE_CHARACTERS} characters; no position or game record "
    "takes as many, and the input is not read further"
)

Item = PositionItem | GameRecord
# What a batch takes: a quadrel.Board stands for a position.
AnyItem = PositionItem | GameRecord | Board


def as_item(item: AnyItem) -> Item:
    return PositionItem(item) if isinstance(item, Board) else item


@dataclass(frozen=True)
class InputProblem:
    """A line of the input that holds no item, and why: ``text`` names the
    input and the line. After one that is ``last``, nothing more is read."""

    text: str
    last: bool = False


# ---------------------------------------------------------------- reading ---

# Reads at most this many characters of the input: a line's piece, or the
# whole line (the newline, at its end, read as "\n").
ReadLine = Callable[[int], str]
# A line is read in pieces of this many characters at most.
_PIECE = 4096


class _LineTooLong(Exception):
    pass


def _next_line(readline: ReadLine) -> str | None:
    """The next line's text before any ``#``, surrounding space left out;
    None at the end of the input. _LineTooLong as soon as that text is known
    to be longer than MAX_LINE_CHARACTERS: no more of it is read, and at most
    about that much of it is held (a comment of any length is read past)."""
    kept = ""  # from the first character that is no space to the last so far
    space = ""  # the space after it so far (at most one character more than a line may have)
    spaces = 0  # its length
    comment = False
    read = False
    while piece := readline(_PIECE):
        read = True
        ends = piece.endswith("\n")
        if comment:
            if ends:
                return kept
            continue
        data, hash_mark, _ = piece.removesuffix("\n").partition("#")
        comment = bool(hash_mark)
        if not kept:
            data = data.lstrip()
        body = data.rstrip()
        if body:
            if len(kept) + spaces + len(body) > MAX_LINE_CHARACTERS:
                raise _LineTooLong
            kept += space + body
            space = data[len(body) :][: MAX_LINE_CHARACTERS + 1]
            spaces = len(data) - len(body)
        else:
            space = (space + data)[: MAX_LINE_CHARACTERS + 1]
            spaces += len(data)
        if ends:
            return kept
    return kept if read else None


def _numbered_lines(readline: ReadLine) -> Iterator[tuple[int, str | None]]:
    """The lines that hold something, numbered from 1 (comments and blank
    lines left out); a line too long to be read is None, and the last."""
    number = 0
    while True:
        number += 1
        try:
            line = _next_line(readline)
        except _LineTooLong:
            yield number, None
            return
        if line is None:
            return
        if line:
            yield number, line


class _Ahead:
    """The lines to come, of which the first few can be looked at before they
    are taken (a board of 8 lines and its side to move)."""

    def __init__(self, lines: Iterator[tuple[int, str | None]]):
        self.lines = lines
        self.seen: deque[tuple[int, str | None]] = deque()

    def peek(self, k: int) -> tuple[int, str | None] | None:
        while len(self.seen) <= k:
            line = next(self.lines, None)
            if line is None:
                return None
            self.seen.append(line)
        return self.seen[k]

    def text(self, k: int) -> str | None:
        line = self.peek(k)
        return None if line is None else line[1]

    def drop(self, n: int) -> None:
        for _ in range(n):
            self.seen.popleft()


class TextLines:
    """``readline`` over a string, as a text file in universal newlines mode
    reads it, without a copy of the whole string."""

    _NEWLINE = re.compile(r"\r\n?|\n")

    def __init__(self, text: str):
        self.text = text.removeprefix("\ufeff")
        self.at = 0

    def readline(self, size: int) -> str:
        text, at = self.text, self.at
        found = self._NEWLINE.search(text, at, at + size + 1)
        if found is None or found.start() >= at + size:
            self.at = min(len(text), at + size)
            return text[at : self.at]
        self.at = found.end()
        return text[at : found.start()] + "\n"


def text_stream(binary: BinaryIO) -> io.TextIOWrapper:
    """A binary input read as :func:`read_items` wants it: UTF-8, a
    byte-order mark at the start skipped, lines ended by any newline. A byte
    that is not UTF-8 stays in the text as a lone surrogate
    (``surrogateescape``): in a comment it does not matter, elsewhere its
    line is refused."""
    return io.TextIOWrapper(binary, encoding="utf-8-sig", errors="surrogateescape", newline=None)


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


def _board_rows(lines: _Ahead) -> int:
    """How many of the next lines (at most 8) are rows of 8 cells."""
    for k in range(8):
        text = lines.text(k)
        if text is None or not is_cells(text, 8):
            return k
    return 8


def _position_lines(lines: _Ahead, source: str, player: int | None) -> tuple[PositionItem, int]:
    """The position of the next 8 lines, rows of cells, and of a line after
    them that names the side to move, if there is one; and the lines it takes."""
    side = lines.text(8)
    named = side is not None and len(side.split()) == 1 and is_side(side)
    cells = "".join(str(lines.text(k)) for k in range(8))
    board = parse_cells(cells, _side([str(side)] if named else [], player))
    return PositionItem(board, source), 9 if named else 8


def _stray_byte(line: str) -> str | None:
    """Why a line cannot be read at all, before anything else is looked at: a
    byte that is not UTF-8 (see :func:`text_stream`)."""
    stray = next((ch for ch in line if "\udc80" <= ch <= "\udcff"), None)
    if stray is not None:
        return f"byte {ord(stray) - 0xDC00:#04x} is not UTF-8 text; items are written in ASCII"
    return None


def read_items(
    readline: ReadLine, name: str = "<input>", player: int | None = None
) -> Iterator[Item | InputProblem]:
    """The positions and game records of an input, in order, as they are read,
    and a problem for each line that holds none (the forms are in the
    module's description); ``player`` is the side to move of positions that
    name none. Blank lines and text after ``#`` are ignored, and so is a
    byte-order mark at the start. A line is read only as far as an item can
    reach: one longer is the last problem, and the input is not read
    further. What is held at a time is a few lines, whatever the input."""
    lines = _Ahead(_numbered_lines(readline))
    games = 0
    while (first := lines.peek(0)) is not None:
        number, line = first
        source = f"{name}:{number}"
        taken = 1
        try:
            if line is None:
                yield InputProblem(f"{name} line {number}: {TOO_LONG}", last=True)
                return
            if (stray := _stray_byte(line)) is not None:
                raise ValueError(stray)
            if is_game(line):
                games += 1
                yield _game(line, source, games)
            elif is_cells(line.split()[0], 64):
                yield _position_line(line, source, player)
            elif len(line.split()[0]) == 64:  # 64 cells but for a wrong one
                raise ValueError(cell_problem(line.split()[0], accepted="".join(CELLS)))
            elif is_cells(line, 8):
                taken = _board_rows(lines)
                if taken < 8:
                    row = lines.text(taken)
                    if row is not None and len(row) == 8:  # a row with a wrong cell
                        raise ValueError(
                            cell_problem(row, first=8 * taken, accepted="".join(CELLS))
                        )
                    raise ValueError(
                        f"a board is 8 lines of 8 cells ('.', 'X', 'O'), this one has {taken}"
                    )
                item, taken = _position_lines(lines, source, player)
                yield item
            else:
                raise ValueError(
                    "neither a game record (squares like f5d6c3) nor a position "
                    "(64 cells and the side to move, or 8 lines of 8 cells)"
                )
        except ValueError as error:
            yield InputProblem(f"{name} line {number}: {error}")
        lines.drop(taken)


def parse_items(text: str, name: str = "<input>", player: int | None = None) -> list[Item]:
    """The positions and game records in ``text``, in order (the forms are in
    the module's description); ``player`` is the side to move of positions
    that name none. InputError lists every problem, each with ``name`` and
    the line number.
    """
    items: list[Item] = []
    problems: list[str] = []
    for read in read_items(TextLines(text).readline, name, player):
        if isinstance(read, InputProblem):
            problems.append(read.text)
        else:
            items.append(read)
    if problems:
        raise InputError(problems)
    return items


__all__ = [
    "MAX_LINE_CHARACTERS",
    "AnyItem",
    "GameRecord",
    "InputProblem",
    "Item",
    "PositionItem",
    "TextLines",
    "Turn",
    "as_item",
    "parse_items",
    "read_items",
    "text_stream",
]

"""GGF, the Generic Game Format of the GGS game server, in which Othello
servers, GUIs and engines pass games around (the NBoard protocol sends one
with ``set game``).

A game is ``(;`` properties ``;)``, each property a tag and a value in
brackets (``PB[Ann]``; ``\\]`` and ``\\\\`` inside a value stand for ``]``
and ``\\``). The tags read here, from GGF's published description
(https://www.skatgame.net/mburo/ggsa/ggf) and the NBoard protocol's example
session (its ``set game``; the protocol's description is in
http://www.orbanova.com/downloads/NBoard.zip):

- ``GM`` the game (``Othello``), ``TY`` its type: the board's size with the
  game's options (``8``; ``8r``, ``s8r20``: a random start, which ``BO``
  gives; ``k`` komi; ``a`` anti-Othello, which is refused, as is any size
  but 8);
- ``PC`` place, ``DT`` date, ``PB``/``PW`` the players, ``TI`` the time
  control, ``RE`` the result for black (``+12.00``; ``:r`` resigned, ``:t``
  on time, ``:s`` a score agreed; ``?`` unknown);
- ``BO`` the start: ``8``, the 64 cells row by row (``-`` empty, ``*`` black,
  ``O`` white) and the side to move (``*`` or ``O``);
- ``B``/``W`` a move of black or white: the square (``f5``, ``F5``), or
  ``PA`` (also ``pass``) for a pass, then ``/`` an evaluation and ``/`` the
  seconds it took, both optional (``B[f5//3.1]``).

Other tags (``RB``/``RW`` ratings, ``TB``/``TW`` each side's time, ``KM``
komi...) are kept, in their order, in ``RecordedGame.tags`` and written back.

>>> game = parse_ggf("(;GM[Othello]PB[Ann]PW[Bo]RE[+2.00]TY[8]"
...                  "BO[8 ---------------------------O*------*O--------------------------- *]"
...                  "B[f5/1.5/2.0]W[d6]B[c3];)")
>>> game.black, game.record(), game.moves[0].evaluation, game.result.score
('Ann', 'f5d6c3', 1.5, 2.0)
>>> parse_ggf(ggf_text(game)) == game
True
"""

from __future__ import annotations

import math
import re
from collections.abc import Iterable, Iterator
from decimal import Decimal
from typing import TextIO, TypeAlias

from ..board import BLACK, EMPTY, WHITE, Board
from ..notation import parse_square, shown
from .records import GameResult, RecordedGame, RecordedMove
from .sources import TextSource, fault, numbered_lines

_CELLS = {"-": EMPTY, ".": EMPTY, "*": BLACK, "X": BLACK, "x": BLACK, "O": WHITE, "o": WHITE}
_SYMBOLS = {EMPTY: "-", BLACK: "*", WHITE: "O"}
_SIDES = {"*": BLACK, "X": BLACK, "x": BLACK, "O": WHITE, "o": WHITE}
_PASSES = {"pa", "pass"}
_ENDINGS = {"r": "resigned", "t": "time", "s": "agreed"}
_FLAGS = {ending: flag for flag, ending in _ENDINGS.items()}
# The tags of RecordedGame's fields, each read once; the rest go to its tags.
_FIELDS = {"PC": "place", "DT": "date", "PB": "black", "PW": "white", "TI": "time_control"}
_SINGLE = {"GM", "TY", "RE", "BO", *_FIELDS}

_START = re.compile(r"\s*\(\s*;")
_END = re.compile(r"\s*;\s*\)")
_TAG = re.compile(r"\s*([A-Za-z]+)\s*\[")
_VALUE = re.compile(r"(?:[^\\\]]|\\.)*", re.DOTALL)  # up to the ] that ends it
_NODE = re.compile(r"\s*;")  # a ';' inside a game, as SGF writes between nodes
_SPACE = re.compile(r"\s*\Z")
# What may still become a game's start, a property or its end with more lines.
_UNFINISHED_START = re.compile(r"\s*\(\s*\Z")
_UNFINISHED = re.compile(r"\s*(?:[A-Za-z]+\s*|;\s*)\Z")
# The longest value read: a value still open past it has lost its ']', and
# waiting on for it would read the rest of the file into it.
MAX_VALUE_CHARACTERS = 65536
_ESCAPED = re.compile(r"\\(.)", re.DOTALL)
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)")
_RESULT = re.compile(rf"({_NUMBER.pattern})(?::([a-z]))?", re.IGNORECASE)
_TYPE = re.compile(r"(s?)(\d+)((?:k|r\d*|a|b|w)*)", re.IGNORECASE)
_CLOCK = re.compile(r"(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d*)?|\.\d+)")

Property: TypeAlias = tuple[str, str, int]  # tag, value, line


# ---------------------------------------------------------------- reading ---


class _Scanner:
    """The games of a text, a line at a time: each game's properties with the
    line each is on. A game, a property or a value may go over several
    lines; text outside the games other than white space is a fault."""

    def __init__(self, name: str):
        self.name = name
        self.text = ""  # what is read and not yet taken
        self.line = 1  # the line self.text begins on
        self.properties: list[Property] | None = None  # the open game's
        self.started = 0  # the open game's first line
        self.scanned = 0  # how far an open value is known to hold no ]

    def feed(self, line: str) -> Iterator[tuple[int, list[Property]]]:
        """The games that ``line`` completes, with the line each began on."""
        self.text += line + "\n"
        at = 0
        while True:
            step = self._step(at)
            if step is None:
                break
            at, game = step
            if game is not None:
                yield game
        self.line += self.text.count("\n", 0, at)
        self.text = self.text[at:]
        self.scanned = max(0, self.scanned - at)

    def finish(self) -> None:
        """Fault when the text ends inside a game."""
        if self.properties is not None:
            raise fault(
                self.name, f"line {self.started}", "the game that begins here has no end ;)"
            )
        if not _SPACE.match(self.text):
            rest = self.text.lstrip()
            where = f"line {self._line_at(len(self.text) - len(rest))}"
            raise fault(self.name, where, "the text ends inside a game's start (;")

    def _line_at(self, at: int) -> int:
        return self.line + self.text.count("\n", 0, at)

    def _step(self, at: int) -> tuple[int, tuple[int, list[Property]] | None] | None:
        """What is next at ``at``: the position after it, and the game it ends
        if it does; None when more lines are needed."""
        if self.properties is None:
            return self._outside(at)
        if found := _END.match(self.text, at):
            game = (self.started, self.properties)
            self.properties = None
            return found.end(), game
        if found := _TAG.match(self.text, at):
            return self._property(found)
        if _SPACE.match(self.text, at) or _UNFINISHED.match(self.text, at):
            return None
        if found := _NODE.match(self.text, at):
            return found.end(), None
        rest = self.text[at:].lstrip()
        problem = (
            "a game inside a game (GGF games do not nest, and have no variations)"
            if rest.startswith("(")
            else f"a property like PB[name] or the game's end ;) was due, got {shown(rest[:20])}"
        )
        raise fault(self.name, f"line {self._line_at(len(self.text) - len(rest))}", problem)

    def _property(self, tag: re.Match[str]) -> tuple[int, None] | None:
        """The property whose tag and ``[`` are ``tag``, once its value has
        ended; None while it goes on past the lines read (what is read of it
        is not read again)."""
        assert self.properties is not None
        body = _VALUE.match(self.text, max(tag.end(), self.scanned))
        assert body is not None  # the pattern matches the empty text too
        if body.end() == len(self.text):  # no ] yet (the text ends in a line end)
            if body.end() - tag.end() > MAX_VALUE_CHARACTERS:
                raise fault(
                    self.name,
                    f"line {self._line_at(tag.start(1))}",
                    f"a value that goes on for more than {MAX_VALUE_CHARACTERS} characters "
                    "without its ]",
                )
            self.scanned = body.end()
            return None
        self.scanned = 0
        value = self.text[tag.end() : body.end()]
        value = _ESCAPED.sub(r"\1", value) if "\\" in value else value
        self.properties.append((tag[1], value, self._line_at(tag.start(1))))
        return body.end() + 1, None

    def _outside(self, at: int) -> tuple[int, None] | None:
        if found := _START.match(self.text, at):
            self.properties = []
            self.started = self._line_at(found.end() - 1)
            return found.end(), None
        if _SPACE.match(self.text, at) or _UNFINISHED_START.match(self.text, at):
            return None
        rest = self.text[at:].lstrip()
        raise fault(
            self.name,
            f"line {self._line_at(len(self.text) - len(rest))}",
            f"text outside a game (a GGF game begins with (;): {shown(rest.splitlines()[0][:20])}",
        )


def read_ggf(source: TextSource, name: str = "<input>") -> Iterator[RecordedGame]:
    """The games of ``source`` (the text, or an open file: read a line at a
    time), in order. InputError at the first fault, naming ``name``, the
    game's number and the line."""
    scanner = _Scanner(name)
    count = 0
    for _, line in numbered_lines(source):
        for started, properties in scanner.feed(line):
            count += 1
            yield _game(properties, name, count, started)
    scanner.finish()


def parse_ggf(text: str) -> RecordedGame:
    """The one game of a GGF text; ValueError for anything else."""
    games = read_ggf(text, "GGF")
    first = next(games, None)
    if first is None:
        raise ValueError("no GGF game: a game is (;GM[Othello]...;)")
    if next(games, None) is not None:
        raise ValueError("more than one GGF game, where one was expected")
    return first


class _Place:
    """The line of the property being read, for a fault's message."""

    def __init__(self, line: int):
        self.line = line

    def moves(self, moves: list[tuple[RecordedMove, int]]) -> Iterator[RecordedMove]:
        """``moves`` one after another, the line following each."""
        for move, line in moves:
            self.line = line
            yield move


def _game(properties: list[Property], name: str, number: int, started: int) -> RecordedGame:
    """The game of a GGF game's properties; InputError naming the game and
    the line of the property at fault."""
    place = _Place(started)
    try:
        return _read_game(properties, place)
    except ValueError as error:
        raise fault(name, f"game {number} (line {place.line})", error) from None


def _read_game(properties: list[Property], place: _Place) -> RecordedGame:
    given: dict[str, str] = {}
    tags: list[tuple[str, str]] = []
    moves: list[tuple[RecordedMove, int]] = []
    for tag, value, place.line in properties:
        key = tag.upper()
        if key in _SINGLE:
            if key in given:
                raise ValueError(f"{key} is given twice")
            given[key] = value
        if key in ("B", "W"):
            moves.append((parse_move_note(value, BLACK if key == "B" else WHITE), place.line))
        elif key == "GM" and value.strip().lower() != "othello":
            raise ValueError(f"a game of {value.strip()!r}, not Othello")
        elif key == "TY":
            _check_type(value)
            if value.strip() != "8":  # the plain game, which ggf_text writes by itself
                tags.append((tag, value))
        elif key not in _SINGLE:
            tags.append((tag, value))
    place.line = next((line for tag, _, line in properties if tag.upper() == "BO"), place.line)
    start = _start(given["BO"]) if "BO" in given else Board()
    place.line = next((line for tag, _, line in properties if tag.upper() == "RE"), place.line)
    result = _result(given["RE"]) if "RE" in given else None
    about = {field: given[tag] for tag, field in _FIELDS.items() if tag in given}
    return RecordedGame.from_moves(
        place.moves(moves), start, result=result, tags=tuple(tags), **about
    )


def _check_type(value: str) -> None:
    """ValueError unless the game type is 8x8 Othello."""
    found = _TYPE.fullmatch(value.strip())
    if found is None:
        raise ValueError(f"TY[{value}] is not a game type like 8 or 8r")
    if found[2] != "8":
        raise ValueError(f"a game on a {found[2]}x{found[2]} board (TY[{value}]); only 8x8 is read")
    if "a" in found[3].lower():
        raise ValueError(
            f"an anti-Othello game (TY[{value}]), where fewer discs win; only Othello is read"
        )


def _start(value: str) -> Board:
    """The board and side to move of a BO value: ``8``, the cells, the side."""
    words = value.split()
    if len(words) < 3 or words[0] != "8":
        raise ValueError(
            f"BO is 8, the 64 cells and the side to move (* or O); got BO[{shown(value)[1:-1]}]"
        )
    cells, side = "".join(words[1:-1]), words[-1]
    if len(cells) != 64 or any(cell not in _CELLS for cell in cells):
        raise ValueError(
            f"BO's board is 64 cells of -, * and O, got {len(cells)} characters: {shown(cells)}"
        )
    if side not in _SIDES:
        raise ValueError(f"BO's side to move is * (black) or O (white), got {side!r}")
    return Board(
        [[_CELLS[cell] for cell in cells[row : row + 8]] for row in range(0, 64, 8)], _SIDES[side]
    )


def _result(value: str) -> GameResult | None:
    """The result of an RE value; None for ``?`` (not known)."""
    if value.strip() in ("", "?"):
        return None
    found = _RESULT.fullmatch(value.strip())
    ending = _ENDINGS.get(found[2].lower()) if found and found[2] else ""
    if found is None or ending is None:
        raise ValueError(
            f"RE is black's score like +12.00, perhaps with :r, :t or :s after it; got RE[{value}]"
        )
    return GameResult(float(found[1]), ending)


def parse_move_note(value: str, player: int) -> RecordedMove:
    """``player``'s move as a B or W value writes it: the square or PA, then
    an optional evaluation and an optional time, each after a ``/``
    (``"f5/1.50/3.2"``, ``"PA"``). The NBoard protocol writes moves so too.

    >>> parse_move_note("F5//1:02.5", BLACK)
    RecordedMove(player=1, move=(5, 4), evaluation=None, seconds=62.5)
    """
    what, *notes = value.split("/")
    if len(notes) > 2:
        raise ValueError(f"a move is its square, /evaluation and /time; got {shown(value)}")
    square = what.strip()
    move = None if square.lower() in _PASSES else parse_square(square)
    evaluation = _number(notes[0], "evaluation") if notes else None
    seconds = clock_seconds(notes[1]) if len(notes) > 1 else None
    return RecordedMove(player, move, evaluation, seconds)


def _number(text: str, what: str) -> float | None:
    if not text.strip():
        return None
    if not _NUMBER.fullmatch(text.strip()):
        raise ValueError(f"a move's {what} is a number like -1.5, got {shown(text)}")
    return float(text)


def clock_seconds(text: str) -> float | None:
    """A time as GGF writes it, in seconds: seconds, minutes:seconds, or
    hours:minutes:seconds (``"1:02.5"`` is 62.5); None for blank text,
    ValueError for anything else."""
    if not text.strip():
        return None
    found = _CLOCK.fullmatch(text.strip())
    if found is None:
        raise ValueError(f"a move's time is seconds like 2.5 (or 1:02.5), got {shown(text)}")
    hours, minutes, seconds = found.groups()
    return int(hours or 0) * 3600 + int(minutes or 0) * 60 + float(seconds)


# ---------------------------------------------------------------- writing ---


def ggf_text(game: RecordedGame) -> str:
    """The game as one GGF game, on one line: ``GM``, place, date, players,
    the kept tags, time control, type, result, start and moves."""
    parts = ["(;GM[Othello]"]
    named = {tag: getattr(game, field) for tag, field in _FIELDS.items()}
    parts += [_property(tag, named[tag]) for tag in ("PC", "DT", "PB", "PW") if named[tag]]
    parts += [_property(tag, value) for tag, value in game.tags]
    parts += [_property("TI", game.time_control)] if game.time_control else []
    parts += [] if any(tag.upper() == "TY" for tag, _ in game.tags) else ["TY[8]"]
    parts += [_property("RE", _result_text(game.result))] if game.result is not None else []
    parts.append(f"BO[8 {_cells(game.start)} {_SYMBOLS[game.start.turn]}]")
    parts += [_move_text(turn) for turn in game.moves]
    return "".join(parts) + ";)"


def write_ggf(stream: TextIO, games: Iterable[RecordedGame]) -> int:
    """Writes ``games`` to ``stream``, one a line; returns how many."""
    count = 0
    for game in games:
        stream.write(ggf_text(game) + "\n")
        count += 1
    return count


def _property(tag: str, value: str) -> str:
    return f"{tag}[{value.replace(chr(92), chr(92) * 2).replace(']', chr(92) + ']')}]"


def _cells(board: Board) -> str:
    return "".join(_SYMBOLS[cell] for row in board for cell in row)


def _result_text(result: GameResult) -> str:
    flag = f":{_FLAGS[result.ending]}" if result.ending else ""
    return _decimal(result.score, sign=True) + flag


def _move_text(turn: RecordedMove) -> str:
    return f"{'B' if turn.player == BLACK else 'W'}[{move_note_text(turn)}]"


def move_note_text(turn: RecordedMove) -> str:
    """A turn's value in a B or W property: the square (or PA), then its
    evaluation and time where known, ``F5/1.50/3.2``."""
    text = "PA" if turn.move is None else turn.name.upper()
    notes = [
        "" if turn.evaluation is None else _decimal(turn.evaluation),
        "" if turn.seconds is None else _decimal(turn.seconds),
    ]
    while notes and not notes[-1]:
        notes.pop()
    return "/".join([text, *notes])


def _decimal(value: float, sign: bool = False) -> str:
    """``value`` written out with two decimals, or with as many as it takes to
    read back the same number; never with an exponent."""
    if not math.isfinite(value):
        raise ValueError(f"GGF writes finite numbers, not {value}")
    text = f"{value:.2f}"
    if float(text) != value:
        text = format(Decimal(repr(value)), "f")
    return ("+" if sign and not text.startswith("-") else "") + text


__all__ = [
    "clock_seconds",
    "ggf_text",
    "move_note_text",
    "parse_move_note",
    "parse_ggf",
    "read_ggf",
    "write_ggf",
]

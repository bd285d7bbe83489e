"""The NBoard protocol, version 2: the lines a GUI and an Othello engine
exchange, read and written here for the engine (``quadrel nboard``) and for
the program that drives another engine (:mod:`quadrel.engines`).

From the protocol's own page, "NBoard Protocol" (NBoard's instructions:
https://github.com/weltyc/ntest/blob/master/instructions/Protocol.htm, also
in http://www.orbanova.com/downloads/NBoard.zip):

- the GUI sends ``nboard 2`` first, then ``set depth {n}``, ``set game
  {GGF}`` (the position at the end of the game), ``set contempt {n}``,
  ``move {move}/{eval}/{time}``, ``hint {n}``, ``go``, ``ping {n}``,
  ``learn`` and ``analyze``; an engine ignores a command it does not know;
- the engine answers ``go`` with ``=== {move}/{eval}/{time}``, thinks aloud
  (for ``hint`` and ``go``) with ``search {pv} {eval} 0 {depth}`` or ``book
  {pv} {eval} {games} {depth}``, answers ``ping n`` with ``pong n`` once it
  has stopped thinking, ``learn`` with ``learned``, ``analyze`` with
  ``analysis {moves made} {eval}``, and may send ``status {text}``, ``set
  myname {name}`` and ``nodestats {nodes} {seconds}``;
- a move is two characters, ``F5``, or ``PA`` for a pass; a principal
  variation begins with its move and holds no space (``F5d6C3``); an
  evaluation is in discs from the side to move's point of view; a depth
  begins with a number, ``100%`` meaning an exact solve and ``100%W`` a
  win/loss/draw solve.

A ``go`` looks at the time left in the game: the GGF game's time control
(``TI``) less what the side to move's moves took. :func:`move_budget` is
how much of it one move may take, and :func:`clock_for` the time control
that gives a move a budget, as a program that wants a time a move sends it.

>>> parse_answer("=== F5/-1.00/0.4")
Answer(kind='===', move=(5, 4), value=-1.0, seconds=0.4, depth=None, number=None, text='')
>>> search_line((5, 4), 2.0, "100%")
'search F5 +2.00 0 100%'
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from ..board import Board, Move
from ..formats.ggf import clock_seconds, move_note_text, parse_move_note
from ..formats.records import RecordedGame, RecordedMove
from ..notation import shown

VERSION = 2
# The depth NBoard reads as an exact solve.
EXACT_DEPTH = "100%"
# What the engine sends that a driver reads; other lines are ignored.
ANSWERS = ("===", "search", "book", "pong", "learned", "analysis", "status", "set", "nodestats")


@dataclass(frozen=True)
class Answer:
    """A line of the engine's, read: its ``kind`` (the first word; ``set`` for
    ``set myname``) and what it holds. ``move`` is None for a pass (and for
    the kinds that hold no move), ``value`` in discs for the side to move."""

    kind: str
    move: Move | None = None
    value: float | None = None
    seconds: float | None = None
    depth: str | None = None
    number: int | None = None  # of pong, analysis and book
    text: str = ""  # of status and set myname


def move_text(move: Move | None) -> str:
    """``"F5"``, or ``"PA"`` for a pass."""
    return move_note_text(RecordedMove(0, move))


def parse_move(text: str) -> Move | None:
    """The move of ``F5``, ``f5``, ``PA`` or ``pass``; ValueError otherwise."""
    if "/" in text:
        raise ValueError(f"a move is two characters like F5, or PA; got {shown(text)}")
    return parse_move_note(text, 0).move


def play_text(move: Move | None, value: float | None = None, seconds: float | None = None) -> str:
    """A move with its evaluation and time, as ``move`` and ``===`` carry it:
    ``F5/1.50/0.4`` (a part not known left out), to the hundredth."""
    value, seconds = (None if x is None else round(x, 2) + 0.0 for x in (value, seconds))
    return move_note_text(RecordedMove(0, move, value, seconds))


def parse_play(text: str) -> RecordedMove:
    """The move, evaluation and time of ``F5/1.50/0.4`` (either of the last
    two may be left out); its ``player`` is not known here (0)."""
    return parse_move_note(text, 0)


def value_text(value: float) -> str:
    """An evaluation as the engine writes it: ``+1.50``, ``-0.25``, ``+0.00``."""
    return f"{value + 0.0:+.2f}"  # + 0.0: no -0.00


def search_line(move: Move | None, value: float, depth: int | str, note: str = "") -> str:
    """The engine thinking aloud about one move: ``search F5 +1.50 0 8``."""
    line = f"search {move_text(move)} {value_text(value)} 0 {depth}"
    return f"{line} {note}" if note else line


def parse_answer(line: str) -> Answer | None:
    """A line the engine sent, read; None for a line of no kind the protocol
    has (which a GUI ignores). ValueError for a line of a known kind that
    does not hold what that kind holds."""
    words = line.split()
    if not words or words[0] not in ANSWERS:
        return None
    kind, rest = words[0], words[1:]
    try:
        return _ANSWER_READERS[kind](kind, rest)
    except (ValueError, IndexError):
        raise ValueError(f"a {kind!r} line that is not the protocol's: {shown(line)}") from None


def _read_move_answer(kind: str, rest: list[str]) -> Answer:
    # "=== F5/-1.00/0.4", or the example session's "=== d6 -1.00 0.0"
    if len(rest) == 1:
        played = parse_play(rest[0])
        return Answer(kind, played.move, played.evaluation, played.seconds)
    if len(rest) == 3 and "/" not in rest[0]:
        return Answer(kind, parse_move(rest[0]), float(rest[1]), clock_seconds(rest[2]))
    raise ValueError("a move is due after ===")


def _read_line_answer(kind: str, rest: list[str]) -> Answer:
    # search {pv} {eval} 0 {depth} [text]; book {pv} {eval} {games} {depth} [text]
    pv, value, count, depth = rest[0], rest[1], rest[2], rest[3]
    return Answer(
        kind,
        parse_move(pv[:2]),
        _value(value),
        depth=depth,
        number=int(count),
        text=" ".join(rest[4:]),
    )


def _value(text: str) -> float:
    """An evaluation; of a pair (draw to black, draw to white), the first."""
    value = float(text.split(",")[0])
    if not math.isfinite(value):
        raise ValueError(f"an evaluation is a finite number, got {text!r}")
    return value


def _read_numbered(kind: str, rest: list[str]) -> Answer:
    if kind == "analysis":
        return Answer(kind, value=_value(rest[1]), number=int(rest[0]))
    return Answer(kind, number=int(rest[0]))


def _read_text(kind: str, rest: list[str]) -> Answer:
    if kind == "set":
        if rest[0] != "myname":
            raise ValueError("set myname is the only set an engine sends")
        rest = rest[1:]
    return Answer(kind, text=" ".join(rest))


def _read_nodestats(kind: str, rest: list[str]) -> Answer:
    return Answer(kind, seconds=float(rest[1]), number=int(rest[0]))


_ANSWER_READERS = {
    "===": _read_move_answer,
    "search": _read_line_answer,
    "book": _read_line_answer,
    "pong": _read_numbered,
    "analysis": _read_numbered,
    "learned": _read_text,
    "status": _read_text,
    "set": _read_text,
    "nodestats": _read_nodestats,
}


def depth_number(depth: str | None) -> int | None:
    """The number a depth begins with (``"12"``, ``"100%"`` is 100); None
    when there is none."""
    digits = ""
    for char in depth or "":
        if not char.isdigit():
            break
        digits += char
    return int(digits) if digits else None


def is_exact(depth: str | None) -> bool:
    """Whether the depth says the value is an exact solve (``100%``)."""
    return depth == EXACT_DEPTH


# ------------------------------------------------------------------ time ---


def moves_to_go(board: Board) -> int:
    """The moves the side to move still has to make at most, passes aside:
    half the empty squares, rounded up."""
    return max(1, (board.empty_count() + 1) // 2)


def main_time(time_control: str) -> tuple[float, float] | None:
    """The time each side has and what each move adds, of a GGF time control
    (``15:00``, ``5:00/10`` with 10 s a move); None when there is none or it
    cannot be read."""
    if not time_control.strip():
        return None
    main, _, rest = time_control.partition("/")
    try:
        total = clock_seconds(main)
        added = clock_seconds(rest.split("/")[0]) or 0.0
    except ValueError:
        return None
    return None if total is None else (total, added)


def time_left(game: RecordedGame, player: int) -> float | None:
    """What is left of ``player``'s time at the end of ``game``: its time
    control less the times its moves took (each adding the time control's
    increment); None without a time control."""
    control = main_time(game.time_control)
    if control is None:
        return None
    total, added = control
    for turn in game.moves:
        if turn.player == player and turn.move is not None:
            total += added - (turn.seconds or 0.0)
    return max(0.0, total)


def move_budget(left: float, board: Board) -> float:
    """How long a move may think with ``left`` seconds on the clock: an
    equal share of what is left for each move to go."""
    return left / moves_to_go(board)


def clock_for(seconds: float, board: Board) -> str:
    """The time control that gives the side to move ``seconds`` for its move
    by :func:`move_budget`: ``seconds`` for each of its moves to go."""
    return f"{seconds * moves_to_go(board):.3f}"


__all__ = [
    "ANSWERS",
    "EXACT_DEPTH",
    "VERSION",
    "Answer",
    "clock_for",
    "depth_number",
    "is_exact",
    "main_time",
    "move_budget",
    "move_text",
    "moves_to_go",
    "parse_answer",
    "parse_move",
    "parse_play",
    "play_text",
    "search_line",
    "time_left",
    "value_text",
]

"""Transcripts: a game as the list of its moves, in the forms players and
programs write them.

Read: squares in either case, run together (``f5d6c3``), spaced
(``f5 d6 c3``), or between dashes or commas (``F5-D6-C3``); move numbers
before moves, each move numbered (``1. f5 2. d6``) or a pair of moves a number
(``1.f5 d6 2.c3``), running on by one; ``pass`` or ``PA`` where a side
passes, which may also be left out: a side with no move passes.

>>> parse_transcript("1. F5 2. D6 3. C3").record()
'f5d6c3'
>>> transcript_text(parse_transcript("f5-d6-c3"), style="dashed")
'F5-D6-C3'
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from itertools import islice

from ..board import Board, Move
from ..notation import MAX_GAME_MOVES, parse_square, shown
from .records import RecordedGame, RecordedMove
from .sources import TextSource, fault, numbered_lines

STYLES = ("compact", "spaced", "dashed", "numbered")
_TOKEN = re.compile(r"[\s,;-]*(?:(\d+)\s*\.*|([a-h][1-8])|(pass|pa))", re.IGNORECASE)
_END = re.compile(r"[\s,;-]*\Z")


def _moves(text: str) -> Iterator[Move | None]:
    """The moves of a transcript in order (None for a pass), read as they are
    asked for: a transcript far longer than a game fails at the move after the
    end, before the rest is read. ValueError for anything that is not a
    transcript, naming the character, and for move numbers out of turn."""
    at = 0
    last: int | None = None  # the last move number
    waiting = False  # whether that number still waits for its move
    while not _END.match(text, at):
        found = _TOKEN.match(text, at)
        if found is None:
            start = len(text) - len(text[at:].lstrip(" \t,;-"))
            raise ValueError(
                "a transcript is squares like f5d6c3 (or F5-D6, 1. f5 2. d6), got "
                f"{shown(text[start : start + 12])} at character {start + 1}"
            )
        at = found.end()
        digits, square, _ = found.groups()
        if digits is None:
            waiting = False
            yield None if square is None else parse_square(square)
        elif waiting:
            raise ValueError(
                f"move number {digits} follows move number {last} with no move between"
            )
        elif last is not None and int(digits) != last + 1:
            raise ValueError(f"move number {digits} follows move number {last}")
        else:
            last, waiting = int(digits), True
    if waiting:
        raise ValueError(f"move number {last} has no move after it")


def parse_transcript(text: str, start: Board | None = None) -> RecordedGame:
    """The game of a transcript, played from ``start`` (the usual start by
    default). ValueError for text that is not a transcript and for a move
    that is not legal, naming the move's number."""
    return RecordedGame.from_moves(_moves(text), start)


def is_transcript(text: str) -> bool:
    """Whether ``text`` is written as a transcript (legal or not)."""
    try:
        # As many moves as a game with passes can have are enough to tell.
        return bool(list(islice(_moves(text), 2 * MAX_GAME_MOVES)))
    except ValueError:
        return False


def read_transcripts(
    source: TextSource, name: str = "<input>", start: Board | None = None
) -> Iterator[RecordedGame]:
    """The games of ``source``, a transcript a line, in order; blank lines
    and text after ``#`` are skipped. InputError at the first line that is
    not a game, naming ``name`` and the line."""
    for number, line in numbered_lines(source):
        text = line.split("#", 1)[0]
        if not text.strip():
            continue
        try:
            yield parse_transcript(text, start)
        except ValueError as error:
            raise fault(name, f"line {number}", error) from None


def transcript_text(
    game: RecordedGame | list[RecordedMove], style: str = "compact", passes: bool = False
) -> str:
    """A game's moves as a transcript: ``"compact"`` (``f5d6c3``),
    ``"spaced"`` (``f5 d6 c3``), ``"dashed"`` (``F5-D6-C3``) or
    ``"numbered"`` (``1. f5 2. d6 3. c3``); with ``passes``, a pass is
    written ``pass`` (``PA`` when dashed), otherwise left out."""
    turns = game.moves if isinstance(game, RecordedGame) else game
    if style not in STYLES:
        raise ValueError(f"a transcript's style is one of {', '.join(STYLES)}, not {style!r}")
    names = [turn.name for turn in turns if passes or turn.move is not None]
    if style == "dashed":
        return "-".join("PA" if name == "pass" else name.upper() for name in names)
    if style == "numbered":
        return " ".join(f"{number}. {name}" for number, name in enumerate(names, start=1))
    return (" " if style == "spaced" else "").join(names)


__all__ = ["STYLES", "is_transcript", "parse_transcript", "read_transcripts", "transcript_text"]

"""The Go Text Protocol, version 2, as Othello programs speak it: the lines
both sides write, read and written here for the engine (``quadrel gtp``)
and for the controller that drives another engine (:mod:`quadrel.engines`).

From the protocol's document (Gunnar Farnebäck, the Go Text Protocol,
version 2, draft 2, October 2002, at http://www.lysator.liu.se/~gunnar/gtp/):

- each line is preprocessed (section 3.1): control characters other than
  tab and line feed are removed, a ``#`` starts a comment to the end of the
  line, tabs become spaces, and an empty line is skipped;
- a command is ``[id] command_name [arguments]`` (3.2), the id a number;
- a response is ``=[id] result`` or ``?[id] error_message`` and ends with an
  empty line (3.4, 3.6); a result of several lines holds no empty line;
- the standard error messages ("unknown command", "syntax error", "illegal
  move", "cannot undo", "unacceptable size", "cannot score").

For Othello, the conventions GUIs that drive Othello programs over GTP
(GoGui, Quarry) use: the colours ``black`` and ``white`` (or ``b``, ``w``),
vertices that are Othello's square names ``a1`` to ``h8`` (a column a-h, a
row 1-8), ``pass`` for a pass, a score as ``B+n``, ``W+n`` or ``0``; and
GoGui's interrupt of a running command, the comment line ``# interrupt``,
offered by an engine that lists the command ``gogui-interrupt``
(https://lemonsqueeze.github.io/gogui/manual/html/interrupt.html).

>>> parse_command("12 play black f5\\t# black opens")
Command(id=12, name='play', args=('black', 'f5'))
>>> response(12, "d6", ok=True)
'=12 d6\\n\\n'
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from ..board import BLACK, WHITE, Move
from ..notation import parse_square, shown, square_name

VERSION = 2
# The standard error messages.
UNKNOWN_COMMAND = "unknown command"
SYNTAX_ERROR = "syntax error"
ILLEGAL_MOVE = "illegal move"
CANNOT_UNDO = "cannot undo"
UNACCEPTABLE_SIZE = "unacceptable size"
CANNOT_SCORE = "cannot score"
# GoGui's interrupt of the running command.
INTERRUPT_LINE = "# interrupt"
INTERRUPT_COMMAND = "gogui-interrupt"

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
_COLOURS = {"b": BLACK, "black": BLACK, "w": WHITE, "white": WHITE}
_NAMES = {BLACK: "black", WHITE: "white"}
_VERTEX = re.compile(r"[a-z]\d{1,2}", re.IGNORECASE)
_SCORE = re.compile(r"([BW])\+(\d+(?:\.\d+)?)|0", re.IGNORECASE)


class SyntaxFault(ValueError):
    """An argument that is not what the command takes: the engine answers
    "syntax error"."""


class OffBoard(ValueError):
    """A vertex off the 8x8 board: the engine answers "illegal move"."""


@dataclass(frozen=True)
class Command:
    """A command line: its id (None when it has none), its name and its
    arguments."""

    id: int | None
    name: str
    args: tuple[str, ...]


@dataclass(frozen=True)
class Response:
    """A response: whether the command succeeded, the id it answers (None
    when the command had none) and its text, lines joined by ``\\n``."""

    ok: bool
    id: int | None
    text: str


def preprocess(line: str) -> str:
    """A line as the protocol reads it: control characters other than tab
    removed, a comment cut off, tabs made spaces, white space trimmed (an
    empty result is a line to skip)."""
    text = _CONTROL.sub("", line.replace("\r", "")).split("#", 1)[0]
    return text.replace("\t", " ").strip()


def is_interrupt(line: str) -> bool:
    """Whether ``line`` is GoGui's interrupt of the running command."""
    return " ".join(_CONTROL.sub("", line).split()) == INTERRUPT_LINE


def parse_command(line: str) -> Command | None:
    """The command of a line, None for a line to skip; its id is the first
    word when that is a number. SyntaxFault for a line that has an id and
    no command (answered without an id, since the id is what is wrong)."""
    words = preprocess(line).split(" ")
    words = [word for word in words if word]
    if not words:
        return None
    ident: int | None = None
    if words[0].isdigit():
        ident = int(words.pop(0))
        if not words:
            raise SyntaxFault(f"a command is due after the id {ident}")
    return Command(ident, words[0], tuple(words[1:]))


def command_line(ident: int | None, name: str, *args: str) -> str:
    """A command as a line, without its line end: ``"3 genmove black"``."""
    return " ".join([*([] if ident is None else [str(ident)]), name, *args])


def response(ident: int | None, text: str, ok: bool = True) -> str:
    """A response with its ending empty line: ``"=3 d6\\n\\n"``,
    ``"?3 illegal move\\n\\n"``. The text may begin with a line end (a
    board drawn below the ``=``); empty lines further on are left out, since
    they would end the response."""
    first, *rest = text.split("\n")
    lines = [first.strip(), *(line for line in rest if line.strip())]
    head = ("=" if ok else "?") + ("" if ident is None else str(ident))
    first = f"{head} {lines[0]}" if lines[0] else head
    return "\n".join([first, *lines[1:]]) + "\n\n"


def parse_response_head(line: str) -> tuple[bool, int | None, str] | None:
    """The first line of a response: success, the id it names and the rest
    of the line; None when the line does not begin a response."""
    text = preprocess(line)
    found = re.fullmatch(r"([=?])(\d*)(?:\s+(.*))?", text, re.DOTALL)
    if found is None:
        return None
    ident = int(found[2]) if found[2] else None
    return found[1] == "=", ident, (found[3] or "").strip()


def parse_colour(text: str) -> int:
    """``BLACK`` or ``WHITE`` for ``black``/``b``/``white``/``w`` in any case."""
    colour = _COLOURS.get(text.lower())
    if colour is None:
        raise SyntaxFault(f"a colour is black or white, got {shown(text)}")
    return colour


def colour_name(player: int) -> str:
    return _NAMES[player]


def parse_vertex(text: str) -> Move | None:
    """The square of a vertex, None for ``pass``. SyntaxFault for text that
    is no vertex; OffBoard for a vertex off the 8x8 board."""
    if text.lower() == "pass":
        return None
    if not _VERTEX.fullmatch(text):
        raise SyntaxFault(f"a vertex is a square like f5, or pass; got {shown(text)}")
    try:
        return parse_square(text)
    except ValueError:
        raise OffBoard(f"{text} is off the 8x8 board") from None


def vertex_name(move: Move | None) -> str:
    """``"f5"``, or ``"pass"``."""
    return "pass" if move is None else square_name(move)


def score_text(score: int) -> str:
    """A final score, black's discs minus white's, as GTP writes it:
    ``B+4``, ``W+2``, ``0``."""
    if score == 0:
        return "0"
    return f"{'B' if score > 0 else 'W'}+{abs(score)}"


def parse_score(text: str) -> float:
    """Black's score of a GTP score text (``B+4`` is 4, ``W+2.5`` is -2.5)."""
    found = _SCORE.fullmatch(text.strip())
    if found is None:
        raise ValueError(f"a score is like B+4, W+2 or 0, got {shown(text)}")
    if found[1] is None:
        return 0.0
    points = float(found[2])
    return points if found[1].upper() == "B" else -points


__all__ = [
    "CANNOT_SCORE",
    "CANNOT_UNDO",
    "ILLEGAL_MOVE",
    "INTERRUPT_COMMAND",
    "INTERRUPT_LINE",
    "SYNTAX_ERROR",
    "UNACCEPTABLE_SIZE",
    "UNKNOWN_COMMAND",
    "VERSION",
    "Command",
    "OffBoard",
    "Response",
    "SyntaxFault",
    "colour_name",
    "command_line",
    "is_interrupt",
    "parse_colour",
    "parse_command",
    "parse_response_head",
    "parse_score",
    "parse_vertex",
    "preprocess",
    "response",
    "score_text",
    "vertex_name",
]

"""OBF, the one-line form of endgame problems (the FFO test suite's): a
position's 64 cells row by row (``X`` black, ``O`` white, ``-`` empty), the
side to move (``X`` or ``O``), a ``;``, and then perhaps moves with their
scores, each ``G8:+18;``: the final disc difference for the side to move
when it plays that move and both sides then play perfectly. ``%`` or ``#``
starts a comment, to the end of the line.

>>> line = "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X; G8:+18; H1:+12;"
>>> problem = parse_obf(line)
>>> problem.best_moves(), problem.score, obf_line(problem) == line
([(6, 7)], 18, True)
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from dataclasses import dataclass

from ..board import BLACK, EMPTY, WHITE, Board, Move
from ..notation import (
    is_cells,
    parse_cells,
    parse_side,
    parse_square,
    shown,
    side_name,
    square_name,
)
from .sources import TextSource, fault, numbered_lines

_SYMBOLS = {EMPTY: "-", BLACK: "X", WHITE: "O"}
_COMMENT = re.compile(r"[%#]")
_SCORE = re.compile(r"([a-h][1-8]|pa|pass)\s*:\s*([+-]?\d+)", re.IGNORECASE)


@dataclass(frozen=True)
class Problem:
    """An endgame problem: the position (a :class:`quadrel.Board` with its
    side to move) and the moves the problem scores, each with the final disc
    difference for the side to move after it with perfect play (``None``
    for a pass, where the side has no move). ValueError for a move that is
    not legal there, or scored twice."""

    board: Board
    scores: tuple[tuple[Move | None, int], ...] = ()

    def __post_init__(self) -> None:
        object.__setattr__(self, "scores", tuple(self.scores))
        # A side without a move passes, unless neither side has one.
        legal: list[Move | None] = [*self.board.legal_moves()]
        if not legal and not self.board.is_over():
            legal.append(None)
        seen: set[Move | None] = set()
        for move, _ in self.scores:
            name = "pass" if move is None else square_name(move)
            if move not in legal:
                player = side_name(self.board.turn)
                raise ValueError(
                    f"{name} is not a legal move for {player} here"
                    if move is not None
                    else f"pass is scored, but {player} has a legal move"
                    if legal
                    else "pass is scored, but the game is over"
                )
            if move in seen:
                raise ValueError(f"{name} is scored twice")
            seen.add(move)

    @property
    def score(self) -> int | None:
        """The best score the problem gives, None when it gives none."""
        return max((score for _, score in self.scores), default=None)

    def best_moves(self) -> list[Move | None]:
        """The moves with the best score, in the problem's order."""
        return [move for move, score in self.scores if score == self.score]


def _position(text: str) -> Board:
    words = text.split()
    if len(words) != 2:
        raise ValueError(
            "a problem begins with its 64 cells (X, O, -) and the side to move, got "
            f"{shown(text.strip())}"
        )
    if not is_cells(words[0], 64):
        raise ValueError(
            f"a problem's board is 64 cells of X, O and -, got {len(words[0])} characters: "
            f"{shown(words[0])}"
        )
    return parse_cells(words[0], parse_side(words[1]))


def _scores(fields: list[str]) -> list[tuple[Move | None, int]]:
    scores: list[tuple[Move | None, int]] = []
    for text in (field.strip() for field in fields):
        if not text:
            continue
        found = _SCORE.fullmatch(text)
        if found is None:
            raise ValueError(f"a move's score is written like G8:+18, got {shown(text)}")
        move = None if found[1].lower() in ("pa", "pass") else parse_square(found[1])
        scores.append((move, int(found[2])))
    return scores


def parse_obf(line: str) -> Problem:
    """The problem of one OBF line; ValueError for anything else."""
    data = _COMMENT.split(line, maxsplit=1)[0]
    if not data.strip():
        raise ValueError("no problem here: a problem is 64 cells, the side to move and ;")
    position, *fields = data.split(";")
    return Problem(_position(position), tuple(_scores(fields)))


def read_obf(source: TextSource, name: str = "<input>") -> Iterator[Problem]:
    """The problems of ``source``, one a line; blank lines and comments are
    skipped. InputError at the first line that is not a problem, naming
    ``name`` and the line."""
    for number, line in numbered_lines(source):
        if not _COMMENT.split(line, maxsplit=1)[0].strip():
            continue
        try:
            yield parse_obf(line)
        except ValueError as error:
            raise fault(name, f"line {number}", error) from None


def obf_line(problem: Problem) -> str:
    """The problem as an OBF line: ``"--XX...-- X; G8:+18; H1:+12;"``."""
    board = problem.board
    cells = "".join(_SYMBOLS[cell] for row in board for cell in row)
    scores = "".join(
        f" {'PA' if move is None else square_name(move).upper()}:{score:+d};"
        for move, score in problem.scores
    )
    return f"{cells} {_SYMBOLS[board.turn]};{scores}"


__all__ = ["Problem", "obf_line", "parse_obf", "read_obf"]

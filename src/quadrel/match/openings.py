"""The openings a match plays from: random first plies drawn with a seed,
or the games and positions of a file in any of the field's formats (GGF,
transcripts, OBF positions, WTHOR), cut to their first plies when asked."""

from __future__ import annotations

import random
from collections.abc import Iterator
from pathlib import Path

from ..errors import InputError
from ..formats.ggf import read_ggf
from ..formats.obf import read_obf
from ..formats.records import RecordedGame
from ..formats.transcript import read_transcripts
from ..formats.wthor import read_wthor
from ..game import Game
from ..notation import is_cells

# How many draws a distinct random opening may take on average before the
# plies are found to have too few distinct openings.
_DRAWS_AN_OPENING = 50


def random_openings(count: int, plies: int, seed: int | None) -> list[RecordedGame]:
    """``count`` distinct openings of ``plies`` random legal moves each from
    the usual start (a side without a move passing), drawn with ``seed``.
    ValueError when so few plies have fewer distinct openings."""
    if count < 1 or plies < 0:
        raise ValueError(f"count is 1 or more and plies 0 or more, got {count}, {plies}")
    rng = random.Random(seed)
    found: dict[str, RecordedGame] = {}
    for _ in range(count * _DRAWS_AN_OPENING):
        game = Game()
        while game.moves_played() < plies and not game.is_over():
            game.push(rng.choice(game.legal_moves()))
        if not game.is_over():
            found.setdefault(game.record(), RecordedGame.from_game(game))
        if len(found) == count:
            return list(found.values())
    raise ValueError(f"{plies} plies have fewer than {count} distinct openings")


def read_openings(path: str | Path, plies: int | None = None) -> list[RecordedGame]:
    """The openings of a file: a WTHOR ``.wtb`` file's games, a GGF file's
    games, OBF lines' positions, or transcripts a line (the kind is told by
    the file's first line); each cut to its first ``plies`` turns when given.
    InputError for a file that cannot be read, holds no opening, or holds a
    finished game."""
    name = str(path)
    try:
        openings = [_cut(game, plies) for game in _games(Path(path))]
    except OSError as error:
        raise InputError([f"{name}: cannot read it: {error.strerror or error}"]) from None
    except UnicodeDecodeError:
        raise InputError([f"{name}: not a text file of games or positions"]) from None
    if not openings:
        raise InputError([f"{name}: no opening in it"])
    for number, opening in enumerate(openings, start=1):
        if opening.game().is_over():
            raise InputError(
                [f"{name} opening {number}: the game is over there (--plies cuts games short)"]
            )
    return openings


def _games(path: Path) -> Iterator[RecordedGame]:
    if path.suffix.lower() == ".wtb":
        for entry in read_wthor(path):
            yield entry.game
        return
    with open(path, encoding="utf-8-sig") as file:
        kind = _kind(file)
        file.seek(0)
        if kind == "ggf":
            yield from read_ggf(file, str(path))
        elif kind == "obf":
            for problem in read_obf(file, str(path)):
                yield RecordedGame.from_moves([], problem.board)
        else:
            yield from read_transcripts(file, str(path))


def _kind(lines: Iterator[str]) -> str:
    """``"ggf"``, ``"obf"`` or ``"transcripts"``, by the first line that holds
    anything but a comment."""
    for line in lines:
        text = line.split("%")[0].split("#")[0].strip()
        if text:
            if text.startswith("("):
                return "ggf"
            return "obf" if is_cells(text.split()[0], 64) else "transcripts"
    return "transcripts"


def _cut(game: RecordedGame, plies: int | None) -> RecordedGame:
    """``game`` up to its first ``plies`` moves, passes kept with them."""
    if plies is None:
        return game
    turns = []
    made = 0
    for turn in game.moves:
        if turn.move is not None:
            if made == plies:
                break
            made += 1
        turns.append(turn)
    return RecordedGame.from_moves(turns, game.start)


__all__ = ["random_openings", "read_openings"]

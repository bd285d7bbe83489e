"""One game of a match: two engines play on from an opening to the end,
and the game is recorded with each engine move's value and time."""

from __future__ import annotations

import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass

from ..board import BLACK, WHITE
from ..engines.conversation import PlayResult
from ..engines.limit import Limit
from ..formats.records import GameResult, RecordedGame, RecordedMove, final_score

# The score of a game given up: the most a game can be lost by.
RESIGNED_SCORE = 64
PLACE = "quadrel match"


@dataclass(frozen=True)
class Seat:
    """An engine at the board: what asks it for a move (the engine's
    ``play``), its limit, and the name the record gives it."""

    play: Callable[..., PlayResult]
    limit: Limit
    name: str


def play_game(opening: RecordedGame, seats: Mapping[int, Seat]) -> RecordedGame:
    """The game of ``opening`` played on to its end by the engines in
    ``seats`` (by side), recorded as GGF keeps games: the players, the date,
    the result (black's discs minus white's, the empty squares to the
    winner; a side that gives up loses by :data:`RESIGNED_SCORE`), and each
    engine move's value (the engine's own, for the side that moved) and
    time."""
    game = opening.game()
    turns = list(opening.moves)
    ending = ""
    score: int | None = None
    while not game.is_over():
        side = game.turn
        assert side is not None
        seat = seats[side]
        result = seat.play(game, seat.limit)
        if result.resigned:
            ending, score = "resigned", -RESIGNED_SCORE if side == BLACK else RESIGNED_SCORE
            break
        assert result.move is not None  # a side is asked only where it has a move
        before = len(game.moves)
        game.push(result.move)
        value = None if result.value is None else round(result.value, 2)
        turns.append(RecordedMove(side, result.move, value, round(result.seconds, 2)))
        turns.extend(RecordedMove(passer, None) for passer, _ in game.moves[before + 1 :])
    if score is None:
        score = final_score(game.board)
    return RecordedGame.from_moves(
        turns,
        opening.start,
        black=seats[BLACK].name,
        white=seats[WHITE].name,
        date=time.strftime("%Y-%m-%d %H:%M:%S GMT", time.gmtime()),
        place=PLACE,
        result=GameResult(float(score), ending),
    )


__all__ = ["PLACE", "RESIGNED_SCORE", "Seat", "play_game"]

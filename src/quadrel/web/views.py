"""What the server sends the page, as JSON: the game's state, values as text,
the engine's thinking, hints and a game's analysis.

Values are from black's point of view, as everywhere in the package; a
value that scores a finished game is shown as its disc difference
(``B+34``: black wins by 34 discs, ``W+2``, ``draw``).
"""

from __future__ import annotations

import math
from typing import Any

from ..batch import GameReport, MoveReport
from ..batch.reports import report_json
from ..board import BLACK, WHITE, Move
from ..notation import position_text, side_name, square_name
from ..search import Analysis, Choice, finished_discs
from .line import GameLine
from .messages import Strength

JSON = dict[str, Any]


def value_label(value: float) -> str:
    """``"+3.2"`` for an estimate; ``"B+34"``, ``"W+2"`` or ``"draw"`` for a
    finished game."""
    if math.isnan(value):
        return ""
    discs = finished_discs(value)
    if discs is None:
        return f"{value:+.1f}"
    return "draw" if discs == 0 else f"{'B' if discs > 0 else 'W'}+{abs(discs)}"


def value_json(value: float) -> JSON:
    return {
        "value": None if math.isnan(value) else value,
        "label": value_label(value),
        "finished": finished_discs(value) is not None,
    }


def squares(moves: list[Move]) -> list[str]:
    return [square_name(move) for move in moves]


def _result(line: GameLine) -> JSON | None:
    result = line.game.result()
    if result is None:
        return None
    winner, black, white = result
    return {"winner": side_name(winner) if winner else None, "black": black, "white": white}


def _notice(line: GameLine) -> str | None:
    """What the page announces about the position: the end, or a pass."""
    game = line.game
    result = game.result()
    if result is not None:
        winner, black, white = result
        outcome = f"{side_name(winner).capitalize()} wins" if winner else "A draw"
        return f"Game over. {outcome}, {black} to {white}."
    if game.moves and game.moves[-1][1] is None:
        return f"{side_name(game.moves[-1][0]).capitalize()} has no legal move and passes."
    start = line.start
    if line.ply == 0 and start is not None and game.turn != start.turn:
        return f"{side_name(start.turn).capitalize()} has no legal move here and passes."
    return None


def state_json(line: GameLine, mode: str, strength: Strength, busy: str | None) -> JSON:
    """Everything the page draws: the board, the side to move and its legal
    moves, the counts, the whole line and how far it is played, the settings,
    what the engine is busy with, and the end of the game."""
    game = line.game
    black, white = game.disc_counts()
    position = position_text(game.board)
    return {
        "type": "state",
        "board": position[:64],
        "position": position,
        "turn": None if game.turn is None else side_name(game.turn),
        "legal": squares(game.legal_moves()),
        "counts": {"black": black, "white": white},
        "last": None if game.last_move is None else square_name(game.last_move),
        "ply": line.ply,
        "line": squares(line.moves),
        "passes": line.passes(),
        "record": line.record(),
        "start": None if line.start is None else position_text(line.start),
        "over": _result(line),
        "notice": _notice(line),
        "mode": mode,
        "strength": strength.as_json(),
        "busy": busy,
    }


def thinking_json(choice: Choice, seconds: float) -> JSON:
    """The engine's deepest finished depth while it thinks about its move."""
    return {
        "type": "thinking",
        "depth": choice.depth,
        "moves": squares(choice.moves),
        **value_json(choice.value),
        "seconds": round(seconds, 2),
    }


def hint_json(analysis: Analysis, position: str, final: bool) -> JSON:
    """Every legal move's value for the position, best first; ``final`` once
    the last depth is done."""
    best = set(analysis.best)
    return {
        "type": "hint",
        "position": position,
        "depth": analysis.depth,
        "final": final,
        "lines": [
            {"square": square_name(line.move), "best": line.move in best, **value_json(line.value)}
            for line in analysis.lines
        ],
    }


def loss_label(move: MoveReport) -> str:
    """What a move lost: ``"lost 3.5"`` between estimates, ``"lost 4 discs"``
    between finished games, both values (``"+12.0 → W+4"``) when one of them
    is a finished game."""
    value, best = finished_discs(move.value), finished_discs(move.best_value)
    if value is not None and best is not None:
        lost = abs(best - value)
        return f"lost {lost} disc{'s' if lost != 1 else ''}"
    if value is None and best is None:
        return f"lost {move.loss:.1f}"
    return f"{value_label(move.best_value)} \N{RIGHTWARDS ARROW} {value_label(move.value)}"


def analysis_json(report: GameReport) -> JSON:
    """A game's analysis: a point per move (its value after it, what it lost,
    the best moves, whether it is its side's worst) and the whole report as
    ``quadrel analyse`` writes it."""
    worst = {bad.turn.number for side in (BLACK, WHITE) if (bad := report.worst(side)) is not None}
    points = [
        {
            "ply": move.turn.number,
            "player": side_name(move.turn.player),
            "square": square_name(move.turn.move),
            "after_pass": move.turn.after_pass,
            **value_json(move.value),
            "best": squares(move.best),
            "best_label": value_label(move.best_value),
            "loss": move.loss,
            "loss_label": loss_label(move),
            "worst": move.turn.number in worst,
        }
        for move in report.moves
    ]
    depths = [move.depth for move in report.moves]
    return {
        "type": "analysis",
        "record": report.game.text,
        "depths": [min(depths), max(depths)],
        "points": points,
        "loss": {side_name(side): report.loss(side) for side in (BLACK, WHITE)},
        "report": report_json(report),
    }


__all__ = [
    "analysis_json",
    "hint_json",
    "loss_label",
    "state_json",
    "thinking_json",
    "value_json",
    "value_label",
]

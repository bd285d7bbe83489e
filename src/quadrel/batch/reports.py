"""What a batch reports: a position's analysis, a game's moves with what each
lost, and their JSON lines (which ``quadrel analyse --resume`` reads back)."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Any

from ..board import BLACK, WHITE, Move, opponent
from ..endgame import Solution
from ..notation import side_name, square_name
from ..search import Analysis
from .items import GameRecord, Item, PositionItem, Turn


@dataclass(frozen=True)
class PositionReport:
    """A position's analysis: every move with its own value, best first; and
    where the batch solved it (few empty squares), the solution, with every
    move's exact score."""

    index: int  # in the items given
    position: PositionItem
    analysis: Analysis
    seconds: float
    exact: Solution | None = None


@dataclass(frozen=True)
class ExactMove:
    """A move of a solved position: its exact final score and the best one
    (black's discs minus white's), and the moves that reach the best."""

    score: int
    best: list[Move]
    best_score: int

    @classmethod
    def of(cls, move: Move, solution: Solution) -> ExactMove:
        assert solution.scores is not None, "the batch solves with every move's score"
        score = next(s.score for s in solution.scores if s.move == move)
        return cls(score, solution.moves, solution.score)


@dataclass(frozen=True)
class MoveReport:
    """One move of a game: its value and the best value, both from black's
    point of view, and what it lost against the best move (from the mover's
    point of view, never below 0)."""

    turn: Turn
    value: float
    best: list[Move]
    best_value: float
    depth: int
    finished: bool = False  # the move ended the game: its value is the final score
    best_finished: bool = False  # so does the best move
    deeper: int | None = None  # the depth of a deeper stored search that gave the value
    exact: ExactMove | None = None  # where the position before the move was solved

    @classmethod
    def of(cls, turn: Turn, analysis: Analysis, solution: Solution | None = None) -> MoveReport:
        """The report of a move from the analysis of the position before it
        (and its solution, where it was solved)."""
        line = next(line for line in analysis.lines if line.move == turn.move)
        top = analysis.lines[0]
        return cls(
            turn,
            line.value,
            analysis.best,
            analysis.value,
            analysis.depth,
            line.finished,
            top.finished,
            line.deeper,
            None if solution is None else ExactMove.of(turn.move, solution),
        )

    @property
    def loss(self) -> float:
        difference = self.best_value - self.value
        return difference if self.turn.player == BLACK else -difference

    @property
    def exact_loss(self) -> int | None:
        """The discs the move lost against perfect play (from the mover's point
        of view, never below 0), where the position was solved."""
        if self.exact is None:
            return None
        difference = self.exact.best_score - self.exact.score
        return difference if self.turn.player == BLACK else -difference


@dataclass(frozen=True)
class GameReport:
    """A game's analysis: every move with what it lost, where each side went
    wrong."""

    index: int
    game: GameRecord
    moves: list[MoveReport]
    seconds: float

    def loss(self, player: int) -> float:
        """What ``player``'s moves lost in all."""
        return sum(move.loss for move in self.moves if move.turn.player == player)

    def exact_loss(self, player: int) -> int:
        """The discs ``player``'s moves lost against perfect play, over the moves
        whose positions were solved."""
        return sum(move.exact_loss or 0 for move in self.moves if move.turn.player == player)

    def worst(self, player: int) -> MoveReport | None:
        """``player``'s move that lost the most (the first of equals), None when
        none lost anything."""
        losing = [move for move in self.moves if move.turn.player == player and move.loss > 0]
        return max(losing, key=lambda move: move.loss, default=None)


Report = PositionReport | GameReport


def _value(value: float) -> float | None:
    return None if math.isnan(value) else value


def report_json(report: Report) -> dict[str, Any]:
    """The report as a JSON object (values from black's point of view)."""
    if isinstance(report, PositionReport):
        analysis = report.analysis
        return {
            "position": report.position.text,
            "player": side_name(report.position.player),
            "depth": analysis.depth,
            "value": _value(analysis.value),
            "best": [square_name(move) for move in analysis.best],
            "moves": [
                {
                    "move": square_name(line.move),
                    "value": line.value,
                    "finished": line.finished,
                    "deeper": line.deeper,
                }
                for line in analysis.lines
            ],
            "passed": analysis.passed,
            "finished": analysis.finished,
            "exact": _solution_json(report.exact),
            "seconds": round(report.seconds, 4),
        }
    moves: list[dict[str, Any]] = []
    for move in report.moves:
        turn = move.turn
        if turn.after_pass:
            moves.append({"player": side_name(opponent(turn.player)), "pass": True})
        moves.append(
            {
                "number": turn.number,
                "player": side_name(turn.player),
                "move": square_name(turn.move),
                "value": move.value,
                "best": [square_name(best) for best in move.best],
                "best_value": move.best_value,
                "loss": move.loss,
                "depth": move.depth,
                "finished": move.finished,
                "deeper": move.deeper,
                "exact": None
                if move.exact is None
                else {
                    "score": move.exact.score,
                    "best": [square_name(best) for best in move.exact.best],
                    "best_score": move.exact.best_score,
                    "loss": move.exact_loss,
                },
            }
        )
    worst = {
        side_name(side): (None if (bad := report.worst(side)) is None else bad.turn.number)
        for side in (BLACK, WHITE)
    }
    return {
        "game": report.game.text,
        "moves": moves,
        "loss": {side_name(side): report.loss(side) for side in (BLACK, WHITE)},
        "exact_loss": {side_name(side): report.exact_loss(side) for side in (BLACK, WHITE)},
        "worst": worst,
        "seconds": round(report.seconds, 4),
    }


def _solution_json(solution: Solution | None) -> dict[str, Any] | None:
    if solution is None:
        return None
    return {
        "score": solution.score,
        "best": [square_name(move) for move in solution.moves],
        "moves": [{"move": square_name(s.move), "score": s.score} for s in solution.scores or []],
    }


def json_line(report: Report, item: int, depth: int | None) -> str:
    """One line of ``quadrel analyse`` output: the item's number (from 1), where
    it came from, the depth asked for (None for a time budget), then the
    report."""
    source = report.position.source if isinstance(report, PositionReport) else report.game.source
    return json.dumps(
        {"item": item, "source": source, "requested_depth": depth, **report_json(report)}
    )


def item_key(item: Item) -> tuple[str, str]:
    """What names an item in a line of output: its kind and its text."""
    return ("position", item.text) if isinstance(item, PositionItem) else ("game", item.text)


def output_key(line: str) -> tuple[int, tuple[str, str], int | None]:
    """The index of the item a line of earlier output (:func:`json_line`)
    holds, what names that item (see :func:`item_key`) and the depth it was
    analysed to (None: a time budget). ValueError when the line is not such
    output."""
    try:
        record = json.loads(line)
        index = record["item"] - 1
        kind = "position" if "position" in record else "game"
        key, requested = (kind, str(record[kind])), record["requested_depth"]
    except (ValueError, KeyError, TypeError):
        raise ValueError("not a line of quadrel analyse output") from None
    if not isinstance(index, int) or index < 0 or not isinstance(requested, int | None):
        raise ValueError("not a line of quadrel analyse output")
    return index, key, requested


def depth_problem(requested: int | None, depth: int | None) -> str | None:
    """Why output analysed to ``requested`` (None: a time budget) does not go on
    in a run that asks for ``depth``, or None when it does."""
    if requested == depth:
        return None
    return (
        "was analysed "
        + ("within a time budget" if requested is None else f"to depth {requested}")
        + (
            ", this run asks for a time budget"
            if depth is None
            else f", this run asks for depth {depth}"
        )
    )


__all__ = [
    "ExactMove",
    "GameReport",
    "MoveReport",
    "PositionReport",
    "Report",
    "depth_problem",
    "item_key",
    "json_line",
    "output_key",
    "report_json",
]

"""What the commands print: values with what they mean, boards, choices,
analyses and reports."""

from __future__ import annotations

import contextlib
import sys
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import TextIO

from ..batch import GameReport, PositionReport
from ..board import BLACK, WHITE, Board, Move, opponent
from ..game import Game
from ..notation import SYMBOLS, move_names, side_name, square_name
from ..search import FINISHED_GAME, Analysis, Choice, finished_discs

VALUES = f"""\
values: every value is from black's point of view (higher is better for black).
A value beyond +-{FINISHED_GAME} scores the end of a game, won by the disc difference
beyond {FINISHED_GAME}: "game over" where the game really ends, "at the end of the
engine's line" where the engine's search reached a side without a move (inside its
search the engine does not pass; a real game, and every command here, does)."""


@contextlib.contextmanager
def warnings_as_notes() -> Iterator[None]:
    """A RuntimeWarning in the block (a data file's entries that a load left
    out, say) is one line on standard error, ``note: ...``, the first time
    it comes; the warnings' settings are as before afterwards."""
    with warnings.catch_warnings():
        warnings.simplefilter("default", RuntimeWarning)
        warnings.showwarning = show_note
        yield


def show_note(
    message: Warning | str,
    category: type[Warning],
    filename: str,
    lineno: int,
    file: TextIO | None = None,
    line: str | None = None,
) -> None:
    print(f"note: {message}", file=sys.stderr)


def counted(count: int, noun: str, plural: str | None = None) -> str:
    """``count`` and ``noun``, plural (``plural``, by default ``noun`` + "s")
    unless the count is one: "1 item", "2 items"."""
    return f"{count} {noun}" if count == 1 else f"{count} {plural or noun + 's'}"


def describe_value(value: float, finished: bool = False, exact: bool = False) -> str:
    """A value with what it means when it scores the end of a game: the game's
    real end (``finished``), the result with perfect play (``exact``), or
    where the engine's line meets a side without a move."""
    text = f"{value:+.2f}"
    discs = finished_discs(value)
    where = (
        "game over"
        if finished
        else "with perfect play"
        if exact
        else "at the end of the engine's line"
    )
    if discs is not None:
        text += f" ({side_name(BLACK if discs > 0 else WHITE)} +{abs(discs)} discs, {where})"
    elif finished or exact:
        text += f" (a draw, {where})"
    return text


def draw_board(board: Board, hints: Sequence[Move] = ()) -> str:
    """The board with coordinates; ``*`` marks the squares in ``hints``."""
    lines = ["    a b c d e f g h"]
    for row in range(8):
        cells = ["*" if (col, row) in hints else SYMBOLS[board[row][col]] for col in range(8)]
        lines.append(f"  {row + 1} " + " ".join(cells))
    return "\n".join(lines)


def describe_result(game: Game) -> str:
    result = game.result()
    if result is None:
        return "The game is not over."
    winner, black, white = result
    outcome = "Draw" if winner == 0 else f"{side_name(winner).capitalize()} wins"
    return f"{outcome}: black {black}, white {white}."


class Progress:
    """Keeps the deepest finished answer, and prints a line per depth for long
    searches."""

    def __init__(self, show: bool):
        self.show = show
        self.started = time.perf_counter()
        self.deepest: Choice | Analysis | None = None

    def __call__(self, result: Choice | Analysis) -> None:
        self.deepest = result
        if self.show:
            if isinstance(result, Choice):
                moves, finished = result.moves, result.finished
            else:
                moves, finished = result.best, bool(result.lines) and result.lines[0].finished
            print(
                f"    depth {result.depth:2d}: {move_names(moves):<12s} value "
                f"{describe_value(result.value, finished)}   "
                f"{time.perf_counter() - self.started:.2f} s",
                flush=True,
            )


def passing(player: int) -> str:
    """What a search says of a side to move without a move."""
    return f"{side_name(player)} has no legal move and passes"


def print_choice(player: int, choice: Choice) -> None:
    side = side_name(opponent(player) if choice.passed else player)
    if choice.passed:
        print(f"{passing(player)};")
    if choice.moves:
        print(f"best moves for {side}: " + " ".join(f"{square_name(m)} {m}" for m in choice.moves))
    else:
        print(f"best moves for {side}: none (neither side can move: the game is over)")
    meaning = describe_value(choice.value, choice.finished, choice.exact).partition(" ")[2]
    how = "solved to the end" if choice.exact else f"depth {choice.depth}"
    print(
        f"value: {choice.value!r}{' ' + meaning if meaning else ''} ({how}, "
        "from black's point of view)"
    )


def print_analysis(player: int, analysis: Analysis) -> None:
    if analysis.finished:
        print(f"neither side can move: the game is over, {describe_value(analysis.value, True)}")
        return
    if analysis.passed:
        print(f"{passing(player)};")
        player = opponent(player)
    side = side_name(player)
    print(f"every move of {side} by value (depth {analysis.depth}, from black's point of view):")
    for line in analysis.lines:
        print(
            f"  {square_name(line.move)} {line.move}  {line.value!r}"
            + ("  (ends the game)" if line.finished else "")
        )
    best = analysis.lines[0]
    print(f"best: {move_names(analysis.best)}   value {describe_value(best.value, best.finished)}")


def show(player: int, result: Choice | Analysis) -> None:
    if isinstance(result, Analysis):
        print_analysis(player, result)
    else:
        print_choice(player, result)


def format_report(report: PositionReport | GameReport, item: int) -> str:
    """A report of ``quadrel analyse`` as lines for people."""
    if isinstance(report, PositionReport):
        return _format_position(report, item)
    lines = [
        f"{item}. {report.game.source}: game of {len(report.moves)} moves, {report.seconds:.2f} s"
    ]
    for move in report.moves:
        turn = move.turn
        if turn.after_pass:
            lines.append(f"       {side_name(opponent(turn.player))} passes")
        lost = f"   lost {move.loss:.2f}" if move.loss > 0 else ""
        if move.deeper is not None:
            lost += f"   (a stored depth-{move.deeper} search)"
        if move.exact is not None:
            lost += f"   exact {move.exact.score:+d}" + (
                f", lost {move.exact_loss} discs" if move.exact_loss else ""
            )
        lines.append(
            f"   {turn.number:2d}. {side_name(turn.player):5s} {square_name(turn.move)} "
            f"{describe_value(move.value, move.finished):>10s}   best {move_names(move.best)} "
            f"({describe_value(move.best_value, move.best_finished)}){lost}"
        )
    for side in (BLACK, WHITE):
        worst = report.worst(side)
        where = (
            ""
            if worst is None
            else f" (worst: move {worst.turn.number}, {square_name(worst.turn.move)}, "
            f"{worst.loss:.2f})"
        )
        exact = report.exact_loss(side)
        in_discs = f"; {exact} discs against perfect play" if exact else ""
        lines.append(f"   {side_name(side)} lost {report.loss(side):.2f} in all{where}{in_discs}")
    return "\n".join(lines)


def _format_position(report: PositionReport, item: int) -> str:
    analysis, position = report.analysis, report.position
    head = (
        f"{item}. {position.source}: {side_name(position.player)} to move, depth "
        f"{analysis.depth}, {report.seconds:.2f} s"
    )
    if analysis.finished:
        return f"{head}\n   the game is over: {describe_value(analysis.value, True)}"
    passes = f"\n   {passing(position.player)}" if analysis.passed else ""
    moves = "   ".join(
        f"{square_name(line.move)} {line.value:+.2f}"
        + ("" if line.deeper is None else f" (depth {line.deeper})")
        for line in analysis.lines
    )
    top = analysis.lines[0]
    best = f"best {move_names(analysis.best)} ({describe_value(top.value, top.finished)})"
    text = f"{head}{passes}\n   {best}\n   {moves}"
    if report.exact is not None:
        solution = report.exact
        scores = "   ".join(f"{square_name(s.move)} {s.score:+d}" for s in solution.scores or [])
        text += f"\n   exact: {solution.score:+d}, best {move_names(solution.moves)}\n   {scores}"
    return text

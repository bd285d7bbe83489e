"""A typical program using quadrel, checked with mypy --strict by the test suite."""

import math
import pathlib

import _quadrel
import quadrel


def engine_reply(board: quadrel.Board, player: int) -> quadrel.Move | None:
    result = _quadrel.minimax_moves(board, player, 4, -math.inf, math.inf)
    moves: list[tuple[int, int]] = result["moves"]
    value: float = result["val"]
    assert not math.isnan(value)
    return moves[0] if moves else None


def play_out(seconds_per_move: float) -> tuple[int, int, int] | None:
    quadrel.init(pathlib.Path("ai.qdat"))
    game = quadrel.Game()
    while not game.is_over():
        assert game.turn is not None
        choice: quadrel.Choice = quadrel.best_moves(game.board, seconds_per_move)
        game.push(choice.moves[0])
    quadrel.save(b"ai.qdat")
    print(quadrel.format_board(game.board))
    return game.result()


def from_text(text: str) -> list[str]:
    board = quadrel.parse_board(text)
    return [quadrel.square_name(m) for m in quadrel.legal_moves(board, quadrel.WHITE)]


def every_move(board: quadrel.Board) -> dict[str, float]:
    analysis: quadrel.Analysis = quadrel.analyse(board, player=quadrel.BLACK, seconds=0.5)
    return {quadrel.square_name(line.move): line.value for line in analysis.lines}


def finished_margin(rows: quadrel.Rows) -> int | None:
    choice = quadrel.search(rows, 6, player=quadrel.WHITE)
    return choice.discs if choice.finished else None


def file_problem(path: str) -> str | None:
    summary: quadrel.FileSummary = quadrel.summarize(path)
    if summary.status is quadrel.FileStatus.MISSING:
        return "missing"
    return summary.problem


def guarded(path: str) -> None:
    try:
        with quadrel.table_limit(64):
            quadrel.init(path)
    except quadrel.QuadrelError as error:
        print(error)


def keep(path: str) -> int:
    store = quadrel.DataStore(path)
    store.open()
    report: quadrel.SaveReport = store.save()
    return report.added + quadrel.table_info().entries

"""A typical program using quadrel, checked with mypy --strict by the test suite."""

import math

import _quadrel
import quadrel


def engine_reply(board: quadrel.Board, player: int) -> quadrel.Move | None:
    result = _quadrel.minimax_moves(board, player, 4, -math.inf, math.inf)
    moves: list[tuple[int, int]] = result["moves"]
    value: float = result["val"]
    assert not math.isnan(value)
    return moves[0] if moves else None


def play_out(seconds_per_move: float) -> tuple[int, int, int]:
    quadrel.init("ai.qdat")
    game = quadrel.Game()
    while not game.is_over():
        assert game.turn is not None
        choice: quadrel.Choice = quadrel.best_moves(game.board, game.turn, seconds_per_move)
        game.push(choice.moves[0])
    quadrel.save(b"ai.qdat")
    print(quadrel.format_board(game.board))
    return game.result()


def from_text(text: str) -> list[str]:
    board = quadrel.parse_board(text)
    return [quadrel.square_name(m) for m in quadrel.legal_moves(board, quadrel.WHITE)]

"""Answers a user can trust: the package's best moves and move values against
a plain minimax of the model (no window, no table), and its checked window."""

import math
import random

import pytest

import _quadrel
import quadrel
import reference
from helpers import BLACK_STUCK, random_positions

INF = math.inf


def positions(seed, count, plies):
    """`count` random positions `plies` into a game, each with a move."""
    return random_positions(seed, count, (plies, plies))


def plain_answer(board, player, depth):
    """The best value, the moves that reach it and every move's value, by plain
    minimax (passing where the package passes: at the root's children)."""
    answers = reference.package_move_values([row[:] for row in board], player, depth)
    values = [(move, value) for move, value, _ in answers]
    best = (max if player == quadrel.BLACK else min)(v for _, v in values)
    return best, [m for m, v in values if v == best], dict(values)


# Middle-game positions at depths 1 to 3, end-game positions (fewer moves) at 4
# and 5. On these, the engine's own list differs from the true ties 5 times.
CASES = [
    (seed, plies, depth)
    for seed in range(10)
    for plies, depth in [(8, 1), (14, 2), (20, 3), (46, 4), (52, 5)]
]


@pytest.mark.parametrize("seed, plies, depth", CASES)
def test_ties_and_values_equal_a_plain_minimax(fresh_ai_data, seed, plies, depth):
    for board, player in positions(seed, 3, plies):
        quadrel.start_fresh()
        best, tied, values = plain_answer(board, player, depth)
        choice = quadrel.search(board, depth, player=player)
        assert (choice.value, sorted(choice.moves)) == (best, sorted(tied))

        quadrel.start_fresh()
        analysis = quadrel.analyse(quadrel.Board(board, player), depth)
        assert {line.move: line.value for line in analysis.lines} == values
        assert [line.value for line in analysis.lines] == sorted(
            values.values(), reverse=player == quadrel.BLACK
        )
        assert (analysis.value, sorted(analysis.best)) == (best, sorted(tied))


def test_the_listed_tie_that_is_only_a_bound_is_dropped(fresh_ai_data):
    # After black d3, the engine lists c3 and e3 at depth 10, but e3 is worse:
    # its value there is only an upper bound that happens to equal c3's.
    board = quadrel.Board().play("d3")
    listed = _quadrel.minimax_moves(board.rows(), quadrel.WHITE, 10, -INF, INF)
    assert listed["moves"] == [(2, 2), (4, 2)]
    choice = quadrel.search(board, 10)
    assert choice.moves == [(2, 2)] and choice.value == listed["val"]
    values = {line.move: line.value for line in quadrel.analyse(board, 10).lines}
    assert values[(2, 2)] == listed["val"] < values[(4, 2)]


def pass_positions(count):
    """Positions of random games where a pass matters: the side to move has no
    move, one of its moves leaves the opponent without one, or one ends the
    game; with the game's last position (neither side can move) among them."""
    found = {"root": [], "child": [], "end": [], "over": []}
    for seed in range(500):
        game = reference.random_game(random.Random(seed), 64)
        found["over"].append(game[-1])
        for board, player in game[40:]:
            moves = reference.legal_moves(board, player)
            other = reference.opponent(player)
            if not moves:
                found["root"].append((board, player))
            for col, row, flips in moves:
                after = [r[:] for r in board]
                reference.apply_move(after, col, row, player, flips)
                if not reference.legal_moves(after, other):
                    stuck = not reference.legal_moves(after, player)
                    found["end" if stuck else "child"].append((board, player))
                    break
        if all(len(positions) >= count for positions in found.values()):
            return [position for positions in found.values() for position in positions[:count]]
    raise AssertionError("too few positions with passes")


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_passes_are_answered_as_a_game_goes_on(fresh_ai_data, depth):
    for board, player in pass_positions(4):
        mover, passed, finished, values = reference.package_answer(
            [row[:] for row in board], player, depth
        )
        quadrel.start_fresh()
        analysis = quadrel.analyse(quadrel.Board(board, player), depth)
        assert (analysis.passed, analysis.finished) == (passed, finished)
        if finished:
            assert analysis.lines == [] and analysis.value == values[0][1]
        else:
            lines = {line.move: (line.value, line.finished) for line in analysis.lines}
            assert lines == {move: (value, ended) for move, value, ended in values}
        quadrel.start_fresh()
        choice = quadrel.search(board, depth, player=player)
        assert (choice.passed, choice.finished, choice.value) == (passed, finished, analysis.value)
        assert sorted(choice.moves) == sorted(analysis.best)
        assert all(move in quadrel.Board(board, mover).legal_moves() for move in choice.moves)


def test_a_side_without_a_move_passes_and_a_game_over_has_no_move(fresh_ai_data):
    assert BLACK_STUCK.legal_moves() == []
    choice = quadrel.search(BLACK_STUCK, 3)
    assert choice.passed and not choice.finished
    assert choice.moves and set(choice.moves) <= set(BLACK_STUCK.pass_turn().legal_moves())
    assert quadrel.analyse(BLACK_STUCK, 3).passed
    over = quadrel.Board("X" * 40 + "O" * 24, quadrel.WHITE)
    for result in (quadrel.search(over, 3), quadrel.analyse(over, 3)):
        assert result.finished and (result.value, result.discs) == (100016.0, 16)


def test_search_with_progress_gives_every_depth_and_the_same_answer(fresh_ai_data):
    board, player = positions(3, 1, 16)[0]
    seen = []
    deepened = quadrel.search(board, 5, player=player, on_depth=seen.append)
    assert [c.depth for c in seen] == [1, 2, 3, 4, 5] and seen[-1] == deepened
    quadrel.start_fresh()
    assert quadrel.search(board, 5, player=player) == deepened


@pytest.mark.parametrize(
    "args, message",
    [
        ((quadrel.start_board(), 1, 4, 10.0, -10.0), "alpha < beta"),
        ((quadrel.start_board(), 1, 4, 0.0, 0.0), "alpha < beta"),
        ((quadrel.start_board(), 1, 4, math.nan, INF), "alpha < beta"),
        ((quadrel.start_board(), 3, 4, -INF, INF), "player"),
        ((quadrel.start_board(), 0, 4, -INF, INF), "player"),
        ((quadrel.start_board(), 1, -1, -INF, INF), "depth"),
        (([[0] * 8] * 7, 1, 1, -INF, INF), "8 rows"),
        (([[5] * 8] * 8, 1, 1, -INF, INF), "cells"),
    ],
)
def test_the_package_refuses_windows_and_codes_the_engine_takes_as_they_come(args, message):
    with pytest.raises(ValueError, match=message):
        quadrel.minimax_moves(*args)


@pytest.mark.parametrize(
    "call",
    [
        lambda board: quadrel.search(board, 2, player=3),
        lambda board: quadrel.search(board.rows(), 2),  # rows need their side to move
        lambda board: quadrel.search(board, -1),
        lambda board: quadrel.best_moves(board.rows(), 1.0),
        lambda board: quadrel.analyse(board, 0),
        lambda board: quadrel.analyse(board),
        lambda board: quadrel.analyse(board, 2, seconds=1.0),
        lambda board: quadrel.analyse(board, seconds=0.0),
    ],
)
def test_bad_search_arguments_raise_value_error(call):
    with pytest.raises(ValueError):
        call(quadrel.Board())


def test_a_board_given_with_a_player_is_searched_for_that_player(fresh_ai_data):
    # The same discs with white to move: a Board's own turn gives way to `player`.
    board = quadrel.Board()
    as_white = quadrel.search(board, 2, player=quadrel.WHITE)
    assert as_white == quadrel.search(quadrel.Board(board, quadrel.WHITE), 2)
    assert as_white.moves == quadrel.Board(board, quadrel.WHITE).legal_moves()


def test_an_empty_window_leaves_the_table_as_it_was(fresh_ai_data):
    start = quadrel.start_board()
    assert _quadrel.minimax_moves(start, 1, 4, 10.0, -10.0) == {
        "moves": [(3, 2)],
        "val": 79.18222222222222,
    }
    assert quadrel.table_info().entries == 0
    assert _quadrel.minimax_moves(start, 1, 4, -INF, INF)["val"] == -5.617777777777775


def test_analyse_within_a_time_budget_reports_each_depth(fresh_ai_data):
    board, player = positions(5, 1, 20)[0]
    seen = []
    analysis = quadrel.analyse(board, player=player, seconds=0.3, on_depth=seen.append)
    assert analysis is seen[-1] and [a.depth for a in seen] == list(range(1, len(seen) + 1))
    assert sorted(line.move for line in analysis.lines) == sorted(
        (c, r) for c, r, _ in reference.legal_moves(board, player)
    )


def test_analyse_says_which_moves_a_deeper_stored_search_answered(fresh_ai_data):
    board = quadrel.Board().play("d3")
    assert all(line.deeper is None for line in quadrel.analyse(board, 4).lines)
    quadrel.start_fresh()
    best = quadrel.search(board, 8)  # leaves an exact depth-7 entry for its best move's position
    lines = {line.move: line for line in quadrel.analyse(board, 4).lines}
    assert best.moves == [(2, 2)]
    assert lines[(2, 2)].deeper == 8 and lines[(2, 2)].value == best.value
    assert all(line.deeper is None for move, line in lines.items() if move != (2, 2))

"""The search under the real rules and the evaluation in discs from Python
(quadrel._engine.game_search and evaluate): values in discs from black's
point of view, passes and finished games, the package's weights file, what
is refused, and how a search stops."""

import shutil
import subprocess
import sys

import pytest

from quadrel._native import EVAL_WEIGHTS
from quadrel._native import native as _engine
from reference import final_score, legal_moves, opponent

MIDGAME = "..................O.....XXOOO...XXXOX...XOXXO....X.O............"


def board(cells, turn):
    return _engine.Board(cells, turn)


def swapped(cells):
    """The same position with the colours swapped."""
    return cells.translate(str.maketrans("XO", "OX"))


def rows_of(cells):
    return [[".XO".index(c) for c in cells[r * 8 : r * 8 + 8]] for r in range(8)]


def test_values_are_from_blacks_point_of_view():
    cells = MIDGAME
    as_black = _engine.game_search(board(cells, 1), depth=5)
    as_white = _engine.game_search(board(swapped(cells), 2), depth=5)
    assert as_black.value == -as_white.value
    assert as_black.move == as_white.move
    assert as_black.player == 1 and as_white.player == 2
    assert _engine.evaluate(board(cells, 1)) == -_engine.evaluate(board(swapped(cells), 2))
    assert as_black.depth == 5 and not as_black.exact
    assert len(as_black.line) == 5 and as_black.line[0] == as_black.move
    assert as_black.nodes > 0 and as_black.nodes_per_second > 0


@pytest.mark.parametrize(
    ("what", "cells", "turn", "player", "exact_value"),
    [
        ("black must pass, white fills the board", "O" * 62 + "X.", 1, 2, -64),
        ("neither side can move with empties left", "X" * 8 + "." * 48 + ".......O", 1, None, 62),
        ("a full board", "X" * 40 + "O" * 24, 2, None, 16),
        ("black wiped out", "O" * 20 + "." * 44, 1, None, -64),
    ],
)
def test_passes_and_finished_games(what, cells, turn, player, exact_value):
    result = _engine.game_search(board(cells, turn), depth=4)
    grid = rows_of(cells)
    if player is None:  # the game is over
        assert result.move is None and result.line == [] and result.exact
        assert result.value == exact_value == final_score(grid, 1)
        return
    assert not legal_moves(grid, turn) and legal_moves(grid, opponent(turn))
    assert result.player == player
    assert result.line[0] is None and result.line[1] == result.move
    assert result.exact and result.value == exact_value  # one square left: searched to the end


def test_a_root_within_exact_empties_is_solved():
    # 6 empties: H5 wins by 6.
    cells = "XXXOXXXXOXXXXXXXOOXXXXXXOOOXXXXXOOOXXOO.OOOOO...OOOOOOO.OOOOOOO."
    result = _engine.game_search(board(cells, 1), depth=2, exact=6)
    assert result.exact and result.value == 6
    assert result.move == (7, 4)
    shallow = _engine.game_search(board(cells, 1), depth=2, exact=5)
    assert not shallow.exact and shallow.depth == 2


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({}, ValueError),
        ({"depth": 0}, ValueError),
        ({"depth": 61}, ValueError),
        ({"seconds": 0.0}, ValueError),
        ({"nodes": 0}, ValueError),
        ({"depth": 3, "exact": -1}, ValueError),
    ],
)
def test_refusals(kwargs, error):
    with pytest.raises(error):
        _engine.game_search(_engine.Board(), **kwargs)


def test_a_board_is_needed():
    with pytest.raises(TypeError):
        _engine.game_search(rows_of(MIDGAME), depth=3)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        _engine.evaluate(MIDGAME)  # type: ignore[arg-type]


def test_the_packages_weights_file_is_read_and_a_bad_one_named(tmp_path):
    assert _engine.evaluate(_engine.Board()) != 0.0  # the package's trained weights
    damaged = tmp_path / "damaged.weights"
    shutil.copy(EVAL_WEIGHTS, damaged)
    data = bytearray(damaged.read_bytes())
    data[len(data) // 2] ^= 1
    damaged.write_bytes(bytes(data))
    try:
        for path, problem in [(damaged, "damaged"), (tmp_path / "missing", "cannot be read")]:
            _engine.use_eval_weights(str(path))
            for call in (
                lambda: _engine.evaluate(_engine.Board()),
                lambda: _engine.game_search(_engine.Board(), depth=2),
            ):
                with pytest.raises(_engine.EvalWeightsError, match=problem) as raised:
                    call()
                assert str(path) in str(raised.value)
    finally:
        _engine.use_eval_weights(EVAL_WEIGHTS)
    assert _engine.game_search(_engine.Board(), depth=2).depth == 2


INTERRUPTED = """
import os, signal, threading
from quadrel._native import native as _engine
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    _engine.game_search(_engine.Board(), seconds=100)
except KeyboardInterrupt:
    print("interrupted")
print(_engine.game_search(_engine.Board(), depth=3).depth)  # and the search is free again
"""


def test_ctrl_c_ends_a_search_with_keyboard_interrupt():
    out = subprocess.run(
        [sys.executable, "-c", INTERRUPTED], capture_output=True, text=True, timeout=60
    )
    assert out.stdout.split() == ["interrupted", "3"], out.stderr


def test_a_time_budget_gives_the_deepest_depth_finished():
    result = _engine.game_search(_engine.Board(), seconds=0.05)
    assert result.depth >= 1 and result.move in [(3, 2), (2, 3), (5, 4), (4, 5)]
    assert len(result.line) >= 1

"""The endgame solver (quadrel._engine.solve) against the plain minimax with
passes of the reference model, on FFO endgame positions, and how it stops:
budgets, other threads running meanwhile, Ctrl-C, the program exiting while
threads solve."""

import random
import subprocess
import sys
import threading

import pytest

from helpers import child_command, child_env
from quadrel._native import native as _engine
from reference import (
    apply_move,
    final_score,
    find_flips,
    legal_moves,
    opponent,
    random_game,
    solve_move_scores,
    solve_value,
)

# Public FFO endgame positions (X black, O white, - empty), the side to move,
# and each move's exact final disc difference for the side to move.
FFO = {
    1: (
        "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X",
        "G8:+18 H1:+12 H7:+6 A2:+6 A3:+4 B1:-4 A4:-22 G2:-24",
    ),
    8: (
        "---X-X--X-XXXX--XXXXOXXXXXXOOOOOXXOXXXO-XOXXXXO-XOOXXX--XOOXXO-- O",
        "E1:+8 H2:+4 G2:+4 B2:+4 G7:+4 B1:+2 G1:-6 C1:-8",
    ),
    20: (
        "XXXOXXXXOXXXXXXXOOXXXXXXOOOXXXXXOOOXXOO-OOOOO---OOOOOOO-OOOOOOO- X",
        "H5:+6 G6:-2 F6:-4 H6:-10",
    ),
    21: (
        "OOOOOOOOXOOXXX--XXOOXOO-XOXOOO--XOOOOX--XOOXOO--XOOOOO--XXXX---- O",
        "G5:+0 G2:-2 G4:-4 G6:-6",
    ),
}
# 30 empties: far beyond what a test may wait for.
HARD = "--XOOO----OOO----OOOXOO--OOOOXO--OXOXXX-OOXXXX----X-XX---------- X"


def position(text):
    cells, side = text.split()
    rows = [
        [".XO".index(c if c != "-" else ".") for c in cells[r * 8 : r * 8 + 8]] for r in range(8)
    ]
    return rows, 1 if side == "X" else 2


def square(name):
    return ("ABCDEFGH".index(name[0]), int(name[1]) - 1)


def replay_line(board, player, result):
    """Plays the line with the reference rules, passing only where the side
    to move has no move, and returns the finished game's score for black."""
    board = [row[:] for row in board]
    for move in result.line:
        if move is None:
            assert not legal_moves(board, player) and legal_moves(board, opponent(player))
        else:
            flips = find_flips(board, *move, player)
            assert board[move[1]][move[0]] == 0 and flips, move
            apply_move(board, *move, player, flips)
        player = opponent(player)
    assert not legal_moves(board, 1) and not legal_moves(board, 2)
    return final_score(board, 1)


def check_against_plain(board, player, result, every_move):
    """Everything the result says, against the plain solver."""
    sign = 1 if player == 1 else -1  # the side to move's scores as black's
    assert result.solved
    assert result.score == sign * solve_value([row[:] for row in board], player)
    mover = player
    if not legal_moves(board, player) and legal_moves(board, opponent(player)):
        mover = opponent(player)
    assert result.player == mover
    plain = solve_move_scores([row[:] for row in board], mover)
    mover_sign = 1 if mover == 1 else -1  # the mover's scores as black's
    best = [move for move, score in plain if mover_sign * score == result.score]
    assert result.moves == best
    if every_move:
        want = sorted(
            ((move, mover_sign * score) for move, score in plain),
            key=lambda item: -mover_sign * item[1],
        )
        assert result.scores == want
    else:
        assert result.scores is None
    if best:
        assert result.line[0 if mover == player else 1] == best[0]
    assert replay_line(board, player, result) == result.score


def test_the_solver_matches_the_plain_minimax_with_passes():
    rng = random.Random(2026)
    checked = 0
    for i in range(48):
        # Random games to 0..7 empties, some ending early, some with passes.
        board, player = random_game(rng, 53 + i % 8)[-1]
        every_move = i % 2 == 0
        if i % 3 == 0:
            result = _engine.solve(board, player, every_move=every_move)
        else:
            result = _engine.solve(_engine.Board(board, player), every_move=every_move)
        check_against_plain(board, player, result, every_move)
        checked += 1
    assert checked == 48


@pytest.mark.parametrize(
    "what, cells, player, score, mover, line",
    [
        ("a full board", "X" * 40 + "O" * 24, 2, 16, 2, []),
        ("the side to move wiped out", "O" * 20 + "." * 44, 1, -64, 1, []),
        ("no move for either with empties left", "X" * 8 + "." * 55 + "O", 2, 62, 2, []),
        ("white must pass, black fills the board", "X" * 62 + "O.", 2, 64, 1, [None, (7, 7)]),
    ],
)
def test_chosen_positions(what, cells, player, score, mover, line):
    board = [[".XO".index(c) for c in cells[r * 8 : r * 8 + 8]] for r in range(8)]
    result = _engine.solve(_engine.Board(board, player), every_move=True)
    assert (result.score, result.player, result.line) == (score, mover, line), what
    check_against_plain(board, player, result, True)


@pytest.mark.parametrize("number", sorted(FFO))
def test_ffo_positions_every_move(number):
    text, scores = FFO[number]
    board, player = position(text)
    sign = 1 if player == 1 else -1
    want = {square(item.split(":")[0]): int(item.split(":")[1]) for item in scores.split()}
    result = _engine.solve(_engine.Board(board, player), every_move=True)
    assert result.solved and result.player == player
    assert {move: sign * score for move, score in result.scores} == want
    assert result.score == sign * max(want.values())
    assert result.moves == sorted(
        (m for m, s in want.items() if s == max(want.values())), key=lambda m: (m[1], m[0])
    )
    assert replay_line(board, player, result) == result.score


def test_budgets_give_an_unsolved_result():
    board = _engine.Board(*position(HARD))
    for budget in ({"seconds": 0.05}, {"nodes": 10_000}):
        result = _engine.solve(board, **budget)
        assert not result.solved, budget
        assert (result.score, result.moves, result.line, result.scores) == (0, [], [], None)
    assert _engine.solve(board, nodes=10_000).nodes >= 10_000


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((position(HARD)[0],), {}, "side to move is needed"),
        ((position(HARD)[0], 3), {}, "player must be 1"),
        ((_engine.Board(), 2), {"seconds": 0}, "seconds must be above 0"),
        ((_engine.Board(),), {"nodes": 0}, "nodes must be 1 or more"),
        (([[0] * 8] * 7, 1), {}, "8 rows"),
    ],
)
def test_refusals(args, kwargs, error):
    with pytest.raises(ValueError, match=error):
        _engine.solve(*args, **kwargs)


def test_the_result_is_read_only():
    result = _engine.solve(_engine.Board(*position(FFO[20][0])))
    with pytest.raises(AttributeError):
        result.score = 0  # type: ignore[misc]


def test_other_threads_run_while_it_solves():
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    worker = threading.Thread(target=count)
    worker.start()
    try:
        before = counted[0]
        result = _engine.solve(_engine.Board(*position(HARD)), seconds=0.5)
        during = counted[0] - before
    finally:
        stop.set()
        worker.join()
    assert not result.solved
    assert during > 1000  # the counting thread ran while the solve held no GIL


INTERRUPTED = """
import os, signal, threading
from quadrel._native import native as _engine
board = _engine.Board({board!r}, {player})
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    _engine.solve(board, seconds=100)
except KeyboardInterrupt:
    print("interrupted")
print(_engine.solve(_engine.Board({small!r}, 1)).solved)  # and the solver is free again
"""


def test_ctrl_c_ends_a_solve_with_keyboard_interrupt():
    board, player = position(HARD)
    code = INTERRUPTED.format(board=board, player=player, small=position(FFO[20][0])[0])
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.stdout.split() == ["interrupted", "True"], out.stderr


@pytest.mark.parametrize("threads, kind, status", [(2, "long", 0), (3, "short", 3)])
def test_a_program_that_exits_while_threads_solve_exits_as_it_says(threads, kind, status):
    for _ in range(4):
        done = subprocess.run(
            child_command("solve_at_exit", threads, kind, status),
            capture_output=True,
            text=True,
            timeout=120,
            env=child_env(),
        )
        assert (done.returncode, done.stdout, done.stderr) == (status, "exiting\n", "")


def test_the_table_counts_against_the_ai_tables_memory_limit():
    try:
        _engine.set_solve_table_size(None)
        assert _engine.solve(_engine.Board(), nodes=10).table_bytes == 128 << 20
        _engine.set_solve_table_size(3 << 20)
        assert _engine.solve(_engine.Board(), nodes=10).table_bytes == 2 << 20
        _engine.set_solve_table_size(None)
        _engine.set_table_limit(16 << 20)
        left = (16 << 20) - _engine.table_info().bytes
        assert 1 << 20 <= _engine.solve(_engine.Board(), nodes=10).table_bytes <= max(left, 1 << 20)
        _engine.set_table_limit(_engine.MIN_TABLE_LIMIT)
        assert _engine.solve(_engine.Board(), nodes=10).table_bytes == 1 << 20
    finally:
        _engine.set_table_limit(None)
        _engine.set_solve_table_size(None)

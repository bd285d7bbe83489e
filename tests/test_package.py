"""The quadrel package: boards as text, the rules, the flow of a game and
the time-budgeted move choice."""

import importlib
import math
import random
import re
import subprocess
import sys
import time

import pytest

import _quadrel
import quadrel
import reference
from helpers import BLACK_STUCK
from quadrel import notation
from quadrel._native import native

INF = math.inf
# The module of the searches (the package's attribute `search` is the function).
search_module = importlib.import_module("quadrel.search")


def test_the_package_and_the_module_share_one_ai_data(tmp_path):
    quadrel.init(tmp_path / "missing.qdat")  # a path object
    assert quadrel.table_info().entries == 0
    _quadrel.minimax_moves(quadrel.start_board(), quadrel.BLACK, 3, -INF, INF)
    quadrel.start_fresh()
    assert quadrel.table_info().entries == 0
    _quadrel.minimax_moves(quadrel.start_board(), quadrel.BLACK, 3, -INF, INF)
    stored = quadrel.table_info().entries
    assert stored > 0 and quadrel.table_info().bytes > 0
    quadrel.save(tmp_path / "saved.qdat")
    assert len(reference.parse_saved((tmp_path / "saved.qdat").read_bytes())[4]) == stored
    _quadrel.init(str(tmp_path / "missing.qdat"))
    assert quadrel.table_info().entries == 0


@pytest.mark.parametrize("seed", range(8))
def test_text_round_trip_and_rules_agree_with_the_model(seed):
    rng = random.Random(seed)
    for board, player in reference.random_game(rng, 60)[::3]:
        assert quadrel.parse_board(quadrel.format_board(board)) == board
        model_moves = reference.legal_moves(board, player)
        assert quadrel.legal_moves(board, player) == [(c, r) for c, r, _ in model_moves]
        for col, row, flips in model_moves:
            assert quadrel.flips(board, (col, row), player) == [tuple(f) for f in flips]
            expected = [r[:] for r in board]
            reference.apply_move(expected, col, row, player, flips)
            assert quadrel.play(board, (col, row), player) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("........\n" * 7, "8 lines"),
        ("........\n" * 7 + ".......\n", "line 8"),
        ("........\n" * 7 + "...x....\n", r"^d8: 'x' is not a cell \(\., X, O\)$"),
        ("........\n" * 9, "8 lines"),
        ("...XO...\n" * 7 + "...3....", r"^d8: '3' is not a cell"),
    ],
)
def test_bad_board_text_names_the_problem(text, message):
    with pytest.raises(ValueError, match=message):
        quadrel.parse_board(text)


@pytest.mark.parametrize(
    "text, message",
    [
        # One line that is not 64 cells: both forms are named, not 8 lines.
        ("garbage", "or 8 lines of 8 cells; got 'garbage' (7 characters)"),
        ("." * 63 + " X", "got '" + "." * 20 + "'... (63 characters)"),
        ("........\n" * 2, "8 lines of 8 cells, got 2 lines"),
        ("." * 64, "no side to move"),
    ],
)
def test_bad_position_text_names_the_problem(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        notation.parse_position(text)


@pytest.mark.parametrize(
    "call",
    [
        lambda: quadrel.play(quadrel.start_board(), (0, 0), quadrel.BLACK),
        lambda: quadrel.play(quadrel.start_board(), (3, 3), quadrel.BLACK),
        lambda: quadrel.play(quadrel.start_board(), (9, 2), quadrel.BLACK),
        lambda: quadrel.legal_moves(quadrel.start_board(), 3),
        lambda: quadrel.legal_moves([[0] * 8] * 7, quadrel.BLACK),
        lambda: quadrel.legal_moves([[0] * 7 + [5]] + [[0] * 8] * 7, quadrel.WHITE),
        lambda: quadrel.parse_square("i1"),
        lambda: quadrel.parse_square("a9"),
        lambda: quadrel.square_name((8, 0)),
    ],
)
def test_illegal_moves_and_bad_arguments_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_square_names():
    assert quadrel.square_name((3, 2)) == "d3"
    assert quadrel.parse_square(" H8 ") == (7, 7)
    assert [quadrel.square_name(m) for m in quadrel.legal_moves(quadrel.start_board(), 1)] == [
        "d3",
        "c4",
        "f5",
        "e6",
    ]


# Black has no move here; white has four.
PASS_POSITION = BLACK_STUCK.rows()


def test_a_side_without_a_move_passes_and_the_game_ends_when_neither_can_move():
    assert quadrel.legal_moves(PASS_POSITION, quadrel.BLACK) == []
    assert quadrel.legal_moves(PASS_POSITION, quadrel.WHITE) == [(7, 0), (7, 3), (0, 7), (1, 7)]
    game = quadrel.Game(board=[row[:] for row in PASS_POSITION], turn=quadrel.WHITE)
    game.push((7, 0))  # black still has no move: white again
    assert game.turn == quadrel.WHITE
    assert game.moves == [(quadrel.WHITE, (7, 0)), (quadrel.BLACK, None)]
    game.push((1, 7))  # now black can answer
    assert game.turn == quadrel.BLACK and game.legal_moves() == [(0, 7)]
    game.push((0, 7))
    game.push((7, 3))
    assert game.is_over() and game.turn is None
    winner, black, white = game.result()
    assert black + white == 64 and winner == (quadrel.BLACK if black > white else quadrel.WHITE)
    assert game.moves_played() == 4
    with pytest.raises(ValueError, match="over"):
        game.push((0, 0))


def test_a_game_from_a_position_passes_at_once_for_a_side_without_a_move():
    stuck = quadrel.Game.from_position(BLACK_STUCK)
    assert (stuck.turn, stuck.moves, stuck.start) == (
        quadrel.WHITE,
        [(quadrel.BLACK, None)],
        BLACK_STUCK,
    )
    assert stuck.board == BLACK_STUCK.pass_turn() and stuck.legal_moves() == [
        (7, 0),
        (7, 3),
        (0, 7),
        (1, 7),
    ]
    stuck.push((7, 0))
    assert stuck.start == BLACK_STUCK and len(stuck.moves) == 3
    over = quadrel.Board("X" * 64)
    assert (quadrel.Game.from_position(over).turn, quadrel.Game.from_position(over).moves) == (
        None,
        [],
    )
    moving = quadrel.Game.from_position(quadrel.Board().play("f5"))
    assert (moving.turn, moving.moves) == (quadrel.WHITE, [])


def test_a_whole_game_keeps_counts_and_turns_consistent():
    rng = random.Random(4)
    game = quadrel.Game()
    while not game.is_over():
        moves = game.legal_moves()
        assert moves, "the side to move always has a move until the game is over"
        assert game.result() is None
        move = rng.choice(moves)
        game.push(quadrel.square_name(move) if len(game.moves) % 2 else move)  # "d3" or (3, 2)
    black, white = quadrel.disc_counts(game.board)
    winner = quadrel.BLACK if black > white else quadrel.WHITE if white > black else 0
    assert game.result() == (winner, black, white)
    assert game.board.is_over()
    played = [m for _, m in game.moves if m is not None]
    assert len(played) == black + white - 4


class FakeClock:
    """Time that moves only when a fake search runs."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@pytest.fixture
def fake_search(monkeypatch):
    """Replaces the engine search with one whose depth d takes cost[d] seconds."""
    clock = FakeClock()
    searched = []

    def install(costs):
        def search_once(board, depth, deadline=None):
            searched.append(depth)
            clock.now += costs[depth]
            return quadrel.Choice([(depth % 8, 0)], float(depth), depth)

        monkeypatch.setattr(search_module, "_search_once", search_once)
        return clock, searched

    return install


@pytest.mark.parametrize(
    "costs, budget, deepest",
    [
        # each depth costs 4 times the last: depth 4 ends at 0.085 s, depth 5 would end at 0.34
        ({1: 0.001, 2: 0.004, 3: 0.016, 4: 0.064, 5: 0.256, 6: 1.0}, 0.3, 4),
        ({1: 0.001, 2: 0.004, 3: 0.016, 4: 0.064, 5: 0.256, 6: 1.0}, 10.0, 6),
        # depth 1 always runs, even when it alone takes longer than the budget
        ({1: 5.0, 2: 20.0}, 1.0, 1),
        # growth that slows down is trusted: the next depth is expected to cost 2x
        ({1: 0.01, 2: 0.1, 3: 0.2, 4: 0.4, 5: 0.8}, 1.5, 4),
    ],
)
def test_the_budget_never_starts_a_depth_expected_to_overrun(fake_search, costs, budget, deepest):
    clock, searched = fake_search(costs)
    choice = quadrel.best_moves(quadrel.Board(), budget, max_depth=6, clock=clock)
    assert choice.depth == deepest and searched == list(range(1, deepest + 1))
    assert choice.moves == [(deepest % 8, 0)]
    # whatever it started, it expected to finish within the budget
    assert deepest == 1 or clock.now <= budget * 1.5


def test_best_moves_stops_at_the_number_of_empty_squares(fake_search):
    clock, searched = fake_search({d: 0.0 for d in range(1, 61)})
    assert quadrel.best_moves(BLACK_STUCK.pass_turn(), 1.0, clock=clock).depth == 4
    assert searched == [1, 2, 3, 4]


def test_best_moves_gives_the_search_result_of_its_depth(fresh_ai_data):
    board = reference.random_game(random.Random(12), 24)[-1][0]
    seen = []
    choice = quadrel.best_moves(board, 0.2, player=quadrel.WHITE, on_depth=seen.append)
    assert choice.depth >= 1 and seen[-1] is choice and len(seen) == choice.depth
    quadrel.start_fresh()
    assert quadrel.search(board, choice.depth, player=quadrel.WHITE) == choice


def test_a_depth_that_runs_past_the_budget_is_abandoned(fake_search, monkeypatch):
    # Depths 1 and 2 answer at once (a warm table); depth 3 runs into the
    # deadline, which ends it wherever it is: the answer is depth 2's.
    clock, searched = fake_search({1: 0.0, 2: 0.0, 3: 0.0})
    deadlines = []

    def search_once(board, depth, deadline=None):
        deadlines.append(deadline)
        if depth == 3:
            raise native.DeadlinePassed
        return quadrel.Choice([(depth, 0)], float(depth), depth)

    monkeypatch.setattr(search_module, "_search_once", search_once)
    seen = []
    choice = quadrel.best_moves(quadrel.Board(), 0.5, clock=clock, on_depth=seen.append)
    assert choice.depth == 2 and [c.depth for c in seen] == [1, 2]
    # depth 1 runs to its end; the deeper ones stop at the budget's end
    assert deadlines[0] is None and deadlines[1] == deadlines[2] > time.monotonic() - 60


def test_the_engine_abandons_a_search_at_its_deadline(fresh_ai_data):
    board = quadrel.Board().play("d3")
    with pytest.raises(native.DeadlinePassed):
        native.minimax(board, 12, -INF, INF, time.monotonic() - 1)
    # The next call runs as usual, without the deadline.
    quadrel.start_fresh()
    moves, value = native.minimax(board, 4, -INF, INF)
    assert (moves, value) == ([(2, 4)], -5.5625000000000036)


@pytest.mark.parametrize("seconds, max_depth", [(0, 5), (-1.0, 5), (1.0, 0)])
def test_best_moves_refuses_a_bad_budget(seconds, max_depth):
    with pytest.raises(ValueError):
        quadrel.best_moves(quadrel.Board(), seconds, max_depth=max_depth)


def test_a_game_goes_back_move_by_move_and_round_trips_as_a_record():
    rng = random.Random(2)  # a game with a pass by white
    game = quadrel.Game()
    seen = []  # (board, turn, moves) before each push
    while not game.is_over():
        seen.append((game.board, game.turn, list(game.moves)))
        game.push(rng.choice(game.legal_moves()))
    assert any(move is None for _, move in game.moves)
    replayed = quadrel.Game.from_record(game.record())
    assert (replayed.board, replayed.moves, replayed.result()) == (
        game.board,
        game.moves,
        game.result(),
    )
    assert game.last_move == [m for _, m in game.moves if m is not None][-1]
    assert game.disc_counts() == game.board.disc_counts()
    for board, turn, moves in reversed(seen):
        taken = game.pop()
        assert (game.board, game.turn, game.moves) == (board, turn, moves)
        game.push(taken)
        game.pop()
    assert game.record() == "" and game.last_move is None
    with pytest.raises(IndexError):
        game.pop()


@pytest.mark.parametrize(
    "record, message",
    [
        ("f5d6c3d4", "move 4 (d4) is not legal for white"),
        ("f5 d6 zz", "a game record is a list of squares"),
    ],
)
def test_a_bad_record_names_the_move(record, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        quadrel.Game.from_record(record)


def test_importing_the_package_leaves_the_slow_modules_to_their_users():
    # Each of these took a tenth to a third of the package's import; only the
    # batch, the engine process and the progress bar use them.
    slow = ["asyncio", "multiprocessing", "concurrent.futures", "importlib.metadata", "tqdm"]
    slow += ["quadrel.formats"]
    code = f"import sys, quadrel; print([m for m in {slow!r} if m in sys.modules])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    # and each name the package gives, at once or when first used, is there
    code = (
        "import quadrel; print([n for n in quadrel.__all__ if getattr(quadrel, n, None) is None])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"

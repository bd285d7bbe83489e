"""quadrel.solve: perfect endgames as the package gives them (from black's
point of view, passes said, a finished game's empty squares to the winner),
in the process and in an engine process, on any board."""

import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quadrel
from helpers import BLACK_STUCK, random_positions, run_quadrel
from reference import solve_move_scores, solve_value

# The example: with perfect play h8 wins by 2 and is the only winning
# move; c6 and c7 lose by 2, b7 by 4, c8 by 18 (the engine's own search,
# which does not pass, saw h8, c6 and c7 as tied).
EXAMPLE = quadrel.Board(
    "OOOOOOO.OOOOXXX.OOXOXXXXOOXOOOXXOXOOOOXXOO.OXXOXO..OOOOO...OOO..", quadrel.BLACK
)


def sign(player):
    return 1 if player == quadrel.BLACK else -1


@pytest.mark.parametrize("seed", range(6))
def test_scores_are_black_s_and_agree_with_the_plain_solver(seed):
    for rows, player in random_positions(seed, 4, (52, 56)):
        solution = quadrel.solve(rows, player, every_move=True)
        assert solution.score == sign(player) * solve_value([r[:] for r in rows], player)
        plain = {move: sign(player) * score for move, score in solve_move_scores(rows, player)}
        assert {s.move: s.score for s in solution.scores} == plain
        best = (max if player == quadrel.BLACK else min)(plain.values())
        tied = [m for m, s in plain.items() if s == best]
        assert solution.moves == sorted(tied, key=lambda move: (move[1], move[0]))  # row-major
        assert solution.line[0] in solution.moves and not solution.passed


def test_the_example_s_scores():
    solution = quadrel.solve(EXAMPLE, every_move=True)
    named = {quadrel.square_name(s.move): s.score for s in solution.scores}
    assert (solution.score, solution.moves) == (2, [(7, 7)])
    assert named == {"h8": 2, "c6": -2, "c7": -2, "b7": -4, "c8": -18, "g8": -30}
    assert solution.value == 100002.0 and solution.choice(12).moves == [(7, 7)]


@pytest.mark.parametrize(
    "board, passed, finished, score",
    [
        (BLACK_STUCK, True, False, None),
        # white wiped out with empty squares left: they go to the winner
        (quadrel.Board("X" * 10 + "." * 54, quadrel.WHITE), False, True, 64),
        (quadrel.Board("X" * 32 + "O" * 32, quadrel.BLACK), False, True, 0),
    ],
)
def test_passes_and_finished_games(board, passed, finished, score):
    solution = quadrel.solve(board)
    assert (solution.passed, solution.finished) == (passed, finished)
    if finished:
        assert (solution.moves, solution.score) == ([], score)
    else:
        assert set(solution.moves) <= set(board.pass_turn().legal_moves())
        rows, player = board.rows(), board.turn
        assert solution.score == sign(player) * solve_value(rows, player)


def test_a_budget_that_runs_out_is_not_solved():
    board = quadrel.Board(random_positions(3, 1, (30, 30))[0][0], quadrel.BLACK)
    with pytest.raises(quadrel.NotSolved, match="not solved within 1000 nodes"):
        quadrel.solve(board, nodes=1000)
    with pytest.raises(ValueError):
        quadrel.solve(board, seconds=0)


def test_an_engine_process_solves_and_stops():
    with quadrel.Engine() as engine:
        assert engine.solve(EXAMPLE, every_move=True) == quadrel.solve(EXAMPLE, every_move=True)
        deep = quadrel.Board(random_positions(5, 1, (24, 24))[0][0], quadrel.WHITE)
        stopper = threading.Timer(0.3, engine.stop)
        stopper.start()
        with pytest.raises(quadrel.SearchStopped):
            engine.solve(deep)  # 36 empty squares: only the stop ends it
        stopper.join()
        assert engine.solve(EXAMPLE).score == 2  # ready for the next call


def test_an_engine_plays_perfectly_from_its_perfect_empties_on():
    with quadrel.Engine(perfect=12) as engine:
        exact = engine.search(EXAMPLE, 2)  # 10 empty squares
        assert (exact.moves, exact.value, exact.exact) == ([(7, 7)], 100002.0, True)
        assert engine.best_moves(EXAMPLE, 0.1) == exact
        assert not engine.search(quadrel.Board(), 2).exact  # 60 empty squares: a search
    with quadrel.Engine() as engine:
        assert not engine.search(EXAMPLE, 2).exact


# Boards on which X has 35 legal moves (the most a search for them found)
# and 33, X to move or with the colours changed the opponent's moves.
WIDE = [
    "....X.X...O.OXO..OXX.XO..XX......OXO.OX...XX.XO..OOOOXO.........",
    ".OX........XOOO..OO.XO...OXXOOO...OX.X.XX..XXOO.O.OOXO.........X",
]
WIDE += [cells.translate(str.maketrans("XO", "OX")) for cells in WIDE]


@st.composite
def hostile_cells(draw):
    """64 cells: any mix, a wide board with a few cells changed, or a board
    with few empty squares (some of them with one side only)."""
    kind = draw(st.sampled_from(["any", "wide", "full"]))
    if kind == "any":
        return draw(st.text(".XO", min_size=64, max_size=64))
    if kind == "wide":
        cells = list(draw(st.sampled_from(WIDE)))
        changes = st.tuples(st.integers(0, 63), st.sampled_from(".XO"))
        for at, cell in draw(st.lists(changes, max_size=4)):
            cells[at] = cell
    else:
        cells = draw(st.lists(st.sampled_from("XO"), min_size=64, max_size=64))
        for at in draw(st.sets(st.integers(0, 63), max_size=7)):
            cells[at] = "."
    return "".join(cells)


def final_board(board, line):
    """The board after the line, each move legal and each pass forced."""
    for move in line:
        if move is None:
            assert not board.has_moves() and not board.is_over()
            board = board.pass_turn()
        else:
            board = board.play(move)
    assert board.is_over()
    return board


def final_score(board):
    black, white = board.disc_counts()
    empty = board.empty_count()
    return black - white + (empty if black > white else -empty if white > black else 0)


@settings(max_examples=60, deadline=None, database=None)
@given(hostile_cells(), st.sampled_from([quadrel.BLACK, quadrel.WHITE]), st.sampled_from([1, 3000]))
def test_any_board_under_a_node_budget_is_solved_or_not_solved(cells, player, nodes):
    board = quadrel.Board(cells, player)
    try:
        solution = quadrel.solve(board, nodes=nodes)
    except quadrel.NotSolved:
        return
    assert final_score(final_board(board, solution.line)) == solution.score
    if board.empty_count() <= 7:
        rows = board.rows()
        assert solution.score == sign(player) * solve_value(rows, player)


def test_the_solve_command_on_a_wide_position_gives_up_in_time():
    # X (black) to move has 33 legal moves.
    done = run_quadrel(["solve", "--time", "0.05"], stdin=WIDE[1] + " X\n", timeout=120)
    assert done.returncode == 1, done.stderr

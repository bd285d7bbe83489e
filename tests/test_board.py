"""quadrel.Board, the C++ position type, against the model's rules."""

import pickle
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quadrel
import reference
from quadrel import Board
from quadrel._native import native


def model_games(seed, plies=60):
    """(rows, player) of a seeded random game, passes included."""
    return reference.random_game(random.Random(seed), plies)


@pytest.mark.parametrize("seed", range(10))
def test_moves_flips_and_play_agree_with_the_model(seed):
    for rows, player in model_games(seed):
        board = Board(rows, player)
        model_moves = reference.legal_moves(rows, player)
        assert board.legal_moves() == [(c, r) for c, r, _ in model_moves]
        assert board.has_moves() == bool(model_moves)
        assert board.is_over() == (
            not model_moves and not reference.legal_moves(rows, reference.opponent(player))
        )
        for col, row, flips in model_moves:
            assert board.flips((col, row)) == [tuple(f) for f in flips]  # walk order
            assert board.is_legal(quadrel.square_name((col, row)))
            after = [r[:] for r in rows]
            reference.apply_move(after, col, row, player, flips)
            played = board.play((col, row))
            assert played == Board(after, reference.opponent(player))
            assert played.rows() == after and [list(r) for r in played] == after
        illegal = [(c, r) for r in range(8) for c in range(8) if (c, r) not in board.legal_moves()]
        assert all(board.flips(m) == [] and not board.is_legal(m) for m in illegal)


def test_conversions_round_trip():
    for rows, player in model_games(3)[::7]:
        board = Board(rows, player)
        black = sum(row.count(1) for row in rows)
        white = sum(row.count(2) for row in rows)
        assert board.disc_counts() == (black, white)
        assert board.empty_count() == 64 - black - white
        assert Board(str(board), player) == board == Board(board, player)
        assert str(board) == quadrel.format_board(rows)
        assert eval(repr(board), {"Board": Board}) == board
        assert pickle.loads(pickle.dumps(board)) == board
        assert hash(Board(rows, player)) == hash(board)
        assert board.pass_turn().turn == reference.opponent(player)
        assert board.pass_turn().pass_turn() == board
        assert board != board.pass_turn() and board != rows
    assert Board() == Board(quadrel.start_board(), quadrel.BLACK)
    assert len({Board(), Board(), Board().pass_turn()}) == 2


def test_a_python_driven_perft_counts_the_move_tree():
    # Leaves of the move tree from the start, no passing (a line ends where
    # the side to move has no move), counted one call at a time.
    def perft(board, depth):
        moves = board.legal_moves()
        if depth == 1:
            return len(moves)
        return sum(perft(board.play(m), depth - 1) for m in moves)

    assert [perft(Board(), d) for d in range(1, 7)] == [4, 12, 56, 244, 1396, 8200]


@pytest.mark.parametrize(
    "args, error",
    [
        (([[0] * 8] * 7,), ValueError),
        (([[0] * 7] * 8,), ValueError),
        (([[3] * 8] * 8,), ValueError),
        (([[-1] * 8] * 8,), ValueError),
        (([[2**70] * 8] * 8,), ValueError),
        (([[1.0] * 8] * 8,), ValueError),
        (("." * 63,), ValueError),
        (("." * 65,), ValueError),
        (("." * 63 + "Z",), ValueError),
        ((None, 3), ValueError),
        ((None, 0), ValueError),
        ((None, 2**70), OverflowError),
        ((5,), TypeError),
        (([5] * 8,), TypeError),
        ((None, "1"), TypeError),
    ],
)
def test_bad_boards_and_turns_are_refused(args, error):
    with pytest.raises(error):
        Board(*args)


@pytest.mark.parametrize(
    "move, error",
    [
        ((0, 0), ValueError),  # not legal
        ((3, 3), ValueError),  # occupied
        ((8, 0), ValueError),  # off the board
        ((-1, 2), ValueError),
        ((2**70, 0), ValueError),
        ("i9", ValueError),
        ("", ValueError),
        ((3,), TypeError),
        ((3, 2, 1), TypeError),
        ([3, 2], TypeError),
        ((3.0, 2), TypeError),
        (None, TypeError),
        (32, TypeError),
    ],
)
def test_bad_moves_are_refused(move, error):
    with pytest.raises(error):
        Board().play(move)


def test_rows_by_index_and_slice():
    board = Board()
    rows = [tuple(r) for r in quadrel.start_board()]
    assert board[3] == rows[3] and board[-1] == rows[7] and board[2:5] == tuple(rows[2:5])
    assert board[::-3] == tuple(rows[::-3]) and board[5:1] == ()
    for bad, error in [(8, IndexError), (-9, IndexError), ("1", TypeError), (1.0, TypeError)]:
        with pytest.raises(error):
            board[bad]


def test_rows_of_other_sequences_and_wider_boards():
    rows = [tuple(r) + (9, 9) for r in quadrel.start_board()] + [(7,) * 10]
    assert Board(rows) == Board()
    assert Board(tuple(Board())) == Board()  # the board's own rows


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.lists(st.integers(0, 2), min_size=8, max_size=8), min_size=8, max_size=8),
    st.sampled_from([1, 2]),
    st.tuples(st.integers(0, 7), st.integers(0, 7)),
)
def test_any_position_plays_as_the_model(rows, player, move):
    board = Board(rows, player)
    flips = (
        reference.find_flips(rows, move[0], move[1], player) if rows[move[1]][move[0]] == 0 else []
    )
    assert board.flips(move) == [tuple(f) for f in flips]
    if flips:
        after = [r[:] for r in rows]
        reference.apply_move(after, move[0], move[1], player, flips)
        assert board.play(move).rows() == after
    else:
        with pytest.raises(ValueError):
            board.play(move)


# Rows whose reading changes the list of rows they are in: `meddle(rows,
# row)` runs when the row's cells are read (its __iter__, __len__ or
# __getitem__), and the board is the one the rows gave when they were
# taken.
MEDDLING = {
    "empties the rows": lambda rows, row: rows.clear(),
    "takes the last rows away": lambda rows, row: rows[:] and rows.pop(),
    "takes itself out": lambda rows, row: row in rows and rows.remove(row),
    "puts numbers in their place": lambda rows, row: rows.__setitem__(slice(None), [7] * 3),
    "adds many rows": lambda rows, row: rows.extend([[0] * 8] * 1000),
}


class IteratedRow:
    """A row read by iterating it."""

    def __init__(self, cells, rows, meddle):
        self.cells, self.rows, self.meddle = cells, rows, meddle

    def __iter__(self):
        self.meddle(self.rows, self)
        return iter(self.cells)


class IndexedRow:
    """A row read by its length and items, as any sequence is."""

    def __init__(self, cells, rows, meddle):
        self.cells, self.rows, self.meddle = cells, rows, meddle

    def __len__(self):
        self.meddle(self.rows, self)
        return len(self.cells)

    def __getitem__(self, i):
        self.meddle(self.rows, self)
        return self.cells[i]


# Eight empty squares, black to move: quick to solve.
MEDDLED = Board("XXXOXXXXOXXXXXXXOOXXXXXXOOOXXXXXOOOXXOO.OOOOO...OOOOOOO.OOOOOOO.", quadrel.BLACK)
READERS = {
    "Board": lambda rows: Board(rows, quadrel.BLACK),
    "legal_moves": lambda rows: quadrel.legal_moves(rows, quadrel.BLACK),
    "search": lambda rows: quadrel.search(rows, 1, player=quadrel.BLACK).moves,
    "solve": lambda rows: quadrel.solve(rows, quadrel.BLACK).score,
    "native solve": lambda rows: native.solve(rows, quadrel.BLACK).score,
}


@pytest.mark.parametrize("kind", [IteratedRow, IndexedRow])
@pytest.mark.parametrize("meddle", MEDDLING)
@pytest.mark.parametrize("reader", READERS)
def test_rows_that_change_the_rows_they_are_in(kind, meddle, reader):
    def meddling_rows():
        rows = [list(row) for row in MEDDLED]
        for r in (0, 3, 7):
            rows[r] = kind(rows[r], rows, MEDDLING[meddle])
        return rows

    assert READERS[reader](meddling_rows()) == READERS[reader](MEDDLED.rows())

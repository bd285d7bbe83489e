"""The reference model checked against hand-worked positions, so that it can
serve as the oracle for the engine."""

import itertools
import math
import random

import pytest

from helpers import broken_images
from quadrel.fileformat import (
    COUNT,
    COUNT_OFFSET,
    HEADER_SIZE,
    KEYS_OFFSET,
    MAGIC,
    MOVE_SIZE,
    RECORD_SIZE,
    VERSION,
    VERSION_FIELDS,
    WHITE_KEYS_OFFSET,
)
from reference import (
    FLAG_E,
    FLAG_L,
    FLAG_U,
    Model,
    apply_move,
    count_moves,
    empty_board,
    encode_file,
    encode_record,
    evaluate,
    find_flips,
    float_bits,
    legal_moves,
    mt19937_64,
    parse_saved,
    plain_minimax,
    random_game,
    start_board,
    undo_move,
)

INF = math.inf
NAN = math.nan


def board_with(black=(), white=(), other=()):
    """Board from (col, row) squares; `other` holds (col, row, code)."""
    board = empty_board()
    for c, r in black:
        board[r][c] = 1
    for c, r in white:
        board[r][c] = 2
    for c, r, code in other:
        board[r][c] = code
    return board


def seeded_model(seed=7):
    model = Model()
    model.init_zobrist_random(seed)
    model.initialised = True
    return model


def sample_positions(count, seed, max_plies=60):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        out.extend(random_game(rng, rng.randrange(max_plies)))
    return out


# --------------------------------------------------------------------------
# Move rules


def test_start_position_moves_and_flips():
    board = start_board()
    assert legal_moves(board, 1) == [
        (3, 2, [(3, 3)]),
        (2, 3, [(3, 3)]),
        (5, 4, [(4, 4)]),
        (4, 5, [(4, 4)]),
    ]
    assert legal_moves(board, 2) == [
        (4, 2, [(4, 3)]),
        (5, 3, [(4, 3)]),
        (2, 4, [(3, 4)]),
        (3, 5, [(3, 4)]),
    ]
    assert count_moves(board, 1) == count_moves(board, 2) == 4


CROSS = board_with(black=[(4, 2), (2, 5)], white=[(3, 2), (2, 3), (2, 4), (3, 3)])


@pytest.mark.parametrize(
    "board, square, player, flips",
    [
        pytest.param(CROSS, (2, 2), 1, [(3, 2), (2, 3), (2, 4)], id="direction-by-direction"),
        pytest.param(CROSS, (2, 2), 2, [], id="no-own-disc-beyond"),
        # White on the diagonal (1,1)..(6,6), black at (0,0): the walk from
        # (7,7) runs towards (0,0) and lists the nearest disc first.
        pytest.param(
            board_with(black=[(0, 0)], white=[(i, i) for i in range(1, 7)]),
            (7, 7),
            1,
            [(6, 6), (5, 5), (4, 4), (3, 3), (2, 2), (1, 1)],
            id="outwards-within-direction",
        ),
        pytest.param(board_with(white=[(6, 0), (7, 0)]), (5, 0), 1, [], id="run-leaves-the-board"),
        # own disc right next to the square, opponent discs beyond it
        pytest.param(
            board_with(black=[(1, 0), (4, 0)], white=[(2, 0), (3, 0)]),
            (0, 0),
            1,
            [],
            id="own-disc-first",
        ),
        pytest.param(
            board_with(black=[(4, 0)], white=[(1, 0), (2, 0)]),
            (0, 0),
            1,
            [],
            id="run-ends-on-empty",
        ),
    ],
)
def test_flip_lists(board, square, player, flips):
    assert find_flips(board, *square, player) == flips


@pytest.mark.parametrize(
    "board",
    [
        [[1] * 8 for _ in range(8)],
        [[1] * 8 for _ in range(4)] + [[2] * 8 for _ in range(4)],
        empty_board(),
        board_with(black=[(0, 0), (5, 5)]),
    ],
)
def test_no_mobility(board):
    assert count_moves(board, 1) == 0
    assert count_moves(board, 2) == 0


@pytest.mark.parametrize("code", [3, -1, 7, 2**31 - 1, -(2**31)])
@pytest.mark.parametrize("player", [1, 2])
def test_odd_cell_is_opponent_disc_for_both(code, player):
    board = board_with(other=[(1, 0, code)])
    board[0][0] = player
    assert find_flips(board, 2, 0, player) == [(1, 0)]
    assert board[0][1] == code
    flips = find_flips(board, 2, 0, player)
    apply_move(board, 2, 0, player, flips)
    assert board[0][:3] == [player, player, player]
    undo_move(board, 2, 0, player, flips)
    # Undo writes the opponent's code back, so the odd cell comes back coloured.
    assert board[0][:3] == [player, 3 - player, 0]


def test_odd_cell_is_never_a_move():
    board = board_with(black=[(2, 0)], white=[(1, 0)], other=[(0, 0, 3)])
    assert all((c, r) != (0, 0) for c, r, _ in legal_moves(board, 1))


def test_odd_player_code_owns_its_cells():
    # Player 3 captures white and black discs alike between 3-cells.
    board = board_with(black=[(1, 0)], white=[(2, 0)], other=[(3, 0, 3)])
    assert find_flips(board, 0, 0, 3) == [(1, 0), (2, 0)]
    flips = find_flips(board, 0, 0, 3)
    apply_move(board, 0, 0, 3, flips)
    undo_move(board, 0, 0, 3, flips)
    assert board[0][:4] == [0, 1, 1, 3]


def test_apply_undo_restores_plain_boards():
    for board, player in sample_positions(10, seed=3):
        before = [row[:] for row in board]
        for col, row, flips in legal_moves(board, player):
            apply_move(board, col, row, player, flips)
            assert board[row][col] == player
            assert all(board[r][c] == player for c, r in flips)
            undo_move(board, col, row, player, flips)
            assert board == before


# --------------------------------------------------------------------------
# Evaluation


@pytest.mark.parametrize(
    "board, expected",
    [
        (start_board(), {0: 0.0, 1: 0.0, 2: 0.0}),
        (
            board_with(black=[(3, 2), (3, 3), (4, 3), (3, 4)], white=[(4, 4)]),
            {0: -35.53583333333333, 1: -35.53583333333333, 2: -35.53583333333333},
        ),
        (empty_board(), {0: 0.0, 1: 0.0, 2: 0.0, 3: 0.0, -7: 0.0}),
        (board_with(black=[(0, 0)], white=[(1, 0)]), {0: 1215.0, 1: 1215.0, 2: 0.0}),
        (
            [[1] * 8 for _ in range(5)] + [[2] * 8 for _ in range(3)],
            {0: 244.0, 1: 100016.0, 2: 100016.0},
        ),
        (board_with(white=[(2, 2), (5, 5), (0, 7)]), {0: -974.0, 1: -100003.0, 2: -100003.0}),
        (
            board_with(black=[(0, 0)], other=[(1, 0, 3)]),
            {0: 1013.0, 1: 1013.0, 2: 100001.0, 3: 100001.0, -7: 100001.0},
        ),
    ],
)
def test_evaluate_worked_positions(board, expected):
    for player, value in expected.items():
        assert float_bits(evaluate(board, player)) == float_bits(value), player


# --------------------------------------------------------------------------
# Keys


def test_fresh_keys_follow_mt19937_64():
    gen = mt19937_64(5489)
    outputs = list(itertools.islice(gen, 10000))
    assert outputs[0] == 14514284786278117030
    assert outputs[-1] == 9981545732273789042
    model = Model()
    model.init_zobrist_random(12345)
    first = list(itertools.islice(mt19937_64(12345), 130))
    interleaved = [k for pair in zip(model.zob_b, model.zob_w, strict=True) for k in pair]
    assert interleaved + [model.zob_pb, model.zob_pw] == first


def test_full_key_basics():
    model = seeded_model()
    assert model.full_key(empty_board(), 1) == model.zob_pb
    assert model.full_key(empty_board(), 2) == model.zob_pw
    for player in (3, -7, 0):
        assert model.full_key(empty_board(), player) == model.zob_pw
    board = start_board()
    assert model.full_key(board, 1) ^ model.full_key(board, 2) == model.zob_pb ^ model.zob_pw
    odd = [row[:] for row in board]
    odd[0][0], odd[7][7], odd[2][5] = 3, -1, 2**31 - 1
    assert model.full_key(odd, 1) == model.full_key(board, 1)
    assert Model().full_key(board, 1) == 0


def test_child_key_matches_full_key():
    model = seeded_model(11)
    for board, player in sample_positions(8, seed=5):
        key = model.full_key(board, player)
        for col, row, flips in legal_moves(board, player):
            apply_move(board, col, row, player, flips)
            assert model.child_key(key, player, col, row, flips) == model.full_key(
                board, 3 - player
            )
            undo_move(board, col, row, player, flips)


def test_child_key_of_odd_player_uses_white_tables():
    model = seeded_model(13)
    board = board_with(black=[(1, 0)], other=[(2, 0, 3)])
    key = model.full_key(board, 3)
    expected = key ^ model.zob_w[0] ^ model.zob_b[1] ^ model.zob_w[1] ^ model.zob_pb ^ model.zob_pw
    assert model.child_key(key, 3, 0, 0, [(1, 0)]) == expected


# --------------------------------------------------------------------------
# Search


@pytest.mark.parametrize("seed", range(6))
def test_search_value_equals_plain_minimax(seed):
    rng = random.Random(seed)
    game = random_game(rng, 60)
    for _ in range(3):
        board, player = rng.choice(game)
        depth = rng.choice([1, 2, 3])
        model = seeded_model(seed)
        result = model.minimax_moves(board, player, depth, -INF, INF)
        assert result["val"] == plain_minimax(board, player, depth)


def test_depth_zero_is_evaluate_and_leaves_table():
    model = seeded_model()
    model.tt[model.full_key(start_board(), 1)] = (5.0, FLAG_E, 9, [(0, 0)])
    before = dict(model.tt)
    assert model.minimax_moves(start_board(), 1, 0, -INF, INF) == {"moves": [], "val": 0.0}
    assert model.tt == before


def test_no_legal_move_scores_final_and_stores_nothing():
    model = seeded_model()
    board = board_with(white=[(2, 2), (5, 5), (0, 7)])
    assert model.minimax_moves(board, 1, 3, -INF, INF) == {"moves": [], "val": -100003.0}
    # Black stuck, white could move: still final for black.
    board = board_with(black=[(0, 0)], white=[(1, 0)])
    assert model.minimax_moves(board, 2, 2, -INF, INF) == {"moves": [], "val": 0.0}
    assert model.tt == {}


def test_depth_one_open_window_collects_ties_in_row_major_order():
    model = seeded_model()
    result = model.minimax_moves(start_board(), 1, 1, -INF, INF)
    assert result == {"moves": [(3, 2), (2, 3), (5, 4), (4, 5)], "val": -35.53583333333333}
    key = model.full_key(start_board(), 1)
    assert model.tt == {key: (-35.53583333333333, FLAG_E, 1, [(3, 2), (2, 3), (5, 4), (4, 5)])}
    # White's replies to (3,2): the best for white is the minimum score.
    board = board_with(black=[(3, 2), (3, 3), (4, 3), (3, 4)], white=[(4, 4)])
    scores = {}
    for col, row, flips in legal_moves(board, 2):
        apply_move(board, col, row, 2, flips)
        scores[(col, row)] = evaluate(board, 1)
        undo_move(board, col, row, 2, flips)
    low = min(scores.values())
    result = seeded_model().minimax_moves(board, 2, 1, -INF, INF)
    assert result["val"] == low
    assert result["moves"] == [sq for sq in scores if scores[sq] == low]


def test_cut_off_drops_later_ties():
    # Start position, depth 1: the four moves tie.  With beta at the tied
    # value the first move cuts off at once.
    model = seeded_model()
    v = -35.53583333333333
    result = model.minimax_moves(start_board(), 1, 1, -INF, v)
    assert result == {"moves": [(3, 2)], "val": v}
    assert model.tt[model.full_key(start_board(), 1)] == (v, FLAG_L, 1, [(3, 2)])


@pytest.mark.parametrize(
    "alpha, beta", [(0.0, 0.0), (-1000.0, -1000.0), (5.0, -5.0), (-100.0, -200.0), (10.0, -10.0)]
)
def test_empty_window_searches_first_move_only_and_stores_nothing(alpha, beta):
    # Depth 2 from the start: the four moves tie on ordering, (3,2) comes
    # first, and its own search with the empty window looks at white's
    # lowest-scored reply only, whose leaf value is that score. Such values
    # bound nothing, so no node stores them: the open-window search that
    # follows gives what it gives on a fresh table.
    after = board_with(black=[(3, 2), (3, 3), (4, 3), (3, 4)], white=[(4, 4)])
    replies = []
    for col, row, flips in legal_moves(after, 2):
        apply_move(after, col, row, 2, flips)
        replies.append(evaluate(after, 1))
        undo_move(after, col, row, 2, flips)
    model = seeded_model()
    result = model.minimax_moves(start_board(), 1, 2, alpha, beta)
    assert result == {"moves": [(3, 2)], "val": min(replies)}
    assert model.tt == {}
    fresh = seeded_model()
    assert model.minimax_moves(start_board(), 1, 4, -INF, INF) == fresh.minimax_moves(
        start_board(), 1, 4, -INF, INF
    )


@pytest.mark.parametrize("flag", [FLAG_E, FLAG_L, FLAG_U, 0, ord("Z"), 0xFF])
def test_usable_entry_answers_empty_window(flag):
    model = seeded_model()
    key = model.full_key(start_board(), 1)
    stored = (-3.5, flag, 2, [(9, -1), (2**31 - 1, -(2**31))])
    model.tt[key] = stored
    assert model.minimax_moves(start_board(), 1, 2, 1.0, 1.0) == {
        "moves": [(9, -1), (2**31 - 1, -(2**31))],
        "val": -3.5,
    }
    assert model.tt == {key: stored}


def test_exact_entry_answers_with_greater_depth_and_illegal_moves():
    model = seeded_model()
    key = model.full_key(start_board(), 1)
    model.tt[key] = (123.0, FLAG_E, 40, [(0, 0), (100, 100)])
    assert model.minimax_moves(start_board(), 1, 3, -INF, INF) == {
        "moves": [(0, 0), (100, 100)],
        "val": 123.0,
    }
    # A shallower entry is ignored and overwritten.
    model.tt[key] = (123.0, FLAG_E, 0, [(0, 0)])
    result = model.minimax_moves(start_board(), 1, 1, -INF, INF)
    assert result["val"] == -35.53583333333333
    assert model.tt[key][2] == 1 and model.tt[key][1] == FLAG_E


def test_narrowing_entry_is_overwritten_with_this_depth():
    model = seeded_model()
    key = model.full_key(start_board(), 1)
    # Lower bound below every move's value: window (-100, inf) stays open.
    model.tt[key] = (-100.0, FLAG_L, 5, [(7, 7)])
    result = model.minimax_moves(start_board(), 1, 1, -INF, INF)
    assert result["val"] == -35.53583333333333
    assert model.tt[key] == (-35.53583333333333, FLAG_E, 1, [(3, 2), (2, 3), (5, 4), (4, 5)])
    # Upper bound below the value: the narrowed window (-inf, -100) makes
    # the first move cut off, and the flag is judged against the entry
    # window, which was open: "E".
    model.tt[key] = (-100.0, FLAG_U, 5, [(7, 7)])
    result = model.minimax_moves(start_board(), 1, 1, -INF, INF)
    assert result == {"moves": [(3, 2)], "val": -35.53583333333333}
    assert model.tt[key] == (-35.53583333333333, FLAG_E, 1, [(3, 2)])


def test_nan_entry_value_leaves_window():
    model = seeded_model()
    key = model.full_key(start_board(), 1)
    model.tt[key] = (NAN, FLAG_L, 5, [(7, 7)])
    result = model.minimax_moves(start_board(), 1, 1, -INF, INF)
    assert result["moves"] == [(3, 2), (2, 3), (5, 4), (4, 5)]


@pytest.mark.parametrize(
    "alpha, beta, banned",
    [
        (NAN, INF, FLAG_U),
        (NAN, 50.0, FLAG_U),
        (-INF, NAN, FLAG_L),
        (-50.0, NAN, FLAG_L),
        (NAN, NAN, None),
    ],
)
def test_nan_window_blocks_cut_offs_and_bounds(alpha, beta, banned):
    rng = random.Random(17)
    board, player = random_game(rng, 20)[-1]
    model = seeded_model()
    result = model.minimax_moves(board, player, 3, alpha, beta)
    plain = seeded_model().minimax_moves(board, player, 3, -INF, INF)
    # No cut-off anywhere: every node's entry comes from a full search, so
    # the value matches an open-window search.
    assert result["val"] == plain["val"]
    flags = {entry[1] for entry in model.tt.values()}
    if banned is None:
        assert flags == {FLAG_E}
    else:
        assert banned not in flags


def test_odd_player_searches_as_white_and_board_recolours():
    model = seeded_model()
    board = board_with(black=[(1, 0), (4, 4)], white=[(2, 0)], other=[(3, 0, 3), (5, 4, 3)])
    caller = [row[:] for row in board]
    result = model.minimax_moves(board, 3, 1, -INF, INF)
    assert board == caller
    # Player 3 moves at (0,0) and (3,4) (over the black disc at (4,4));
    # white minimises, so it picks the lower ordering score.
    local = [row[:] for row in board]
    scores = {}
    for col, row, flips in legal_moves(local, 3):
        apply_move(local, col, row, 3, flips)
        scores[(col, row)] = evaluate(local, 1)
        undo_move(local, col, row, 3, flips)
    assert set(scores) == {(0, 0), (3, 4)}
    assert result["val"] == min(scores.values())
    # The search's working board ends with the flipped cells in the
    # opponent's code (1).
    model = seeded_model()
    work = [row[:] for row in board]
    model.minimax(work, 3, 1, -INF, INF, model.full_key(work, 3))
    assert work[0][:4] == [0, 1, 1, 3]


def test_generation_sees_cells_recoloured_by_earlier_candidates():
    # Black (2,0) flips the odd cell (1,0); taking it back leaves white
    # there, so the later candidate (5,7) is scored with (1,0) white.
    board = board_with(black=[(0, 0), (7, 7)], white=[(6, 7)], other=[(1, 0, 5)])
    score_a = evaluate(board_with(black=[(0, 0), (1, 0), (2, 0), (7, 7)], white=[(6, 7)]), 2)
    score_b = evaluate(board_with(black=[(0, 0), (5, 7), (6, 7), (7, 7)], white=[(1, 0)]), 2)
    stale_b = evaluate(board_with(black=[(0, 0), (5, 7), (6, 7), (7, 7)], other=[(1, 0, 5)]), 2)
    assert max(score_a, score_b) != max(score_a, stale_b)
    model = seeded_model()
    work = [row[:] for row in board]
    val, moves = model.minimax(work, 1, 1, -INF, INF, model.full_key(work, 1))
    assert val == max(score_a, score_b)
    assert moves == [(2, 0)] if score_a > score_b else [(5, 7)]
    assert work[0][:3] == [1, 2, 0]


def test_store_overwrites_entry_of_same_key():
    model = seeded_model()
    key = model.full_key(start_board(), 1)
    model.tt[key] = (1.0, ord("Z"), -4, [(1, 1)] * 64)
    model.minimax_moves(start_board(), 1, 2, -INF, INF)
    assert len(model.tt) == 5
    assert model.tt[key][2] == 2 and len(model.tt[key][3]) == 4


# --------------------------------------------------------------------------
# AI data file


def keyed_model(seed=21):
    model = seeded_model(seed)
    model.tt = {
        1: (1.5, FLAG_E, 3, [(0, 1), (2, 3)]),
        2**64 - 1: (NAN, ord("Z"), -7, []),
        12345: (-INF, FLAG_U, 2**31 - 1, [(c, -c) for c in range(64)]),
    }
    return model


def test_empty_table_file_is_header_only():
    model = seeded_model()
    data = model.save_bytes()
    assert len(data) == HEADER_SIZE
    assert data[-4:] == b"\0\0\0\0"
    assert data[:KEYS_OFFSET] == MAGIC + VERSION_FIELDS.pack(*VERSION)
    other = Model()
    assert other.load_bytes(data)
    assert (other.zob_b, other.zob_w, other.zob_pb, other.zob_pw) == (
        model.zob_b,
        model.zob_w,
        model.zob_pb,
        model.zob_pw,
    )
    assert other.tt == {}


def test_round_trip_keeps_every_field():
    model = keyed_model()
    data = model.save_bytes()
    assert len(data) == HEADER_SIZE + RECORD_SIZE * 3 + MOVE_SIZE * 66
    other = Model()
    assert other.load_bytes(data)
    assert parse_saved(other.save_bytes()) == parse_saved(data)
    assert other.tt[12345] == model.tt[12345]
    assert float_bits(other.tt[2**64 - 1][0]) == float_bits(NAN)


def test_reader_rejects_broken_files():
    data = keyed_model().save_bytes()
    for name, image in broken_images(data):
        assert not Model().load_bytes(image), name
    # Every cut inside the records fails too.
    for n in range(HEADER_SIZE, len(data)):
        assert not Model().load_bytes(data[:n]), n


@pytest.mark.parametrize("n, ok", [(65, False), (-1, False), (64, True), (0, True)])
def test_reader_move_count_limits(n, ok):
    model = seeded_model()
    moves = [(1, 2)] * max(n, 0)
    record = encode_record(9, 1.0, FLAG_E, 1, moves, n=n)
    data = model.save_bytes()[:COUNT_OFFSET] + COUNT.pack(1) + record
    other = Model()
    assert other.load_bytes(data) == ok
    assert (9 in other.tt) == ok


def test_reader_accepts_odd_sixth_byte_and_trailing_bytes():
    data = keyed_model().save_bytes()
    other = Model()
    assert other.load_bytes(data[:5] + b"\x7f" + data[6:] + b"junk")
    assert parse_saved(other.save_bytes()) == parse_saved(data)


def test_reader_partial_effects():
    model = keyed_model()
    data = model.save_bytes()
    # Cut in the middle of g_zob_w: g_zob_b whole, g_zob_w's first 100 bytes.
    target = Model()
    target.tt = {77: (0.0, FLAG_E, 1, [])}
    assert not target.load_bytes(data[: WHITE_KEYS_OFFSET + 100])
    assert target.zob_b == model.zob_b
    assert target.zob_w[:12] == model.zob_w[:12]
    assert target.zob_w[12] & 0xFFFFFFFF == model.zob_w[12] & 0xFFFFFFFF
    assert target.zob_w[12] >> 32 == 0 and target.zob_w[13:] == [0] * 51
    # Records before the failing one stay; loading never drops entries.
    first_len = HEADER_SIZE + RECORD_SIZE + 2 * MOVE_SIZE
    assert not target.load_bytes(data[: first_len + 3])
    assert set(target.tt) == {77, 1}


def test_reader_duplicate_key_keeps_later_and_keeps_others():
    model = seeded_model()
    data = encode_file(
        model.zob_b,
        model.zob_w,
        model.zob_pb,
        model.zob_pw,
        [
            (5, 1.0, FLAG_E, 1, [(0, 0)]),
            (6, 2.0, FLAG_L, 2, []),
            (5, 3.0, FLAG_U, 3, [(1, 1), (2, 2)]),
        ],
    )
    target = Model()
    target.tt = {99: (0.0, FLAG_E, 1, []), 6: (0.0, FLAG_E, 1, [])}
    assert target.load_bytes(data)
    assert target.tt == {
        99: (0.0, FLAG_E, 1, []),
        6: (2.0, FLAG_L, 2, []),
        5: (3.0, FLAG_U, 3, [(1, 1), (2, 2)]),
    }
    with pytest.raises(ValueError):
        parse_saved(data)


def test_init_missing_file_falls_back(tmp_path):
    model = keyed_model()
    missing = tmp_path / "nope.bin"
    assert model.init(str(missing)) is False
    assert model.tt == {} and model.initialised
    assert not missing.exists()
    path = tmp_path / "ai.bin"
    keyed_model().save(path)
    fresh = Model()
    assert fresh.init(path) is True
    assert fresh.zob_pb == keyed_model().zob_pb

"""The extension module against the reference model.

Both sides load the same AI data file (seeded key tables, sometimes crafted
entries), run the same calls, and must agree exactly: every result (val by
its 64 bits, moves and their order) and, at the end, the whole saved data.

The module's AI data is process-wide, so every test starts it afresh: an
init of a missing file empties the table, then an init of the test's file
loads the keys (loading alone would keep earlier tests' entries).
"""

import ast
import math
import os
import random
import re
import struct
import warnings

import pytest

import _quadrel
import quadrel
from helpers import (
    INT32_MAX,
    INT32_MIN,
    assert_same_result,
    broken_images,
    model_with_keys,
    run_child,
    seeded_keys,
)
from quadrel.fileformat import COUNT, COUNT_OFFSET
from reference import (
    FLAG_E,
    FLAG_L,
    FLAG_U,
    Model,
    apply_move,
    encode_file,
    encode_record,
    float_bits,
    legal_moves,
    parse_saved,
    random_game,
    start_board,
)

INF = math.inf
NAN = math.nan


def assert_same_data(got, want):
    """Compare two parsed files: key tables, then every entry."""
    assert got[0] == want[0], "g_zob_b differs"
    assert got[1] == want[1], "g_zob_w differs"
    assert got[2:4] == want[2:4], "side-to-move keys differ"
    got_tt, want_tt = got[4], want[4]
    missing = sorted(want_tt.keys() - got_tt.keys())
    extra = sorted(got_tt.keys() - want_tt.keys())
    differ = [k for k in want_tt.keys() & got_tt.keys() if got_tt[k] != want_tt[k]]
    lines = [f"missing {k:#018x}: {want_tt[k]}" for k in missing[:5]]
    lines += [f"extra {k:#018x}: {got_tt[k]}" for k in extra[:5]]
    lines += [f"at {k:#018x}: engine {got_tt[k]} model {want_tt[k]}" for k in differ[:5]]
    assert not (missing or extra or differ), (
        f"{len(missing)} missing, {len(extra)} extra, {len(differ)} differ\n" + "\n".join(lines)
    )


def reset_module(tmp_path):
    quadrel.start_fresh()


class Pair:
    """The module and a model, loaded from one file and driven in step."""

    def __init__(self, tmp_path, seed, records=()):
        self.tmp = tmp_path
        self.keys = seeded_keys(seed)
        self.model = Model()
        self.saves = 0
        path = tmp_path / "start.bin"
        path.write_bytes(encode_file(*self.keys, list(records)))
        reset_module(tmp_path)
        _quadrel.init(str(path))
        assert self.model.init(str(path))

    def search(self, board, player, depth, alpha, beta):
        got = _quadrel.minimax_moves(board, player, depth, alpha, beta)
        want = self.model.minimax_moves(board, player, depth, alpha, beta)
        assert_same_result(got, want, f"player {player} depth {depth} window ({alpha}, {beta})")
        return got

    def saved(self):
        self.saves += 1
        path = self.tmp / f"saved{self.saves}.bin"
        _quadrel.save(str(path))
        return parse_saved(path.read_bytes())

    def check_data(self):
        assert_same_data(self.saved(), parse_saved(self.model.save_bytes()))


# --------------------------------------------------------------------------
# Case tables

WINDOW_KINDS = ["open", "open", "random", "random", "empty", "nan"]


def make_window(rng, kind):
    if kind == "open":
        return -INF, INF
    if kind == "random":
        if rng.random() < 0.2:
            centre = rng.choice([-100000.0, 100000.0])
        else:
            centre = rng.uniform(-300.0, 300.0)
        low = centre - rng.uniform(0.5, 200.0)
        return low, rng.choice([low + rng.uniform(0.5, 300.0), INF])
    if kind == "empty":
        alpha = rng.uniform(-300.0, 300.0)
        return alpha, rng.choice([alpha, alpha - rng.uniform(0.0, 100.0)])
    x = rng.uniform(-300.0, 300.0)
    return rng.choice([(NAN, INF), (-INF, NAN), (NAN, NAN), (NAN, x), (x, NAN)])


def pick_depth(rng, kind, board):
    empties = sum(row.count(0) for row in board)
    if empties <= 6 and rng.random() < 0.5:
        return rng.choice([9, 60, INT32_MAX])  # searched to the end of the game
    if kind == "nan":  # no cut-offs: keep it shallow
        return rng.choice([0, 1, 2, 3, 3])
    return rng.choice([0, 1, 2, 3, 3, 4, 4])


def search_case(seed):
    """Calls on positions of one random game: each position searched, then
    searched again shallower or deeper with another window (the stored
    entries answer or are replaced), then a position one move on."""
    rng = random.Random(seed)
    game = random_game(rng, rng.randrange(8, 61))
    calls = []
    for _ in range(3):
        board, player = rng.choice(game)
        if rng.random() < 0.2:
            player = 3 - player
        kind = rng.choice(WINDOW_KINDS)
        depth = pick_depth(rng, kind, board)
        calls.append((board, player, depth, *make_window(rng, kind)))
        kind = rng.choice(WINDOW_KINDS)
        again = rng.choice([max(depth - 1, 0), depth, min(depth + 1, 3)]) if depth < 9 else depth
        if kind == "nan":
            again = min(again, 3)
        calls.append((board, player, again, *make_window(rng, kind)))
        moves = legal_moves(board, player)
        if moves:
            col, row, flips = rng.choice(moves)
            child = [r[:] for r in board]
            apply_move(child, col, row, player, flips)
            kind = rng.choice(WINDOW_KINDS)
            calls.append((child, 3 - player, max(min(depth, 3) - 1, 0), *make_window(rng, kind)))
    return calls


ODD_CODES = [3, -1, 7, 100, INT32_MAX, INT32_MIN]
ODD_PLAYERS = [1, 2, 3, -7, INT32_MAX, INT32_MIN]


def odd_case(seed):
    """Positions with odd cell codes and odd side-to-move codes."""
    rng = random.Random(seed)
    game = random_game(rng, rng.randrange(4, 50))
    calls = []
    for _ in range(2):
        board, _ = rng.choice(game)
        board = [r[:] for r in board]
        player = rng.choice(ODD_PLAYERS)
        codes = ODD_CODES + ([player] * 3 if player not in (1, 2) else [])
        for _ in range(rng.randrange(1, 9)):
            board[rng.randrange(8)][rng.randrange(8)] = rng.choice(codes)
        kind = rng.choice(WINDOW_KINDS)
        depth = rng.choice([1, 2, 3]) if kind != "nan" else rng.choice([1, 2])
        calls.append((board, player, depth, *make_window(rng, kind)))
        calls.append((board, player, rng.choice([1, depth]), *make_window(rng, "open")))
    return calls


NAN_BITS = [
    0x7FF8000000000000,
    0xFFF8000000000000,
    0x7FF8DEAD0000BEEF,
    0x7FF0000000000001,
    0xFFF4000000000123,
]
FLAGS = [FLAG_E, FLAG_E, FLAG_L, FLAG_L, FLAG_U, FLAG_U, 0, ord("Z"), 0xFF]


def crafted_value(rng):
    roll = rng.random()
    if roll < 0.2:
        return struct.pack("<Q", rng.choice(NAN_BITS))
    if roll < 0.35:
        return float_bits(rng.choice([INF, -INF, -0.0, 0.0, 5e-324, 1.7976931348623157e308]))
    if roll < 0.45:
        return float_bits(rng.choice([100000.0, -100000.0]) + rng.randrange(-64, 65))
    return float_bits(rng.uniform(-400.0, 400.0))


def crafted_moves(rng):
    n = rng.choice([0, 1, 2, 5, rng.randrange(65), 64])
    moves = []
    for _ in range(n):
        if rng.random() < 0.5:
            moves.append((rng.randrange(8), rng.randrange(8)))
        else:
            moves.append(
                (
                    rng.randrange(INT32_MIN, INT32_MAX + 1),
                    rng.choice([rng.randrange(-9, 17), INT32_MIN, INT32_MAX]),
                )
            )
    return moves


def crafted_case(seed):
    """A file whose entries sit on the keys of the positions searched (root
    and children) with any flag, depth, value and moves, plus unrelated
    keys; then searches of those positions."""
    rng = random.Random(seed)
    keys = seeded_keys(seed)
    model = model_with_keys(keys)
    game = random_game(rng, rng.randrange(4, 56))
    records, calls = [], []
    for _ in range(3):
        board, player = rng.choice(game)
        depth = rng.choice([1, 2, 2, 3])
        root = model.full_key(board, player)
        targets = [root]
        for col, row, flips in legal_moves(board, player):
            targets.append(model.child_key(root, player, col, row, flips))
        for key in rng.sample(targets, min(len(targets), rng.randrange(1, 5))):
            e_depth = rng.choice([INT32_MIN, -5, 0, depth - 1, depth, depth, depth + 1, INT32_MAX])
            records.append(
                (key, crafted_value(rng), rng.choice(FLAGS), e_depth, crafted_moves(rng))
            )
        calls.append((board, player, depth, *make_window(rng, rng.choice(WINDOW_KINDS[:5]))))
        calls.append((board, player, rng.choice([1, depth]), *make_window(rng, "nan")))
    for _ in range(rng.randrange(1, 6)):
        records.append(
            (
                rng.getrandbits(64),
                crafted_value(rng),
                rng.choice(FLAGS),
                rng.randrange(INT32_MIN, INT32_MAX + 1),
                crafted_moves(rng),
            )
        )
    rng.shuffle(records)
    return records, calls


# --------------------------------------------------------------------------
# Searches


@pytest.mark.parametrize("seed", range(100))
def test_search_sequences_match_model(tmp_path, seed):
    pair = Pair(tmp_path, seed)
    for board, player, depth, alpha, beta in search_case(seed):
        pair.search(board, player, depth, alpha, beta)
    pair.check_data()


@pytest.mark.parametrize("seed", range(100, 140))
def test_odd_codes_match_model(tmp_path, seed):
    pair = Pair(tmp_path, seed)
    for board, player, depth, alpha, beta in odd_case(seed):
        caller = [row[:] for row in board]
        pair.search(board, player, depth, alpha, beta)
        assert board == caller
    pair.check_data()


@pytest.mark.parametrize("seed", range(200, 260))
def test_crafted_entries_match_model(tmp_path, seed):
    records, calls = crafted_case(seed)
    pair = Pair(tmp_path, seed, records)
    pair.check_data()  # loaded as written, later duplicates winning
    for board, player, depth, alpha, beta in calls:
        pair.search(board, player, depth, alpha, beta)
    pair.check_data()


@pytest.mark.parametrize(
    "flag, stored_depth, depth, window",
    [
        (FLAG_E, 3, 3, (-INF, INF)),
        (FLAG_E, INT32_MAX, 2, (NAN, NAN)),
        (FLAG_E, INT32_MAX, INT32_MAX, (0.0, 0.0)),
        (FLAG_L, 2, 2, (5.0, 5.0)),
        (FLAG_U, 7, 1, (10.0, -10.0)),
        (0, 4, 4, (1.0, 1.0)),
        (ord("Z"), 1, 1, (-INF, -INF)),
    ],
)
def test_answering_entry_returns_stored_moves(tmp_path, flag, stored_depth, depth, window):
    """An entry that answers hands back its val bits and its moves exactly,
    legal or not, in range or not."""
    rng = random.Random(flag * 1000 + stored_depth % 1000 + depth % 100)
    keys = seeded_keys(5)
    board, player = random_game(rng, 20)[-1]
    model = model_with_keys(keys)
    moves = [
        (rng.randrange(INT32_MIN, INT32_MAX + 1), rng.randrange(INT32_MIN, INT32_MAX + 1))
        for _ in range(62)
    ] + [(INT32_MIN, INT32_MAX), (8, -1)]
    val = struct.pack("<Q", 0x7FF8DEAD0000BEEF)
    pair = Pair(tmp_path, 5, [(model.full_key(board, player), val, flag, stored_depth, moves)])
    got = pair.search(board, player, depth, *window)
    assert got["moves"] == moves
    assert float_bits(got["val"]) == val
    pair.check_data()


def test_duplicate_keys_leave_the_later_record(tmp_path):
    keys = seeded_keys(9)
    model = model_with_keys(keys)
    root = model.full_key(start_board(), 1)
    records = [
        (root, 1.0, FLAG_E, 5, [(1, 1)]),
        (12345, 7.0, FLAG_L, 1, []),
        (root, 2.0, FLAG_E, 5, [(2, 2), (3, 3)]),
        (12345, 8.0, FLAG_U, 2, [(4, 4)]),
    ]
    pair = Pair(tmp_path, 9, records)
    saved = pair.saved()[4]
    assert saved == {
        root: (float_bits(2.0), FLAG_E, 5, [(2, 2), (3, 3)]),
        12345: (float_bits(8.0), FLAG_U, 2, [(4, 4)]),
    }
    assert pair.search(start_board(), 1, 3, -INF, INF) == {"moves": [(2, 2), (3, 3)], "val": 2.0}


def test_loading_merges_into_the_table(tmp_path):
    """A later init of a good file keeps the searches' entries, replaces the
    ones the file holds and takes the file's keys."""
    pair = Pair(tmp_path, 31)
    rng = random.Random(31)
    game = random_game(rng, 30)
    for board, player in game[::6]:
        pair.search(board, player, 2, -INF, INF)
    replaced = sorted(pair.model.tt)[::2]
    records = [(k, -1.5, FLAG_U, 9, [(k % 8, k % 5)]) for k in replaced]
    records += [(rng.getrandbits(64), 3.25, FLAG_L, -3, [(0, 0)]) for _ in range(4)]
    second = tmp_path / "second.bin"
    second.write_bytes(encode_file(*seeded_keys(32), records))
    _quadrel.init(str(second))
    assert pair.model.init(str(second))
    pair.check_data()
    for board, player in game[3::6]:
        pair.search(board, player, 2, -INF, INF)
    pair.check_data()


def test_board_is_copied_from_top_left(tmp_path):
    """Extra rows and items are ignored, tuples are accepted, and the
    caller's board is left alone even where the search recolours a cell."""
    pair = Pair(tmp_path, 41)
    rng = random.Random(41)
    for board, player in random_game(rng, 40)[5::9]:
        board = [r[:] for r in board]
        board[2][2] = 3
        wide = tuple(tuple(r) + (9, -4) for r in board) + ((1,) * 10, (5,) * 3)
        pair.search(wide, player, 2, -INF, INF)
        assert [list(r[:8]) for r in wide[:8]] == board
    pair.check_data()


# --------------------------------------------------------------------------
# init and save


def valid_image():
    keys = seeded_keys(61)
    records = [(k, float(k), FLAG_E, 2, [(k, -k)] * k) for k in range(1, 4)]
    return encode_file(*keys, records), keys


def usable_images():
    """(name, bytes) of files that load without a warning: the valid image
    with an odd sixth magic byte or with bytes after its records, a record
    of 64 moves, and no records at all."""
    data, keys = valid_image()
    one_record = data[:COUNT_OFFSET] + COUNT.pack(1)
    return [
        ("sixth-byte", data[:5] + b"\xff" + data[6:]),
        ("trailing", data + b"\x00junk"),
        ("n-64", one_record + encode_record(77, -2.5, FLAG_L, 3, [(i, 63 - i) for i in range(64)])),
        ("empty-table", encode_file(*keys, [])),
    ]


def as_params(images):
    return [pytest.param(image, id=name) for name, image in images]


@pytest.mark.parametrize("image", as_params(broken_images(valid_image()[0])))
def test_unusable_file_warns_and_starts_fresh(tmp_path, image):
    pair = Pair(tmp_path, 62)
    pair.search(start_board(), 1, 2, -INF, INF)
    before = pair.saved()
    assert not Model().load_bytes(image)
    path = tmp_path / "broken.bin"
    path.write_bytes(image)
    with pytest.warns(RuntimeWarning, match=re.escape(str(path))):
        _quadrel.init(str(path))
    after = pair.saved()
    assert after[4] == {}
    assert after[:4] != before[:4]
    assert after[:4] != tuple(seeded_keys(61))


@pytest.mark.parametrize("image", as_params(usable_images()))
def test_usable_variants_load_silently(tmp_path, image):
    pair = Pair(tmp_path, 63)
    path = tmp_path / "variant.bin"
    path.write_bytes(image)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _quadrel.init(str(path))
    assert pair.model.init(str(path))
    pair.check_data()


def test_save_replaces_file_and_leaves_nothing_else(tmp_path):
    pair = Pair(tmp_path, 71)
    out = tmp_path / "out"
    out.mkdir()
    target = out / "ai.bin"
    target.write_bytes(b"old contents")
    pair.search(start_board(), 1, 3, -INF, INF)
    _quadrel.save(str(target))
    assert os.listdir(out) == ["ai.bin"]
    assert_same_data(parse_saved(target.read_bytes()), parse_saved(pair.model.save_bytes()))


@pytest.mark.parametrize("where", ["missing-dir", "target-is-dir"])
def test_failing_save_raises_and_cleans_up(tmp_path, where):
    pair = Pair(tmp_path, 72)
    pair.search(start_board(), 1, 2, -INF, INF)
    out = tmp_path / "out"
    out.mkdir()
    if where == "missing-dir":
        target = out / "nowhere" / "ai.bin"
    else:
        target = out / "ai.bin"
        target.mkdir()
    with pytest.raises(OSError) as info:
        _quadrel.save(str(target))
    assert str(target) in str(info.value) or info.value.filename == str(target)
    assert os.listdir(out) == ([] if where == "missing-dir" else ["ai.bin"])
    if where == "target-is-dir":
        assert os.listdir(target) == []
    pair.check_data()


def test_save_before_init_draws_fresh_keys(tmp_path):
    paths = [tmp_path / "a.bin", tmp_path / "b.bin"]
    for path in paths:
        run_child("save_before_init", path, cwd=tmp_path)
    first, second = (parse_saved(p.read_bytes()) for p in paths)
    for data in (first, second):
        assert data[4] == {}
        assert any(data[0]) and any(data[1]) and data[2] and data[3]
    assert first[:4] != second[:4]


def test_search_before_init_uses_fresh_keys(tmp_path):
    path = tmp_path / "after.bin"
    got = ast.literal_eval(run_child("search_before_init", path, cwd=tmp_path))
    data = parse_saved(path.read_bytes())
    assert any(data[0]) and any(data[1]) and data[2] and data[3]
    model = model_with_keys(data[:4])
    assert_same_result(got, model.minimax_moves(start_board(), 1, 3, -INF, INF), "fresh")
    assert_same_data(data, parse_saved(model.save_bytes()))

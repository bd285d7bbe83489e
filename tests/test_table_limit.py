"""The transposition table held to a memory limit (quadrel._engine): off by
default, changing nothing while it is not reached; once reached, the table
stays within it, its searches keep their values, and what it holds is exact.
Compacting a data file to a budget."""

import os
import random

import pytest

import _quadrel
import quadrel
from helpers import random_positions
from quadrel import _engine
from quadrel.batch import tasks
from quadrel.fileformat import HEADER_SIZE, record_size
from reference import encode_file, parse_saved

INF = float("inf")
SMALL = 64 * 1024  # the smallest limit a table takes

RNG = random.Random(77)
KEYS = (
    [RNG.getrandbits(64) for _ in range(64)],
    [RNG.getrandbits(64) for _ in range(64)],
    RNG.getrandbits(64),
    RNG.getrandbits(64),
)


def positions(count, seed):
    """Positions some random moves into a game, with the side to move."""
    return random_positions(seed, count, (4, 20), with_moves=False)


@pytest.fixture
def keyed(tmp_path):
    """The module started afresh (an empty table, its count of entries
    given up back at 0) with fixed keys; the limit is lifted again
    afterwards, whatever the test did."""
    path = tmp_path / "keys.qdat"
    path.write_bytes(encode_file(*KEYS, []))

    def start(limit=None):
        _engine.set_table_limit(limit)
        _engine.start_fresh()
        _quadrel.init(str(path))

    yield start
    _engine.set_table_limit(None)


def saved(tmp_path, name):
    path = tmp_path / name
    _quadrel.save(str(path))
    return parse_saved(path.read_bytes())[4]


def search_all(cases, depth):
    return [_quadrel.minimax_moves(board, player, depth, -INF, INF) for board, player in cases]


def test_no_limit_by_default_and_a_limit_can_be_lifted(keyed):
    info = _engine.table_info()
    assert info.limit is None
    keyed(SMALL * 4)
    assert _engine.table_info().limit == SMALL * 4
    _engine.set_table_limit(None)
    assert _engine.table_info().limit is None


@pytest.mark.parametrize("limit", [SMALL - 1, 1, 0, -1])
def test_a_limit_below_the_smallest_table_is_refused(keyed, limit):
    keyed()
    with pytest.raises((ValueError, TypeError)):
        _engine.set_table_limit(limit)
    assert _engine.table_info().limit is None


def test_a_limit_never_reached_changes_nothing(keyed, tmp_path):
    cases = positions(6, seed=1)
    keyed()
    want = search_all(cases, 5)
    want_table = saved(tmp_path, "free.qdat")
    keyed(256 << 20)
    got = search_all(cases, 5)
    assert got == want
    assert saved(tmp_path, "limited.qdat") == want_table
    assert _engine.table_info().dropped == 0


def test_a_reached_limit_holds_and_searches_keep_their_values(keyed, tmp_path):
    # Each search from an empty table meets every position at one remaining
    # depth, so forgetting entries cannot change its value with an open window.
    cases = positions(8, seed=2)
    for board, player in cases:
        keyed()
        want = _quadrel.minimax_moves(board, player, 6, -INF, INF)
        free_bytes = _engine.table_info().bytes
        keyed(SMALL)
        got = _quadrel.minimax_moves(board, player, 6, -INF, INF)
        info = _engine.table_info()
        assert got["val"] == want["val"]
        assert got["moves"][0] == want["moves"][0]
        assert info.bytes <= SMALL
        if free_bytes > SMALL:
            assert info.dropped > 0


def test_entries_a_limited_table_keeps_are_entries_the_search_made(keyed, tmp_path):
    # With the same keys and searches, every entry the limited table kept
    # is, field for field, one the unlimited table holds (the last store of
    # its key), wherever the limit made later searches differ.
    cases = positions(3, seed=3)
    keyed()
    for board, player in cases:
        _quadrel.minimax_moves(board, player, 5, -INF, INF)
    free = saved(tmp_path, "free.qdat")
    keyed(SMALL)
    board, player = cases[0]
    _quadrel.minimax_moves(board, player, 5, -INF, INF)
    limited = saved(tmp_path, "limited.qdat")
    assert limited
    assert all(free.get(key) == entry for key, entry in limited.items())


def test_lowering_the_limit_shrinks_the_table_to_entries_it_had(keyed, tmp_path):
    cases = positions(4, seed=4)
    keyed()
    for board, player in cases:
        _quadrel.minimax_moves(board, player, 6, -INF, INF)
    before = saved(tmp_path, "before.qdat")
    assert _engine.table_info().bytes > SMALL
    _engine.set_table_limit(SMALL)
    info = _engine.table_info()
    assert info.bytes <= SMALL
    assert 0 < info.entries < len(before)
    after = saved(tmp_path, "after.qdat")
    assert len(after) == info.entries
    assert all(before[key] == entry for key, entry in after.items())
    # The deeper entries are the ones that stay.
    deep = sum(1 for entry in before.values() if entry[2] >= 3)
    kept_deep = sum(1 for entry in after.values() if entry[2] >= 3)
    assert kept_deep >= min(deep, len(after)) * 0.9


def worth(entry):
    """How much a parsed entry is worth keeping: deeper first, then exact."""
    _, flag, depth, _ = entry
    return 2 * depth + (flag == ord("E"))


def assert_the_most_valuable_that_fit(held, kept, size, budget):
    """`kept`, written in a file of `size` bytes within `budget`, are entries
    of `held`: the most valuable, and at the worth where the room ran out
    the lowest keys, up to the first that did not fit."""
    assert size <= budget
    assert all(held[key] == entry for key, entry in kept.items())
    left = {key: entry for key, entry in held.items() if key not in kept}
    if not left:
        return
    edge = max(map(worth, left.values()))
    assert min(map(worth, kept.values()), default=edge) >= edge
    kept_at_edge = [key for key, entry in kept.items() if worth(entry) == edge]
    first_left = min(key for key, entry in left.items() if worth(entry) == edge)
    assert max(kept_at_edge, default=-1) < first_left
    assert size + record_size(len(left[first_left][3])) > budget


def test_a_file_saved_under_a_limit_fits_in_it(keyed, tmp_path):
    # A record on disk takes 25 bytes and 8 a move, more than an entry with
    # up to three moves takes in the table: the file of a table at its limit
    # was half as large again.
    keyed(SMALL)
    for board, player in positions(4, seed=5):
        _quadrel.minimax_moves(board, player, 6, -INF, INF)
    whole = tmp_path / "whole.qdat"
    _quadrel.save(str(whole))  # every entry of the table
    limited = tmp_path / "limited.qdat"
    quadrel.save(limited)
    assert SMALL < whole.stat().st_size
    assert_the_most_valuable_that_fit(
        parse_saved(whole.read_bytes())[4],
        parse_saved(limited.read_bytes())[4],
        limited.stat().st_size,
        SMALL,
    )
    # With no limit, or one the whole file fits in, quadrel.save writes what
    # _quadrel.save writes.
    for limit in (None, 64 << 20):
        _engine.set_table_limit(limit)
        quadrel.save(limited)
        assert limited.read_bytes() == whole.read_bytes()


@pytest.mark.parametrize("share", [0.0, 0.01, 0.3, 0.7, 0.999, 1.0])
def test_a_save_within_a_size_keeps_the_most_valuable_entries(keyed, tmp_path, share):
    # Depths of every kind a file may hold, the key groups the choice walks
    # (by the top bits) all met, and moves of every count.
    rng = random.Random(6)
    depths = [-(2**31), -3, 0, 1, 2, 9, 200, 70_000, 2**31 - 1]
    records = [
        (rng.getrandbits(64), 0.5, rng.choice(b"ELU"), rng.choice(depths), [(1, 2)] * (k % 7))
        for k in range(3000)
    ]
    source = tmp_path / "source.qdat"
    source.write_bytes(encode_file(*KEYS, records))
    keyed()
    _quadrel.init(str(source))
    whole = tmp_path / "whole.qdat"
    _quadrel.save(str(whole))
    held = parse_saved(whole.read_bytes())[4]
    budget = HEADER_SIZE + round(share * (whole.stat().st_size - HEADER_SIZE))
    cut = tmp_path / "cut.qdat"
    left_out = _engine.save_within(str(cut), budget)
    kept = parse_saved(cut.read_bytes())
    assert kept[:4] == KEYS and left_out == len(held) - len(kept[4])
    assert_the_most_valuable_that_fit(held, kept[4], cut.stat().st_size, budget)
    assert (left_out == 0) == (share == 1.0) and (kept[4] == {}) == (share == 0.0)


def test_compacting_a_file_to_a_budget(keyed, tmp_path):
    cases = positions(4, seed=5)
    keyed()
    for board, player in cases:
        _quadrel.minimax_moves(board, player, 6, -INF, INF)
    source = tmp_path / "source.qdat"
    _quadrel.save(str(source))
    everything = parse_saved(source.read_bytes())

    small = tmp_path / "small.qdat"
    report = _engine.compact_file(str(source), str(small), SMALL)
    assert report.status is quadrel.FileStatus.OK and report.problem is None
    kept = parse_saved(small.read_bytes())
    assert kept[:4] == everything[:4]  # the same keys
    assert report.kept == len(kept[4]) and report.kept + report.dropped == len(everything[4])
    assert 0 < len(kept[4]) < len(everything[4])
    assert all(everything[4][key] == entry for key, entry in kept[4].items())

    # A budget that holds it all keeps it all; the file may be its own output.
    report = _engine.compact_file(str(source), str(source), 64 << 20)
    assert (report.status, report.dropped) == (quadrel.FileStatus.OK, 0)
    assert parse_saved(source.read_bytes()) == everything

    missing = _engine.compact_file(str(tmp_path / "none.qdat"), str(small), SMALL)
    assert missing.status is quadrel.FileStatus.MISSING
    with pytest.raises(ValueError):
        _engine.compact_file(str(source), str(small), 1000)


def test_compacting_is_deterministic_and_a_compacted_file_stays_whole(keyed, tmp_path):
    source, _ = filled_file(keyed, tmp_path)
    first, second, again = (tmp_path / f"{name}.qdat" for name in ("first", "second", "again"))
    report = _engine.compact_file(str(source), str(first), SMALL)
    _engine.compact_file(str(source), str(second), SMALL)
    assert report.dropped > 0
    assert first.read_bytes() == second.read_bytes()  # every run keeps the same entries

    twice = _engine.compact_file(str(first), str(again), SMALL)
    assert (twice.kept, twice.dropped) == (report.kept, 0)
    assert parse_saved(again.read_bytes()) == parse_saved(first.read_bytes())


def shallow_and_deep_files(tmp_path, count):
    """Two files of `count` entries each under other keys: depth 1 in one,
    depth 9 in the other."""
    rng = random.Random(5)
    paths = []
    for name, depth in (("shallow", 1), ("deep", 9)):
        records = [(rng.getrandbits(64), 0.5, ord("E"), depth, [(2, 3)]) for _ in range(count)]
        path = tmp_path / f"{name}.qdat"
        path.write_bytes(encode_file(*KEYS, records))
        paths.append(path)
    return paths


@pytest.mark.parametrize("deep_first", [False, True])
def test_merging_under_a_limit_keeps_the_deepest_of_both_sides(tmp_path, deep_first):
    shallow, deep = shallow_and_deep_files(tmp_path, 3000)
    inputs = [deep, shallow] if deep_first else [shallow, deep]
    merged = tmp_path / "merged.qdat"
    steps = quadrel.merge_files(inputs, merged, megabytes=SMALL / 2**20)
    kept = parse_saved(merged.read_bytes())[4]
    assert len(kept) < 6000
    deep_kept = sum(1 for entry in kept.values() if entry[2] == 9)
    # (a deep entry is given up only when no slot within reach holds a shallower one)
    assert deep_kept >= min(3000, len(kept)) * 0.9
    # What did not fit is said, whichever side it came from.
    assert sum(step.given_up for step in steps) == 6000 - len(kept)


# ------------------------------------------------------------- the package ---


@pytest.mark.parametrize(
    "megabytes, error",
    [
        (0, ValueError),
        (-1, ValueError),
        (0.01, ValueError),
        (float("nan"), ValueError),
        (float("inf"), ValueError),
        ("5", TypeError),
        (True, TypeError),
    ],
)
def test_the_package_takes_megabytes_and_refuses_nonsense(keyed, megabytes, error):
    keyed()
    quadrel.set_table_limit(2.5)
    assert quadrel.table_info().limit == int(2.5 * 2**20)
    with pytest.raises(error):
        quadrel.set_table_limit(megabytes)
    assert quadrel.table_info().limit == int(2.5 * 2**20)  # unchanged by the refusal
    quadrel.set_table_limit(None)
    assert quadrel.table_info().limit is None


def filled_file(keyed, tmp_path, name="source.qdat"):
    keyed()
    for board, player in positions(4, seed=5):
        _quadrel.minimax_moves(board, player, 6, -INF, INF)
    path = tmp_path / name
    _quadrel.save(str(path))
    return path, parse_saved(path.read_bytes())


def test_the_package_compacts_a_file_in_place_or_to_another(keyed, tmp_path):
    source, everything = filled_file(keyed, tmp_path)
    other = tmp_path / "other.qdat"
    report = quadrel.compact_file(source, SMALL / 2**20, other)
    kept = parse_saved(other.read_bytes())
    assert kept[:4] == everything[:4]
    assert report.kept == len(kept[4]) < len(everything[4]) == report.kept + report.dropped
    assert all(everything[4][key] == entry for key, entry in kept[4].items())
    assert parse_saved(source.read_bytes()) == everything  # the source is left alone

    in_place = quadrel.compact_file(source, SMALL / 2**20)
    now = parse_saved(source.read_bytes())
    assert now[:4] == everything[:4] and len(now[4]) == in_place.kept < len(everything[4])
    assert all(everything[4][key] == entry for key, entry in now[4].items())


@pytest.mark.parametrize("content", [None, b"notes, not AI data\n"])
def test_compacting_what_is_not_ai_data_is_a_data_file_error(tmp_path, content):
    path = tmp_path / "file"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(quadrel.DataFileError):
        quadrel.compact_file(path, 1)
    assert (path.read_bytes() if content is not None else None) == content


def test_merging_files_within_a_memory_budget_keeps_entries_it_had(keyed, tmp_path):
    source, everything = filled_file(keyed, tmp_path)
    merged = tmp_path / "merged.qdat"
    steps = quadrel.merge_files([source], merged, megabytes=SMALL / 2**20)
    assert steps[0].ok and steps[0].gives_keys
    kept = parse_saved(merged.read_bytes())[4]
    assert 0 < len(kept) < len(everything[4])
    assert all(everything[4][key] == entry for key, entry in kept.items())


def test_an_analysis_task_runs_under_the_batch_memory_limit(keyed, tmp_path):
    """A snapshot taken without a limit shrinks to the batch's in the task."""
    filled_file(keyed, tmp_path)
    assert quadrel.table_info().bytes > 2**17
    snapshot = tmp_path / "snapshot.table"
    _engine.save_image(os.fsencode(snapshot))
    board, player = positions(1, seed=9)[0]
    settings = tasks.Settings(2, None, False, memory=1 / 8)
    task = tasks.Task((0, 0), quadrel.Board(board, player), settings)
    try:
        tasks.analyse_task(task, str(snapshot))
        info = quadrel.table_info()
        assert info.limit == 2**17 and info.bytes <= 2**17
    finally:
        quadrel.set_table_limit(None)
    with pytest.raises(ValueError):
        quadrel.Batch(2, memory=0)


def test_the_table_limit_of_a_block_is_given_back(keyed):
    keyed(SMALL * 8)
    with quadrel.table_limit(1):
        assert quadrel.table_info().limit == 2**20
        with quadrel.table_limit(None):
            assert quadrel.table_info().limit is None
    assert quadrel.table_info().limit == SMALL * 8
    with pytest.raises(ValueError), quadrel.table_limit(0):
        pass
    assert quadrel.table_info().limit == SMALL * 8

"""Helpers that several test files share: random positions, known AI data,
checks of search results and tables, broken data files, the command, and
child processes."""

import contextlib
import math
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import quadrel
import reference
from quadrel.fileformat import (
    COUNT,
    COUNT_OFFSET,
    HEADER_FIELDS,
    HEADER_SIZE,
    MAGIC,
    VERSION_FIELDS,
)
from reference import FLAG_E, FLAG_L, FLAG_U, Model, encode_file, encode_record, float_bits

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
TESTS_DIR = Path(__file__).resolve().parent
CHILDREN_DIR = TESTS_DIR / "children"

# The suite runs a second time against the build with AddressSanitizer and
# UndefinedBehaviorSanitizer (see scripts/test), which is slower and
# reserves terabytes of address space.
UNDER_SANITIZERS = bool(os.environ.get("QUADREL_EXPECT_MODULE_DIR")) or "libasan" in os.environ.get(
    "LD_PRELOAD", ""
)


# --------------------------------------------------------------------------
# Positions


def random_positions(seed, count, plies=(8, 30), with_moves=True):
    """`count` positions [(rows, player)] of seeded random games, each taken
    after a random number of plies in `plies` (the side without a move
    passing); with `with_moves`, only positions whose side to move has a
    move (else only positions of games not yet over)."""
    rng = random.Random(seed)
    found = []
    while len(found) < count:
        game = reference.random_game(rng, rng.randint(*plies))
        board, player = game[-1]
        if reference.legal_moves(board, player) or (
            not with_moves and reference.legal_moves(board, reference.opponent(player))
        ):
            found.append((board, player))
    return found


def random_game(seed):
    """A whole game of random legal moves, as a quadrel.Game (seed 2 has
    passes: white's at its 59th entry, black's twice near the end; seed 1265
    a wipe-out at move 9)."""
    rng = random.Random(seed)
    game = quadrel.Game()
    while not game.is_over():
        game.push(rng.choice(game.legal_moves()))
    return game


def random_boards(seed, count, plies=(8, 30)):
    """`count` random positions (as random_positions) as quadrel.Board."""
    return [quadrel.Board(rows, player) for rows, player in random_positions(seed, count, plies)]


# A middle-game position, white to move, whose search goes on long enough to
# be stopped.
MIDGAME = quadrel.Board(
    """
    ........
    ..O.....
    ..OOOX..
    .XXOXO..
    ..XXOOO.
    ..XOXX..
    ...O.X..
    ........
    """,
    quadrel.WHITE,
)
# Black has no move (white has): the engine scores it as a finished game.
BLACK_STUCK = quadrel.Board(
    "XXXXXXX.XXXXXOXXXXXXXOXXXXXXXOX.XOOXXOXOXOOOOXXOXXXXXOXO..OOOOOO", quadrel.BLACK
)


# --------------------------------------------------------------------------
# Known AI data


def seeded_keys(seed):
    """Key tables drawn from `seed`: (zob_b, zob_w, zob_pb, zob_pw)."""
    rng = random.Random(seed)
    zob_b = [rng.getrandbits(64) for _ in range(64)]
    zob_w = [rng.getrandbits(64) for _ in range(64)]
    return zob_b, zob_w, rng.getrandbits(64), rng.getrandbits(64)


def model_with_keys(keys):
    """A reference model with the key tables `keys` and an empty table."""
    model = Model()
    model.zob_b, model.zob_w, model.zob_pb, model.zob_pw = (
        list(keys[0]),
        list(keys[1]),
        keys[2],
        keys[3],
    )
    return model


# The position after d3 (white to move), and the three values that are not
# finite numbers.
AFTER_D3 = quadrel.Board().play("d3")
NOT_FINITE = [math.nan, math.inf, -math.inf]


def file_with_value_after_d3(path, value):
    """Writes a data file (keys drawn from seed 3) of one deep exact entry, of
    `value`, on the position after d3; gives its path."""
    keys = seeded_keys(3)
    key = model_with_keys(keys).full_key(AFTER_D3.rows(), AFTER_D3.turn)
    path.write_bytes(encode_file(*keys, [(key, value, FLAG_E, 20, [(2, 4)])]))
    return path


# --------------------------------------------------------------------------
# Checks


def assert_result_shape(result, where="", on_board=False):
    """A search result as the module builds it: {"moves": [(col, row), ...],
    "val": float}, of exactly these types. `on_board`: every move is a
    square of the board (true where the table holds only searched moves)."""
    assert type(result) is dict and list(result) == ["moves", "val"], where
    assert type(result["val"]) is float, where
    assert type(result["moves"]) is list, where
    for move in result["moves"]:
        assert type(move) is tuple and len(move) == 2, (where, move)
        assert type(move[0]) is int and type(move[1]) is int, (where, move)
        if on_board:
            assert 0 <= move[0] < 8 and 0 <= move[1] < 8, (where, move)


def assert_same_result(got, want, where="", on_board=False):
    """`got` from the module equals the model's `want`: the moves in order
    and the value by its 64 bits."""
    assert_result_shape(got, where, on_board)
    assert got["moves"] == want["moves"], where
    assert float_bits(got["val"]) == float_bits(want["val"]), (
        f"{where}: val {got['val']!r} != {want['val']!r}"
    )


def assert_well_formed(table, max_depth):
    """Every entry of a parsed table is one a search could have stored."""
    for key, (_, flag, depth, moves) in table.items():
        assert flag in (FLAG_E, FLAG_L, FLAG_U), (key, flag)
        assert 1 <= depth <= max_depth, (key, depth)
        assert all(0 <= c < 8 and 0 <= r < 8 for c, r in moves), (key, moves)


# --------------------------------------------------------------------------
# Files that no reader may load


def broken_images(data):
    """(name, bytes) of files that must not load, made from `data`, a valid
    file of at least two records: cut at and just before the start of each
    field of the header, and elsewhere; another magic or version; a count
    one over the records there; move counts of 65 and -1."""
    cuts = {0, 3, 100, 300, HEADER_SIZE + 10, HEADER_SIZE + 25, HEADER_SIZE + 29, len(data) - 1}
    for start in HEADER_FIELDS:
        cuts.update((start - 1, start))
    images = [(f"cut-{n}", data[:n]) for n in sorted(cuts)]
    version_at = len(MAGIC)
    after_version = version_at + VERSION_FIELDS.size
    images.append(("magic", b"QUADX" + data[5:]))
    images.append(
        ("version-020", data[:version_at] + VERSION_FIELDS.pack(0, 2, 0) + data[after_version:])
    )
    images.append(
        ("version-110", data[:version_at] + VERSION_FIELDS.pack(1, 1, 0) + data[after_version:])
    )
    (count,) = COUNT.unpack_from(data, COUNT_OFFSET)
    images.append(("count-over", data[:COUNT_OFFSET] + COUNT.pack(count + 1) + data[HEADER_SIZE:]))
    one_record = data[:COUNT_OFFSET] + COUNT.pack(1)
    images.append(("n-65", one_record + encode_record(1, 0.0, FLAG_E, 1, [(0, 0)] * 65)))
    images.append(("n-minus-1", one_record + encode_record(1, 0.0, FLAG_E, 1, [], n=-1)))
    return images


@contextlib.contextmanager
def file_attribute(path, attribute):
    """The block with `path` given a file attribute (chattr's "i", immutable,
    or "a", append-only), taken off again afterwards; skips the test where
    the file system or the user's rights do not allow it."""
    given = subprocess.run(["chattr", f"+{attribute}", str(path)], capture_output=True, text=True)
    if given.returncode != 0:
        pytest.skip(f"cannot give {path} the attribute {attribute}: {given.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["chattr", f"-{attribute}", str(path)], check=True)


# --------------------------------------------------------------------------
# The command


def run_quadrel(args, stdin="", cwd=None, env=None, timeout=600):
    """Runs `python -m quadrel ARGS` and returns the completed process (its
    output as text)."""
    return subprocess.run(
        [sys.executable, "-m", "quadrel", *map(str, args)],
        input=stdin,
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=timeout,
    )


# --------------------------------------------------------------------------
# Child processes: the scripts in tests/children/


def child_env():
    """The environment of a child: this one, with the tests folder on the
    import path (for the reference model)."""
    return {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(
            [str(TESTS_DIR)] + [p for p in [os.environ.get("PYTHONPATH")] if p]
        ),
    }


def child_command(name, *args):
    """The command that runs tests/children/NAME.py with `args`."""
    return [sys.executable, str(CHILDREN_DIR / f"{name}.py"), *map(str, args)]


def run_child(name, *args, cwd, timeout=120):
    """Runs tests/children/NAME.py in a fresh interpreter and returns its
    standard output; the test fails unless it exits with 0 within
    `timeout` seconds."""
    try:
        result = subprocess.run(
            child_command(name, *args),
            cwd=cwd,
            capture_output=True,
            text=True,
            timeout=timeout,
            env=child_env(),
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{name} {args}: did not finish within {timeout} s")
    assert result.returncode == 0, (
        f"{name} {args}: exit {result.returncode}\n{result.stderr[-4000:]}"
    )
    return result.stdout

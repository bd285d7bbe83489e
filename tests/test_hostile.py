"""Hostile arguments: the three module functions called with whatever a
Python program could hand them.

Boards of any shape and type, integers of any size, floats, NaN and
infinities, bytes, None, dicts, generators, objects whose __index__ or
__float__ raise or lie, sequences whose __len__ lies or whose items change
while they are read, paths to bad places. Every call either returns or
raises TypeError, ValueError or OverflowError (or Boom, the exception the
hostile objects below raise themselves, passed through), and never crashes;
afterwards the AI data is intact and an ordinary search is exact against
the reference model.

Depths stay at 0..2 so that any search that does run is quick. Paths are
only ever built inside a temporary directory, and init/save run with that
directory as the working directory.
"""

import array
import collections.abc
import contextlib
import decimal
import fractions
import math
import os
import pathlib
import random
import re
import stat
import sys
import tempfile
import warnings

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _quadrel
import quadrel
from children import big_sequence
from helpers import (
    INT32_MAX,
    INT32_MIN,
    UNDER_SANITIZERS,
    assert_result_shape,
    assert_same_result,
    assert_well_formed,
    model_with_keys,
    run_child,
    seeded_keys,
)
from reference import FLAG_E, FLAG_L, Model, encode_file, parse_saved, random_game, start_board

INF = math.inf
NAN = math.nan

# No example database (nothing is written outside the temporary
# directories), no deadline (the sanitizer build is several times slower).
HOSTILE = settings(
    deadline=None,
    database=None,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
    ],
)
SEARCH_EXAMPLES = 300
DISGUISE_EXAMPLES = 150
PATH_EXAMPLES = 200


# --------------------------------------------------------------------------
# Known AI data: seeded keys and the entries of a few model searches


KEYS = seeded_keys(4242)
GAME = random_game(random.Random(4242), 50)
POSITIONS = [(start_board(), 1)] + GAME[6::7]


def known_image():
    model = model_with_keys(KEYS)
    for board, player in [(start_board(), 1), GAME[10], GAME[30]]:
        model.minimax_moves(board, player, 2, -INF, INF)
    return model.save_bytes()


KNOWN = known_image()
# Searched after every example: positions whose entries the known file
# holds, and one it does not.
CHECKS = [(start_board(), 1, 2), (*GAME[21], 1), (*GAME[30], 2)]


@pytest.fixture(scope="module")
def workdir():
    """A directory for every file these tests touch; in memory where the
    machine has /dev/shm, as every save syncs its file to disk."""
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="quadrel-hostile-", dir=shm) as name:
        root = pathlib.Path(name)
        (root / "known.qdat").write_bytes(KNOWN)
        (root / "control").mkdir()
        yield root


def reset(workdir):
    """The known AI data and nothing else: keys and entries of known.qdat."""
    quadrel.start_fresh()
    _quadrel.init(str(workdir / "known.qdat"))


def state_bytes(workdir):
    path = workdir / "control" / "state.qdat"
    _quadrel.save(str(path))
    return path.read_bytes()


def assert_intact_and_exact(workdir):
    """The table holds only whole, well-formed entries, and searches agree
    with the model loaded from what the module saves, down to the bits."""
    data = state_bytes(workdir)
    assert_well_formed(parse_saved(data)[4], 2)
    model = Model()
    assert model.load_bytes(data)
    for board, player, depth in CHECKS:
        got = _quadrel.minimax_moves(board, player, depth, -INF, INF)
        assert_same_result(
            got, model.minimax_moves(board, player, depth, -INF, INF), "check", on_board=True
        )
    assert parse_saved(state_bytes(workdir)) == parse_saved(model.save_bytes())


# --------------------------------------------------------------------------
# Hostile objects


class Boom(Exception):
    """Raised by the hostile objects themselves."""


def hand_back(value):
    """`value`, whatever it is; an exception instance is raised instead."""
    if isinstance(value, BaseException):
        raise value
    return value


def converter(name, *methods):
    """A class whose objects hold a `value` that each of the conversion
    `methods` hands back (see hand_back); the others are missing."""

    def convert(self):
        return hand_back(self.value)

    def init(self, value):
        self.value = value

    def represent(self):
        return f"{name}({self.value!r})"

    return type(
        name, (), {"__init__": init, "__repr__": represent, **dict.fromkeys(methods, convert)}
    )


Index = converter("Index", "__index__", "__int__")
Floaty = converter("Floaty", "__float__")
IntOnly = converter("IntOnly", "__int__")  # no __index__, like Decimal


class LyingInt(int):
    """An int whose conversions all claim another value."""

    def __new__(cls, value, lie):
        self = super().__new__(cls, value)
        self.lie = lie
        return self

    def __index__(self):
        return self.lie

    __int__ = __index__

    def __float__(self):
        return self.lie

    def __repr__(self):
        return f"LyingInt({int.__repr__(self)}, lie={self.lie!r})"


class Reentrant:
    """Converts honestly, after running a whole search of its own first."""

    calls = 0

    def __init__(self, value):
        self.value = value

    def _search(self):
        Reentrant.calls += 1
        _quadrel.minimax_moves(start_board(), 1, 1, -INF, INF)

    def __index__(self):
        self._search()
        return self.value

    def __float__(self):
        self._search()
        return float(self.value)

    def __repr__(self):
        return f"Reentrant({self.value!r})"


class LyingList(list):
    """A list whose __len__ says `length` (any object, or an exception raised)."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        return hand_back(self.length)

    def __repr__(self):
        return f"LyingList({list.__repr__(self)}, length={self.length!r})"


def apply_change(items, change):
    """One change of a list while it is being read; it never grows past 16."""
    kind, k, value = change
    if kind == "append" and len(items) < 16:
        items.append(value)
    elif kind == "pop" and items:
        items.pop(k % len(items))
    elif kind == "set" and items:
        items[k % len(items)] = value
    elif kind == "clear":
        items.clear()
    elif kind == "poke" and items:
        inner = items[k % len(items)]
        if isinstance(inner, list) and inner:
            inner[k % len(inner)] = value


class Shifty(collections.abc.Sequence):
    """Every read of an item first makes the next change of `changes` (to
    the sequence or to a row inside it); __len__ may lie."""

    def __init__(self, items, changes, length=None):
        self.items = list(items)
        self.changes = list(changes)
        self.length = length

    def __len__(self):
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if self.changes:
            apply_change(self.items, self.changes.pop(0))
        return self.items[i]

    def __repr__(self):
        return f"Shifty({self.items!r}, changes={self.changes!r}, length={self.length!r})"


class ShiftyList(list):
    """A list that changes itself as it is iterated."""

    def __init__(self, items, changes):
        super().__init__(items)
        self.changes = list(changes)

    def __iter__(self):
        i = 0
        while i < list.__len__(self):
            item = list.__getitem__(self, i)
            if self.changes:
                apply_change(self, self.changes.pop(0))
            yield item
            i += 1

    def __repr__(self):
        return f"ShiftyList({list.__repr__(self)}, changes={self.changes!r})"


class RaisingSeq(collections.abc.Sequence):
    """Item `at` raises Boom."""

    def __init__(self, items, at):
        self.items = list(items)
        self.at = at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            raise Boom(f"item {i}")
        return self.items[i]

    def __repr__(self):
        return f"RaisingSeq({self.items!r}, at={self.at})"


class NoLen:
    """Indexable, but without a length."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, i):
        return self.items[i]

    def __repr__(self):
        return f"NoLen({self.items!r})"


def items_then(items, fail):
    yield from items
    if fail:
        raise Boom("generator")


def self_containing():
    cycle = []
    cycle.extend([cycle] * 8)
    return cycle


# --------------------------------------------------------------------------
# Strategies

EXCEPTIONS = st.sampled_from(
    [Boom("hostile"), TypeError("hostile"), ValueError("hostile"), OverflowError("hostile")]
)
EDGE_INTS = [
    INT32_MIN,
    INT32_MIN - 1,
    INT32_MAX,
    INT32_MAX + 1,
    -1,
    2**32,
    2**63 - 1,
    2**63,
    2**64,
    -(2**63) - 1,
    10**30,
    -(10**30),
]
ANY_INTS = st.one_of(st.integers(), st.sampled_from(EDGE_INTS), st.integers(-3, 3))
CELL_INTS = st.one_of(st.sampled_from([0, 0, 0, 0, 1, 1, 2, 2]), ANY_INTS)
# Nothing that converts to a depth of 3 or more: such a search could run
# for ever. Below 0 is refused, above the 32-bit range is not an int32.
DEPTH_INTS = st.one_of(
    st.integers(-3, 2),
    st.integers(INT32_MIN - 3, 2),
    st.integers(min_value=2**31),
    st.integers(max_value=INT32_MIN - 1),
    st.sampled_from([INT32_MIN, INT32_MIN - 1, INT32_MAX + 1, 2**64, -(2**64)]),
)
ODD_VALUES = st.sampled_from(
    [
        None,
        b"",
        b"\x01",
        bytearray(b"\x02"),
        "1",
        "",
        1j,
        Ellipsis,
        NotImplemented,
        [],
        (),
        {},
        set(),
        1.5,
        NAN,
        INF,
        -INF,
        -0.0,
        decimal.Decimal("NaN"),
        decimal.Decimal("sNaN"),
        decimal.Decimal("-Infinity"),
    ]
)


def truncating_to(n, d):
    """A fraction of denominator `d` whose integer value (truncated towards
    zero) is `n`: n itself when d is 1, otherwise a little past it."""
    return fractions.Fraction(n * d + (d - 1 if n >= 0 else 1 - d), d)


def scalars(ints):
    """Numbers and number-like objects whose integer value, where they have
    one, comes from `ints`."""
    wrong = st.one_of(ints, ODD_VALUES, EXCEPTIONS, st.floats())
    return st.one_of(
        ints,
        st.booleans(),
        st.floats(),
        ODD_VALUES,
        st.builds(decimal.Decimal, ints),
        st.builds(truncating_to, ints, st.integers(1, 3)),
        st.builds(Index, wrong),
        st.builds(Floaty, wrong),
        st.builds(IntOnly, wrong),
        st.builds(LyingInt, ints, wrong),
        st.builds(Reentrant, ints),
    )


LENGTHS = st.one_of(
    st.integers(-3, 40),
    st.sampled_from([2**20, sys.maxsize, sys.maxsize + 1, 2**64, -(2**63), 1.5, "8", None]),
    EXCEPTIONS,
)
CHANGE_KINDS = st.sampled_from(["append", "pop", "set", "clear", "poke"])
CONTAINER_KINDS = [
    "list",
    "list",
    "tuple",
    "lying",
    "shifty",
    "shifty-list",
    "generator",
    "map",
    "dict-values",
    "dict",
    "set",
    "array",
    "bytearray",
    "raising",
    "no-len",
    "str",
    "bytes",
]


@st.composite
def containers(draw, elements, min_size=0, max_size=10):
    items = draw(st.lists(elements, min_size=min_size, max_size=max_size))
    kind = draw(st.sampled_from(CONTAINER_KINDS))
    changes = st.lists(st.tuples(CHANGE_KINDS, st.integers(0, 20), elements), max_size=6)
    if kind == "tuple":
        return tuple(items)
    if kind == "lying":
        return LyingList(items, draw(LENGTHS))
    if kind == "shifty":
        return Shifty(items, draw(changes), draw(st.none() | LENGTHS))
    if kind == "shifty-list":
        return ShiftyList(items, draw(changes))
    if kind == "generator":
        return items_then(items, draw(st.booleans()))
    if kind == "map":
        return map(lambda x: x, items)
    if kind == "dict-values":
        return dict(enumerate(items)).values()
    if kind == "dict":
        return dict(enumerate(items))
    if kind == "set":
        with contextlib.suppress(TypeError):
            return set(items)
    if kind in ("array", "bytearray"):
        # An item's own conversion may raise any of the hostile exceptions
        # here already; the items are then given as a list.
        with contextlib.suppress(TypeError, ValueError, OverflowError, Boom):
            return array.array("i", items) if kind == "array" else bytearray(items)
    if kind == "raising":
        return RaisingSeq(items, draw(st.integers(0, 10)))
    if kind == "no-len":
        return NoLen(items)
    if kind == "str":
        return "01234567"[: len(items)]
    if kind == "bytes":
        return b"\x00\x01\x02" * len(items)
    return items


CELLS = st.one_of(st.sampled_from([0, 0, 0, 1, 2]), scalars(CELL_INTS))
PLAIN_CELLS = st.sampled_from([0, 0, 0, 1, 2])
PLAIN_ROWS = st.lists(PLAIN_CELLS, min_size=8, max_size=9)
ROWS = st.one_of(PLAIN_ROWS, containers(PLAIN_CELLS, 7, 10), containers(CELLS, 0, 11))
JUNK = st.recursive(
    st.one_of(
        scalars(ANY_INTS), st.text(max_size=4), st.binary(max_size=4), st.builds(self_containing)
    ),
    lambda children: st.one_of(
        st.lists(children, max_size=9),
        st.tuples(children, children),
        st.dictionaries(st.integers(0, 9), children, max_size=4),
        containers(children, 0, 9),
    ),
    max_leaves=30,
)


def mostly(plain, hostile, plain_share):
    """`plain` in roughly `plain_share` of the draws, `hostile` in the rest
    (Hypothesis steers its choices its own way, so only roughly)."""
    weights = [True] * round(20 * plain_share) + [False] * round(20 * (1 - plain_share))
    return st.sampled_from(weights).flatmap(lambda take_plain: plain if take_plain else hostile)


# From nearly plain boards (most of which a search runs on) to anything at all.
BOARDS = mostly(
    st.one_of(
        st.lists(PLAIN_ROWS, min_size=8, max_size=9),
        containers(mostly(PLAIN_ROWS, ROWS, 0.8), 8, 9),
    ),
    st.one_of(containers(ROWS, 0, 12), JUNK),
    0.6,
)
PLAYERS = mostly(st.sampled_from([1, 2, 2, 3]), scalars(ANY_INTS), 0.85)
DEPTHS = mostly(st.integers(0, 2), scalars(DEPTH_INTS), 0.85)
BOUNDS = mostly(st.one_of(st.sampled_from([-INF, INF, NAN]), st.floats()), scalars(ANY_INTS), 0.85)


def attempt(function, *args):
    """The call's result, or the accepted exception it raised. Any other
    exception propagates and fails the test."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # e.g. __index__ returning an int subclass
        try:
            return function(*args)
        except (TypeError, ValueError, OverflowError, Boom) as error:
            return error


# --------------------------------------------------------------------------
# minimax_moves


@settings(HOSTILE, max_examples=SEARCH_EXAMPLES)
@given(board=BOARDS, player=PLAYERS, depth=DEPTHS, alpha=BOUNDS, beta=BOUNDS)
def test_search_with_any_arguments_returns_or_refuses(workdir, board, player, depth, alpha, beta):
    reset(workdir)
    outcome = attempt(_quadrel.minimax_moves, board, player, depth, alpha, beta)
    event(f"outcome: {type(outcome).__name__}")
    if not isinstance(outcome, BaseException):
        assert_result_shape(outcome, on_board=True)
    assert_intact_and_exact(workdir)


def honest_cell(value):
    """Objects that convert to the int `value`."""
    return st.sampled_from(
        [
            value,
            Index(value),
            IntOnly(value),
            decimal.Decimal(value),
            fractions.Fraction(value * 3, 3),
            LyingInt(value, -5),
            Reentrant(value),
        ]
        + ([bool(value)] if value in (0, 1) else [])
    )


@st.composite
def disguised_rows(draw, rows, extra_items):
    """`rows` in containers that convert to the same values, with extra
    items appended that the module must ignore."""
    out = []
    for row in rows:
        row = [draw(honest_cell(v)) for v in row] + list(extra_items)
        out.append(draw(disguised(row)))
    return out


@st.composite
def disguised(draw, items):
    kind = draw(
        st.sampled_from(
            [
                "list",
                "tuple",
                "lying",
                "shifty",
                "shifty-list",
                "generator",
                "map",
                "dict-values",
                "array",
            ]
        )
    )
    if kind == "tuple":
        return tuple(items)
    if kind == "lying":
        return LyingList(items, draw(st.integers(0, 2**20)))
    if kind == "shifty":
        return Shifty(items, [], draw(st.none() | st.integers(0, 64)))
    if kind == "shifty-list":
        return ShiftyList(items, [])
    if kind == "generator":
        return items_then(items, False)
    if kind == "map":
        return map(lambda x: x, items)
    if kind == "dict-values":
        return dict(enumerate(items)).values()
    if kind == "array":
        with contextlib.suppress(TypeError, OverflowError):
            return array.array("i", items)
    return items


def honest_bound(value):
    options = [value, Floaty(value)]
    if math.isfinite(value):
        options += [decimal.Decimal(value), fractions.Fraction(value)]
        if value == int(value) and abs(value) < 2**53:
            options += [int(value), Index(int(value))]
    return st.sampled_from(options)


@settings(HOSTILE, max_examples=DISGUISE_EXAMPLES)
@given(data=st.data())
def test_disguised_arguments_search_like_their_plain_values(workdir, data):
    """Containers, number-like objects and extra cells that convert to a
    plain board, player, depth and window give the plain values' result."""
    board, player = data.draw(st.sampled_from(POSITIONS), label="position")
    player = data.draw(st.sampled_from([player, player, 3 - player, 3, -7]), label="player")
    depth = data.draw(st.integers(0, 2), label="depth")
    window = st.one_of(
        st.sampled_from([-INF, INF, NAN, 0.0, -0.0]),
        st.floats(-400, 400),
        st.integers(-400, 400).map(float),
    )
    alpha, beta = data.draw(window, label="alpha"), data.draw(window, label="beta")
    extra = data.draw(st.lists(st.integers(INT32_MIN, INT32_MAX), max_size=3), label="extra")
    rows = data.draw(disguised_rows(board, extra), label="rows")
    rows += data.draw(
        st.lists(st.lists(st.integers(INT32_MIN, INT32_MAX), max_size=9), max_size=2),
        label="extra rows",
    )
    args = (
        data.draw(disguised(rows), label="board"),
        data.draw(honest_cell(player)),
        data.draw(honest_cell(depth)),
        data.draw(honest_bound(alpha)),
        data.draw(honest_bound(beta)),
    )

    reset(workdir)
    model = Model()
    assert model.load_bytes(state_bytes(workdir))
    Reentrant.calls = 0
    got = attempt(_quadrel.minimax_moves, *args)
    for _ in range(Reentrant.calls):  # what the objects ran during conversion
        model.minimax_moves(start_board(), 1, 1, -INF, INF)
    want = model.minimax_moves(board, player, depth, alpha, beta)
    assert not isinstance(got, BaseException), got
    assert_same_result(
        got, want, f"player {player} depth {depth} window ({alpha}, {beta})", on_board=True
    )
    assert parse_saved(state_bytes(workdir)) == parse_saved(model.save_bytes())


# --------------------------------------------------------------------------
# init and save


def make_places(base):
    """An example's directory: a good data file, junk, a directory, a link
    to the good file, a dangling link and a link loop."""
    base.mkdir()
    (base / "good.qdat").write_bytes(
        encode_file(*seeded_keys(7), [(1, 2.5, FLAG_E, 2, [(3, 4)]), (2, -1.0, FLAG_L, 1, [])])
    )
    (base / "junk.qdat").write_bytes(b"QUADR\x00 but not really")
    (base / "empty.qdat").write_bytes(b"")
    (base / "sub").mkdir()
    (base / "sub" / "inner.qdat").write_bytes(KNOWN)
    (base / "link.qdat").symlink_to("good.qdat")
    (base / "dangling.qdat").symlink_to("nowhere/at/all")
    (base / "loop.qdat").symlink_to("loop.qdat")


def snapshot(root):
    """Every file and link under root with its contents."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                found[path] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = ("file", f.read())
            else:
                found[path] = ("dir", None)
    return found


NAME_PARTS = mostly(
    st.sampled_from(
        [
            "good.qdat",
            "junk.qdat",
            "empty.qdat",
            "sub",
            "inner.qdat",
            "link.qdat",
            "dangling.qdat",
            "loop.qdat",
            "missing",
            "new.qdat",
            ".",
            "x" * 300,
            "nul\0byte",
            "lone\udcffsurrogate",
            "tmp.1.0",
        ]
    ),
    st.text(
        st.characters(blacklist_characters="/", blacklist_categories=["Cs"]),
        min_size=1,
        max_size=12,
    ).filter(lambda s: s not in (".", "..")),
    0.8,
)


class StrPath(str):
    pass


class BytesPath(bytes):
    pass


@st.composite
def paths(draw, base):
    """A path below `base`, in one of the forms a path may be given in."""
    parts = draw(st.lists(NAME_PARTS, min_size=1, max_size=draw(st.sampled_from([1, 1, 2, 3]))))
    text = str(base) + "/" + "/".join(parts) + draw(st.sampled_from(["", "", "/"]))
    form = draw(st.sampled_from(["str", "bytes", "bytearray", "str-subclass", "bytes-subclass"]))
    if form == "str":
        return text
    if form == "str-subclass":
        return StrPath(text)
    raw = os.fsencode(text)
    return {"bytes": raw, "bytearray": bytearray(raw), "bytes-subclass": BytesPath(raw)}[form]


NOT_PATHS = JUNK.filter(lambda x: not isinstance(x, (str, bytes, bytearray)))
TEMP_NAME = re.compile(r".*\.tmp\.\d+\.\d+$")  # what save writes before renaming


@settings(HOSTILE, max_examples=PATH_EXAMPLES)
@given(data=st.data())
def test_init_and_save_with_any_argument(workdir, data):
    """A path that is no path is refused; a path to a bad place makes save
    raise OSError and leaves everything as it was; init falls back to fresh
    data (with a warning where the place exists but cannot be used); a
    working save writes exactly the AI data; no temporary file stays."""
    function = data.draw(st.sampled_from([_quadrel.init, _quadrel.save]), label="function")
    index = len(os.listdir(workdir))
    base = workdir / f"ex{index}"
    make_places(base)
    argument = data.draw(mostly(paths(base), NOT_PATHS, 0.8), label="argument")

    reset(workdir)
    before_state = state_bytes(workdir)
    before_files = snapshot(base)
    with contextlib.chdir(base):
        outcome = (
            attempt(function, argument) if function is _quadrel.init else attempt_save(argument)
        )
    event(f"{function.__name__}: {type(outcome).__name__}")
    after_files = snapshot(base)
    assert not [p for p in after_files if TEMP_NAME.match(p)], "a temporary file stayed"
    assert not [p for p in os.listdir(workdir) if TEMP_NAME.match(p)]

    if isinstance(outcome, BaseException) or function is _quadrel.save and outcome is not None:
        # refused, or a save that failed: nothing changed anywhere
        assert after_files == before_files
        assert parse_saved(state_bytes(workdir)) == parse_saved(before_state)
    elif function is _quadrel.save:
        changed = {
            p
            for p in after_files.keys() | before_files.keys()
            if after_files.get(p) != before_files.get(p)
        }
        assert len(changed) == 1, changed
        (target,) = changed
        kind, contents = after_files[target]
        assert kind == "file"
        assert parse_saved(contents) == parse_saved(before_state)
        assert parse_saved(state_bytes(workdir)) == parse_saved(before_state)
    else:
        assert after_files == before_files
        assert_init_outcome(argument, before_state, state_bytes(workdir))
    assert_intact_and_exact(workdir)


def attempt_save(argument):
    """None, an accepted refusal, or the OSError of a save to a bad place
    (whose message names the path)."""
    try:
        return attempt(_quadrel.save, argument)
    except OSError as error:
        text = argument if isinstance(argument, str) else os.fsdecode(bytes(argument))
        assert error.filename == text or text in str(error), error
        return error


def assert_init_outcome(argument, before, after):
    """A loadable file is added to the table with its keys; anything else
    leaves fresh keys and an empty table."""
    path = argument if isinstance(argument, str) else os.fsdecode(bytes(argument))
    expected = Model()
    assert expected.load_bytes(before)
    try:
        with open(path, "rb") as f:
            loads = expected.load_bytes(f.read())
    except OSError:
        loads = False
    got = parse_saved(after)
    event(f"init: {'loaded' if loads else 'fresh'}")
    if loads:
        assert got == parse_saved(expected.save_bytes())
    else:
        assert got[4] == {}
        assert got[:4] != parse_saved(before)[:4]


# --------------------------------------------------------------------------
# Sequences that claim or hold far more items than a board reads


@pytest.mark.parametrize("name", big_sequence.BOARDS)
def test_sequences_longer_than_a_board_are_read_only_as_far_as_needed(tmp_path, name):
    """Only the top-left 8x8 of a board is read: a row or board that claims
    (or has) a huge number of items gives the 8x8 result or is refused, but
    never runs out of memory, aborts or reads on for ever. Each case runs in
    a child process with a time limit, and outside the sanitizer build
    (which reserves huge address ranges of its own) with 256 MiB of address
    space to spare."""
    endless = big_sequence.BOARDS[name][1]
    if endless and UNDER_SANITIZERS:
        pytest.skip("without an address-space limit an endless read only stops at the time limit")
    out = run_child(
        "big_sequence", name, 0 if UNDER_SANITIZERS else 2**28, cwd=tmp_path, timeout=30
    )
    assert out.startswith(("same", "refused")), out


# --------------------------------------------------------------------------
# Bad places that are not plain files


def make_fifo(path):
    os.mkfifo(path)


def make_null_device(path):
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # like /dev/null


def make_zero_device(path):
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 5))  # like /dev/zero


@pytest.mark.parametrize("function", ["init", "save"])
@pytest.mark.parametrize(
    "make",
    [make_fifo, make_null_device, make_zero_device],
    ids=["fifo", "null-device", "zero-device"],
)
def test_special_files_neither_hang_nor_crash(tmp_path, function, make):
    """init of a FIFO or a device starts fresh (it is no data file) and
    returns at once; save either replaces the node with a data file or
    raises OSError. Each runs in a child process with a time limit."""
    target = tmp_path / "place.qdat"
    try:
        make(str(target))
    except (PermissionError, OSError) as error:
        pytest.skip(f"cannot make the node here: {error}")
    out = run_child("bad_place", function, target, cwd=tmp_path, timeout=10)
    lines = out.split("\n")
    assert lines[0].startswith(("returned", "OSError")), out
    assert lines[1] == "table 0"
    leftovers = [p for p in os.listdir(tmp_path) if TEMP_NAME.match(p)]
    assert leftovers == []
    if function == "save" and lines[0].startswith("returned"):
        assert target.is_file() and not target.is_symlink()
        parse_saved(target.read_bytes())

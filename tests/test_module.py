"""The _quadrel module as Python sees it: its functions, argument handling,
result shape, refusals, and what happens before the first init."""

import glob
import os
import random
import re
import shutil
import subprocess
import sysconfig

import pytest

import _quadrel
from helpers import run_child
from reference import evaluate, parse_saved, random_game, start_board

INF = float("inf")
DOCS = {
    "init": "Load AI data from file (or generate fresh if missing)",
    "save": "Save AI data to file",
    "minimax_moves": 'Run minimax. Returns {"moves": [(col, row), ...], "val": score}',
}


@pytest.fixture
def fresh(tmp_path, fresh_ai_data):
    return tmp_path


def table_of(tmp_path):
    path = tmp_path / "table.qdat"
    _quadrel.save(str(path))
    return parse_saved(path.read_bytes())[4]


def test_the_module_under_test_is_the_expected_build():
    """The sanitizer run names the build it tests; otherwise the module is
    the one installed into this interpreter's environment, not a stray
    build found elsewhere on the path."""
    expected_dir = os.environ.get("QUADREL_EXPECT_MODULE_DIR") or sysconfig.get_path("platlib")
    assert os.path.realpath(os.path.dirname(_quadrel.__file__)) == os.path.realpath(expected_dir)


def test_exactly_three_functions_with_their_docstrings_and_positional_parameters():
    public = sorted(name for name in dir(_quadrel) if not name.startswith("_"))
    assert public == sorted(DOCS)
    for name, doc in DOCS.items():
        text = getattr(_quadrel, name).__doc__
        assert text.rstrip().endswith(doc)
    assert _quadrel.init.__doc__.startswith("init(arg0: str) -> None")
    assert _quadrel.save.__doc__.startswith("save(arg0: str) -> None")
    signature = _quadrel.minimax_moves.__doc__.splitlines()[0]
    assert signature.startswith("minimax_moves(arg0: ") and signature.endswith("-> dict")
    assert "arg4: typing.SupportsFloat" in signature


ROW = [0] * 8


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("........" * 8, 1, 1, 0.0, 0.0), {}),
        ((b"\0" * 64, 1, 1, 0.0, 0.0), {}),
        (([ROW[:7] + [1.0]] + [ROW] * 7, 1, 1, 0.0, 0.0), {}),
        (([1] * 8, 1, 1, 0.0, 0.0), {}),
        (([ROW] * 8, 1.0, 1, 0.0, 0.0), {}),
        (([ROW] * 8, 2**31, 1, 0.0, 0.0), {}),
        (([ROW] * 8, 1, 2**31, 0.0, 0.0), {}),
        (([ROW[:7] + [-(2**31) - 1]] + [ROW] * 7, 1, 1, 0.0, 0.0), {}),
        (([ROW] * 8, 1, 1, "0", 0.0), {}),
        (([ROW] * 8, 1, 1, 0.0), {}),
        (([ROW] * 8, 1, 1, 0.0, 0.0), {"extra": 1}),
        (([ROW] * 8, 1, 1, 0.0), {"beta": 0.0}),
    ],
)
def test_unconvertible_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _quadrel.minimax_moves(*args, **kwargs)


@pytest.mark.parametrize(
    "board, player, depth, message",
    [
        ([ROW] * 7, 1, 1, "8 rows"),
        ([ROW] * 7 + [ROW[:7]], 1, 1, "row 7"),
        ([ROW] * 5 + [ROW[:7]] + [ROW] * 2, 1, 1, "row 5"),
        ([ROW] * 8, 0, 1, "player"),
        ([ROW] * 8, 1, -1, "depth"),
        ([ROW] * 8, 2, -(2**31), "depth"),
        ([[1] * 8] * 8, 1, -3, "depth"),
        ([ROW] * 8, 0, 0, "player"),
        ([], 1, 1, "8 rows"),
        ([[0] * 9] * 7 + [[0, 0]], 2, 1, "row 7"),
    ],
)
def test_refused_shapes_players_and_depths_raise_value_error_and_change_nothing(
    fresh, board, player, depth, message
):
    _quadrel.minimax_moves(start_board(), 1, 2, -INF, INF)
    before = table_of(fresh)
    with pytest.raises(ValueError, match=message):
        _quadrel.minimax_moves(board, player, depth, -INF, INF)
    assert table_of(fresh) == before


def test_other_containers_and_extra_cells_give_the_top_left_result(fresh):
    board = random_game(random.Random(5), 20)[-1][0]
    wide = [row + [7] for row in board] + [[1] * 9]
    forms = [
        board,
        tuple(tuple(row) for row in board),
        (row for row in board),
        wide,
        [[_Index(v) for v in row] for row in board],
    ]
    results = [_quadrel.minimax_moves(form, 2, 3, -INF, INF) for form in forms]
    assert all(r == results[0] for r in results)


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_result_shape_and_types(fresh):
    result = _quadrel.minimax_moves(start_board(), 1, 2, -INF, INF)
    assert list(result) == ["moves", "val"]
    assert type(result["val"]) is float
    assert all(
        type(m) is tuple and len(m) == 2 and all(type(x) is int for x in m) for m in result["moves"]
    )
    stuck = [[1] * 8 for _ in range(8)]
    assert _quadrel.minimax_moves(stuck, 2, 5, -INF, INF) == {"moves": [], "val": 100064.0}


def test_depth_zero_is_the_static_value_and_leaves_the_table_alone(fresh):
    board = random_game(random.Random(9), 30)[-1][0]
    for player in (1, 2, 3):
        assert _quadrel.minimax_moves(board, player, 0, -INF, INF) == {
            "moves": [],
            "val": evaluate(board, player),
        }
    assert table_of(fresh) == {}


def test_largest_accepted_integers(fresh):
    full = [[1] * 8 for _ in range(4)] + [[2] * 8 for _ in range(4)]
    assert _quadrel.minimax_moves(full, 2**31 - 1, 2**31 - 1, -INF, INF)["val"] == 0.0
    odd_cells = [row[:] for row in start_board()]
    odd_cells[0][0] = -(2**31)
    odd_cells[7][7] = 2**31 - 1
    assert _quadrel.minimax_moves(odd_cells, 1, 0, -INF, INF)["val"] == evaluate(odd_cells, 1)


def test_a_reimported_module_shares_the_ai_data(tmp_path):
    out = run_child("reimport", cwd=tmp_path)
    assert out.strip() == "['init', 'minimax_moves', 'save']"
    assert parse_saved((tmp_path / "shared.qdat").read_bytes())[4] != {}


OTHER_PYTHONS = sorted(
    path
    for path in glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3.*"))
    if (m := re.search(r"python3\.(\d+)$", path)) and m.group(1) != "13"
)


@pytest.mark.skipif(not OTHER_PYTHONS, reason="no other Python interpreter on this machine")
@pytest.mark.parametrize("python", OTHER_PYTHONS)
def test_other_interpreters_get_the_version_mismatch_import_error(tmp_path, python):
    shutil.copy(_quadrel.__file__, tmp_path / "_quadrel.so")
    result = subprocess.run(
        [python, "-c", "import _quadrel"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": ""},
    )
    assert result.returncode != 0
    assert (
        "ImportError: Python version mismatch: module was compiled for Python 3.13, "
        "but the interpreter version is incompatible" in result.stderr
    )

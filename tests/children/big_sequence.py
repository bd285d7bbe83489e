"""Searches a board that claims, or holds, far more items than a board reads.

Usage: big_sequence.py NAME LIMIT

NAME is one of BOARDS. With LIMIT above 0 the address space is limited to
LIMIT bytes over what the process uses before the call. Prints "same" when
the search gives the plain board's result, "refused" and the error when it
raises TypeError, ValueError or OverflowError, and "different" otherwise.
"""

import math
import resource
import sys
from collections.abc import Callable
from typing import Any

import _quadrel
from reference import start_board

Board = list[list[int]]


class LyingList(list[Any]):
    def __init__(self, items: list[Any], length: int) -> None:
        super().__init__(items)
        self.length = length

    def __len__(self) -> int:
        return self.length


class Endless(int):
    """Says it holds 8 items; item i is 0 for every i, without end."""

    def __len__(self) -> int:
        return 8

    __getitem__ = int.__and__


class EndlessRows:
    """Says it holds 8 rows; rows 0 to 7 are the start position's, and any
    further row is a plain empty one, without end."""

    def __len__(self) -> int:
        return 8

    def __getitem__(self, i: int) -> list[int]:
        return start_board()[i] if i < 8 else [0] * 8


# name: (the board made from the start position, whether it reads without end)
BOARDS: dict[str, tuple[Callable[[Board], object], bool]] = {
    "row-claims-2**40": (lambda board: [LyingList(board[0], 2**40)] + board[1:], False),
    "board-claims-2**40": (lambda board: LyingList(board, 2**40), False),
    "board-claims-2**33": (lambda board: LyingList(board, 2**33), False),
    "row-is-range-2**40": (lambda board: [range(0, 2**40, 3)] + board[1:], False),
    "row-never-ends": (lambda board: [Endless(0)] + board[1:], True),
    "board-never-ends": (lambda board: EndlessRows(), True),
}


def vm_size() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))


def main(name: str, limit: int) -> None:
    _quadrel.init("missing.qdat")
    board = start_board()
    plain = _quadrel.minimax_moves(board, 1, 2, -math.inf, math.inf)
    hostile = BOARDS[name][0](board)
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + limit, resource.RLIM_INFINITY))
    try:
        got = _quadrel.minimax_moves(hostile, 1, 2, -math.inf, math.inf)  # type: ignore[arg-type]
    except (TypeError, ValueError, OverflowError) as error:
        print("refused", type(error).__name__, error)
    else:
        print("same" if got == plain else f"different {got} {plain}")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))

"""Type stubs for the quadrel engine's extension module."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, SupportsInt, TypedDict

class _Result(TypedDict):
    moves: list[tuple[int, int]]
    val: float

def init(arg0: str | bytes | bytearray, /) -> None:
    """Load AI data from file (or generate fresh if missing)"""

def save(arg0: str | bytes | bytearray, /) -> None:
    """Save AI data to file"""

def minimax_moves(
    arg0: Sequence[Sequence[SupportsInt | SupportsIndex]],
    arg1: SupportsInt | SupportsIndex,
    arg2: SupportsInt | SupportsIndex,
    arg3: SupportsFloat | SupportsIndex,
    arg4: SupportsFloat | SupportsIndex,
    /,
) -> _Result:
    """Run minimax. Returns {"moves": [(col, row), ...], "val": score}"""

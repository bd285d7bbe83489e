"""Searches the start position 3 plies deep in a fresh process that never
called init, saves to PATH and prints the result's repr.

Usage: search_before_init.py PATH
"""

import math
import sys

import _quadrel
from reference import start_board


def main(path: str) -> None:
    result = _quadrel.minimax_moves(start_board(), 1, 3, -math.inf, math.inf)
    _quadrel.save(path)
    print(repr(result))


if __name__ == "__main__":
    main(sys.argv[1])

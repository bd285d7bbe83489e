"""Runs out of address space in a search or a load, and carries on.

Usage: memory.py search|load START BIG SAVED AFTER AGAIN HEADROOM

Loads START, limits the address space to HEADROOM bytes over what the
process uses, then searches the start position 40 plies deep ("search") or
loads BIG ("load"). Prints "MemoryError" when that raised it, then the value
of a depth-0 search at the limit. Without the limit: saves to SAVED,
searches a midgame position at depth 3 and prints the result, saves to
AFTER, loads AFTER with every warning an error and saves to AGAIN.
"""

import math
import random
import resource
import sys
import warnings

import _quadrel
from reference import random_game, start_board


def vm_size() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))


def main(
    case: str, start: str, big: str, saved: str, after: str, again: str, headroom: int
) -> None:
    _quadrel.init(start)
    board, player = random_game(random.Random(11), 24)[-1]
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, resource.RLIM_INFINITY))
    try:
        if case == "search":  # a search this deep cannot finish before memory runs out
            _quadrel.minimax_moves(start_board(), 1, 40, -math.inf, math.inf)
        else:
            _quadrel.init(big)
    except MemoryError:
        print("MemoryError")
    # The process goes on: a call that needs no more room still works at the limit.
    print("depth 0", _quadrel.minimax_moves(start_board(), 1, 0, -math.inf, math.inf)["val"])
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    _quadrel.save(saved)
    result = _quadrel.minimax_moves(board, player, 3, -math.inf, math.inf)
    print("search", [list(m) for m in result["moves"]], result["val"].hex())
    _quadrel.save(after)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _quadrel.init(after)
    _quadrel.save(again)


if __name__ == "__main__":
    case, start, big, saved, after, again, headroom = sys.argv[1:8]
    main(case, start, big, saved, after, again, int(headroom))

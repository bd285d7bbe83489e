"""What trustworthy answers cost: the package's verified ties (quadrel.search)
and every move's own value (quadrel.analyse) against the engine's plain
search (_quadrel.minimax_moves), on the benchmark positions, each search from
a fresh table. Prints the times, their ratios, and how often the engine's own
list held a move that is not really tied."""

import argparse
import math
import os
import time

from bench import read_boards

import _quadrel
import quadrel

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(positions, run):
    """Total seconds of run(board) over the positions, each from a fresh table."""
    total = 0.0
    results = []
    for board in positions:
        quadrel.start_fresh()
        started = time.perf_counter()
        results.append(run(board))
        total += time.perf_counter() - started
    return total, results


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--positions", default=os.path.join(HERE, "positions.txt"))
    parser.add_argument("--depths", type=int, nargs="+", default=[6, 8])
    args = parser.parse_args()
    positions = read_boards(args.positions)
    for depth in args.depths:
        plain, listed = timed(
            positions,
            lambda b, d=depth: _quadrel.minimax_moves(b.rows(), b.turn, d, -math.inf, math.inf),
        )
        verified, choices = timed(positions, lambda b, d=depth: quadrel.search(b, d))
        every, _ = timed(positions, lambda b, d=depth: quadrel.analyse(b, d))
        false_ties = sum(
            len(c.moves) < len(r["moves"]) for c, r in zip(choices, listed, strict=True)
        )
        print(
            f"depth {depth}, {len(positions)} positions: engine list {plain:.3f} s | "
            f"verified ties {verified:.3f} s ({verified / plain:.2f}x) | every move's value "
            f"{every:.3f} s ({every / plain:.2f}x) | engine lists with a move not tied: "
            f"{false_ties}"
        )


if __name__ == "__main__":
    main()

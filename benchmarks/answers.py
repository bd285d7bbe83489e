"""What trustworthy answers cost: the package's verified ties (quadrel.search)
and every move's own value (quadrel.analyse) against the engine's plain
search (_quadrel.minimax_moves), on the benchmark positions, each search from
a fresh table. Prints the times, their ratios, and how often the engine's own
list held a move that is not really tied."""

import argparse
import math
import os
import tempfile
import time

import _quadrel
import quadrel

HERE = os.path.dirname(os.path.abspath(__file__))


def read_positions(path):
    positions = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                cells, player = line.split()
                codes = [".XO".index(ch) for ch in cells]
                positions.append(([codes[r * 8 : r * 8 + 8] for r in range(8)], int(player)))
    return positions


def timed(positions, fresh, run):
    """Total seconds of run(board, player) over the positions, each from a fresh table."""
    total = 0.0
    results = []
    for board, player in positions:
        quadrel.init(fresh)
        started = time.perf_counter()
        results.append(run(board, player))
        total += time.perf_counter() - started
    return total, results


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--positions", default=os.path.join(HERE, "positions.txt"))
    parser.add_argument("--depths", type=int, nargs="+", default=[6, 8])
    args = parser.parse_args()
    positions = read_positions(args.positions)
    with tempfile.TemporaryDirectory() as workdir:
        fresh = os.path.join(workdir, "missing.qdat")
        for depth in args.depths:
            plain, listed = timed(
                positions,
                fresh,
                lambda b, p, d=depth: _quadrel.minimax_moves(b, p, d, -math.inf, math.inf),
            )
            verified, choices = timed(
                positions, fresh, lambda b, p, d=depth: quadrel.search(b, p, d)
            )
            every, _ = timed(positions, fresh, lambda b, p, d=depth: quadrel.analyse(b, p, d))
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

"""The package's board from Python against rust-reversi (a Reversi library with
Python bindings), on the same machine in the same run: a perft driven from
Python one call at a time, and the cost of one legal-move call and one move.

Both perfts count the leaves of the move tree from the start with no passing
(a line ends where the side to move has no move), the last ply counted from
the number of legal moves. rust-reversi is only a yardstick: the benchmark
runs without it and then prints quadrel's figures alone.
"""

import argparse
import time
import timeit

import quadrel

try:
    import rust_reversi
except ImportError:  # pragma: no cover - the yardstick is optional
    rust_reversi = None


def quadrel_perft(board, depth):
    moves = board.legal_moves()
    if depth == 1:
        return len(moves)
    return sum(quadrel_perft(board.play(m), depth - 1) for m in moves)


def rust_reversi_perft(board, depth):
    moves = board.get_legal_moves_vec()
    if depth == 1:
        return len(moves)
    total = 0
    for m in moves:
        child = board.clone()
        child.do_move(m)
        total += rust_reversi_perft(child, depth - 1)
    return total


def best_of(repeats, run):
    """The shortest of `repeats` timings of run(), with its result."""
    best = float("inf")
    result = None
    for _ in range(repeats):
        started = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - started)
    return best, result


def per_call_ns(call, number):
    return min(timeit.repeat(call, number=number, repeat=5)) / number * 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    ours_s, ours_leaves = best_of(args.repeats, lambda: quadrel_perft(quadrel.Board(), args.depth))
    board = quadrel.Board()
    move = board.legal_moves()[0]
    ours_legal = per_call_ns(board.legal_moves, 200000)
    ours_play = per_call_ns(lambda: board.play(move), 200000) - per_call_ns(lambda: None, 200000)
    print(
        f"quadrel.Board:  perft {args.depth}: {ours_leaves} leaves in {ours_s:.3f} s, "
        f"{ours_leaves / ours_s / 1e6:.2f} M leaves/s | legal_moves() {ours_legal:.0f} ns | "
        f"play(move) {ours_play:.0f} ns"
    )
    if rust_reversi is None:
        print("rust-reversi is not installed (scripts/setup --bench installs it): no comparison")
        return
    rr_s, rr_leaves = best_of(
        args.repeats, lambda: rust_reversi_perft(rust_reversi.Board(), args.depth)
    )
    rr_board = rust_reversi.Board()
    rr_move = rr_board.get_legal_moves_vec()[0]

    def rr_play():
        child = rr_board.clone()
        child.do_move(rr_move)

    rr_legal = per_call_ns(rr_board.get_legal_moves_vec, 200000)
    rr_legal_mask = per_call_ns(rr_board.get_legal_moves, 200000)
    rr_play_ns = per_call_ns(rr_play, 200000) - per_call_ns(lambda: None, 200000)
    assert rr_leaves == ours_leaves, (rr_leaves, ours_leaves)
    print(
        f"rust-reversi:   perft {args.depth}: {rr_leaves} leaves in {rr_s:.3f} s, "
        f"{rr_leaves / rr_s / 1e6:.2f} M leaves/s | get_legal_moves_vec() {rr_legal:.0f} ns, "
        f"get_legal_moves() (a bit mask) {rr_legal_mask:.0f} ns | clone()+do_move() "
        f"{rr_play_ns:.0f} ns"
    )
    print(
        f"ratios (rust-reversi / quadrel; above 1: quadrel is faster): perft "
        f"{rr_s / ours_s:.2f} | legal moves {rr_legal / ours_legal:.2f} (against the bit mask "
        f"{rr_legal_mask / ours_legal:.2f}) | a move {rr_play_ns / ours_play:.2f}"
    )


if __name__ == "__main__":
    main()

"""Starts daemon threads that solve, lets them run for a moment and ends
the program with the given exit status while they solve: each thread in
one solve too hard to finish, or in one short solve after another.
Prints "exiting" just before.

Usage: solve_at_exit.py THREADS long|short STATUS
"""

import sys
import threading
import time

import quadrel

# 30 empty squares: no solve of it ends within the test.
HARD = quadrel.Board(
    "..XOOO....OOO....OOOXOO..OOOOXO..OXOXXX.OOXXXX....X.XX..........", quadrel.BLACK
)


def solve_long() -> None:
    quadrel.solve(HARD, seconds=600)


def solve_short() -> None:
    while True:
        try:
            quadrel.solve(HARD, nodes=20_000)
        except quadrel.NotSolved:
            pass


def main() -> None:
    threads, kind, status = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    work = solve_long if kind == "long" else solve_short
    for _ in range(threads):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.3)  # into their solves, each polling for signals
    print("exiting", flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()

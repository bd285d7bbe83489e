"""A short tour of the _quadrel engine.

Loads (or starts) the AI data in ./quadrel-ai.qdat, asks for the best moves of
the starting position and of a midgame position at depth 8, prints them with
the time each search took, and saves what the engine has learnt.

The engine's list holds the moves that reached the value inside its search
window; some can be worse moves whose value is only bounded by it. The
package's quadrel.search verifies each of them: compare the two lines of the
midgame position.
"""

import sys
import time

import _quadrel
import quadrel

DATA_FILE = "quadrel-ai.qdat"
DEPTH = 8
INF = float("inf")


START = quadrel.parse_board("""
........
........
........
...OX...
...XO...
........
........
........
""")

MIDGAME = quadrel.parse_board("""
........
..O.....
..OOOX..
.XXOXO..
..XXOOO.
..XOXX..
...O.X..
........
""")


def show(name, board, player):
    started = time.perf_counter()
    result = _quadrel.minimax_moves(board, player, DEPTH, -INF, INF)
    elapsed = time.perf_counter() - started
    side = "black" if player == 1 else "white"
    moves = ", ".join(f"({c}, {r})" for c, r in result["moves"]) or "none"
    print(
        f"{name}, {side} to move, depth {DEPTH}: the engine lists {moves}, "
        f"value {result['val']:.4f}, {elapsed * 1000:.1f} ms"
    )
    verified = quadrel.search(board, DEPTH, player=player)
    print(f"    verified best moves: {', '.join(quadrel.square_name(m) for m in verified.moves)}")


def main():
    _quadrel.init(DATA_FILE)
    show("starting position", START, 1)
    show("midgame position", MIDGAME, 2)
    _quadrel.save(DATA_FILE)
    print(f"AI data saved to {DATA_FILE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

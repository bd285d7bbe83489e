"""An engine that misbehaves on purpose, for the driver's tests.

Usage: fake_engine.py nboard|gtp MODE

It speaks the protocol well enough until asked for a move (NBoard's go or
hint, GTP's genmove or reg_genmove), and then, by MODE: "dies" (says why on
standard error and exits with 3), "hangs" (answers nothing, ever),
"garbage" (a line that is no answer), "illegal" (a move that is not
legal), "pass" (a pass with legal moves), "overlong" (a line of 2 MB),
"wrong-id" (GTP: the answer of another command), "chatty" (NBoard: lines
of no kind the protocol has, and a stale answer before the pong, then a
legal move: what a driver must get through), "silent" (answers nothing
from the start), "small-board" (GTP: refuses boardsize 8).
"""

import sys
import time

import quadrel


def out(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def misbehave(mode: str) -> bool:
    """Does what MODE does when a move is asked for; False for modes that
    answer as the protocol asks."""
    if mode == "dies":
        print("fake engine: out of memory", file=sys.stderr, flush=True)
        sys.exit(3)
    if mode == "hangs":
        time.sleep(3600)
    if mode == "overlong":
        out("x" * 2_000_000)
        return True
    return False


def nboard(mode: str) -> None:
    board = quadrel.Board()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "ping":
            if mode == "chatty":
                out("=== A1/0.00/0.0")  # of an earlier question: stale
                out("hello there")
            out(f"pong {words[1]}")
        elif words[:2] == ["set", "game"]:
            board = quadrel.parse_ggf(line.split(None, 2)[2]).game().board
        elif words[0] in ("go", "hint"):
            if misbehave(mode):
                continue
            legal = board.legal_moves()
            move = quadrel.square_name(legal[0]).upper()
            answers = {"garbage": "=== ZZ/x", "illegal": "=== A1", "pass": "=== PA"}
            if words[0] == "hint":
                out(f"search {move} 1.00 0 1")
            else:
                out(answers.get(mode, f"=== {move}/1.00/0.1"))


def gtp(mode: str) -> None:
    moves: list[str] = []
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        ident, name, args = words[0], words[1], words[2:]
        if name in ("genmove", "reg_genmove") and misbehave(mode):
            continue
        answer = "="
        if name == "list_commands":
            answer = "= " + "\n".join(["name", "boardsize", "play", "genmove", "reg_genmove"])
        elif name == "name":
            answer = "= fake"
        elif name == "boardsize" and mode == "small-board":
            answer = "? unacceptable size"
        elif name == "play":
            moves.append(args[1])
        elif name in ("genmove", "reg_genmove"):
            game = quadrel.Game()
            for move in moves:
                if move != "pass":
                    game.push(move)
            legal = quadrel.square_name(game.legal_moves()[0])
            answer = {"garbage": "hello", "illegal": "= a1", "pass": "= pass"}.get(
                mode, f"= {legal}"
            )
            if mode == "wrong-id":
                ident = str(int(ident) + 5)
        out(f"{answer[0]}{ident}{answer[1:]}" if answer[0] in "=?" else answer)
        out("")


def main(protocol: str, mode: str) -> None:
    if mode == "silent":
        time.sleep(3600)
    if protocol == "nboard":
        nboard(mode)
    else:
        gtp(mode)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

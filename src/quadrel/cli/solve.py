"""quadrel solve: the exact result of a position with perfect play."""

from __future__ import annotations

import argparse
import sys

from ..board import BLACK, WHITE, Board, opponent
from ..endgame import NotSolved, Solution, solve
from ..notation import move_names, side_name, square_name
from .best import add_position, read_board
from .options import CommandAdder, positive_float
from .status import EXIT_INCOMPLETE, EXIT_OK, exit_statuses


def describe_score(score: int) -> str:
    """A final disc difference from black's point of view, for people."""
    if score == 0:
        return "a draw"
    return f"{side_name(BLACK if score > 0 else WHITE)} wins by {abs(score)}"


def print_solution(board: Board, solution: Solution) -> None:
    if solution.finished:
        print(f"the game is over: {describe_score(solution.score)}")
        return
    mover = opponent(board.turn) if solution.passed else board.turn
    if solution.passed:
        print(f"{side_name(board.turn)} has no legal move and passes;")
    print(f"best moves for {side_name(mover)}: {move_names(solution.moves)}")
    print(f"result with perfect play: {describe_score(solution.score)} ({solution.score:+d})")
    line = " ".join("pass" if move is None else square_name(move) for move in solution.line)
    print(f"line: {line}")
    if solution.scores is not None:
        scores = "   ".join(f"{square_name(s.move)} {s.score:+d}" for s in solution.scores)
        print(f"every move: {scores}")
    print(f"({solution.nodes} positions in {solution.seconds:.2f} s)", file=sys.stderr)


def run(args: argparse.Namespace) -> int:
    board = read_board(args)
    try:
        solution = solve(board, seconds=args.time, every_move=args.all)
    except NotSolved as error:
        print(f"quadrel solve: {error}", file=sys.stderr)
        return EXIT_INCOMPLETE
    print_solution(board, solution)
    return EXIT_OK


def add_parser(command: CommandAdder) -> None:
    parser = command(
        "solve",
        "the exact result of a position with perfect play",
        "Reads a position from FILE or standard input and solves it to the end of the "
        "game under the real rules: a side without a move passes, and the empty squares "
        "of a finished game go to the winner. Prints every best move, the result, the "
        "line, and with --all every move's score.",
        exit_statuses(incomplete="--time ran out before the position was solved"),
    )
    add_position(parser)
    parser.add_argument("--all", action="store_true", help="every legal move with its score")
    parser.add_argument(
        "--time",
        type=positive_float,
        metavar="SECONDS",
        help="give up after this long (default: no limit; Ctrl-C stops it)",
    )
    parser.set_defaults(run=run)

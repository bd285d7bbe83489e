"""The quadrel command: play against the engine, watch it play itself,
ask it for the best moves of a position, or look into an AI data file."""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path

import _quadrel

from .board import BLACK, WHITE, Move, legal_moves, parse_board, parse_square, square_name
from .choose import Choice, best_moves, search
from .datafile import summarize
from .game import Game

SIDE_NAMES = {BLACK: "black", WHITE: "white"}


def default_data_path() -> Path:
    """Where play and selfplay keep the AI data unless told otherwise:
    ``$XDG_DATA_HOME/quadrel/ai.qdat``, or ``~/.local/share/quadrel/ai.qdat``."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(base) / "quadrel" / "ai.qdat"


def draw_board(board: Sequence[Sequence[int]], hints: Sequence[Move] = ()) -> str:
    """The board with coordinates; ``*`` marks the squares in ``hints``."""
    symbols = {0: ".", BLACK: "X", WHITE: "O"}
    lines = ["    a b c d e f g h"]
    for row in range(8):
        cells = ["*" if (col, row) in hints else symbols[board[row][col]] for col in range(8)]
        lines.append(f"  {row + 1} " + " ".join(cells))
    return "\n".join(lines)


def load_data(path: Path) -> None:
    _quadrel.init(str(path))


def save_data(path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    _quadrel.save(str(path))


class EngineMover:
    """Chooses the engine's moves at a fixed depth or within a time per move."""

    def __init__(self, depth: int | None, seconds: float | None, rng: random.Random | None = None):
        self.depth = depth
        self.seconds = seconds
        self.rng = rng

    def choose(self, game: Game) -> tuple[Move, Choice, float]:
        assert game.turn is not None
        started = time.perf_counter()
        if self.seconds is not None:
            choice = best_moves(game.board, game.turn, self.seconds)
        else:
            choice = search(game.board, game.turn, self.depth or 1)
        elapsed = time.perf_counter() - started
        # The engine scores a side without moves as a finished game; a game
        # only asks it when the side to move has a move.
        moves = choice.moves or game.legal_moves()
        move = self.rng.choice(moves) if self.rng else moves[0]
        return move, choice, elapsed


def describe_move(number: int, side: int, move: Move, choice: Choice, seconds: float) -> str:
    ties = f", {len(choice.moves)} tied" if len(choice.moves) > 1 else ""
    return (f"{number:2d}. {SIDE_NAMES[side]:5s} {square_name(move)}   value {choice.value:+.2f}"
            f"   depth {choice.depth}   {seconds:.2f} s{ties}")


def announce_passes(game: Game, seen: int, out: Callable[[str], None]) -> int:
    for side, move in game.moves[seen:]:
        if move is None:
            out(f"{SIDE_NAMES[side].capitalize()} has no legal move and passes.")
    return len(game.moves)


def describe_result(game: Game) -> str:
    winner, black, white = game.result()
    outcome = "Draw" if winner == 0 else f"{SIDE_NAMES[winner].capitalize()} wins"
    return f"{outcome}: black {black}, white {white}."


# ------------------------------------------------------------------- play ---

class QuitGame(Exception):
    pass


def read_human_move(game: Game, prompt: Callable[[str], str]) -> Move:
    while True:
        try:
            text = prompt("Your move (e.g. d3; 'hint' lists your moves, 'quit' stops): ").strip()
        except EOFError:
            raise QuitGame from None
        if text.lower() in ("quit", "q", "exit"):
            raise QuitGame
        if text.lower() in ("hint", "h", "?"):
            print("Legal moves: " + " ".join(square_name(m) for m in game.legal_moves()))
            continue
        try:
            move = parse_square(text)
        except ValueError as error:
            print(error)
            continue
        if move not in game.legal_moves():
            print(f"{square_name(move)} is not a legal move here; legal: "
                  + " ".join(square_name(m) for m in game.legal_moves()))
            continue
        return move


def play_one_game(human: int, engine: EngineMover, prompt: Callable[[str], str]) -> Game:
    game = Game()
    seen = 0
    while not game.is_over():
        assert game.turn is not None
        if game.turn == human:
            print()
            print(draw_board(game.board, game.legal_moves()))
            move = read_human_move(game, prompt)
            game.push(move)
        else:
            side = game.turn
            move, choice, seconds = engine.choose(game)
            game.push(move)
            print(describe_move(len(game.moves), side, move, choice, seconds))
        seen = announce_passes(game, seen, print)
    print()
    print(draw_board(game.board))
    print(describe_result(game))
    return game


def command_play(args: argparse.Namespace) -> int:
    human = BLACK if args.color == "black" else WHITE
    engine = EngineMover(args.depth, args.time)
    data = Path(args.data)
    load_data(data)
    print(f"You play {args.color} ({'X' if human == BLACK else 'O'}); AI data: {data}")
    try:
        while True:
            try:
                play_one_game(human, engine, input)
            except QuitGame:
                print("\nGame abandoned.")
                return 0
            finally:
                save_data(data)
            try:
                again = input("Play again? [y/N] ").strip().lower()
            except EOFError:
                again = ""
            if again not in ("y", "yes"):
                return 0
    except KeyboardInterrupt:
        print("\nInterrupted; AI data saved.")
        return 130


# --------------------------------------------------------------- selfplay ---

def command_selfplay(args: argparse.Namespace) -> int:
    rng = random.Random(args.seed)
    engine = EngineMover(args.depth, args.time, rng)
    data = Path(args.data)
    load_data(data)
    results = {BLACK: 0, WHITE: 0, 0: 0}
    move_times: list[float] = []
    try:
        for number in range(1, args.games + 1):
            print(f"Game {number} of {args.games}")
            game = Game()
            seen = 0
            while not game.is_over():
                assert game.turn is not None
                side = game.turn
                move, choice, seconds = engine.choose(game)
                game.push(move)
                move_times.append(seconds)
                if not args.quiet:
                    print(describe_move(len(move_times), side, move, choice, seconds))
                seen = announce_passes(game, seen, print if not args.quiet else lambda _: None)
            print(describe_result(game))
            results[game.result()[0]] += 1
            save_data(data)
    except KeyboardInterrupt:
        save_data(data)
        print("\nInterrupted; AI data saved.")
        return 130
    summary = summarize(data)
    average = sum(move_times) / len(move_times) if move_times else 0.0
    print(f"Results: black {results[BLACK]}, white {results[WHITE]}, draws {results[0]}; "
          f"{len(move_times)} moves, {average:.3f} s a move on average; "
          f"table: {summary.entries} entries, {summary.size / 1e6:.1f} MB in {data}")
    return 0


# ------------------------------------------------------------------- best ---

def command_best(args: argparse.Namespace) -> int:
    text = sys.stdin.read() if args.file in (None, "-") else Path(args.file).read_text()
    try:
        board = parse_board(text)
    except ValueError as error:
        print(f"quadrel best: {error}", file=sys.stderr)
        return 2
    player = BLACK if args.player == "black" else WHITE
    if args.data:
        load_data(Path(args.data))
    if args.time is not None:
        choice = best_moves(board, player, args.time)
    else:
        choice = search(board, player, args.depth)
    if args.data:
        save_data(Path(args.data))
    moves = " ".join(f"{square_name(m)} {m}" for m in choice.moves) if choice.moves else \
        "none (no legal move: the engine scores this as the end of the game)"
    print(f"best moves for {args.player}: {moves}")
    print(f"value: {choice.value!r} (depth {choice.depth}, from black's point of view)")
    if not legal_moves(board, player) and choice.moves:
        print("note: the moves came from the AI data, not from this board")
    return 0


# ------------------------------------------------------------------- info ---

def command_info(args: argparse.Namespace) -> int:
    try:
        summary = summarize(args.path)
    except OSError as error:
        print(f"quadrel info: cannot read {args.path}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"file: {summary.path}")
    print(f"size: {summary.size} bytes")
    if summary.problem:
        print(f"loads: no ({summary.problem})")
        return 1
    print("loads: yes")
    print(f"entries: {summary.entries}")
    if summary.entries:
        print("depths:")
        for depth in sorted(summary.depths):
            print(f"  {depth:4d}: {summary.depths[depth]}")
        print("flags:")
        for flag, count in summary.flags.most_common():
            print(f"  {flag}: {count} ({100 * count / summary.entries:.1f}%)")
    return 0


# ----------------------------------------------------------------- parser ---

def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    return value


def positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text}")
    return value


def add_strength(parser: argparse.ArgumentParser, depth: int) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--depth", type=positive_int, default=depth,
                       help=f"search depth in plies (default {depth})")
    group.add_argument("--time", type=positive_float, metavar="SECONDS",
                       help="think for about this long per move instead of a fixed depth")


def add_data(parser: argparse.ArgumentParser, default: Path | None) -> None:
    parser.add_argument("--data", metavar="PATH", default=None if default is None else str(default),
                        help="AI data file, loaded at start and saved afterwards"
                             + ("" if default is None else f" (default {default})"))


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quadrel", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    play = commands.add_parser("play", help="play against the engine in the terminal",
                               description="Play a game against the engine. Enter moves like d3. "
                                           "The AI data is saved after every game and on Ctrl-C.")
    play.add_argument("--color", choices=["black", "white"], default="black",
                      help="your colour (black moves first; default black)")
    add_strength(play, 6)
    add_data(play, default_data_path())
    play.set_defaults(run=command_play)

    selfplay = commands.add_parser("selfplay", help="let the engine play itself",
                                   description="The engine plays both sides, choosing at random "
                                               "among tied best moves, and reports the results.")
    selfplay.add_argument("--games", type=positive_int, default=1, help="number of games (default 1)")
    selfplay.add_argument("--seed", type=int, default=None, help="seed for choosing among tied moves")
    selfplay.add_argument("--quiet", action="store_true", help="no line per move")
    add_strength(selfplay, 6)
    add_data(selfplay, default_data_path())
    selfplay.set_defaults(run=command_selfplay)

    best = commands.add_parser("best", help="best moves of a position given as text",
                               description="Reads 8 lines of '.', 'X' (black) and 'O' (white) from "
                                           "FILE or standard input and prints every best move and "
                                           "the value.")
    best.add_argument("file", nargs="?", metavar="FILE", help="the position ('-' or none: standard input)")
    best.add_argument("--player", choices=["black", "white"], required=True, help="the side to move")
    add_strength(best, 8)
    add_data(best, None)
    best.set_defaults(run=command_best)

    info = commands.add_parser("info", help="what an AI data file holds",
                               description="Whether the file loads, its size, its entries by depth "
                                           "and by flag. Exits with 1 when the file does not load.")
    info.add_argument("path", metavar="PATH", help="the AI data file")
    info.set_defaults(run=command_info)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        result: int = args.run(args)
    except KeyboardInterrupt:
        print("\nInterrupted.", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader went away, as with `quadrel selfplay | head`
        sys.stderr.close()
        return 1
    return result

"""quadrel play and quadrel selfplay: games against the engine in the terminal,
and the engine against itself."""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
from collections.abc import Callable

from ..aidata import megabytes, table_info
from ..board import BLACK, WHITE, Move, opponent
from ..datafile import DataStore
from ..game import Game
from ..notation import move_names, parse_square, side_name, square_name
from .data import default_data_path, open_store_of, save_store, stopped
from .options import (
    TABLE_MEMORY,
    CommandAdder,
    Strength,
    add_data,
    add_memory,
    add_perfect,
    add_strength,
    positive_int,
)
from .output import VALUES, Progress, describe_result, describe_value, draw_board
from .status import EXIT_OK, CommandError, Terminated, data_statuses


class QuitGame(Exception):
    pass


class TakeBack(Exception):
    """The human asked to take back their last move."""


# The most of a typed line that play keeps: far more than any move or word
# it takes.
MOST_TYPED = 100
# A longer line is read past in pieces of this many characters.
PIECE = 1 << 16


class LongLine(Exception):
    """A typed line longer than :data:`MOST_TYPED` characters, read past."""

    def __init__(self, length: int):
        super().__init__(length)
        self.length = length


def typed_line(prompt: str) -> str:
    """A line of standard input after ``prompt``, without its end of line, as
    input() gives it (EOFError at the end of the input). A line longer than
    :data:`MOST_TYPED` characters is read to its end, a piece at a time,
    and dropped: LongLine, whatever its length."""
    print(prompt, end="", flush=True)
    line = sys.stdin.readline(MOST_TYPED + 1)
    if not line:
        raise EOFError
    if line.endswith("\n") or len(line) <= MOST_TYPED:
        return line.removesuffix("\n")
    length = len(line)
    while piece := sys.stdin.readline(PIECE):
        length += len(piece.removesuffix("\n"))
        if piece.endswith("\n"):
            break
    raise LongLine(length)


Mover = Callable[[Game], Move]


class EngineMover:
    """Chooses the engine's moves: the first best move, or one at random among
    the tied best moves when given a random generator."""

    def __init__(self, strength: Strength, rng: random.Random | None = None, verbose: bool = True):
        self.strength = strength
        self.rng = rng
        self.verbose = verbose
        self.move_times: list[float] = []

    def __call__(self, game: Game) -> Move:
        assert game.turn is not None
        side = game.turn
        started = time.perf_counter()
        choice = self.strength.choose(game.board, Progress(self.verbose and self.strength.long))
        seconds = time.perf_counter() - started
        self.move_times.append(seconds)
        # A game asks for a move only when the side to move has one.
        moves = choice.moves or game.legal_moves()
        move = self.rng.choice(moves) if self.rng else moves[0]
        if self.verbose:
            ties = f", {len(choice.moves)} tied" if len(choice.moves) > 1 else ""
            print(
                f"{game.moves_played() + 1:2d}. {side_name(side):5s} {square_name(move)}   "
                f"value {describe_value(choice.value, choice.finished, choice.exact)}   "
                f"{'solved' if choice.exact else 'depth'} {choice.depth}   "
                f"{seconds:.2f} s{ties}",
                flush=True,
            )
        return move


HUMAN_HELP = """\
  d3        plays on that square (a column a-h and a row 1-8)
  hint, ?   lists your legal moves and the engine's best ones for you
  undo, u   takes your last move back, with the engine's reply
  quit, q   stops the game (its record is printed)"""


class HumanMover:
    """Reads the human's moves; ``hint`` lists the legal moves and the engine's
    best moves for the human at its own strength."""

    def __init__(self, strength: Strength, prompt: Callable[[str], str] = typed_line):
        self.strength = strength
        self.prompt = prompt

    def __call__(self, game: Game) -> Move:
        print()
        print(draw_board(game.board, game.legal_moves()))
        print(describe_position(game))
        while True:
            try:
                text = self.prompt(
                    "Your move (e.g. d3; 'hint' lists your moves, 'undo' takes your last move "
                    "back, 'quit' stops): "
                )
            except EOFError:
                raise QuitGame from None
            except LongLine as long:
                print(f"That line has {long.length} characters; a move is a square like d3.")
                continue
            text = text.strip()
            if text.lower() in ("quit", "q", "exit"):
                raise QuitGame
            if text.lower() in ("undo", "u"):
                if any(side == game.turn and move is not None for side, move in game.moves):
                    raise TakeBack
                print("You have no move to take back yet.")
                continue
            if text.lower() in ("hint", "h", "?"):
                self.hint(game)
                continue
            if text.lower() == "help":
                print(HUMAN_HELP)
                continue
            if text.lower() == "pass":
                # The game passes by itself for a side without a move.
                print(
                    "You cannot pass while you have a legal move: "
                    + move_names(game.legal_moves())
                    + " (a side without one passes by itself)"
                )
                continue
            try:
                move = parse_square(text)
            except ValueError as error:
                print(error)
                continue
            if move not in game.legal_moves():
                print(
                    f"{square_name(move)} is not a legal move here; legal: "
                    + move_names(game.legal_moves())
                )
                continue
            return move

    def hint(self, game: Game) -> None:
        assert game.turn is not None
        print("Legal moves: " + move_names(game.legal_moves()))
        choice = self.strength.choose(game.board, Progress(False))
        print(
            f"Best at depth {choice.depth}: {move_names(choice.moves)} "
            f"(value {describe_value(choice.value)})"
        )


def describe_position(game: Game) -> str:
    """The disc counts and the last move: ``"Black 4, white 1; last move d3"``."""
    black, white = game.disc_counts()
    last = game.last_move
    return f"Black {black}, white {white}; " + (
        "no move yet" if last is None else f"last move {square_name(last)}"
    )


def take_back(game: Game, side: int) -> None:
    """Takes moves back up to and with ``side``'s last move (and the other side's
    answers since), so that ``side`` is to move again."""
    while True:
        game.pop()
        if game.turn == side:
            return


def print_record(game: Game) -> None:
    """The game's record, on a line of its own that ``quadrel analyse`` reads."""
    print("The game's record (quadrel analyse reads it):")
    print(game.record() or "(no move)")


def announce_passes(game: Game, since: int) -> None:
    for side, move in game.moves[since:]:
        if move is None:
            print(f"{side_name(side).capitalize()} has no legal move and passes.")


def play_game(movers: dict[int, Mover], quiet: bool = False, game: Game | None = None) -> Game:
    """One game from the start (or on from ``game``, which it plays on), each
    side's moves chosen by its mover. A mover may raise :class:`TakeBack`: its
    side's last move is taken back and it is asked again."""
    game = Game() if game is None else game
    while not game.is_over():
        assert game.turn is not None
        before = len(game.moves)
        try:
            move = movers[game.turn](game)
        except TakeBack:
            take_back(game, game.turn)
            print(f"Taken back; {describe_position(game)}.")
            continue
        game.push(move)
        if not quiet:
            announce_passes(game, before + 1)
    return game


def run_play(args: argparse.Namespace) -> int:
    store = open_store_of(args)
    human = BLACK if args.color == "black" else WHITE
    strength = Strength.of(args)
    movers: dict[int, Mover] = {human: HumanMover(strength), opponent(human): EngineMover(strength)}
    data = store.path if store else "none (nothing is kept)"
    print(f"You play {args.color} ({'X' if human == BLACK else 'O'}); AI data: {data}")
    try:
        while True:
            game = Game()
            try:
                play_game(movers, game=game)
            except QuitGame:
                print("\nGame abandoned.")
                if game.moves_played():
                    print_record(game)
                save_store(store)
                return EXIT_OK
            print()
            print(draw_board(game.board))
            print_record(game)
            print(describe_result(game))
            save_store(store)
            try:
                again = typed_line("Play again? [y/N] ").strip().lower()
            except (EOFError, LongLine):
                again = ""
            if again not in ("y", "yes"):
                return EXIT_OK
    except (KeyboardInterrupt, Terminated) as stop:
        return stopped(stop, store)


def run_selfplay(args: argparse.Namespace) -> int:
    store = open_store_of(args)
    engine = EngineMover(Strength.of(args), random.Random(args.seed), verbose=not args.quiet)
    results = {BLACK: 0, WHITE: 0, 0: 0}
    try:
        for number in range(1, args.games + 1):
            print(f"Game {number} of {args.games}")
            game = play_game({BLACK: engine, WHITE: engine}, quiet=args.quiet)
            print_record(game)
            print(describe_result(game))
            outcome = game.result()
            assert outcome is not None
            results[outcome[0]] += 1
            save_store(store)
    except (KeyboardInterrupt, Terminated) as stop:
        return stopped(stop, store)
    except CommandError:  # the AI data could not be saved: the games still count
        print_results(results, engine.move_times, store)
        raise
    print_results(results, engine.move_times, store)
    return EXIT_OK


def print_results(results: dict[int, int], times: list[float], store: DataStore | None) -> None:
    """Selfplay's summary: the results, the moves and the table."""
    info = table_info()
    average = sum(times) / len(times) if times else 0.0
    saved = ""
    if store is not None and os.path.isfile(store.path):
        saved = f", {megabytes(os.path.getsize(store.path))} in {store.path}"
    print(
        f"Results: black {results[BLACK]}, white {results[WHITE]}, draws {results[0]}; "
        f"{len(times)} moves, {average:.3f} s a move on average; "
        f"table: {info.entries} entries, {megabytes(info.bytes)} in memory"
        + ("" if info.limit is None else f" (limit {megabytes(info.limit)})")
        + saved
    )


def add_parser(command: CommandAdder) -> None:
    play = command(
        "play",
        "play against the engine in the terminal",
        "Play a game against the engine. Enter moves like d3; 'undo' takes your last move "
        "back, 'help' lists the rest. The game's record, which quadrel analyse reads, is "
        "printed at its end. The AI data is saved after every game and on Ctrl-C, SIGTERM or "
        "SIGHUP (a terminal that closes).",
        f"{VALUES}\n\n{data_statuses()}",
    )
    play.add_argument(
        "--color",
        choices=["black", "white"],
        default="black",
        help="your colour (black moves first; default black)",
    )
    add_strength(play, 6)
    add_perfect(play)
    add_data(play, default_data_path())
    add_memory(play, TABLE_MEMORY)
    play.set_defaults(run=run_play)

    selfplay = command(
        "selfplay",
        "let the engine play itself",
        "The engine plays both sides, choosing at random among the tied best "
        "moves, and reports the results with each game's record.",
        f"{VALUES}\n\n{data_statuses()}",
    )
    selfplay.add_argument(
        "--games", type=positive_int, default=1, help="number of games (default 1)"
    )
    selfplay.add_argument(
        "--seed", type=int, default=None, help="seed for choosing among tied moves"
    )
    selfplay.add_argument("--quiet", action="store_true", help="no line per move")
    add_strength(selfplay, 6)
    add_perfect(selfplay)
    add_data(selfplay, default_data_path())
    add_memory(selfplay, TABLE_MEMORY)
    selfplay.set_defaults(run=run_selfplay)

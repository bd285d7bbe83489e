"""The quadrel command: play against the engine, watch it play itself, ask it
for the best moves of a position, analyse many positions and games, look into
AI data files and merge them."""

from __future__ import annotations

import argparse
import contextlib
import os
import random
import signal
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import IO

from tqdm import tqdm

from . import __version__, _engine
from .batch import (
    AnalysisIncomplete,
    Batch,
    ClusterError,
    GameReport,
    InputError,
    Item,
    Report,
    completed_items,
    default_jobs,
    json_line,
    parse_items,
)
from .board import BLACK, WHITE, Move, opponent, parse_board, parse_square, square_name
from .choose import Analysis, Choice, analyse, best_moves, search
from .datafile import (
    DataFileError,
    DataStore,
    compact_file,
    lock_directory_of,
    merge_files,
    summarize,
)
from .engine import BYTES_PER_MB, megabytes_to_bytes, set_table_limit, table_info
from .game import Game

SIDE_NAMES = {BLACK: "black", WHITE: "white"}

EXIT_OK = 0
# info: the file does not load; merge: an input was skipped; analyse: an item was not analysed
EXIT_INCOMPLETE = 1
EXIT_USAGE = 2  # a problem with the command line or a file it names; nothing was done
EXIT_NOT_SAVED = 3  # the work was done but the AI data could not be saved
EXIT_INTERRUPTED = 130  # Ctrl-C; the AI data was saved
EXIT_TERMINATED = 143  # SIGTERM; the AI data was saved

# Searches longer than this print a line per finished depth.
LONG_SECONDS = 1.0
LONG_DEPTH = 10
FINISHED = 100000.0

EPILOG = f"""\
values: every value is from black's point of view (higher is better for black).
A value beyond +-{FINISHED:.0f} means the engine sees a finished game, won by the
disc difference beyond {FINISHED:.0f} (shown as e.g. "black +34 discs, finished").
The engine does not pass: it scores a position whose side to move has no move
as finished, while a real game passes (and play and selfplay do).

exit status: {EXIT_OK} done; {EXIT_INCOMPLETE} info: the file does not load, merge: an input
was skipped, analyse: some items were not analysed; {EXIT_USAGE} a problem with the command
line or a file it names (nothing done); {EXIT_NOT_SAVED} the AI data could not be saved;
{EXIT_INTERRUPTED} interrupted by Ctrl-C, {EXIT_TERMINATED} by SIGTERM (both save the AI data
first)."""


class Terminated(BaseException):
    """SIGTERM, raised where the program is, like KeyboardInterrupt for Ctrl-C."""


class CommandError(Exception):
    """A problem said in one line, with the exit status it ends the command with."""

    def __init__(self, message: str, status: int = EXIT_USAGE):
        super().__init__(message)
        self.status = status


def default_data_path() -> Path:
    """Where play and selfplay keep the AI data unless told otherwise:
    ``$XDG_DATA_HOME/quadrel/ai.qdat``, or ``~/.local/share/quadrel/ai.qdat``."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(
        os.path.expanduser("~"), ".local", "share"
    )
    return Path(base) / "quadrel" / "ai.qdat"


# ----------------------------------------------------------------- output ---


def describe_value(value: float) -> str:
    """A value with what it means when the engine sees a finished game."""
    text = f"{value:+.2f}"
    if value > FINISHED:
        text += f" (black +{value - FINISHED:.0f} discs, finished)"
    elif value < -FINISHED:
        text += f" (white +{-value - FINISHED:.0f} discs, finished)"
    return text


def draw_board(board: Sequence[Sequence[int]], hints: Sequence[Move] = ()) -> str:
    """The board with coordinates; ``*`` marks the squares in ``hints``."""
    symbols = {0: ".", BLACK: "X", WHITE: "O"}
    lines = ["    a b c d e f g h"]
    for row in range(8):
        cells = ["*" if (col, row) in hints else symbols[board[row][col]] for col in range(8)]
        lines.append(f"  {row + 1} " + " ".join(cells))
    return "\n".join(lines)


def names(moves: Sequence[Move]) -> str:
    return " ".join(square_name(m) for m in moves)


def describe_result(game: Game) -> str:
    result = game.result()
    if result is None:
        return "The game is not over."
    winner, black, white = result
    outcome = "Draw" if winner == 0 else f"{SIDE_NAMES[winner].capitalize()} wins"
    return f"{outcome}: black {black}, white {white}."


# ---------------------------------------------------------- the data file ---


def open_store(path: str, force: bool, create_directory: bool) -> DataStore:
    store = DataStore(path, force=force, create_directory=create_directory)
    try:
        store.open()
    except DataFileError as error:
        raise CommandError(str(error)) from None
    return store


def save_store(store: DataStore) -> None:
    """Saves, telling what was merged from other processes; CommandError when
    the AI data cannot be written."""
    try:
        report = store.save()
    except DataFileError as error:
        raise CommandError(f"{error}; the AI data of this run is lost", EXIT_NOT_SAVED) from None
    if report.merged and (report.added or report.replaced):
        print(
            f"(merged {report.added + report.replaced} entries that another process saved to "
            f"{store.path} meanwhile)"
        )
    if report.not_merged:
        print(
            f"note: {store.path} changed meanwhile and {report.not_merged}; it was replaced by "
            "this process's AI data",
            file=sys.stderr,
        )


def ignore_further_stops() -> None:
    """After a first Ctrl-C or SIGTERM, the command saves and ends; further ones
    would only cut that short."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def stopped(stop: BaseException, store: DataStore | None) -> int:
    """After Ctrl-C or SIGTERM: saves what was learnt and gives the exit status."""
    ignore_further_stops()
    what = "Interrupted" if isinstance(stop, KeyboardInterrupt) else "Terminated"
    status = EXIT_INTERRUPTED if isinstance(stop, KeyboardInterrupt) else EXIT_TERMINATED
    if store is None or not store.loaded:
        print(f"\n{what}.", file=sys.stderr)
        return status
    try:
        save_store(store)
    except CommandError as error:
        print(f"\n{what}; {error}", file=sys.stderr)
        return status
    print(f"\n{what}; AI data saved to {store.path}.", file=sys.stderr)
    return status


# ----------------------------------------------------------------- search ---


@dataclass
class Strength:
    """How hard the engine thinks: a fixed depth or a time per move."""

    depth: int
    seconds: float | None

    @property
    def long(self) -> bool:
        if self.seconds is not None:
            return self.seconds > LONG_SECONDS
        return self.depth > LONG_DEPTH

    def choose(
        self, board: Sequence[Sequence[int]], player: int, on_depth: Callable[[Choice], None]
    ) -> Choice:
        if self.seconds is not None:
            return best_moves(board, player, self.seconds, on_depth=on_depth)
        return search(board, player, self.depth, on_depth=on_depth)


class Progress:
    """Keeps the deepest finished answer, and prints a line per depth for long
    searches."""

    def __init__(self, show: bool):
        self.show = show
        self.started = time.perf_counter()
        self.deepest: Choice | Analysis | None = None

    def __call__(self, result: Choice | Analysis) -> None:
        self.deepest = result
        if self.show:
            moves = result.moves if isinstance(result, Choice) else result.best
            value = result.value
            print(
                f"    depth {result.depth:2d}: {names(moves):<12s} value {describe_value(value)}"
                f"   {time.perf_counter() - self.started:.2f} s",
                flush=True,
            )


# -------------------------------------------------------------- the movers ---


class QuitGame(Exception):
    pass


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
        choice = self.strength.choose(
            game.board, side, Progress(self.verbose and self.strength.long)
        )
        seconds = time.perf_counter() - started
        self.move_times.append(seconds)
        # A game asks for a move only when the side to move has one.
        moves = choice.moves or game.legal_moves()
        move = self.rng.choice(moves) if self.rng else moves[0]
        if self.verbose:
            ties = f", {len(choice.moves)} tied" if len(choice.moves) > 1 else ""
            print(
                f"{game.moves_played() + 1:2d}. {SIDE_NAMES[side]:5s} {square_name(move)}   "
                f"value {describe_value(choice.value)}   depth {choice.depth}   "
                f"{seconds:.2f} s{ties}",
                flush=True,
            )
        return move


class HumanMover:
    """Reads the human's moves; ``hint`` lists the legal moves and the engine's
    best moves for the human at its own strength."""

    def __init__(self, strength: Strength, prompt: Callable[[str], str] = input):
        self.strength = strength
        self.prompt = prompt

    def __call__(self, game: Game) -> Move:
        print()
        print(draw_board(game.board, game.legal_moves()))
        while True:
            try:
                text = self.prompt("Your move (e.g. d3; 'hint' lists your moves, 'quit' stops): ")
            except EOFError:
                raise QuitGame from None
            text = text.strip()
            if text.lower() in ("quit", "q", "exit"):
                raise QuitGame
            if text.lower() in ("hint", "h", "?"):
                self.hint(game)
                continue
            try:
                move = parse_square(text)
            except ValueError as error:
                print(error)
                continue
            if move not in game.legal_moves():
                print(
                    f"{square_name(move)} is not a legal move here; legal: "
                    + names(game.legal_moves())
                )
                continue
            return move

    def hint(self, game: Game) -> None:
        assert game.turn is not None
        print("Legal moves: " + names(game.legal_moves()))
        choice = self.strength.choose(game.board, game.turn, Progress(False))
        print(
            f"Best at depth {choice.depth}: {names(choice.moves)} "
            f"(value {describe_value(choice.value)})"
        )


def announce_passes(game: Game, since: int) -> None:
    for side, move in game.moves[since:]:
        if move is None:
            print(f"{SIDE_NAMES[side].capitalize()} has no legal move and passes.")


def play_game(movers: dict[int, Mover], quiet: bool = False) -> Game:
    """One game from the start, each side's moves chosen by its mover."""
    game = Game()
    while not game.is_over():
        assert game.turn is not None
        before = len(game.moves)
        game.push(movers[game.turn](game))
        if not quiet:
            announce_passes(game, before + 1)
    return game


# --------------------------------------------------------------- commands ---


def strength_of(args: argparse.Namespace) -> Strength:
    return Strength(args.depth, args.time)


def command_play(args: argparse.Namespace) -> int:
    store = open_store(args.data, args.force, args.data == str(default_data_path()))
    human = BLACK if args.color == "black" else WHITE
    strength = strength_of(args)
    movers: dict[int, Mover] = {human: HumanMover(strength), opponent(human): EngineMover(strength)}
    print(f"You play {args.color} ({'X' if human == BLACK else 'O'}); AI data: {store.path}")
    try:
        while True:
            try:
                game = play_game(movers)
            except QuitGame:
                print("\nGame abandoned.")
                save_store(store)
                return EXIT_OK
            print()
            print(draw_board(game.board))
            print(describe_result(game))
            save_store(store)
            try:
                again = input("Play again? [y/N] ").strip().lower()
            except EOFError:
                again = ""
            if again not in ("y", "yes"):
                return EXIT_OK
    except (KeyboardInterrupt, Terminated) as stop:
        return stopped(stop, store)


def command_selfplay(args: argparse.Namespace) -> int:
    store = open_store(args.data, args.force, args.data == str(default_data_path()))
    engine = EngineMover(strength_of(args), random.Random(args.seed), verbose=not args.quiet)
    results = {BLACK: 0, WHITE: 0, 0: 0}
    try:
        for number in range(1, args.games + 1):
            print(f"Game {number} of {args.games}")
            game = play_game({BLACK: engine, WHITE: engine}, quiet=args.quiet)
            print(describe_result(game))
            outcome = game.result()
            assert outcome is not None
            results[outcome[0]] += 1
            save_store(store)
    except (KeyboardInterrupt, Terminated) as stop:
        return stopped(stop, store)
    info = table_info()
    times = engine.move_times
    average = sum(times) / len(times) if times else 0.0
    print(
        f"Results: black {results[BLACK]}, white {results[WHITE]}, draws {results[0]}; "
        f"{len(times)} moves, {average:.3f} s a move on average; "
        f"table: {info.entries} entries, {megabytes(info.bytes)} in memory"
        + ("" if info.limit is None else f" (limit {megabytes(info.limit)})")
        + f", {megabytes(os.path.getsize(store.path))} in {store.path}"
    )
    return EXIT_OK


def read_position(name: str | None) -> str:
    if name in (None, "-"):
        return sys.stdin.read()
    assert name is not None
    try:
        data = Path(name).read_bytes()
    except IsADirectoryError:
        raise CommandError(f"{name} is a directory, not a position") from None
    except OSError as error:
        raise CommandError(f"cannot read {name}: {error.strerror}") from None
    try:
        return data.decode()
    except UnicodeDecodeError:
        raise CommandError(
            f"{name} is not a text file; a position is 8 lines of '.', 'X' and 'O'"
        ) from None


def print_choice(player: int, choice: Choice) -> None:
    side = SIDE_NAMES[player]
    if choice.moves:
        print(f"best moves for {side}: " + " ".join(f"{square_name(m)} {m}" for m in choice.moves))
    else:
        print(
            f"best moves for {side}: none ({side} has no legal move: a game passes here; the "
            "engine scores the position as the end of the game)"
        )
    meaning = describe_value(choice.value).partition(" ")[2]
    print(
        f"value: {choice.value!r}{' ' + meaning if meaning else ''} (depth {choice.depth}, "
        "from black's point of view)"
    )


def print_analysis(player: int, analysis: Analysis) -> None:
    side = SIDE_NAMES[player]
    if not analysis.lines:
        print(f"{side} has no legal move: a game passes here")
        return
    print(f"every move of {side} by value (depth {analysis.depth}, from black's point of view):")
    for line in analysis.lines:
        print(
            f"  {square_name(line.move)} {line.move}  {line.value!r}"
            + ("  (finished)" if abs(line.value) > FINISHED else "")
        )
    print(f"best: {names(analysis.best)}   value {describe_value(analysis.value)}")


def command_best(args: argparse.Namespace) -> int:
    try:
        board = parse_board(read_position(args.file))
    except ValueError as error:
        raise CommandError(str(error)) from None
    player = BLACK if args.player == "black" else WHITE
    store = open_store(args.data, args.force, False) if args.data is not None else None
    strength = strength_of(args)
    progress = Progress(strength.long)
    result: Choice | Analysis
    try:
        if args.all:
            result = analyse(
                board,
                player,
                None if strength.seconds else strength.depth,
                seconds=strength.seconds,
                on_depth=progress,
            )
        else:
            result = strength.choose(board, player, progress)
    except (KeyboardInterrupt, Terminated) as stop:
        ignore_further_stops()
        if progress.deepest is not None:
            print("(stopped; the deepest finished depth:)")
            show(player, progress.deepest)
        return stopped(stop, store)
    show(player, result)
    if store is not None:
        save_store(store)
    return EXIT_OK


def show(player: int, result: Choice | Analysis) -> None:
    if isinstance(result, Analysis):
        print_analysis(player, result)
    else:
        print_choice(player, result)


def command_info(args: argparse.Namespace) -> int:
    summary = summarize(args.path)
    if summary.missing:
        print(f"quadrel info: cannot read {args.path}: {summary.problem}", file=sys.stderr)
        return EXIT_INCOMPLETE
    print(f"file: {summary.path}")
    print(f"size: {summary.size} bytes")
    if summary.problem:
        print(f"loads: no ({summary.problem})")
        return EXIT_INCOMPLETE
    print("loads: yes")
    print(f"entries: {summary.entries}")
    if summary.entries:
        print("depths:")
        for depth in sorted(summary.depths):
            print(f"  {depth:4d}: {summary.depths[depth]}")
        print("flags:")
        for flag, count in summary.flags.most_common():
            print(f"  {flag}: {count} ({100 * count / summary.entries:.1f}%)")
    return EXIT_OK


def check_output(output: str, force: bool) -> None:
    """CommandError when ``output`` is a directory, or a file that is not AI
    data and ``force`` was not given."""
    if os.path.isdir(output):
        raise CommandError(f"{output} is a directory, not an AI data file")
    if os.path.exists(output) and not force:
        existing = summarize(output)
        if existing.problem and existing.size:
            raise CommandError(
                f"{output} is not usable AI data ({existing.problem}); refusing to "
                "replace it (--force replaces it)"
            )


def command_merge(args: argparse.Namespace) -> int:
    output = args.output
    check_output(output, args.force)
    try:
        with lock_directory_of(output):
            steps = merge_files(args.inputs, output, megabytes=args.memory)
    except (DataFileError, OSError) as error:
        raise CommandError(
            f"cannot write {output}: {getattr(error, 'strerror', None) or error}", EXIT_NOT_SAVED
        ) from None
    skipped = False
    for step in steps:
        if step.status == "loaded":
            print(f"{step.path}: {step.added} entries (its position keys are the output's)")
        elif step.status == "merged":
            print(f"{step.path}: {step.added} added, {step.replaced} replaced, {step.kept} kept")
        elif step.status == "other_keys":
            skipped = True
            print(f"{step.path}: skipped: {step.problem}", file=sys.stderr)
        else:
            raise CommandError(f"cannot merge {step.path}: {step.problem}; nothing written")
    print(f"wrote {output}: {summarize(output).entries} entries")
    return EXIT_INCOMPLETE if skipped else EXIT_OK


def command_compact(args: argparse.Namespace) -> int:
    source, output = args.path, args.output or args.path
    if output != source:
        check_output(output, args.force)
    before = os.path.getsize(source) if os.path.isfile(source) else 0
    try:
        report = compact_file(source, args.memory, output)
    except DataFileError as error:
        raise CommandError(f"cannot compact {error}") from None
    except OSError as error:
        raise CommandError(
            f"cannot write {output}: {error.strerror or error}", EXIT_NOT_SAVED
        ) from None
    after = os.path.getsize(output)
    print(
        f"wrote {output}: kept {report.kept} of {report.kept + report.dropped} entries "
        f"(the deepest that fit in {megabytes(args.memory * BYTES_PER_MB)}); "
        f"{megabytes(before)} -> {megabytes(after)}"
    )
    return EXIT_OK


# ---------------------------------------------------------------- analyse ---

# Problems in the input shown before the rest are only counted.
SHOWN_PROBLEMS = 20


def read_items(files: Sequence[str], player: int | None) -> list[Item]:
    """The positions and games of the input files ('-': standard input), every
    problem in them one line of a CommandError."""
    items: list[Item] = []
    problems: list[str] = []
    for name in files or ["-"]:
        try:
            text = sys.stdin.read() if name == "-" else Path(name).read_text()
        except IsADirectoryError:
            raise CommandError(
                f"{name} is a directory, not a file of positions and games"
            ) from None
        except OSError as error:
            raise CommandError(f"cannot read {name}: {error.strerror}") from None
        except UnicodeDecodeError:
            raise CommandError(f"{name} is not a text file of positions and games") from None
        try:
            items.extend(parse_items(text, "<stdin>" if name == "-" else name, player))
        except InputError as error:
            problems.extend(error.problems)
    if problems:
        shown = problems[:SHOWN_PROBLEMS]
        if len(problems) > len(shown):
            shown.append(f"and {len(problems) - len(shown)} more problems")
        raise CommandError("\nquadrel analyse: ".join(shown))
    return items


def resume_output(path: str, items: Sequence[Item], depth: int | None) -> set[int]:
    """The items an earlier run already wrote to ``path``; a last line cut
    short (a run killed while writing it) is removed."""
    try:
        with open(path, "rb+") as file:
            data = file.read()
            complete = data[: data.rfind(b"\n") + 1]
            if len(complete) < len(data):
                file.truncate(len(complete))
    except FileNotFoundError:
        return set()
    except OSError as error:
        raise CommandError(f"cannot resume {path}: {error.strerror}") from None
    try:
        return completed_items(complete.decode().splitlines(), items, depth)
    except (ValueError, UnicodeDecodeError) as error:
        raise CommandError(f"cannot resume {path}: {error}") from None


def open_output(args: argparse.Namespace) -> contextlib.AbstractContextManager[IO[str]]:
    if args.output is None:
        return contextlib.nullcontext(sys.stdout)
    mode = "a" if args.resume else "w" if args.overwrite else "x"
    try:
        return open(args.output, mode)
    except FileExistsError:
        raise CommandError(
            f"{args.output} exists; --resume continues it, --overwrite replaces it"
        ) from None
    except OSError as error:
        raise CommandError(f"cannot write {args.output}: {error.strerror}") from None


def format_report(report: Report, item: int) -> str:
    """A report as lines for people."""
    if not isinstance(report, GameReport):
        analysis, position = report.analysis, report.position
        head = (
            f"{item}. {position.source}: {SIDE_NAMES[position.player]} to move, depth "
            f"{analysis.depth}, {report.seconds:.2f} s"
        )
        if not analysis.lines:
            return f"{head}\n   no legal move: a game passes here"
        moves = "   ".join(f"{square_name(line.move)} {line.value:+.2f}" for line in analysis.lines)
        return (
            f"{head}\n   best {names(analysis.best)} ({describe_value(analysis.value)})\n   {moves}"
        )
    lines = [
        f"{item}. {report.game.source}: game of {len(report.moves)} moves, {report.seconds:.2f} s"
    ]
    for move in report.moves:
        turn = move.turn
        if turn.after_pass:
            lines.append(f"       {SIDE_NAMES[opponent(turn.player)]} passes")
        lost = f"   lost {move.loss:.2f}" if move.loss > 0 else ""
        lines.append(
            f"   {turn.number:2d}. {SIDE_NAMES[turn.player]:5s} {square_name(turn.move)} "
            f"{describe_value(move.value):>10s}   best {names(move.best)} "
            f"({describe_value(move.best_value)}){lost}"
        )
    for side in (BLACK, WHITE):
        worst = report.worst(side)
        where = (
            ""
            if worst is None
            else f" (worst: move {worst.turn.number}, {square_name(worst.turn.move)}, "
            f"{worst.loss:.2f})"
        )
        lines.append(f"   {SIDE_NAMES[side]} lost {report.loss(side):.2f} in all{where}")
    return "\n".join(lines)


def command_analyse(args: argparse.Namespace) -> int:
    player = None if args.player is None else BLACK if args.player == "black" else WHITE
    items = read_items(args.files, player)
    if args.resume and args.output is None:
        raise CommandError("--resume needs --output FILE")
    table = args.format == "table" or (
        args.format is None and args.output is None and sys.stdout.isatty()
    )
    if args.resume and table:
        raise CommandError("--resume continues JSON lines output, not a table")
    depth = None if args.time else args.depth
    done = resume_output(args.output, items, depth) if args.resume else set()
    todo = [index for index in range(len(items)) if index not in done]
    store = open_store(args.data, args.force, False) if args.data is not None else None
    started = time.perf_counter()
    written = 0
    try:
        with (
            open_output(args) as out,
            Batch(
                depth,
                seconds=args.time,
                jobs=args.jobs,
                scheduler=args.scheduler,
                learn=store is not None,
                memory=args.memory,
            ) as batch,
        ):
            todo_items = [items[index] for index in todo]
            with tqdm(
                total=len(batch.tasks(todo_items)),
                unit="position",
                delay=1.0,
                file=sys.stderr,
                disable=None,
            ) as bar:
                for report in batch.run(todo_items, on_task=bar.update):
                    number = todo[report.index] + 1
                    text = (
                        format_report(report, number) if table else json_line(report, number, depth)
                    )
                    bar.write(text, file=out)
                    out.flush()
                    written += 1
    except ClusterError as error:
        raise CommandError(str(error)) from None
    except AnalysisIncomplete as incomplete:
        for failure in incomplete.failures:
            print(
                f"quadrel analyse: item {todo[failure.index] + 1} ({failure.item.source}) not "
                f"analysed: {failure.reason}",
                file=sys.stderr,
            )
        status = EXIT_INCOMPLETE
    except (KeyboardInterrupt, Terminated) as stop:
        ignore_further_stops()
        print(
            f"\n{written} of {len(todo)} items analysed"
            + (
                "" if args.output is None else f" and written to {args.output} (--resume continues)"
            ),
            file=sys.stderr,
        )
        with contextlib.redirect_stdout(sys.stderr):  # standard output holds the analyses
            return stopped(stop, store)
    else:
        status = EXIT_OK
    where = (
        f"on the Dask cluster at {args.scheduler}"
        if args.scheduler
        else f"on {args.jobs or default_jobs()} processes"
    )
    print(
        f"analysed {written} items ({len(items) - len(todo)} already done) in "
        f"{time.perf_counter() - started:.1f} s {where}",
        file=sys.stderr,
    )
    if store is not None:
        with contextlib.redirect_stdout(sys.stderr):
            save_store(store)
    return status


# ----------------------------------------------------------------- parser ---


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    return value


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, got {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text}")
    return value


def add_strength(parser: argparse.ArgumentParser, depth: int) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument(
        "--depth",
        type=positive_int,
        default=depth,
        help=f"search depth in plies (default {depth}); beyond {LONG_DEPTH}, a line "
        "per finished depth",
    )
    group.add_argument(
        "--time",
        type=positive_float,
        metavar="SECONDS",
        help="think for about this long per move instead of a fixed depth; beyond "
        f"{LONG_SECONDS:.0f} s, a line per finished depth",
    )


def megabytes(count: float) -> str:
    """A number of bytes as MiB, the unit of --memory."""
    return f"{count / BYTES_PER_MB:.1f} MB"


def machine_memory() -> int:
    """The bytes of memory this process may use: the machine's, or its
    control group's limit when that is lower."""
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    with contextlib.suppress(OSError, ValueError):
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        if limit != "max":
            total = min(total, int(limit))
    return total


def default_memory(processes: int = 1) -> int:
    """The default --memory in MiB: half the machine's memory, shared among
    the engine processes a command may run."""
    return max(1, machine_memory() // 2 // processes // BYTES_PER_MB)


def memory_limit(text: str) -> float | None:
    if text.strip().lower() == "none":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be a number of megabytes or 'none', got {text!r}"
        ) from None
    try:
        megabytes_to_bytes(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return value


def add_memory(parser: argparse.ArgumentParser, what: str, processes: int | None) -> None:
    """--memory MB, by default half the machine's memory shared by ``processes``
    (None: the option is required)."""
    value = None
    if processes is not None:
        value = default_memory(processes)
        what += (
            f" (default {value} MB: half of this machine's memory"
            + ("" if processes == 1 else f" shared by {processes} processes")
            + "; 'none': no limit)"
        )
    parser.add_argument(
        "--memory",
        type=memory_limit,
        metavar="MB",
        default=value,
        required=processes is None,
        help=what,
    )


TABLE_MEMORY = (
    "the most memory in MiB the engine's table takes; when it is full, a new entry "
    "replaces a shallower one"
)
PROCESS_TABLE_MEMORY = (
    "the most memory in MiB the table of each engine process (and of this one) takes; "
    "when it is full, a new entry replaces a shallower one"
)


def add_data(parser: argparse.ArgumentParser, default: Path | None) -> None:
    parser.add_argument(
        "--data",
        metavar="PATH",
        default=None if default is None else str(default),
        help="AI data file, loaded at the start and saved afterwards, merged with "
        "what other processes saved to it meanwhile"
        + ("" if default is None else f" (default {default})"),
    )
    parser.add_argument(
        "--force", action="store_true", help="replace a --data file that is not usable AI data"
    )


def build_parser() -> argparse.ArgumentParser:
    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="quadrel", description=__doc__, epilog=EPILOG, formatter_class=formatter
    )
    parser.add_argument("--version", action="version", version=f"quadrel {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, summary: str, description: str) -> argparse.ArgumentParser:
        return commands.add_parser(
            name, help=summary, description=description, epilog=EPILOG, formatter_class=formatter
        )

    play = command(
        "play",
        "play against the engine in the terminal",
        "Play a game against the engine. Enter moves like d3. The AI data is saved "
        "after every game and on Ctrl-C.",
    )
    play.add_argument(
        "--color",
        choices=["black", "white"],
        default="black",
        help="your colour (black moves first; default black)",
    )
    add_strength(play, 6)
    add_data(play, default_data_path())
    add_memory(play, TABLE_MEMORY, 1)
    play.set_defaults(run=command_play)

    selfplay = command(
        "selfplay",
        "let the engine play itself",
        "The engine plays both sides, choosing at random among the tied best "
        "moves, and reports the results.",
    )
    selfplay.add_argument(
        "--games", type=positive_int, default=1, help="number of games (default 1)"
    )
    selfplay.add_argument(
        "--seed", type=int, default=None, help="seed for choosing among tied moves"
    )
    selfplay.add_argument("--quiet", action="store_true", help="no line per move")
    add_strength(selfplay, 6)
    add_data(selfplay, default_data_path())
    add_memory(selfplay, TABLE_MEMORY, 1)
    selfplay.set_defaults(run=command_selfplay)

    best = command(
        "best",
        "best moves of a position given as text",
        "Reads 8 lines of '.', 'X' (black) and 'O' (white) from FILE or standard "
        "input and prints every best move and the value.",
    )
    best.add_argument(
        "file", nargs="?", metavar="FILE", help="the position ('-' or none: standard input)"
    )
    best.add_argument(
        "--player", choices=["black", "white"], required=True, help="the side to move"
    )
    best.add_argument("--all", action="store_true", help="every legal move with its own value")
    add_strength(best, 8)
    add_data(best, None)
    add_memory(best, TABLE_MEMORY, 1)
    best.set_defaults(run=command_best)

    info = command(
        "info",
        "what an AI data file holds",
        "Whether the file loads, its size, its entries by depth and by flag. Exits "
        f"with {EXIT_INCOMPLETE} when the file does not load.",
    )
    info.add_argument("path", metavar="PATH", help="the AI data file")
    info.set_defaults(run=command_info)

    merge = command(
        "merge",
        "merge AI data files into one",
        "Merges AI data files drawn with the same position keys: for a position "
        "several hold, the deepest entry is kept, at equal depth an exact one over a "
        "bound, otherwise the earlier one. Files with other keys are skipped (exit "
        f"status {EXIT_INCOMPLETE}).",
    )
    merge.add_argument("inputs", nargs="+", metavar="INPUT", help="AI data files")
    merge.add_argument("-o", "--output", required=True, metavar="OUT", help="the merged file")
    merge.add_argument("--force", action="store_true", help="replace an OUT that is not AI data")
    add_memory(
        merge,
        "the most memory in MiB the merged table takes; where not all fits, the "
        "deeper entries stay",
        1,
    )
    merge.set_defaults(run=command_merge)

    compact = command(
        "compact",
        "shrink an AI data file to a memory budget",
        "Keeps the entries of an AI data file that fit in a table of --memory MB, the "
        "deepest first, and writes them over the file (or to --output). The position "
        "keys stay, so the file loads where it did.",
    )
    compact.add_argument("path", metavar="PATH", help="the AI data file")
    compact.add_argument("-o", "--output", metavar="OUT", help="write to OUT instead of PATH")
    compact.add_argument("--force", action="store_true", help="replace an OUT that is not AI data")
    add_memory(compact, "the memory budget in MiB of the table whose entries are kept", None)
    compact.set_defaults(run=command_compact)
    add_analyse(command)
    return parser


def add_analyse(command: Callable[[str, str, str], argparse.ArgumentParser]) -> None:
    analyse_parser = command(
        "analyse",
        "analyse many positions and games, on every core or on a Dask cluster",
        "Reads positions (one line of 64 cells '.', 'X', 'O' and the side to move X or O; or "
        "8 lines of 8 cells and a line with the side to move) and game records (one game a "
        "line, moves like f5d6c3; a side without a move passes) and gives every move of each "
        "position with its own value, and each move of each game with what it lost against "
        "the best move. Every position starts from the AI data as loaded at the start, so the "
        "output is the same whatever --jobs or cluster; what the searches learnt is merged "
        f"into --data at the end. Exits with {EXIT_INCOMPLETE} when some items could not be "
        "analysed (each said on standard error).",
    )
    analyse_parser.add_argument(
        "files", nargs="*", metavar="FILE", help="positions and games ('-' or none: standard input)"
    )
    analyse_parser.add_argument(
        "--player", choices=["black", "white"], help="the side to move of positions that name none"
    )
    add_strength(analyse_parser, 8)
    where = analyse_parser.add_mutually_exclusive_group()
    where.add_argument(
        "--jobs",
        type=positive_int,
        metavar="N",
        help=f"engine processes on this machine (default: one a core, here {default_jobs()})",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (tcp://host:8786; "
        "pip install 'quadrel[cluster]', and quadrel on every worker)",
    )
    analyse_parser.add_argument(
        "--format",
        choices=["json", "table"],
        help="JSON lines (the default unless the output is a terminal) or a table for people",
    )
    analyse_parser.add_argument(
        "-o", "--output", metavar="OUT", help="write to OUT instead of standard output"
    )
    analyse_parser.add_argument(
        "--resume", action="store_true", help="skip the items OUT already holds and add the others"
    )
    analyse_parser.add_argument("--overwrite", action="store_true", help="replace an existing OUT")
    add_data(analyse_parser, None)
    # One share for each engine process a core may run and this process, the
    # same for every --jobs, so that the output does not depend on it.
    add_memory(analyse_parser, PROCESS_TABLE_MEMORY, default_jobs() + 1)
    analyse_parser.set_defaults(run=command_analyse)


@contextlib.contextmanager
def sigterm_raises() -> Iterator[None]:
    """SIGTERM raises Terminated in the main thread, so that a command can save
    what it has learnt before it ends."""

    def handler(signum: int, frame: FrameType | None) -> None:
        raise Terminated

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextlib.contextmanager
def table_limit(args: argparse.Namespace) -> Iterator[None]:
    """The process's table held to the command's --memory for the command (merge
    and compact apply theirs to the files they write); the limit it had is
    restored afterwards, for a program that calls main()."""
    if args.command in ("merge", "compact") or not hasattr(args, "memory"):
        yield
        return
    previous = _engine.table_info()["limit"]
    set_table_limit(args.memory)
    try:
        yield
    finally:
        _engine.set_table_limit(previous)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    previous_int = signal.getsignal(signal.SIGINT)
    try:
        with sigterm_raises(), table_limit(args):
            result: int = args.run(args)
    except CommandError as error:
        print(f"quadrel {args.command}: {error}", file=sys.stderr)
        return error.status
    except (KeyboardInterrupt, Terminated) as stop:
        return stopped(stop, None)
    except BrokenPipeError:  # the reader went away, as with `quadrel selfplay | head`
        sys.stderr.close()
        return 1
    finally:
        signal.signal(signal.SIGINT, previous_int)
    return result

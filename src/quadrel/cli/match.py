"""quadrel match: games between two engines from varied openings, the
colours alternated, with the result and its confidence interval."""

from __future__ import annotations

import argparse
import contextlib
import math
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import IO, Protocol

from ..engines.failures import DEFAULT_TIMEOUT
from ..errors import InputError
from ..formats.ggf import ggf_text
from ..formats.records import RecordedGame
from ..game import Game
from ..match import (
    Interval,
    Match,
    MatchFailed,
    MatchResult,
    Outcome,
    Player,
    Task,
    parse_player,
    random_openings,
    read_openings,
    schedule,
)
from .data import stopped
from .options import CommandAdder, add_memory, non_negative_int, positive_float, positive_int
from .status import EXIT_INCOMPLETE, EXIT_OK, CommandError, Terminated, exit_statuses

DEFAULT_GAMES = 10
DEFAULT_PLIES = 8
DEFAULT_OUTPUT = "match.ggf"
PLAYERS_HELP = (
    "quadrel at a depth or a time a move, 'depth=N' or 'time=SECONDS' (or both, "
    "'depth=8,time=1'); or another engine, 'nboard:COMMAND' or 'gtp:COMMAND' (the command "
    "split as a shell would), with its limit before an @: 'depth=8@nboard:edax -q'. An NBoard "
    "engine needs a depth or a time; a GTP engine takes a time (its depth is its command "
    "line's)"
)
INTERVALS = "the normal approximation over the game pairs (an opening with each colour)"


class Lines(Protocol):
    def write(self, s: str, file: IO[str]) -> None: ...

    def update(self, n: float = 1) -> bool | None: ...


class _Printed:
    """The lines of a run with no progress bar."""

    def write(self, s: str, file: IO[str]) -> None:
        print(s, file=file, flush=True)

    def update(self, n: float = 1) -> None:
        pass


@contextlib.contextmanager
def progress(total: int) -> Iterator[Lines]:
    """A bar of the games played on standard error when it is a terminal."""
    if not sys.stderr.isatty():
        yield _Printed()
        return
    from tqdm import tqdm

    with tqdm(total=total, unit="game", file=sys.stderr) as bar:
        yield bar


def player(text: str) -> Player:
    try:
        return parse_player(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def openings_of(args: argparse.Namespace) -> list[RecordedGame]:
    if args.openings is None:
        pairs = -(-(args.games or DEFAULT_GAMES) // 2)
        plies = DEFAULT_PLIES if args.plies is None else args.plies
        try:
            return random_openings(pairs, plies, args.seed)
        except ValueError as error:
            raise CommandError(f"--plies {plies}: {error}") from None
    try:
        return read_openings(args.openings, args.plies)
    except InputError as error:
        raise CommandError(str(error)) from None


def check_players(players: tuple[Player, Player], openings: list[RecordedGame]) -> None:
    """What a protocol cannot carry, found before any game."""
    for name, chosen in zip("AB", players, strict=True):
        if chosen.protocol == "nboard" and chosen.limit.depth is None and not chosen.limit.seconds:
            raise CommandError(f"{name}: an NBoard engine needs depth=N or time=SECONDS")
        if chosen.protocol == "gtp" and chosen.limit.depth is not None:
            raise CommandError(
                f"{name}: GTP carries no depth; set a GTP engine's depth on its command line"
            )
        if chosen.protocol == "gtp" and any(o.start != Game().start for o in openings):
            raise CommandError(
                f"{name}: a GTP engine is given a game by its moves from the usual start, "
                "and an opening begins from another position"
            )


def open_output(path: str, overwrite: bool) -> IO[str]:
    if Path(path).exists() and not overwrite:
        raise CommandError(f"{path} exists; --overwrite replaces it")
    try:
        return open(path, "w", encoding="utf-8")
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror or error}") from None


class Record:
    """The games of the match, written to the GGF file in the order of their
    numbers as soon as every game before them is written too."""

    def __init__(self, file: IO[str]):
        self.file = file
        self.waiting: dict[int, RecordedGame] = {}
        self.next = 1

    def add(self, number: int, game: RecordedGame) -> None:
        self.waiting[number] = game
        while self.next in self.waiting:
            self._write(self.waiting.pop(self.next))
            self.next += 1

    def finish(self) -> None:
        """Writes the games still waiting for one before them that was not played."""
        for number in sorted(self.waiting):
            self._write(self.waiting.pop(number))
        self.file.close()

    def _write(self, game: RecordedGame) -> None:
        self.file.write(ggf_text(game) + "\n")
        self.file.flush()


def a_score(task: Task, game: RecordedGame) -> float:
    assert game.result is not None
    return game.result.score if task.a_black else -game.result.score


def game_line(task: Task, outcome: Outcome, points: float, played: int, total: int) -> str:
    colour = "black" if task.a_black else "white"
    return (
        f"game {task.number:>3} of {total}, opening {task.opening + 1}, A {colour}: "
        f"A {outcome.a_score:+g} discs; A {points:g} of {played} points"
    )


def interval_text(interval: Interval, percent: bool = False) -> str:
    def shown(value: float) -> str:
        return f"{100 * value:.1f}%" if percent else f"{value:+.2f}"

    if interval.low is None or interval.high is None:
        return shown(interval.mean)
    return f"{shown(interval.mean)} (95% interval {shown(interval.low)} to {shown(interval.high)})"


def _rating(elo: float) -> str:
    return f"{elo:+.0f}" if math.isfinite(elo) else ("+" if elo > 0 else "-") + "infinity"


def summary(result: MatchResult) -> list[str]:
    elo = result.elo()
    lines = [
        f"A won {result.wins}, drew {result.draws}, lost {result.losses} of {result.games} games",
        f"A: {result.points:g} points of {result.games}, {interval_text(result.share, True)}",
        f"A's disc difference a game: {interval_text(result.discs)}",
    ]
    if elo is not None:
        low, high = elo.low, elo.high
        span = "" if low is None or high is None else f" ({_rating(low)} to {_rating(high)})"
        lines.append(f"A's rating against B: {_rating(elo.mean)} Elo{span}")
    if result.pairs >= 2:
        lines.append(f"intervals: {INTERVALS}, {result.pairs} pairs")
    else:
        lines.append("intervals: none, for fewer than two game pairs")
    return lines


def run(args: argparse.Namespace) -> int:
    players = (args.a.with_memory(args.memory), args.b.with_memory(args.memory))
    openings = openings_of(args)
    check_players(players, openings)
    tasks = schedule(len(openings), args.games)
    how = (
        f"the file {args.openings}"
        if args.openings
        else f"{args.plies if args.plies is not None else DEFAULT_PLIES} random plies, "
        f"seed {args.seed}"
    )
    record = Record(open_output(args.output, args.overwrite))
    print(f"A: {players[0].label}\nB: {players[1].label}")
    print(
        f"{len(tasks)} games from {len(openings)} openings ({how}); the games go to {args.output}"
    )
    match = Match(*players, openings, tasks, jobs=args.jobs, timeout=args.timeout)
    outcomes: list[Outcome] = []
    status = EXIT_OK
    try:
        with progress(len(tasks)) as lines, contextlib.closing(match.games()) as games:
            for task, game in games:
                outcome = Outcome(task.number, task.opening, task.a_black, a_score(task, game))
                outcomes.append(outcome)
                record.add(task.number, game)
                points = sum(o.a_points for o in outcomes)
                lines.write(game_line(task, outcome, points, len(outcomes), len(tasks)), sys.stdout)
                lines.update()
    except MatchFailed as failure:
        print(f"quadrel match: {failure}", file=sys.stderr)
        status = EXIT_INCOMPLETE
    except (KeyboardInterrupt, Terminated) as stop:
        status = stopped(stop, None)
    finally:
        record.finish()
    if outcomes:
        print("\n".join(summary(MatchResult.of(outcomes))))
    if len(outcomes) < len(tasks):
        print(f"({len(outcomes)} of {len(tasks)} games played; they are in {args.output})")
    return status


def add_parser(command: CommandAdder) -> None:
    parser = command(
        "match",
        "games between two engines, and the result with its confidence interval",
        "Plays games between engines A and B from varied openings, each opening twice with "
        "the colours swapped, every engine in a process of its own (quadrel's own speak the "
        "NBoard protocol too). Prints a line a game and the result for A: points, the "
        f"average disc difference, with 95% intervals by {INTERVALS}. Each game is saved "
        "as GGF as soon as it ends; Ctrl-C stops the match and keeps the games played.",
        exit_statuses(
            incomplete="an engine failed (it ended, hung or answered what its protocol does "
            "not allow)"
        ),
    )
    parser.add_argument("a", metavar="A", type=player, help=PLAYERS_HELP)
    parser.add_argument("b", metavar="B", type=player, help="the other engine, written as A")
    parser.add_argument(
        "--games",
        type=positive_int,
        help=f"how many games (default: two an opening of --openings, else {DEFAULT_GAMES})",
    )
    parser.add_argument(
        "--openings",
        metavar="FILE",
        help="the openings: GGF games, transcripts a line, OBF positions or a WTHOR .wtb file "
        "(default: random ones)",
    )
    parser.add_argument(
        "--plies",
        type=non_negative_int,
        metavar="N",
        help=f"random openings of N plies (default {DEFAULT_PLIES}); with --openings, each "
        "opening cut to its first N",
    )
    parser.add_argument("--seed", type=int, help="the seed of the random openings")
    parser.add_argument(
        "--jobs", type=positive_int, default=1, help="games played at once (default 1)"
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        default=DEFAULT_OUTPUT,
        help=f"the GGF file of the games (default {DEFAULT_OUTPUT})",
    )
    parser.add_argument("--overwrite", action="store_true", help="replace an existing --output")
    parser.add_argument(
        "--timeout",
        type=positive_float,
        metavar="SECONDS",
        default=DEFAULT_TIMEOUT,
        help="how long an engine may take to answer beyond its time a move (default "
        f"{DEFAULT_TIMEOUT:g}); past it, the engine is ended and the match stops",
    )
    add_memory(parser, "the most memory in MiB the table of each of quadrel's engines takes")
    parser.set_defaults(run=run)

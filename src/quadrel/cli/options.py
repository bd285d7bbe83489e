"""The options several commands share: how hard the engine thinks, the AI data
file, and the table's memory limit."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Protocol

from ..aidata import megabytes_to_bytes
from ..board import Board
from ..endgame import perfect_choice
from ..search import Choice, best_moves, search


class CommandAdder(Protocol):
    """Adds a command: its name, a line for the list of commands, its
    description, and what its --help ends with (by default the exit statuses
    every command has; a command says its own)."""

    def __call__(
        self, name: str, summary: str, description: str, epilog: str = ...
    ) -> argparse.ArgumentParser: ...


# No game has more plies than the empty squares of the start.
MOST_PLIES = 60
# Searches longer than this print a line per finished depth.
LONG_SECONDS = 1.0
LONG_DEPTH = 10
# The table's memory limit unless --memory says otherwise, in MiB: a size a
# game program may take, which the data file then stays near.
DEFAULT_MEMORY = 256


def search_depth(text: str) -> int:
    """A --depth: a whole number from 1, more than a game's plies capped."""
    value = positive_int(text)
    if value > MOST_PLIES:
        print(
            f"note: --depth {value} is more plies than a game has; {MOST_PLIES} is used",
            file=sys.stderr,
        )
    return min(value, MOST_PLIES)


def _whole_number(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {least} or more, got {value}")
    return value


def positive_int(text: str) -> int:
    return _whole_number(text, 1)


def non_negative_int(text: str) -> int:
    return _whole_number(text, 0)


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, got {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be more than 0, got {text}")
    return value


@dataclass
class Strength:
    """How hard the engine thinks: a fixed depth or a time per move, and from
    how many empty squares on it plays perfectly (0: never); a search on a
    time goes no deeper than ``max_depth``."""

    depth: int
    seconds: float | None
    perfect: int = 0
    max_depth: int = MOST_PLIES

    @classmethod
    def of(cls, args: argparse.Namespace) -> Strength:
        return cls(args.depth, args.time, getattr(args, "perfect", 0))

    def capped_for(self, board: Board) -> Strength:
        """This strength for a position, with a depth no deeper than its empty
        squares (a deeper search finds nothing more); says so when it caps."""
        most = max(1, board.empty_count())
        if self.seconds is not None or board.is_over() or self.depth <= most:
            return self
        print(
            f"note: depth {self.depth} is capped at {most}, the empty squares left",
            file=sys.stderr,
        )
        return Strength(most, None, self.perfect)

    @property
    def long(self) -> bool:
        if self.seconds is not None:
            return self.seconds > LONG_SECONDS
        return self.depth > LONG_DEPTH

    def choose(self, board: Board, on_depth: Callable[[Choice], None]) -> Choice:
        """The best moves of a :class:`quadrel.Board`'s side to move: the
        solver's from ``perfect`` empty squares on."""
        exact = perfect_choice(board, self.perfect)
        if exact is not None:
            on_depth(exact)
            return exact
        if self.seconds is not None:
            return best_moves(board, self.seconds, max_depth=self.max_depth, on_depth=on_depth)
        return search(board, self.depth, on_depth=on_depth)


def add_strength(parser: argparse.ArgumentParser, depth: int) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument(
        "--depth",
        type=search_depth,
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


def add_perfect(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--perfect",
        type=non_negative_int,
        metavar="N",
        default=0,
        help="play perfectly (the endgame solver's best move) once at most N empty squares "
        "are left; 14 to 20 answers within a second or so (default 0: never)",
    )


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


def megabytes_budget(text: str) -> float:
    """A memory budget in MiB: a number (no 'none')."""
    value = memory_limit(text)
    if value is None:
        raise argparse.ArgumentTypeError("must be a number of megabytes")
    return value


def add_memory(parser: argparse.ArgumentParser, what: str, required: bool = False) -> None:
    """--memory MB, by default :data:`DEFAULT_MEMORY` (or required)."""
    if not required:
        what += f" (default {DEFAULT_MEMORY} MB; 'none': no limit)"
    parser.add_argument(
        "--memory",
        type=memory_limit,
        metavar="MB",
        default=None if required else DEFAULT_MEMORY,
        required=required,
        help=what,
    )


TABLE_MEMORY = (
    "the most memory in MiB the engine's table takes; when it is full, a new entry "
    "replaces a shallower one, and the data file keeps the deepest entries that fit in "
    "as many MiB"
)
PROCESS_TABLE_MEMORY = (
    "the most memory in MiB the table of each engine process (and of this one) takes; "
    "when it is full, a new entry replaces a shallower one, and the data file keeps the "
    "deepest entries that fit in as many MiB"
)


def data_path(text: str) -> str | None:
    """A --data: a path, or 'none' for no data file at all."""
    return None if text.strip().lower() == "none" else text


def add_data(parser: argparse.ArgumentParser, default: Path | None) -> None:
    parser.add_argument(
        "--data",
        type=data_path,
        metavar="PATH",
        default=None if default is None else str(default),
        help="AI data file, loaded at the start and saved afterwards, merged with "
        "what other processes saved to it meanwhile"
        + (
            " (default: none, nothing is kept)"
            if default is None
            else f" (default {default}; 'none': keep nothing, play without learning)"
        ),
    )
    parser.add_argument(
        "--force", action="store_true", help="replace a --data file that is not usable AI data"
    )

"""quadrel best: the best moves of a position given as text."""

from __future__ import annotations

import argparse
import contextlib
import sys
from typing import BinaryIO, TextIO

from ..board import Board
from ..notation import parse_position, parse_side
from ..search import Analysis, Choice, analyse
from .data import open_store_of, save_store, stopped
from .options import (
    TABLE_MEMORY,
    CommandAdder,
    Strength,
    add_data,
    add_memory,
    add_perfect,
    add_strength,
)
from .output import VALUES, Progress, show
from .status import EXIT_OK, CommandError, Terminated, data_statuses, ignore_further_stops

# A position takes a few hundred bytes: an input larger than this holds
# something else, and is not read further (/dev/zero never ends).
MOST_POSITION_BYTES = 1 << 16


def _opened(name: str | None) -> contextlib.AbstractContextManager[BinaryIO | TextIO]:
    """The input, FILE or (for none or '-') standard input, left open: its
    bytes, or the text of a text stream a program put in its place."""
    if name in (None, "-"):
        return contextlib.nullcontext(getattr(sys.stdin, "buffer", sys.stdin))
    return open(str(name), "rb")


def read_position(name: str | None) -> str:
    label = "standard input" if name in (None, "-") else str(name)
    try:
        with _opened(name) as stream:
            data = stream.read(MOST_POSITION_BYTES + 1)
    except IsADirectoryError:
        raise CommandError(f"{name} is a directory, not a position") from None
    except OSError as error:
        raise CommandError(f"cannot read {name}: {error.strerror}") from None
    if len(data) > MOST_POSITION_BYTES:
        raise CommandError(
            f"{label} holds more than a position: one takes a few hundred bytes, and "
            f"more than {MOST_POSITION_BYTES} are not read"
        )
    if isinstance(data, str):
        return data
    try:
        return data.decode("utf-8-sig")  # a byte-order mark at the start is skipped
    except UnicodeDecodeError:
        raise CommandError(
            f"{label} is not a text file; a position is 8 lines of '.', 'X' and 'O'"
        ) from None


def read_board(args: argparse.Namespace) -> Board:
    """The position of FILE (or standard input), its side to move named there
    or by --player."""
    player = None if args.player is None else parse_side(args.player)
    try:
        return parse_position(read_position(args.file), player)
    except ValueError as error:
        hint = " or give --player" if player is None and "no side to move" in str(error) else ""
        raise CommandError(f"{error}{hint}") from None


def add_position(parser: argparse.ArgumentParser) -> None:
    """FILE and --player, as best and solve read a position."""
    parser.add_argument(
        "file",
        nargs="?",
        metavar="FILE",
        help="the position: 8 lines of '.', 'X' (black) and 'O' (white), or its 64 cells "
        "on one line, perhaps followed by the side to move (X or O); '-' or none: "
        "standard input",
    )
    parser.add_argument(
        "--player",
        choices=["black", "white"],
        help="the side to move, when the position does not name it",
    )


def run(args: argparse.Namespace) -> int:
    board = read_board(args)
    player = board.turn
    store = open_store_of(args)
    strength = Strength.of(args).capped_for(board)
    progress = Progress(strength.long)
    result: Choice | Analysis
    try:
        if args.all:
            result = analyse(
                board,
                None if strength.seconds else strength.depth,
                seconds=strength.seconds,
                on_depth=progress,
            )
        else:
            result = strength.choose(board, progress)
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


def add_parser(command: CommandAdder) -> None:
    best = command(
        "best",
        "best moves of a position given as text",
        "Reads a position from FILE or standard input and prints every best move and the value.",
        f"{VALUES}\n\n{data_statuses()}",
    )
    add_position(best)
    best.add_argument("--all", action="store_true", help="every legal move with its own value")
    add_strength(best, 8)
    add_perfect(best)
    add_data(best, None)
    add_memory(best, TABLE_MEMORY)
    best.set_defaults(run=run)

"""The quadrel command: play against the engine, watch it play itself, ask it
for the best moves of a position, analyse many positions and games, look into
AI data files and merge them.

Each command (or family of commands) has a module with ``add_parser()``,
which adds its parser with the function that runs it; :mod:`.options` holds
the options they share, :mod:`.output` what they print, :mod:`.data` the AI
data file of a command, and :mod:`.status` how a command ends.
"""

from __future__ import annotations

import argparse
import contextlib
import signal
import sys
import textwrap
from collections.abc import Sequence

from .._version import version
from ..aidata import table_limit
from . import analyse, best, files, gtp, match, nboard, play, serve, solve
from .data import forget_opened, last_opened, save_opened_quietly, stopped
from .output import warnings_as_notes
from .status import (
    EXIT_CLOSED_PIPE,
    CommandError,
    Terminated,
    exit_statuses,
    quiet_output,
    stops_raise,
)

COMMANDS = (play, best, solve, files, analyse, serve, nboard, gtp, match)
EPILOG = "Each command's --help tells its options, how it shows values, and its exit statuses."
# A command that says nothing of its own exit statuses has those of every command.
STATUSES = exit_statuses()


class ParagraphFormatter(argparse.HelpFormatter):
    """Fills each paragraph of a description or epilog to the terminal's width
    and keeps the blank lines between them (argparse's own formatter would
    run the paragraphs together; the raw one leaves long lines to the
    terminal to break anywhere)."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return "\n\n".join(
            textwrap.fill(
                " ".join(paragraph.split()), width, initial_indent=indent, subsequent_indent=indent
            )
            for paragraph in text.split("\n\n")
        )


def build_parser() -> argparse.ArgumentParser:
    formatter = ParagraphFormatter
    parser = argparse.ArgumentParser(
        prog="quadrel",
        description=__doc__.split("\n\n")[0],
        epilog=EPILOG,
        formatter_class=formatter,
    )
    parser.add_argument("--version", action="version", version=f"quadrel {version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(
        name: str, summary: str, description: str, epilog: str = STATUSES
    ) -> argparse.ArgumentParser:
        return commands.add_parser(
            name, help=summary, description=description, epilog=epilog, formatter_class=formatter
        )

    for module in COMMANDS:
        module.add_parser(command)
    return parser


def engine_memory(args: argparse.Namespace) -> contextlib.AbstractContextManager[None]:
    """The process's table held to the command's --memory while it runs (merge
    and compact apply theirs to the files they write); a program that calls
    main() gets its own limit back afterwards."""
    if args.command in ("merge", "compact") or not hasattr(args, "memory"):
        return contextlib.nullcontext()
    return table_limit(args.memory)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    previous_int = signal.getsignal(signal.SIGINT)
    try:
        with stops_raise(), engine_memory(args), warnings_as_notes():
            try:
                result: int = args.run(args)
            except BrokenPipeError:  # the reader went away, as with `quadrel selfplay | head`
                # Saved under the command's memory limit, as a save of its own would be.
                quiet_output()
                save_opened_quietly()
                return EXIT_CLOSED_PIPE
    except CommandError as error:
        print(f"quadrel {args.command}: {error}", file=sys.stderr)
        return error.status
    except (KeyboardInterrupt, Terminated) as stop:
        # A stop the command's own code did not see (one that came as it
        # opened its data file, or as it began to end) saves all the same.
        return stopped(stop, last_opened())
    finally:
        forget_opened()
        signal.signal(signal.SIGINT, previous_int)
    return result


__all__ = ["build_parser", "main"]

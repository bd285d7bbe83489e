"""How a command ends: its exit statuses, the one-line error that ends it,
and Ctrl-C and SIGTERM, after which it saves what it learnt."""

from __future__ import annotations

import contextlib
import signal
from collections.abc import Iterator
from types import FrameType

EXIT_OK = 0
# info: the file does not load; merge: an input was skipped; analyse: an item was not analysed
EXIT_INCOMPLETE = 1
EXIT_USAGE = 2  # a problem with the command line or a file it names; nothing was done
EXIT_NOT_SAVED = 3  # the work was done but the AI data could not be saved
EXIT_INTERRUPTED = 130  # Ctrl-C; the AI data was saved
EXIT_TERMINATED = 143  # SIGTERM; the AI data was saved
EXIT_CLOSED_PIPE = 141  # the output's reader went away (as SIGPIPE would); the AI data was saved

EXIT_STATUSES = f"""\
exit status: {EXIT_OK} done; {EXIT_INCOMPLETE} info: the file does not load, merge: an input
was skipped, analyse: some items were not analysed; {EXIT_USAGE} a problem with the command
line or a file it names (nothing done); {EXIT_NOT_SAVED} the AI data could not be saved;
{EXIT_INTERRUPTED} interrupted by Ctrl-C, {EXIT_TERMINATED} by SIGTERM, {EXIT_CLOSED_PIPE} the
output's reader went away (all three save the AI data first)."""


class Terminated(BaseException):
    """SIGTERM, raised where the program is, like KeyboardInterrupt for Ctrl-C."""


class CommandError(Exception):
    """A problem said in one line, with the exit status it ends the command with."""

    def __init__(self, message: str, status: int = EXIT_USAGE):
        super().__init__(message)
        self.status = status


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


def ignore_further_stops() -> None:
    """After a first Ctrl-C or SIGTERM, the command saves and ends; further ones
    would only cut that short."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

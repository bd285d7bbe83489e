"""How a command ends: its exit statuses, the one-line error that ends it,
and Ctrl-C, SIGTERM and SIGHUP, after which it saves what it learnt."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
from collections.abc import Iterator
from types import FrameType

from .._signals import STOP_SIGNALS

EXIT_OK = 0
# info: the file does not load; merge: an input was skipped; analyse: an item was not analysed
EXIT_INCOMPLETE = 1
EXIT_USAGE = 2  # a problem with the command line or a file it names; nothing was done
EXIT_NOT_SAVED = 3  # the work was done but the AI data could not be saved
EXIT_HUNG_UP = 129  # SIGHUP (the terminal closed); the AI data was saved
EXIT_INTERRUPTED = 130  # Ctrl-C; the AI data was saved
EXIT_TERMINATED = 143  # SIGTERM; the AI data was saved
EXIT_CLOSED_PIPE = 141  # the output's reader went away (as SIGPIPE would); the AI data was saved

# What exit status 3 means for a command that keeps AI data.
AI_DATA_NOT_SAVED = "the work was done but the AI data could not be saved"


def exit_statuses(
    *, incomplete: str | None = None, not_saved: str | None = None, saves_data: bool = False
) -> str:
    """The exit statuses of a command, for its --help: those of every command
    (done, a problem found before any work, and the stops), with
    ``incomplete`` saying when it exits with 1, ``not_saved`` what could not be
    written when it exits with 3, and ``saves_data`` whether a stop saves the
    AI data first."""
    statuses = [f"{EXIT_OK} done"]
    if incomplete is not None:
        statuses.append(f"{EXIT_INCOMPLETE} {incomplete}")
    statuses.append(
        f"{EXIT_USAGE} a problem with the command line or a file it names (nothing done)"
    )
    if not_saved is not None:
        statuses.append(f"{EXIT_NOT_SAVED} {not_saved}")
    statuses.append(
        f"{EXIT_INTERRUPTED} interrupted by Ctrl-C, {EXIT_TERMINATED} by SIGTERM, {EXIT_HUNG_UP} "
        f"by SIGHUP (the terminal closed), {EXIT_CLOSED_PIPE} the output's reader went away"
        + (" (all four save the AI data first)" if saves_data else "")
    )
    return "exit status: " + "; ".join(statuses) + "."


def data_statuses(incomplete: str | None = None) -> str:
    """The exit statuses of a command that loads and saves AI data (--data)."""
    return exit_statuses(incomplete=incomplete, not_saved=AI_DATA_NOT_SAVED, saves_data=True)


# How a command stopped by a signal says so, and its exit status.
STOPS: dict[int, tuple[str, int]] = {
    signal.SIGINT: ("Interrupted", EXIT_INTERRUPTED),
    signal.SIGTERM: ("Terminated", EXIT_TERMINATED),
    signal.SIGHUP: ("Hung up", EXIT_HUNG_UP),
}


class Terminated(BaseException):
    """SIGTERM or SIGHUP, raised where the program is, like KeyboardInterrupt
    for Ctrl-C; ``signum`` says which."""

    def __init__(self, signum: int = signal.SIGTERM):
        super().__init__(signum)
        self.signum = signum


def signal_of(stop: BaseException) -> int:
    """The signal that stopped the command: SIGINT for KeyboardInterrupt."""
    return stop.signum if isinstance(stop, Terminated) else signal.SIGINT


class CommandError(Exception):
    """A problem said in one line, with the exit status it ends the command with."""

    def __init__(self, message: str, status: int = EXIT_USAGE):
        super().__init__(message)
        self.status = status


@contextlib.contextmanager
def stops_raise() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Terminated in the main thread, so that a command
    can save what it has learnt before it ends. After SIGHUP, output to the
    terminal that closed goes nowhere: every write to it would fail."""

    def handler(signum: int, frame: FrameType | None) -> None:
        if signum == signal.SIGHUP:
            silence_gone_output()
        raise Terminated(signum)

    raised = (signal.SIGTERM, signal.SIGHUP)
    previous = {signum: signal.signal(signum, handler) for signum in raised}
    try:
        yield
    finally:
        for signum, handler_before in previous.items():
            signal.signal(signum, handler_before)


def silence_gone_output() -> None:
    """Standard output and error go nowhere from now on where they cannot be
    written any more (a terminal that hung up fails even a write of nothing),
    so that the command can still save and end, and the interpreter end
    without complaining about what it could not flush."""
    for fd in (1, 2):
        try:
            os.write(fd, b"")
        except OSError:
            send_nowhere(fd)


def send_nowhere(fd: int) -> None:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def ignore_further_stops() -> None:
    """After a first Ctrl-C, SIGTERM or SIGHUP, the command saves and ends;
    further ones would only cut that short."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


def quiet_output() -> None:
    """Standard output goes nowhere from now on: its reader is gone, and the
    interpreter would complain at exit while flushing what is left."""
    send_nowhere(sys.stdout.fileno())

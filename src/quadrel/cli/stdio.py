"""The engine on standard input and output, as the engine protocols run it
(quadrel nboard, quadrel gtp): lines in, lines out at once, a search that a
line of the protocol's stops, and the AI data file saved at the end and when
the engine is stopped.

A search holds the interpreter lock until it ends, so no thread could read
standard input meanwhile; but the engine polls for signals as it searches.
While a search runs, a timer signal looks every few milliseconds whether a
line has come, and raises :class:`Interrupted` in the search when the line
is one that stops it (the search ends where it is, as on Ctrl-C, and the
deepest depth it finished is its answer); other lines wait their turn.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import os
import select
import signal
import sys
from collections.abc import Callable
from types import FrameType
from typing import Protocol, TextIO, TypeAlias

from .._signals import call_with_signals_held
from ..datafile import DataStore
from .data import open_store_of, save_store, stopped
from .options import positive_float, search_depth
from .status import EXIT_OK, Terminated

# The longest line read: a longer one is refused whole, never held.
MAX_LINE = 1 << 20
# How often a running search looks for a line that stops it.
POLL_SECONDS = 0.02
_READ_SIZE = 1 << 16
# The solver plays from at most this many empty squares on: a fraction of a
# second on most positions.
MOST_PERFECT = 18
# The part of a move's share of the clock it thinks for: the rest is what
# reading, writing and the program on the other side take.
CLOCK_SHARE = 0.9


def perfect_for(depth: int) -> int:
    """From how many empty squares on an engine of a midgame ``depth`` plays
    the endgame perfectly: twice the depth, at most :data:`MOST_PERFECT`."""
    return min(2 * depth, MOST_PERFECT)


class LineTooLong(Exception):
    """A line of more than :data:`MAX_LINE` characters; ``start`` is its
    beginning."""

    def __init__(self, start: str):
        super().__init__(f"a line of more than {MAX_LINE} characters")
        self.start = start


class Interrupted(BaseException):
    """A line that stops the running search has come (or the input ended).
    Like KeyboardInterrupt, no ``except Exception`` takes it."""


class Input:
    """The lines of a file descriptor (standard input), read as they come:
    UTF-8 (a byte that is not is replaced), line ends left out."""

    def __init__(self, fd: int = 0):
        self.fd = fd
        self.ended = False
        self._partial = bytearray()
        self._skipping = False  # the rest of a line too long to keep
        self._lines: collections.deque[str | LineTooLong] = collections.deque()

    def line(self) -> str | None:
        """The next line, waiting for it; None once the input has ended.
        LineTooLong for a line too long to read (the next call goes on with
        the line after it)."""
        while not self._lines and not self.ended:
            self._read(os.read(self.fd, _READ_SIZE))
        if not self._lines:
            return None
        line = self._lines.popleft()
        if isinstance(line, LineTooLong):
            raise line
        return line

    def poll(self) -> None:
        """Takes in what has come, without waiting."""
        while not self.ended and select.select([self.fd], [], [], 0)[0]:
            self._read(os.read(self.fd, _READ_SIZE))

    def waiting(self) -> list[str]:
        """The whole lines read and not taken yet (a line too long as ``""``)."""
        return [line if isinstance(line, str) else "" for line in self._lines]

    def take(self, wanted: Callable[[str], bool]) -> bool:
        """Takes out the first waiting line that is ``wanted``; whether there was one."""
        for index, line in enumerate(self._lines):
            if isinstance(line, str) and wanted(line):
                del self._lines[index]
                return True
        return False

    def _read(self, data: bytes) -> None:
        if not data:
            self.ended = True
            if self._partial and not self._skipping:
                self._lines.append(self._text(bytes(self._partial)))
            self._partial.clear()
            return
        *whole, rest = data.split(b"\n")
        for piece in whole:
            if self._skipping:
                self._skipping = False
            else:
                self._lines.append(self._text(bytes(self._partial + piece)))
            self._partial.clear()
        if not self._skipping:
            self._partial += rest
            if len(self._partial) > MAX_LINE:
                start = bytes(self._partial[:80]).decode("utf-8", "replace")
                self._lines.append(LineTooLong(start))
                self._partial.clear()
                self._skipping = True

    @staticmethod
    def _text(data: bytes) -> str:
        return data.decode("utf-8", "replace").removesuffix("\r")


# Whether what has come on the input stops the running work.
StopRule: TypeAlias = Callable[["Input"], bool]


class _Poll:
    """The timer of one stoppable piece of work: armed while it runs."""

    def __init__(self, source: Input, stops: StopRule):
        self.source = source
        self.stops = stops
        self.armed = True

    def look(self, signum: int, frame: FrameType | None) -> None:
        if not self.armed:  # a tick that came as the work ended
            signal.setitimer(signal.ITIMER_REAL, 0)
            return
        self.source.poll()
        if self.stops(self.source):
            self.armed = False  # one interrupt only, never one in the code that ends the work
            raise Interrupted


def until_stopped[T](source: Input, stops: StopRule, work: Callable[[], T]) -> T | None:
    """``work()``, or None when what comes on ``source`` first is what
    ``stops`` says stops it (a line it waits for, the end of the input): the
    work is stopped where it is. The lines stay in ``source`` for the caller
    to read."""
    source.poll()
    if stops(source):
        return None
    poll = _Poll(source, stops)
    previous = signal.signal(signal.SIGALRM, poll.look)
    try:
        signal.setitimer(signal.ITIMER_REAL, POLL_SECONDS, POLL_SECONDS)
        return work()
    except Interrupted:
        return None
    finally:
        poll.armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Output:
    """The protocol's lines on standard output, each written whole and at
    once; notes for people on standard error."""

    def __init__(self, name: str):
        self.name = name

    def send(self, line: str) -> None:
        """Writes a line."""
        self.write(line + "\n")

    def write(self, text: str) -> None:
        """Writes ``text`` and flushes it, holding the search's timer back so
        that no interrupt cuts it in two."""
        call_with_signals_held((signal.SIGALRM,), _write, sys.stdout, text)

    def note(self, text: str) -> None:
        call_with_signals_held((signal.SIGALRM,), _write, sys.stderr, f"{self.name}: {text}\n")


def _write(stream: TextIO, text: str) -> None:
    stream.write(text)
    stream.flush()


def add_level(parser: argparse.ArgumentParser, depth: int, depth_help: str, time_help: str) -> None:
    """--depth N or --time SECONDS: the engine's level until the protocol sets
    one."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument(
        "--depth", type=search_depth, default=depth, help=f"{depth_help} (default {depth})"
    )
    group.add_argument("--time", type=positive_float, metavar="SECONDS", help=time_help)


def save_quietly(store: DataStore | None) -> None:
    """Saves the AI data; what the save has to say goes to standard error,
    since standard output is the protocol's."""
    with contextlib.redirect_stdout(sys.stderr):
        save_store(store)


class Session(Protocol):
    """One protocol's session: it answers the lines of its input until the
    input ends or it is told to quit."""

    def run(self) -> None: ...


SessionMaker: TypeAlias = Callable[[Input, Output, argparse.Namespace, DataStore | None], Session]


def serve(args: argparse.Namespace, session: SessionMaker, name: str) -> int:
    """Runs a protocol's session on standard input and output (notes on
    standard error headed ``name``), with the command's AI data: opened
    first (a problem with it ends the command before any line is read),
    saved when the session ends, and on Ctrl-C, SIGTERM and SIGHUP."""
    store = open_store_of(args)
    try:
        session(Input(sys.stdin.fileno()), Output(name), args, store).run()
        save_quietly(store)
    except (KeyboardInterrupt, Terminated) as stop:
        with contextlib.redirect_stdout(sys.stderr):
            return stopped(stop, store)
    return EXIT_OK


__all__ = [
    "CLOCK_SHARE",
    "MAX_LINE",
    "MOST_PERFECT",
    "Input",
    "Interrupted",
    "LineTooLong",
    "Output",
    "Session",
    "SessionMaker",
    "StopRule",
    "add_level",
    "perfect_for",
    "save_quietly",
    "serve",
    "until_stopped",
]

"""The input of quadrel analyse: files of positions and games, and standard
input, read as the work goes on.

A regular file is read through once before any work, so that every problem
in it is said at once and nothing is done (exit status 2), and read again
as the work goes on. Standard input and other streams (a pipe, a device) are
read once, as the work goes on: a problem there ends the reading, the items
before it are analysed, and the command says where it stopped (exit status
1); a problem before the first item is said as a file's is. Either way what
is held at a time is a few lines and the items being analysed, whatever the
input's size (see :func:`quadrel.batch.items.read_items`).
"""

from __future__ import annotations

import contextlib
import os
import stat
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TextIO

from ..batch.items import InputProblem, Item, read_items, text_stream
from ..batch.tasks import task_count
from .resume import Resumption
from .status import CommandError

# Problems in the input shown before the rest are only counted.
SHOWN_PROBLEMS = 20


@dataclass(frozen=True)
class _Source:
    name: str  # as given ('-': standard input)
    label: str  # as messages name it
    regular: bool  # a regular file, read through before any work


def _source(name: str) -> _Source:
    if name == "-":
        binary = getattr(sys.stdin, "buffer", None)  # none: a text stream in its place
        regular = binary is not None and binary.seekable()
        if regular:
            regular = stat.S_ISREG(os.fstat(sys.stdin.fileno()).st_mode)
        return _Source(name, "<stdin>", regular)
    try:
        info = os.stat(name)
    except OSError as error:
        raise CommandError(f"cannot read {name}: {error.strerror}") from None
    if stat.S_ISDIR(info.st_mode):
        raise CommandError(f"{name} is a directory, not a file of positions and games")
    return _Source(name, name, stat.S_ISREG(info.st_mode))


@contextlib.contextmanager
def _text_of(source: _Source) -> Iterator[TextIO]:
    """The source opened as text, from its start (standard input from where
    this command found it)."""
    if source.name != "-":
        with open(source.name, "rb") as file:
            yield text_stream(file)
        return
    binary = getattr(sys.stdin, "buffer", None)
    if binary is None:  # a text stream a program put in its place
        yield sys.stdin
        return
    start = binary.tell() if source.regular else 0
    text = text_stream(binary)
    try:
        yield text
    finally:
        text.detach()  # standard input stays open
        if source.regular:
            binary.seek(start)


class Input:
    """The items of the input files (or standard input) in order. With a
    Resumption, the items OUT holds already are left out, and each item is
    held to what OUT says it is."""

    def __init__(self, files: Sequence[str], player: int | None, resumption: Resumption | None):
        self.sources = [_source(name) for name in files or ["-"]]
        self.player = player
        self.resumption = resumption
        self.done: dict[int, bytes] = {} if resumption is None else resumption.done
        # Once the regular files are read through, when every source is one:
        self.todo_items: int | None = None  # the items to analyse
        self.todo_tasks: int | None = None  # and their tasks
        self.stopped: InputProblem | None = None  # what ended the reading of a stream
        self.numbers: dict[int, int] = {}  # the item numbers (from 1) of the items handed out

    @property
    def streamed(self) -> bool:
        """Whether a source is read as it comes (and may keep the run waiting)."""
        return not all(source.regular for source in self.sources)

    def check(self) -> None:
        """Reads the regular files through: CommandError listing every problem in
        them (up to SHOWN_PROBLEMS), or with what holds OUT from going on."""
        problems: list[str] = []
        counted = 0
        index: int | None = 0  # of the next item, while every source before is a file
        items = tasks = 0
        resumed: str | None = None
        for source in self.sources:
            if not source.regular:
                index = None
                continue
            for read in self._read(source):
                if isinstance(read, InputProblem):
                    counted += 1
                    if len(problems) < SHOWN_PROBLEMS:
                        problems.append(read.text)
                    continue
                if index is not None:
                    resumed = resumed or self._resume_problem(index, read)
                    if index not in self.done:
                        items += 1
                        tasks += task_count(read)
                    index += 1
        if counted > len(problems):
            problems.append(f"and {counted - len(problems)} more problems")
        if problems:
            raise CommandError("\nquadrel analyse: ".join(problems))
        if index is not None:
            resumed = resumed or (
                None if self.resumption is None else self.resumption.beyond(index)
            )
            self.todo_items, self.todo_tasks = items, tasks
        if resumed is not None:
            raise CommandError(resumed)

    def _read(self, source: _Source) -> Iterator[Item | InputProblem]:
        with _text_of(source) as text:
            yield from read_items(text.readline, source.label, self.player)

    def _resume_problem(self, index: int, item: Item) -> str | None:
        return None if self.resumption is None else self.resumption.problem_with(index, item)

    def todo(self) -> Iterator[Item]:
        """The items to analyse, as they are read; the number of each, in the
        order they are given, is in ``numbers`` until it is taken out. A
        problem ends them (``stopped``)."""
        index = 0
        handed_out = 0
        for source in self.sources:
            try:
                for read in self._read(source):
                    if isinstance(read, InputProblem):
                        self.stopped = read
                        return
                    if said := self._resume_problem(index, read):
                        self.stopped = InputProblem(said)
                        return
                    if index not in self.done:
                        self.numbers[handed_out] = index + 1
                        handed_out += 1
                        yield read
                    index += 1
            except OSError as error:
                self.stopped = InputProblem(f"cannot read {source.label}: {error.strerror}")
                return
        if self.resumption is not None and (said := self.resumption.beyond(index)):
            self.stopped = InputProblem(said)

    @property
    def stop_said(self) -> str | None:
        """What the command says of a problem that ended the reading."""
        if self.stopped is None:
            return None
        if self.stopped.last:
            return self.stopped.text
        return f"{self.stopped.text}; the input is not read further"


__all__ = ["SHOWN_PROBLEMS", "Input"]

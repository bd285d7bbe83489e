"""The unit of work a batch hands to a worker process, whether of the local
pool or of a Dask cluster: one position to analyse, starting from exactly
the snapshot of the AI data the batch took.

A worker process loads the snapshot once, for its first task. Each task then
runs as a task of the table (``begin_task``/``end_task`` of the engine): the
table notes what the task stores and is put back afterwards, memory and all,
so the next task starts from exactly what the load left, at a cost of the
task's own entries rather than a load of the whole snapshot. What the task
stored goes back to the batch as a small AI data file of its own entries.
When a task grew the table, which cannot be undone, the next one loads the
snapshot again, with room made for a task's entries from then on.

The batch's own process holds what the snapshot holds, so it runs a task
itself first when the table answers it at once (RunHere): with the answers
in the AI data, no worker need load the snapshot at all.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import dataclass

from .._native import native
from ..aidata import megabytes_to_bytes, set_table_limit
from ..board import Board
from ..endgame import Solution, solve
from ..search import Analysis, _analyse_once, analyse
from .items import Item, PositionItem, Turn


@dataclass(frozen=True)
class Settings:
    """What every task of a batch is asked: a depth or a time budget, whether
    to hand back what it learnt, the table's limit in the task's process
    (MiB), and up to how many empty squares a position is solved too."""

    depth: int | None
    seconds: float | None
    learn: bool
    memory: float | None = None
    exact: int = 0


@dataclass(frozen=True)
class Task:
    """One position to analyse (its board holds the side to move); ``key`` is
    (item, turn) in the batch."""

    key: tuple[int, int]
    board: Board
    settings: Settings


@dataclass(frozen=True)
class TaskResult:
    key: tuple[int, int]
    analysis: Analysis
    seconds: float
    # The entries the task stored, as an AI data file: its path when the task
    # wrote it where the batch reads it, or its bytes; None when it stored
    # nothing new (or could not hand it back: learn_problem says why).
    learnt: str | bytes | None
    learn_problem: str | None = None
    solution: Solution | None = None  # the position solved, with every move's score


@dataclass(frozen=True)
class TaskFailure:
    key: tuple[int, int]
    reason: str


Outcome = TaskResult | TaskFailure


def analyse_task(task: Task, snapshot: str, learnt_directory: str | None = None) -> TaskResult:
    """Runs a task in this process on the table as the snapshot left it
    (loaded for the first task), analyses, and (when the task is to learn)
    hands back the entries it stored as an AI data file, written to
    ``learnt_directory`` or else as bytes."""
    settings = task.settings
    _begin(snapshot, settings.memory)
    try:
        started = time.perf_counter()
        result = analyse(task.board, settings.depth, seconds=settings.seconds)
        solution = None
        if task.board.empty_count() <= settings.exact:
            solution = solve(task.board, every_move=True)
        seconds = time.perf_counter() - started
    except BaseException:
        _end(None)
        raise
    if not settings.learn:
        _end(None)
        return TaskResult(task.key, result, seconds, None, solution=solution)
    directory = learnt_directory or os.path.dirname(snapshot)
    return _handed_back(task, result, seconds, solution, directory, _end, learnt_directory is None)


def _handed_back(
    task: Task,
    analysis: Analysis,
    seconds: float,
    solution: Solution | None,
    directory: str,
    end: Callable[[str], int],
    as_bytes: bool,
) -> TaskResult:
    """The result of a task that learns: ``end`` ends the task, writing what
    it stored to the path it is given, which the result hands back (its
    bytes when ``as_bytes``); nothing when it stored nothing new."""
    path = os.path.join(directory, f"learnt-{task.key[0]}-{task.key[1]}-{os.getpid()}.qdat")
    try:
        if end(path) == 0:  # nothing new: the table held every answer
            os.unlink(path)
            return TaskResult(task.key, analysis, seconds, None, solution=solution)
        learnt: str | bytes = _taken(path) if as_bytes else path
    except OSError as error:  # the analysis stands all the same
        problem = error.strerror or str(error)
        return TaskResult(task.key, analysis, seconds, None, problem, solution)
    return TaskResult(task.key, analysis, seconds, learnt, solution=solution)


# A task the batch's process tries itself must be done within this many
# seconds (a depth-8 analysis whose answers the table holds takes about a
# millisecond, one it must search 20 to 100); after this many that were not,
# the rest go to the workers at once.
_HERE_SECONDS = 0.005
_HERE_MISSES = 2


class RunHere:
    """Runs a batch's tasks in this process while the table answers them at
    once. This process's AI data must be what the batch's ``snapshot``
    holds, held to the same memory limit: each task then starts from exactly
    what a worker would start from, and is put back afterwards as a worker's
    is. A task that is not done within ``_HERE_SECONDS`` is put back and
    left to the workers, as is every task once ``_HERE_MISSES`` were. A task
    that grew the table cannot be put back: the snapshot is loaded again,
    and the workers take the rest. Only batches to a depth (whose output is
    the same wherever a task runs) and positions not to be solved run here."""

    def __init__(self, settings: Settings, snapshot: str):
        wanted = None if settings.memory is None else megabytes_to_bytes(settings.memory)
        self.settings = settings
        self.snapshot = snapshot
        self.active = settings.depth is not None and native.table_info().limit == wanted
        self.misses = 0

    def retire(self) -> None:
        """No more tasks run here: the table may hold more than the snapshot
        from now on."""
        self.active = False

    def run(self, task: Task) -> TaskResult | None:
        """The task's result, or None when it is left to the workers."""
        settings = self.settings
        if not self.active or settings.depth is None or task.board.empty_count() <= settings.exact:
            return None
        native.begin_task()
        try:
            started = time.perf_counter()
            analysis = _analyse_once(task.board, settings.depth, time.monotonic() + _HERE_SECONDS)
            seconds = time.perf_counter() - started
        except native.DeadlinePassed:
            self._end(None)
            self.misses += 1
            self.active = self.misses < _HERE_MISSES
            return None
        except BaseException:
            self._end(None)
            raise
        if not settings.learn:
            self._end(None)
            return TaskResult(task.key, analysis, seconds, None)
        directory = os.path.dirname(self.snapshot)
        return _handed_back(task, analysis, seconds, None, directory, self._end, False)

    def _end(self, path: str | None) -> int:
        restored = False  # also when the write fails: the table may not be put back
        try:
            end = native.end_task(path)
            restored = end.restored
        finally:
            if not restored:
                self.active = False
                load_only(self.snapshot)
        return end.entries


def load_only(path: str) -> None:
    """This process's AI data becomes exactly the batch's snapshot at
    ``path``, a table image: the same entries in the same places, under the
    same memory limit, as the batch's table held when it took it."""
    outcome = native.load_image(os.fsencode(path))
    if outcome.problem is not None:
        raise RuntimeError(f"the batch's snapshot cannot be used: {outcome.problem}")


# What this process's table holds between tasks: the snapshot it was loaded
# from (path, device, inode, size, time) and the memory limit, or None when
# it holds anything else. And the room made for a task's entries, once a
# task has grown the table.
_held: tuple[object, ...] | None = None
_room = 0
# The least room made then: a depth-8 analysis stores some 10^5 entries.
_LEAST_ROOM = 1 << 18


def _begin(snapshot: str, memory: float | None) -> None:
    """Starts a task on the table as loaded from ``snapshot``, loading it
    unless it is what the table holds."""
    global _held
    info = os.stat(snapshot)
    wanted = (snapshot, info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, memory)
    if _held != wanted:
        _held = None
        load_only(snapshot)
        if native.table_info().limit != (None if memory is None else megabytes_to_bytes(memory)):
            set_table_limit(memory)  # shrinks it the same way in every worker
        _held = wanted
    native.begin_task(_room)


def _end(path: str | None) -> int:
    """Ends the task, putting the table back, and writes what it stored to
    ``path`` (None: nothing is written); returns how many entries that is."""
    global _held, _room
    try:
        end = native.end_task(path)
    except BaseException:  # a write that failed, say: the next task loads again
        _held = None
        raise
    if not end.restored:
        _held = None
        _room = max(2 * _room, 2 * end.entries, _LEAST_ROOM)
    return end.entries


def _taken(path: str) -> bytes:
    """The file's bytes; the file is removed."""
    try:
        with open(path, "rb") as file:
            return file.read()
    finally:
        os.unlink(path)


def task_count(item: Item) -> int:
    """How many tasks :func:`item_tasks` makes of an item."""
    return 1 if isinstance(item, PositionItem) else len(item.moves)


def item_tasks(index: int, item: Item, settings: Settings) -> tuple[list[Task], list[Turn]]:
    """The tasks of the batch's item ``index``: a position is one, a game one
    per move (its turns, given too, make its report)."""
    if isinstance(item, PositionItem):
        return [Task((index, 0), item.board, settings)], []
    turns = item.turns()
    return [Task((index, n), turn.board, settings) for n, turn in enumerate(turns)], turns


__all__ = [
    "Outcome",
    "RunHere",
    "Settings",
    "Task",
    "TaskFailure",
    "TaskResult",
    "analyse_task",
    "item_tasks",
    "load_only",
    "task_count",
]

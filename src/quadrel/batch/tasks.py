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
"""

from __future__ import annotations

import os
import time
from collections.abc import Sequence
from dataclasses import dataclass

from .._native import native
from ..aidata import init, set_table_limit, start_fresh
from ..board import Board
from ..endgame import Solution, solve
from ..search import Analysis, analyse
from .items import Item, PositionItem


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
    path = os.path.join(directory, f"learnt-{task.key[0]}-{task.key[1]}-{os.getpid()}.qdat")
    try:
        if _end(path) == 0:  # nothing new: the table held every answer
            os.unlink(path)
            return TaskResult(task.key, result, seconds, None, solution=solution)
        learnt: str | bytes = path if learnt_directory is not None else _taken(path)
    except OSError as error:  # the analysis stands all the same
        problem = error.strerror or str(error)
        return TaskResult(task.key, result, seconds, None, problem, solution)
    return TaskResult(task.key, result, seconds, learnt, solution=solution)


def load_only(path: str) -> None:
    """This process's AI data becomes exactly what the file at ``path`` holds
    (loading a file adds its entries to the table without taking any out)."""
    start_fresh()
    init(path)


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
        set_table_limit(memory)
        load_only(snapshot)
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


def plan(items: Sequence[Item], settings: Settings) -> list[Task]:
    """Every task of the items: a position is one, a game one per move."""
    tasks = []
    for index, item in enumerate(items):
        if isinstance(item, PositionItem):
            tasks.append(Task((index, 0), item.board, settings))
        else:
            tasks.extend(
                Task((index, n), turn.board, settings) for n, turn in enumerate(item.turns())
            )
    return tasks


__all__ = ["Settings", "Task", "TaskFailure", "TaskResult", "analyse_task", "load_only", "plan"]

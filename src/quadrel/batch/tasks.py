"""The unit of work a batch hands to a worker process, whether of the local
pool or of a Dask cluster: one position to analyse, starting from exactly
the snapshot of the AI data the batch took."""

from __future__ import annotations

import os
import time
from collections.abc import Sequence
from dataclasses import dataclass

from ..aidata import init, save, set_table_limit, start_fresh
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
    # The table after the task, as an AI data file: its path when the task
    # wrote it where the batch reads it, or its bytes; or why it could not.
    learnt: str | bytes | None
    learn_problem: str | None = None
    solution: Solution | None = None  # the position solved, with every move's score


@dataclass(frozen=True)
class TaskFailure:
    key: tuple[int, int]
    reason: str


def analyse_task(task: Task, snapshot: str, learnt_directory: str | None = None) -> TaskResult:
    """Runs a task in this process: loads the snapshot, analyses, and (when the
    task is to learn) hands back the table as an AI data file, written to
    ``learnt_directory`` or else as bytes."""
    settings = task.settings
    set_table_limit(settings.memory)
    load_only(snapshot)
    started = time.perf_counter()
    result = analyse(task.board, settings.depth, seconds=settings.seconds)
    solution = None
    if task.board.empty_count() <= settings.exact:
        solution = solve(task.board, every_move=True)
    seconds = time.perf_counter() - started
    learnt: str | bytes | None = None
    if settings.learn:
        try:
            learnt = _table_file(learnt_directory or os.path.dirname(snapshot), task.key)
            if learnt_directory is None:
                learnt = _taken(learnt)
        except OSError as error:  # the analysis stands all the same
            problem = error.strerror or str(error)
            return TaskResult(task.key, result, seconds, None, problem, solution)
    return TaskResult(task.key, result, seconds, learnt, solution=solution)


def load_only(path: str) -> None:
    """This process's AI data becomes exactly what the file at ``path`` holds
    (loading a file adds its entries to the table without taking any out)."""
    start_fresh()
    init(path)


def _table_file(directory: str, key: tuple[int, int]) -> str:
    path = os.path.join(directory, f"learnt-{key[0]}-{key[1]}-{os.getpid()}.qdat")
    save(path)
    return path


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

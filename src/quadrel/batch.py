"""Many positions and games analysed at once: on every core of this machine (a
process pool) or on a Dask cluster, with the same output whatever runs it.

Every position to analyse is a task: a position given as such, or one
position of a game record (the one before each move). Each task starts from
the AI data as it was when the batch started (a snapshot that every task
loads), never from what another task happened to learn first: the engine's
table answers a position from deeper entries, so what a task finds could
otherwise depend on which tasks ran before it on the same process. So the
output is the same, in input order, whatever the number of processes or the
cluster, and equal to :func:`quadrel.analyse` called on each position with
that AI data loaded. What the tasks learnt is merged into the process's AI
data at the end (same keys: the deeper entry wins, at equal depth an exact
one over a bound, otherwise the one that was there).
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import signal
import tempfile
import time
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from multiprocessing import get_context
from typing import Any, Protocol

from . import _engine
from .board import BLACK, EMPTY, WHITE, AnyBoard, Board, Move, parse_square, position, square_name
from .choose import Analysis, analyse
from .datafile import merge_files
from .engine import init, megabytes_to_bytes, save, set_table_limit
from .game import Game

SIDES = {BLACK: "black", WHITE: "white"}
# How often the worker processes of a pool may die (killed, out of memory)
# before the tasks still waiting are reported as not analysed.
POOL_RESTARTS = 3
# What the tasks learnt is folded into one file once this many have come in.
_FOLD_EVERY = 16

_CELLS = {".": EMPTY, "-": EMPTY, "X": BLACK, "x": BLACK, "O": WHITE, "o": WHITE}
_SIDE_NAMES = {"x": BLACK, "b": BLACK, "black": BLACK, "o": WHITE, "w": WHITE, "white": WHITE}
_GAME_LINE = re.compile(r"(?:[a-h][1-8]\s*)+", re.IGNORECASE)
_SQUARE = re.compile(r"[a-h][1-8]", re.IGNORECASE)


# ------------------------------------------------------------------ items ---


@dataclass(frozen=True)
class Position:
    """A position to analyse: the board and the side to move. ``source`` says
    where it came from (``"games.txt:3"``)."""

    board: tuple[tuple[int, ...], ...]
    player: int
    source: str = field(default="", compare=False)

    @classmethod
    def of(cls, board: AnyBoard, player: int | None = None, source: str = "") -> Position:
        """A position from any board the package takes, with ``player`` to move
        (by default a :class:`quadrel.Board`'s own side to move); checked."""
        if player is None:
            if not isinstance(board, Board):
                raise ValueError("give the side to move of a board given as rows")
            player = board.turn
        checked = position(board, player)
        return cls(_frozen(checked), checked.turn, source)

    @property
    def text(self) -> str:
        """The position as one line: 64 cells row by row and the side to move,
        ``"...XO... X"``."""
        symbols = {EMPTY: ".", BLACK: "X", WHITE: "O"}
        return (
            "".join(symbols[cell] for row in self.board for cell in row)
            + " "
            + symbols[self.player]
        )


@dataclass(frozen=True)
class Turn:
    """One move of a game record: its number in the record (1 is black's first
    move; passes are not numbered), who played it, the board before it, and
    whether the other side had to pass just before."""

    number: int
    player: int
    board: tuple[tuple[int, ...], ...]
    move: Move
    after_pass: bool


@dataclass(frozen=True)
class GameRecord:
    """A game as its moves from the start, passes left out (a side passes
    where it has no move)."""

    moves: tuple[Move, ...]
    source: str = field(default="", compare=False)

    @classmethod
    def parse(cls, text: str, source: str = "") -> GameRecord:
        """A record from moves written like ``"f5d6c3"`` (spaces allowed).
        ValueError for anything else, or for a move that is not legal, naming
        the move's number."""
        if not _GAME_LINE.fullmatch(text.strip()):
            raise ValueError(
                f"a game record is a list of squares like f5d6c3, got {text.strip()!r}"
            )
        record = cls(tuple(parse_square(square) for square in _SQUARE.findall(text)), source)
        record.turns()
        return record

    @property
    def text(self) -> str:
        """The record as one line, ``"f5d6c3"``."""
        return "".join(square_name(move) for move in self.moves)

    def turns(self) -> list[Turn]:
        """Every move with the board before it. ValueError naming the move's
        number when a move is not legal or comes after the end of the game."""
        game = Game()
        turns: list[Turn] = []
        for number, move in enumerate(self.moves, start=1):
            mover = game.turn
            if mover is None:
                raise ValueError(
                    f"move {number} ({square_name(move)}) comes after the end of the game"
                )
            if move not in game.legal_moves():
                raise ValueError(
                    f"move {number} ({square_name(move)}) is not legal for {SIDES[mover]}"
                )
            after_pass = bool(turns) and turns[-1].player == mover
            turns.append(Turn(number, mover, _frozen(game.board), move, after_pass))
            game.push(move)
        return turns


Item = Position | GameRecord
# What analyse_many takes: a quadrel.Board stands for a position.
AnyItem = Position | GameRecord | Board


def _frozen(board: AnyBoard) -> tuple[tuple[int, ...], ...]:
    rows = board.rows() if isinstance(board, Board) else board
    return tuple(tuple(row[:8]) for row in rows[:8])


class ClusterError(Exception):
    """A Dask cluster that cannot be used: not reachable, without workers, or
    workers that cannot run this quadrel. Raised before any task runs."""


class InputError(ValueError):
    """Problems in the input, one line each (in ``problems``)."""

    def __init__(self, problems: list[str]):
        super().__init__("\n".join(problems))
        self.problems = problems


def parse_items(text: str, name: str = "<input>", player: int | None = None) -> list[Item]:
    """The positions and game records in ``text``, in order.

    - A game record is a line of squares, ``f5d6c3d3c4`` (one game a line).
    - A position is one line of 64 cells (``.`` or ``-`` empty, ``X`` black,
      ``O`` white) and the side to move (``X``/``O``, ``black``/``white``),
      or 8 lines of 8 cells, followed by a line naming the side to move.
      ``player`` is the side to move of positions that name none.

    Blank lines and text after ``#`` are ignored. InputError lists every
    problem, each with ``name`` and the line number.
    """
    lines = [
        (number, raw.split("#", 1)[0].strip())
        for number, raw in enumerate(text.splitlines(), start=1)
    ]
    lines = [(number, line) for number, line in lines if line]
    items: list[Item] = []
    problems: list[str] = []
    games = 0
    at = 0
    while at < len(lines):
        number, line = lines[at]
        where = f"{name} line {number}"
        taken = 1
        try:
            if _GAME_LINE.fullmatch(line):
                games += 1
                try:
                    items.append(GameRecord.parse(line, f"{name}:{number}"))
                except ValueError as error:
                    raise ValueError(f"game {games}: {error}") from None
            elif _is_cells(line.split()[0], 64):
                cells, *side = line.split()
                items.append(Position(_board_of(cells), _side(side, player), f"{name}:{number}"))
            elif _is_cells(line, 8):
                board_lines = [text for _, text in lines[at : at + 8]]
                taken = next(
                    (n for n, row in enumerate(board_lines) if not _is_cells(row, 8)),
                    len(board_lines),
                )
                if taken < 8:
                    raise ValueError(
                        f"a board is 8 lines of 8 cells ('.', 'X', 'O'), this one has {taken}"
                    )
                side_line = lines[at + 8][1].split() if at + 8 < len(lines) else []
                if len(side_line) == 1 and side_line[0].lower() in _SIDE_NAMES:
                    taken = 9
                else:
                    side_line = []
                items.append(
                    Position(
                        _board_of("".join(board_lines)),
                        _side(side_line, player),
                        f"{name}:{number}",
                    )
                )
            else:
                raise ValueError(
                    "neither a game record (squares like f5d6c3) nor a position "
                    "(64 cells and the side to move, or 8 lines of 8 cells)"
                )
        except ValueError as error:
            problems.append(f"{where}: {error}")
        at += taken
    if problems:
        raise InputError(problems)
    return items


def _is_cells(text: str, count: int) -> bool:
    return len(text) == count and all(ch in _CELLS for ch in text)


def _board_of(cells: str) -> tuple[tuple[int, ...], ...]:
    values = [_CELLS[ch] for ch in cells]
    return tuple(tuple(values[row * 8 : row * 8 + 8]) for row in range(8))


def _side(words: Sequence[str], default: int | None) -> int:
    if not words:
        if default is None:
            raise ValueError(
                "no side to move: add X or O (black or white) after the position, "
                "or give a default side"
            )
        return default
    if len(words) > 1 or words[0].lower() not in _SIDE_NAMES:
        raise ValueError(f"the side to move is X or O (black or white), got {' '.join(words)!r}")
    return _SIDE_NAMES[words[0].lower()]


# ---------------------------------------------------------------- reports ---


@dataclass(frozen=True)
class PositionReport:
    """A position's analysis: every move with its own value, best first."""

    index: int  # in the items given
    position: Position
    analysis: Analysis
    seconds: float


@dataclass(frozen=True)
class MoveReport:
    """One move of a game: its value and the best value, both from black's
    point of view, and what it lost against the best move (from the mover's
    point of view, never below 0)."""

    turn: Turn
    value: float
    best: list[Move]
    best_value: float
    depth: int

    @property
    def loss(self) -> float:
        difference = self.best_value - self.value
        return difference if self.turn.player == BLACK else -difference


@dataclass(frozen=True)
class GameReport:
    """A game's analysis: every move with what it lost, where each side went
    wrong."""

    index: int
    game: GameRecord
    moves: list[MoveReport]
    seconds: float

    def loss(self, player: int) -> float:
        """What ``player``'s moves lost in all."""
        return sum(move.loss for move in self.moves if move.turn.player == player)

    def worst(self, player: int) -> MoveReport | None:
        """``player``'s move that lost the most (the first of equals), None when
        none lost anything."""
        losing = [move for move in self.moves if move.turn.player == player and move.loss > 0]
        return max(losing, key=lambda move: move.loss, default=None)


Report = PositionReport | GameReport


def _value(value: float) -> float | None:
    return None if math.isnan(value) else value


def report_json(report: Report) -> dict[str, Any]:
    """The report as a JSON object (values from black's point of view)."""
    if isinstance(report, PositionReport):
        analysis = report.analysis
        return {
            "position": report.position.text,
            "player": SIDES[report.position.player],
            "depth": analysis.depth,
            "value": _value(analysis.value),
            "best": [square_name(move) for move in analysis.best],
            "moves": [
                {"move": square_name(line.move), "value": line.value} for line in analysis.lines
            ],
            "seconds": round(report.seconds, 4),
        }
    moves: list[dict[str, Any]] = []
    for move in report.moves:
        turn = move.turn
        if turn.after_pass:
            moves.append({"player": SIDES[BLACK if turn.player == WHITE else WHITE], "pass": True})
        moves.append(
            {
                "number": turn.number,
                "player": SIDES[turn.player],
                "move": square_name(turn.move),
                "value": move.value,
                "best": [square_name(best) for best in move.best],
                "best_value": move.best_value,
                "loss": move.loss,
                "depth": move.depth,
            }
        )
    worst = {
        SIDES[side]: (None if (bad := report.worst(side)) is None else bad.turn.number)
        for side in (BLACK, WHITE)
    }
    return {
        "game": report.game.text,
        "moves": moves,
        "loss": {SIDES[side]: report.loss(side) for side in (BLACK, WHITE)},
        "worst": worst,
        "seconds": round(report.seconds, 4),
    }


def json_line(report: Report, item: int, depth: int | None) -> str:
    """One line of ``quadrel analyse`` output: the item's number (from 1), where
    it came from, the depth asked for (None for a time budget), then the
    report."""
    source = report.position.source if isinstance(report, PositionReport) else report.game.source
    return json.dumps(
        {"item": item, "source": source, "requested_depth": depth, **report_json(report)}
    )


def _item_key(item: Item) -> tuple[str, str]:
    return ("position", item.text) if isinstance(item, Position) else ("game", item.text)


def completed_items(lines: Iterable[str], items: Sequence[Item], depth: int | None) -> set[int]:
    """The indices of the items that lines of earlier output (:func:`json_line`)
    hold. ValueError when a line is not such output, names an item the input
    does not have, or was analysed to another depth."""
    done = set()
    for number, line in enumerate(lines, start=1):
        try:
            record = json.loads(line)
            index = record["item"] - 1
            kind = "position" if "position" in record else "game"
            key, requested = (kind, record[kind]), record["requested_depth"]
        except (ValueError, KeyError, TypeError):
            raise ValueError(f"line {number} is not a line of quadrel analyse output") from None
        if not 0 <= index < len(items) or _item_key(items[index]) != key:
            raise ValueError(
                f"line {number} holds item {index + 1}, {key[0]} {key[1]!r}, which "
                "is not that item of the input"
            )
        if requested != depth:
            raise ValueError(
                f"line {number} was analysed "
                + ("within a time budget" if requested is None else f"to depth {requested}")
                + (
                    ", this run asks for a time budget"
                    if depth is None
                    else f", this run asks for depth {depth}"
                )
            )
        done.add(index)
    return done


# ------------------------------------------------------------------ tasks ---


@dataclass(frozen=True)
class Task:
    """One position to analyse; ``key`` is (item, turn) in the batch."""

    key: tuple[int, int]
    board: tuple[tuple[int, ...], ...]
    player: int
    depth: int | None
    seconds: float | None
    learn: bool
    memory: float | None = None  # the table's limit in the task's process, MiB


@dataclass(frozen=True)
class TaskResult:
    key: tuple[int, int]
    analysis: Analysis
    seconds: float
    # The table after the task, as an AI data file: its path when the task
    # wrote it where the batch reads it, or its bytes.
    learnt: str | bytes | None


@dataclass(frozen=True)
class TaskFailure:
    key: tuple[int, int]
    reason: str


def analyse_task(task: Task, snapshot: str, learnt_directory: str | None = None) -> TaskResult:
    """Runs a task in this process: loads the snapshot, analyses, and (when the
    task is to learn) hands back the table as an AI data file, written to
    ``learnt_directory`` or else as bytes."""
    set_table_limit(task.memory)
    load_only(snapshot)
    started = time.perf_counter()
    result = analyse(task.board, task.player, task.depth, seconds=task.seconds)
    seconds = time.perf_counter() - started
    learnt: str | bytes | None = None
    if task.learn:
        learnt = _table_file(learnt_directory or os.path.dirname(snapshot), task.key)
        if learnt_directory is None:
            learnt = _taken(learnt)
    return TaskResult(task.key, result, seconds, learnt)


def load_only(path: str) -> None:
    """This process's AI data becomes exactly what the file at ``path`` holds.
    Loading a file adds its entries to the table without taking any out, so
    the table is emptied first, by loading from a path where no file is
    (which draws fresh keys and empties the table; the file's keys then
    replace them)."""
    init(os.path.join(os.path.dirname(path), "no such file"))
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


def plan(
    items: Sequence[Item],
    depth: int | None,
    seconds: float | None,
    learn: bool,
    memory: float | None = None,
) -> list[Task]:
    """Every task of the items: a position is one, a game one per move."""
    tasks = []
    for index, item in enumerate(items):
        if isinstance(item, Position):
            tasks.append(Task((index, 0), item.board, item.player, depth, seconds, learn, memory))
        else:
            tasks.extend(
                Task((index, n), turn.board, turn.player, depth, seconds, learn, memory)
                for n, turn in enumerate(item.turns())
            )
    return tasks


# --------------------------------------------------------------- backends ---


class Backend(Protocol):
    """Runs tasks somewhere and gives each one's result or failure, in the order
    they end. Ends every running task when the iteration is abandoned."""

    def run(self, tasks: Sequence[Task], snapshot: str) -> Iterator[TaskResult | TaskFailure]: ...

    def close(self) -> None: ...


def _ignore_sigint() -> None:
    # Ctrl-C in a terminal reaches every process of the group; the batch's
    # own process decides what happens (it ends the workers).
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def default_jobs() -> int:
    """The number of cores this process may run on."""
    return len(os.sched_getaffinity(0))


class ProcessPool:
    """Tasks on ``jobs`` worker processes of this machine
    (:class:`concurrent.futures.ProcessPoolExecutor`). When a worker process
    dies (killed, out of memory), the pool is started again with the tasks
    not done yet, up to :data:`POOL_RESTARTS` times; then those tasks are
    reported as failed."""

    def __init__(self, jobs: int | None = None):
        self.jobs = jobs or default_jobs()
        if self.jobs < 1:
            raise ValueError(f"jobs must be 1 or more, got {self.jobs}")

    def run(self, tasks: Sequence[Task], snapshot: str) -> Iterator[TaskResult | TaskFailure]:
        waiting = {task.key: task for task in tasks}
        for _ in range(POOL_RESTARTS + 1):
            if not waiting:
                return
            yield from self._run_pool(waiting, snapshot)
        for key in list(waiting):
            yield TaskFailure(
                key,
                f"the worker processes died {POOL_RESTARTS + 1} times before "
                "it was done (killed, or out of memory)",
            )

    def _run_pool(
        self, waiting: dict[tuple[int, int], Task], snapshot: str
    ) -> Iterator[TaskResult | TaskFailure]:
        """One pool over the waiting tasks, which it takes out as they end;
        returns early when a worker process dies."""
        pool = ProcessPoolExecutor(
            max_workers=min(self.jobs, len(waiting)),
            mp_context=get_context("spawn"),
            initializer=_ignore_sigint,
        )
        try:
            # The tables go to files beside the snapshot, not through the pool's
            # result pipe: a worker killed while writing a long message there
            # would leave the pool waiting for its end for ever.
            directory = os.path.dirname(snapshot)
            futures = {
                pool.submit(analyse_task, task, snapshot, directory): key
                for key, task in waiting.items()
            }
            for future in as_completed(futures):
                key = futures[future]
                try:
                    result = future.result()
                except BrokenProcessPool:
                    return
                except Exception as error:
                    del waiting[key]
                    yield TaskFailure(key, f"{type(error).__name__}: {error}")
                    continue
                del waiting[key]
                yield result
        finally:
            _end_workers(pool)
            pool.shutdown(wait=True, cancel_futures=True)

    def close(self) -> None:
        pass


def _end_workers(pool: ProcessPoolExecutor) -> None:
    """Kills the pool's worker processes: what they are running is no longer
    wanted (a stop, or a broken pool). ProcessPoolExecutor keeps them in
    ``_processes``; Python 3.13 has no public way to end them."""
    for process in list((pool._processes or {}).values()):
        with contextlib.suppress(OSError):
            process.kill()


# -------------------------------------------------------------- the batch ---


@dataclass(frozen=True)
class ItemFailure:
    """An item that could not be analysed, and why."""

    index: int
    item: Item
    reason: str


class AnalysisIncomplete(Exception):
    """Some items could not be analysed (``failures``); every other one was."""

    def __init__(self, failures: list[ItemFailure]):
        super().__init__(f"{len(failures)} item(s) could not be analysed: {failures[0].reason}")
        self.failures = failures


class _Learnt:
    """What the tasks learnt, folded into one AI data file as it comes in."""

    def __init__(self, directory: str):
        self.directory = directory
        self.total: str | None = None
        self.pending: list[str] = []
        self.count = 0

    def add(self, learnt: str | bytes) -> None:
        """Takes a task's table: a file (which it takes over) or bytes."""
        self.count += 1
        if isinstance(learnt, bytes):
            path = os.path.join(self.directory, f"learnt-{self.count}.qdat")
            with open(path, "wb") as file:
                file.write(learnt)
            learnt = path
        self.pending.append(learnt)
        if len(self.pending) >= _FOLD_EVERY:
            self.fold()

    def fold(self) -> None:
        if not self.pending:
            return
        inputs = ([self.total] if self.total else []) + self.pending
        total = os.path.join(self.directory, f"learnt-total-{self.count}.qdat")
        steps = merge_files(inputs, total)
        if any(step.status not in ("loaded", "merged") for step in steps):
            problems = "; ".join(f"{s.path}: {s.problem}" for s in steps if s.problem)
            raise RuntimeError(f"what the tasks learnt could not be merged: {problems}")
        for path in inputs:
            os.unlink(path)
        self.total, self.pending = total, []

    def merge_into_table(self) -> None:
        self.fold()
        if self.total is not None:
            _engine.merge_into_table(self.total)


class _Assembler:
    """Puts task results together into reports, in the items' order."""

    def __init__(self, items: Sequence[Item], tasks: Sequence[Task]):
        self.items = items
        self.needed = [0] * len(items)
        for task in tasks:
            self.needed[task.key[0]] += 1
        self.results: dict[int, dict[int, TaskResult]] = {}
        self.failed: dict[int, str] = {}
        self.next = 0

    def add(self, outcome: TaskResult | TaskFailure) -> None:
        index, turn = outcome.key
        if isinstance(outcome, TaskFailure):
            self.failed.setdefault(index, outcome.reason)
        else:
            self.results.setdefault(index, {})[turn] = outcome

    def ready(self) -> Iterator[Report | ItemFailure]:
        """The reports (or failures) of the next items that are complete."""
        while self.next < len(self.items):
            index = self.next
            item = self.items[index]
            if index in self.failed:
                yield ItemFailure(index, item, self.failed[index])
            elif len(self.results.get(index, {})) == self.needed[index]:
                yield self._report(index, item, self.results.pop(index, {}))
            else:
                return
            self.next += 1

    def _report(self, index: int, item: Item, results: dict[int, TaskResult]) -> Report:
        if isinstance(item, Position):
            result = results[0]
            return PositionReport(index, item, result.analysis, result.seconds)
        moves = []
        for number, turn in enumerate(item.turns()):
            analysis = results[number].analysis
            value = next(line.value for line in analysis.lines if line.move == turn.move)
            moves.append(MoveReport(turn, value, analysis.best, analysis.value, analysis.depth))
        return GameReport(index, item, moves, sum(result.seconds for result in results.values()))


class Batch:
    """A batch of analyses on a process pool or a Dask cluster.

    Entering it takes a snapshot of this process's AI data (what every task
    starts from) and connects to the cluster; leaving it ends the workers
    and, unless ``learn`` is False, merges what the tasks learnt into this
    process's AI data (save it with :func:`quadrel.save` or a
    :class:`quadrel.DataStore` to keep it). Give either ``depth`` or
    ``seconds`` (a time budget per position; the depths reached then depend
    on the machine, so only ``depth`` gives the same output every time).
    ``memory`` holds the table of each task's process to that many MiB (see
    :func:`quadrel.set_table_limit`; None: no limit); the output is the same
    for every ``jobs`` and cluster given the same ``memory``.
    """

    def __init__(
        self,
        depth: int | None = None,
        *,
        seconds: float | None = None,
        jobs: int | None = None,
        scheduler: str | None = None,
        learn: bool = True,
        memory: float | None = None,
    ):
        if (depth is None) == (seconds is None):
            raise ValueError("give either depth or seconds")
        if depth is not None and depth < 1:
            raise ValueError(f"depth must be 1 or more, got {depth!r}")
        if seconds is not None and not seconds > 0:
            raise ValueError(f"seconds must be positive, got {seconds!r}")
        if memory is not None:
            megabytes_to_bytes(memory)  # a wrong limit fails here, not in every task
        self.depth, self.seconds, self.learn, self.memory = depth, seconds, learn, memory
        self.jobs, self.scheduler = jobs, scheduler
        self.backend: Backend | None = None
        self._directory: tempfile.TemporaryDirectory[str] | None = None
        self._learnt: _Learnt | None = None
        self._runs: list[Generator[Report]] = []

    def __enter__(self) -> Batch:
        self._directory = tempfile.TemporaryDirectory(prefix="quadrel-batch-")
        try:
            self.snapshot = os.path.join(self._directory.name, "snapshot.qdat")
            save(self.snapshot)
            self._learnt = _Learnt(self._directory.name)
            if self.scheduler is not None:
                self.backend = _dask_cluster(self.scheduler)
            else:
                self.backend = ProcessPool(self.jobs)
        except BaseException:
            self._directory.cleanup()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        assert self._directory is not None and self._learnt is not None
        try:
            for run in self._runs:
                run.close()
            if self.backend is not None:
                self.backend.close()
            if self.learn:
                self._learnt.merge_into_table()
        finally:
            self._directory.cleanup()

    def tasks(self, items: Sequence[Item]) -> list[Task]:
        """The positions the items make (one for a position, one per move of a
        game)."""
        return plan(items, self.depth, self.seconds, self.learn, self.memory)

    def run(
        self, items: Sequence[AnyItem], on_task: Callable[[], object] | None = None
    ) -> Iterator[Report]:
        """The items' reports, in their order; ``on_task`` is called as each
        position is done. AnalysisIncomplete at the end when some items could
        not be analysed (every other one was reported). Leaving the batch
        ends a run that was not iterated to its end (and its workers)."""
        if self.backend is None or self._learnt is None:
            raise RuntimeError("a Batch runs inside `with`")
        reports = self._reports(
            [Position.of(item) if isinstance(item, Board) else item for item in items], on_task
        )
        self._runs.append(reports)
        return reports

    def _reports(
        self, items: Sequence[Item], on_task: Callable[[], object] | None
    ) -> Generator[Report]:
        assert self.backend is not None and self._learnt is not None
        tasks = self.tasks(items)
        assembler = _Assembler(items, tasks)
        failures: list[ItemFailure] = []
        for outcome in self.backend.run(tasks, self.snapshot):
            if isinstance(outcome, TaskResult) and outcome.learnt is not None:
                self._learnt.add(outcome.learnt)
            assembler.add(outcome)
            if on_task is not None:
                on_task()
            for ready in assembler.ready():
                if isinstance(ready, ItemFailure):
                    failures.append(ready)
                else:
                    yield ready
        if failures:
            raise AnalysisIncomplete(failures)


def _dask_cluster(address: str) -> Backend:
    """Dask is imported only by those who use it (an extra of the package)."""
    try:
        from .cluster import DaskCluster
    except ImportError as error:
        if error.name is None or error.name.split(".")[0] not in ("dask", "distributed"):
            raise
        raise ClusterError(
            f"a Dask scheduler needs Dask ({error.name} is not installed): "
            "pip install 'quadrel[cluster]'"
        ) from None
    return DaskCluster(address)


def analyse_many(
    items: Iterable[AnyItem],
    depth: int | None = None,
    *,
    seconds: float | None = None,
    jobs: int | None = None,
    scheduler: str | None = None,
    learn: bool = True,
    memory: float | None = None,
) -> Iterator[Report]:
    """Analyses many positions and games on ``jobs`` processes of this machine
    (default: one a core) or, with ``scheduler`` (a Dask scheduler's address,
    ``pip install quadrel[cluster]``), on a Dask cluster whose workers have
    quadrel installed.

    Gives a :class:`PositionReport` for each position (a :class:`quadrel.Board`
    or a :class:`Position`: every move with its own value, as
    :func:`quadrel.analyse`) and a
    :class:`GameReport` for each :class:`GameRecord` (each move's value and
    what it lost against the best one), in the items' order, as they are
    done. Every position starts from this process's AI data as it is now, so
    the reports are the same whatever runs them; what the tasks learnt is
    merged into this process's AI data when the iteration ends (unless
    ``learn`` is False). See :class:`Batch` for ``depth`` and ``seconds``.
    ``memory`` holds the table of each task's process to that many MiB (see
    :func:`quadrel.set_table_limit`; None: no limit).

    With a process pool, call this from code that a new process can import
    without running it again (under ``if __name__ == "__main__":`` in a
    script), as for every pool of processes that are started afresh.
    """
    with Batch(
        depth, seconds=seconds, jobs=jobs, scheduler=scheduler, learn=learn, memory=memory
    ) as batch:
        yield from batch.run(list(items))


__all__ = [
    "AnalysisIncomplete",
    "AnyItem",
    "Backend",
    "Batch",
    "ClusterError",
    "GameRecord",
    "GameReport",
    "InputError",
    "Item",
    "ItemFailure",
    "MoveReport",
    "POOL_RESTARTS",
    "Position",
    "PositionReport",
    "ProcessPool",
    "Report",
    "Task",
    "TaskFailure",
    "TaskResult",
    "Turn",
    "analyse_many",
    "analyse_task",
    "completed_items",
    "default_jobs",
    "json_line",
    "load_only",
    "parse_items",
    "plan",
    "report_json",
]

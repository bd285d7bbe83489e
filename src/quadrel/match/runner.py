"""A match's games, played by several pairs of engines at once: each job is
a thread with an engine of each player of its own (engines are processes,
so jobs run side by side), taking the next game to play until none is
left. The games come out as they finish; stopping the match (Ctrl-C, or an
engine that fails) ends every engine at once."""

from __future__ import annotations

import queue
import threading
from collections.abc import Generator
from dataclasses import dataclass

from ..board import BLACK, WHITE
from ..engines.process import ProtocolEngine
from ..formats.records import RecordedGame
from .games import Seat, play_game
from .players import Player

# How often the match's own thread looks up from waiting (for Ctrl-C).
_WAKE_SECONDS = 0.2
# How long a stopped match waits for a job to end (one may be greeting an
# engine that does not answer; the jobs are daemons).
_JOIN_SECONDS = 5.0


@dataclass(frozen=True)
class Task:
    """A game to play: its number (from 1), its opening's index, and whether
    the first player has black."""

    number: int
    opening: int
    a_black: bool


def schedule(openings: int, games: int | None = None) -> list[Task]:
    """The games of a match: each opening twice, the first player black and
    then white, as many as ``games`` (by default two an opening; more go
    round the openings again)."""
    total = 2 * openings if games is None else games
    return [
        Task(number, (number - 1) // 2 % openings, number % 2 == 1)
        for number in range(1, total + 1)
    ]


class MatchFailed(Exception):
    """A game could not be played: ``task`` is the game, ``__cause__`` why."""

    def __init__(self, task: Task, error: BaseException):
        super().__init__(f"game {task.number}: {error}")
        self.task = task
        self.error = error


class Match:
    """Players ``a`` and ``b`` playing ``tasks`` from ``openings``, on
    ``jobs`` pairs of engines; ``timeout`` is how long an engine may take to
    answer beyond its limit's time."""

    def __init__(
        self,
        a: Player,
        b: Player,
        openings: list[RecordedGame],
        tasks: list[Task],
        *,
        jobs: int = 1,
        timeout: float,
    ):
        self.players = (a, b)
        self.openings = openings
        self.jobs = max(1, min(jobs, len(tasks)))
        self.timeout = timeout
        self._tasks: queue.Queue[Task] = queue.Queue()
        for task in tasks:
            self._tasks.put(task)
        self._done: queue.Queue[tuple[Task | None, RecordedGame | BaseException | None]]
        self._done = queue.Queue()
        self._stop = threading.Event()
        self._engines: list[ProtocolEngine] = []
        self._lock = threading.Lock()

    def games(self) -> Generator[tuple[Task, RecordedGame]]:
        """Each game as it finishes. MatchFailed at the first game an engine
        could not play; whatever ends the iteration (Ctrl-C too) ends every
        engine."""
        threads = [threading.Thread(target=self._job, daemon=True) for _ in range(self.jobs)]
        for thread in threads:
            thread.start()
        ended = 0
        try:
            while ended < len(threads):
                try:
                    task, outcome = self._done.get(timeout=_WAKE_SECONDS)
                except queue.Empty:
                    continue
                if task is None:
                    ended += 1
                elif isinstance(outcome, BaseException):
                    raise MatchFailed(task, outcome) from outcome
                else:
                    assert outcome is not None
                    yield task, outcome
        finally:
            self._stop.set()
            self._end_engines()
            for thread in threads:
                thread.join(_JOIN_SECONDS)

    def _job(self) -> None:
        engines: tuple[ProtocolEngine, ProtocolEngine] | None = None
        try:
            while not self._stop.is_set():
                try:
                    task = self._tasks.get_nowait()
                except queue.Empty:
                    break
                try:
                    engines = engines or (
                        self._start(self.players[0]),
                        self._start(self.players[1]),
                    )
                    record = play_game(self.openings[task.opening], self._seats(task, engines))
                except BaseException as error:
                    if not self._stop.is_set():
                        self._done.put((task, error))
                    break
                self._done.put((task, record))
        finally:
            if engines is not None:
                for engine in engines:
                    engine.quit()
            self._done.put((None, None))

    def _start_both(self) -> tuple[ProtocolEngine, ProtocolEngine]:
        return self._start(self.players[0]), self._start(self.players[1])

    def _start(self, player: Player) -> ProtocolEngine:
        if self._stop.is_set():
            raise RuntimeError("the match is stopping")
        engine = ProtocolEngine(
            player.command, player.protocol, timeout=self.timeout, name=player.label
        )
        with self._lock:
            self._engines.append(engine)
            if self._stop.is_set():
                engine.kill()
        return engine

    def _seats(self, task: Task, engines: tuple[ProtocolEngine, ProtocolEngine]) -> dict[int, Seat]:
        (a, b), (engine_a, engine_b) = self.players, engines
        seat_a = Seat(engine_a.play, a.limit, a.record_name(engine_a.name))
        seat_b = Seat(engine_b.play, b.limit, b.record_name(engine_b.name))
        return {BLACK: seat_a, WHITE: seat_b} if task.a_black else {BLACK: seat_b, WHITE: seat_a}

    def _end_engines(self) -> None:
        with self._lock:
            for engine in self._engines:
                engine.kill()


__all__ = ["Match", "MatchFailed", "Task", "schedule"]

"""Where a batch's tasks run: what every place offers (Backend), and on this
machine, a pool of worker processes, restarted when a worker dies."""

from __future__ import annotations

import contextlib
import os
import signal
from collections.abc import Callable
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from multiprocessing import get_context
from typing import Protocol

from .._signals import STOP_SIGNALS, call_with_signals_held, end_with_parent
from .heartbeats import Heartbeats, Watch
from .tasks import Outcome, Task, TaskFailure, TaskResult, analyse_task

# How often the worker processes of a pool may die (killed, out of memory)
# before the tasks still waiting are reported as not analysed.
POOL_RESTARTS = 3


# Where a finished task's outcome goes: a call, made in any thread, with what
# the batch's own thread calls to have the outcomes (usually one).
Deliver = Callable[[Callable[[], list[Outcome]]], None]


class Backend(Protocol):
    """Runs tasks somewhere, each task's outcome delivered as it ends."""

    @property
    def workers(self) -> int:
        """How many tasks it runs at once."""
        ...

    def submit(self, task: Task, snapshot: str, deliver: Deliver) -> None: ...

    def watch(self) -> None:
        """Looks after the workers, about once a second, in the batch's thread."""
        ...

    def finish_run(self, finished: bool) -> None:
        """The run is over (``finished``) or abandoned: what still runs is ended."""
        ...

    def close(self) -> None: ...


def _start_worker(parent: int, beats: Heartbeats) -> None:
    """A worker process's start: Ctrl-C in a terminal, and its hang-up when it
    closes, reach every process of the group, and the batch's own process
    decides what happens (it ends the workers); a worker ends at once when
    the batch's process (pid ``parent``) is gone, killed perhaps; and it
    beats (see heartbeats.py)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    end_with_parent(parent, lambda: os._exit(1))
    beats.start_beating()


def _ready() -> None:
    """A worker's first call, which makes the pool start it."""


@dataclass
class _Pool:
    """A pool's executor and what the batch sees of its workers' lives."""

    executor: ProcessPoolExecutor
    watch: Watch

    def pids(self) -> list[int]:
        """The pool's worker processes. ProcessPoolExecutor keeps them in
        ``_processes``; Python 3.13 has no public way to have them."""
        return list((self.executor._processes or {}).keys())

    def end(self) -> None:
        """Kills the worker processes (what they run is no longer wanted) and
        shuts the pool down."""
        for process in list((self.executor._processes or {}).values()):
            with contextlib.suppress(OSError):
                process.kill()
        self.executor.shutdown(wait=True, cancel_futures=True)


def _new_pool(workers: int) -> _Pool:
    context = get_context("spawn")
    beats = Heartbeats.for_pool(context, workers)
    executor = ProcessPoolExecutor(
        max_workers=workers,
        mp_context=context,
        initializer=_start_worker,
        initargs=(os.getpid(), beats),
    )
    return _Pool(executor, Watch(beats))


def _started_pool(workers: int, starting: int | None = None) -> _Pool:
    """A pool of ``workers`` processes, ``starting`` of them (by default all)
    starting now; it starts another for a call it cannot hand to an idle one
    (see _submit). The pool's resource tracker, a process it starts at once,
    keeps the signals held at its start that it does not ignore itself
    (SIGHUP): a terminal that closes and hangs up the whole job does not end
    it under the batch."""
    pool = call_with_signals_held(STOP_SIGNALS, _new_pool, workers)
    for _ in range(workers if starting is None else starting):
        _submit(pool.executor, _ready)
    return pool


def _submit[T](executor: ProcessPoolExecutor, call: Callable[..., T], *args: object) -> Future[T]:
    """A call for the pool, which may start a process for it. Ctrl-C and
    SIGTERM wait until the new process has what it needs to start: one
    stopped in between would leave it to die on a half-written pipe,
    printing a traceback."""
    return call_with_signals_held(STOP_SIGNALS, executor.submit, call, *args)


# Worker processes started ahead of their batch (see prestart): the next
# ProcessPool of as many jobs takes them.
_prestarted: tuple[int, _Pool] | None = None


def prestart(jobs: int | None = None, starting: int | None = None) -> None:
    """Starts the worker processes of the next batch's pool of ``jobs`` now
    (``starting`` of them, by default all; the others start as the tasks
    need them), for a process with more to do before the batch begins
    (loading its AI data, say): a worker takes about a quarter of a second
    to start, mostly imports. Workers no batch takes end with this process."""
    global _prestarted
    jobs = jobs or default_jobs()
    if _prestarted is None and jobs >= 1:
        _prestarted = (jobs, _started_pool(jobs, starting))


def default_jobs() -> int:
    """The number of cores this process may run on."""
    return len(os.sched_getaffinity(0))


# The most worker processes a pool runs for each core this process may run
# on: a search keeps its core busy, so more only share the cores (and each
# takes a table's memory of its own).
JOBS_PER_CORE = 4


def most_jobs() -> int:
    """The most worker processes a pool of this machine may have."""
    return JOBS_PER_CORE * default_jobs()


def check_jobs(jobs: int) -> None:
    """ValueError unless ``jobs`` is a number of worker processes a pool may have."""
    cores = default_jobs()
    if not 1 <= jobs <= most_jobs():
        raise ValueError(
            f"jobs must be from 1 to {most_jobs()} ({JOBS_PER_CORE} a core, on the "
            f"{cores} cores this process may run on), got {jobs}"
        )


def jobs_for(jobs: int | None, tasks: int) -> int:
    """``jobs``, or by default one process a core but no more than there are
    tasks: a worker that gets none costs its start all the same."""
    return jobs or max(1, min(default_jobs(), tasks))


class ProcessPool:
    """Tasks on ``jobs`` worker processes of this machine
    (:class:`concurrent.futures.ProcessPoolExecutor`). When a worker process
    dies (killed, out of memory), the pool is started again and the tasks it
    had run again, up to :data:`POOL_RESTARTS` times a run; then those tasks,
    and every later one, are reported as failed."""

    def __init__(self, jobs: int | None = None):
        self.jobs = default_jobs() if jobs is None else jobs
        check_jobs(self.jobs)
        self._pool: _Pool | None = None
        self._generation = 0  # of the pool: a pool that broke is replaced by the next
        self._running: dict[tuple[int, int], tuple[Task, str, Deliver]] = {}
        self._deaths = 0  # of pools, this run
        self._exits: list[int | None] = []  # the exit codes of dead workers, this run
        self._ended_any = False  # a task of this run ended
        self._silenced = 0  # workers ended for their silence, this run
        self._given_up: str | None = None

    @property
    def workers(self) -> int:
        return self.jobs

    def start(self) -> None:
        """Starts the worker processes ahead of the first task (or takes those
        prestart() started), so that they start while the batch gets ready."""
        global _prestarted
        if self._pool is not None:
            return
        if _prestarted is not None and _prestarted[0] == self.jobs:
            self._pool = _prestarted[1]
            _prestarted = None
        else:
            self._pool = _started_pool(self.jobs)

    def submit(self, task: Task, snapshot: str, deliver: Deliver) -> None:
        if self._given_up is not None:
            deliver(_these(TaskFailure(task.key, self._given_up)))
            return
        self._running[task.key] = (task, snapshot, deliver)
        self._send(task, snapshot, deliver)

    def _send(self, task: Task, snapshot: str, deliver: Deliver) -> None:
        if self._pool is None:
            self._pool = call_with_signals_held(STOP_SIGNALS, _new_pool, self.jobs)
        generation = self._generation
        # The tables go to files beside the snapshot, not through the pool's
        # result pipe: a worker killed while writing a long message there
        # would leave the pool waiting for its end for ever.
        try:
            future = _submit(
                self._pool.executor, analyse_task, task, snapshot, os.path.dirname(snapshot)
            )
        except BrokenProcessPool:  # a worker started ahead died before the tasks came
            deliver(lambda: self._broken(generation))
            return
        key = task.key
        future.add_done_callback(lambda done: deliver(lambda: self._ended(generation, key, done)))

    def _ended(
        self, generation: int, key: tuple[int, int], future: Future[TaskResult]
    ) -> list[Outcome]:
        if future.cancelled():
            return []
        error = future.exception()
        if isinstance(error, BrokenProcessPool):
            return self._broken(generation)
        if key not in self._running:  # ended already, in a pool before this one
            if error is None:
                _remove_learnt(future.result())
            return []
        del self._running[key]
        self._ended_any = True
        if error is not None:
            return [TaskFailure(key, f"{type(error).__name__}: {error}")]
        return [future.result()]

    def _broken(self, generation: int) -> list[Outcome]:
        """A worker of the pool died: the pool is started again, with the tasks
        it had, unless it died too often."""
        if generation != self._generation or self._pool is None:
            return []  # that pool was replaced already
        pool, self._pool = self._pool, None
        self._generation += 1
        self._exits += _exit_codes(pool.executor)
        pool.end()
        self._deaths += 1
        running = list(self._running.values())
        if self._deaths <= POOL_RESTARTS:
            for task, snapshot, deliver in running:
                self._send(task, snapshot, deliver)
            return []
        self._given_up = self._death_reason()
        self._running.clear()
        for task, _, deliver in running:
            deliver(_these(TaskFailure(task.key, self._given_up)))
        return []

    def _death_reason(self) -> str:
        failed = [code for code in self._exits if code is not None]
        if not self._ended_any and failed and all(code == 1 for code in failed):
            return STARTING_AGAIN  # none was killed: each failed as it started
        how = "killed, out of memory, or silent" if self._silenced else "killed, or out of memory"
        return f"the worker processes died {self._deaths} times before it was done ({how})"

    def watch(self) -> None:
        """Ends a worker that gave no sign of life for SILENT_SECONDS (stopped
        or hung): the pool then starts again, and its tasks run again."""
        if self._pool is None:
            return
        for pid in self._pool.watch.silent(self._pool.pids()):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
            self._silenced += 1

    def finish_run(self, finished: bool) -> None:
        """Ends the workers: what they run is no longer wanted, and a later run
        starts a pool of its own."""
        pool, self._pool = self._pool, None
        self._generation += 1
        if pool is not None:
            pool.end()
        self._running.clear()
        self._deaths, self._exits, self._ended_any, self._given_up = 0, [], False, None
        self._silenced = 0

    def close(self) -> None:
        self.finish_run(False)


def _these(*outcomes: Outcome) -> Callable[[], list[Outcome]]:
    return lambda: list(outcomes)


def _remove_learnt(result: TaskResult) -> None:
    """A result that came twice: the file of what it learnt is not wanted."""
    if isinstance(result.learnt, str):
        with contextlib.suppress(OSError):
            os.unlink(result.learnt)


# What a worker that failed as it started most likely met: the pool starts
# each worker afresh, and the worker first runs the main script as a module.
STARTING_AGAIN = (
    "the worker processes could not start: a script that runs a batch (analyse_many) "
    'must do so under `if __name__ == "__main__":`, since each worker process runs the '
    "script again as it starts"
)


def _exit_codes(pool: ProcessPoolExecutor) -> list[int | None]:
    """The exit codes of the pool's processes (None for one that still runs):
    1 when one failed with an exception, a negative signal number when it
    was killed."""
    return [process.exitcode for process in (pool._processes or {}).values()]


__all__ = [
    "JOBS_PER_CORE",
    "POOL_RESTARTS",
    "Backend",
    "Deliver",
    "ProcessPool",
    "check_jobs",
    "default_jobs",
    "jobs_for",
    "most_jobs",
    "prestart",
]

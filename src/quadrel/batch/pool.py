"""Where a batch's tasks run on this machine: a pool of worker processes,
restarted when a worker dies."""

from __future__ import annotations

import contextlib
import os
import signal
from collections.abc import Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import get_context
from typing import Protocol

from .._signals import STOP_SIGNALS, call_with_signals_held, end_with_parent
from .tasks import Task, TaskFailure, TaskResult, analyse_task

# How often the worker processes of a pool may die (killed, out of memory)
# before the tasks still waiting are reported as not analysed.
POOL_RESTARTS = 3


class Backend(Protocol):
    """Runs tasks somewhere and gives each one's result or failure, in the order
    they end. Ends every running task when the iteration is abandoned."""

    def run(self, tasks: Sequence[Task], snapshot: str) -> Iterator[TaskResult | TaskFailure]: ...

    def close(self) -> None: ...


def _start_worker(parent: int) -> None:
    """A worker process's start: Ctrl-C in a terminal, and its hang-up when it
    closes, reach every process of the group, and the batch's own process
    decides what happens (it ends the workers); and a worker ends at once
    when the batch's process (pid ``parent``) is gone, killed perhaps."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    end_with_parent(parent, lambda: os._exit(1))


def _ready() -> None:
    """A worker's first call, which makes the pool start it."""


def _new_pool(workers: int) -> ProcessPoolExecutor:
    return ProcessPoolExecutor(
        max_workers=workers,
        mp_context=get_context("spawn"),
        initializer=_start_worker,
        initargs=(os.getpid(),),
    )


def _started_pool(workers: int) -> ProcessPoolExecutor:
    """A pool whose worker processes are starting: it starts a process for
    each call it cannot hand to an idle one. Ctrl-C and SIGTERM wait until
    each new process has what it needs to start: one stopped in between
    would leave it to die on a half-written pipe, printing a traceback. The
    pool's resource tracker, a process it starts at once, keeps the signals
    held at its start that it does not ignore itself (SIGHUP): a terminal
    that closes and hangs up the whole job does not end it under the batch.
    """
    pool = call_with_signals_held(STOP_SIGNALS, _new_pool, workers)
    for _ in range(workers):
        call_with_signals_held(STOP_SIGNALS, pool.submit, _ready)
    return pool


# Worker processes started ahead of their batch (see prestart): the next
# ProcessPool of as many jobs takes them.
_prestarted: tuple[int, ProcessPoolExecutor] | None = None


def prestart(jobs: int | None = None) -> None:
    """Starts the worker processes of the next batch's pool now, for a process
    with more to do before the batch begins (loading its AI data, say): a
    worker takes about a quarter of a second to start, mostly imports.
    Workers no batch takes end with this process."""
    global _prestarted
    jobs = jobs or default_jobs()
    if _prestarted is None and jobs >= 1:
        _prestarted = (jobs, _started_pool(jobs))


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
    dies (killed, out of memory), the pool is started again with the tasks
    not done yet, up to :data:`POOL_RESTARTS` times; then those tasks are
    reported as failed."""

    def __init__(self, jobs: int | None = None):
        self.jobs = default_jobs() if jobs is None else jobs
        check_jobs(self.jobs)
        self._started: ProcessPoolExecutor | None = None

    def start(self) -> None:
        """Starts the worker processes ahead of the first run (or takes those
        prestart() started), so that they start while the batch gets ready."""
        global _prestarted
        if self._started is not None:
            return
        if _prestarted is not None and _prestarted[0] == self.jobs:
            self._started = _prestarted[1]
            _prestarted = None
        else:
            self._started = _started_pool(self.jobs)

    def run(self, tasks: Sequence[Task], snapshot: str) -> Iterator[TaskResult | TaskFailure]:
        waiting = {task.key: task for task in tasks}
        self._exits: list[int | None] = []  # the exit codes of dead workers
        for _ in range(POOL_RESTARTS + 1):
            if not waiting:
                return
            yield from self._run_pool(waiting, snapshot)
        reason = (
            f"the worker processes died {POOL_RESTARTS + 1} times before it was done "
            "(killed, or out of memory)"
        )
        failed = [code for code in self._exits if code is not None]
        if len(waiting) == len(tasks) and failed and all(code == 1 for code in failed):
            reason = STARTING_AGAIN  # none was killed: each failed as it started
        for key in list(waiting):
            yield TaskFailure(key, reason)

    def _run_pool(
        self, waiting: dict[tuple[int, int], Task], snapshot: str
    ) -> Iterator[TaskResult | TaskFailure]:
        """One pool over the waiting tasks, which it takes out as they end;
        returns early when a worker process dies."""
        pool, self._started = self._started, None
        if pool is None:
            pool = _new_pool(min(self.jobs, len(waiting)))
        try:
            # The tables go to files beside the snapshot, not through the pool's
            # result pipe: a worker killed while writing a long message there
            # would leave the pool waiting for its end for ever.
            directory = os.path.dirname(snapshot)
            try:
                futures = {
                    pool.submit(analyse_task, task, snapshot, directory): key
                    for key, task in waiting.items()
                }
            except BrokenProcessPool:  # a worker started ahead died before the tasks came
                self._exits += _exit_codes(pool)
                return
            for future in as_completed(futures):
                key = futures[future]
                try:
                    result = future.result()
                except BrokenProcessPool:
                    self._exits += _exit_codes(pool)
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
        pool, self._started = self._started, None
        if pool is not None:  # started and never run
            _end_workers(pool)
            pool.shutdown(wait=True, cancel_futures=True)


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


def _end_workers(pool: ProcessPoolExecutor) -> None:
    """Kills the pool's worker processes: what they are running is no longer
    wanted (a stop, or a broken pool). ProcessPoolExecutor keeps them in
    ``_processes``; Python 3.13 has no public way to end them."""
    for process in list((pool._processes or {}).values()):
        with contextlib.suppress(OSError):
            process.kill()


__all__ = [
    "JOBS_PER_CORE",
    "POOL_RESTARTS",
    "Backend",
    "ProcessPool",
    "check_jobs",
    "default_jobs",
    "jobs_for",
    "most_jobs",
    "prestart",
]

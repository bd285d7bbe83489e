"""Many positions and games analysed at once: on every core of this machine (a
process pool) or on a Dask cluster, with the same output whatever runs it.

Every position to analyse is a task: a position given as such, or one
position of a game record (the one before each move). Each task starts from
the AI data as it was when the batch started, never from what another task
happened to learn first. The batch's snapshot is its table as it is in
memory: each worker process loads it once, so that every process holds the
same table byte for byte, and puts its table back after every task (see
tasks.py); the batch's own process, which holds that table, runs the tasks
it answers at once itself, put back the same way. The engine's
table answers a position from deeper entries, so what a task finds could
otherwise depend on which tasks ran before it on the same process. So the
output is the same, in input order, whatever the number of processes or the
cluster, and equal to :func:`quadrel.analyse` called on each position with
that AI data loaded. What the tasks learnt is merged into the process's AI
data as they end, once the process runs no tasks itself any more (see
learnt.py; same keys: the deeper entry wins, at equal depth an exact one
over a bound, otherwise the one that was there).
"""

from __future__ import annotations

import contextlib
import itertools
import os
import shutil
import tempfile
from collections.abc import Callable, Generator, Iterable, Iterator

from .._native import native
from ..aidata import megabytes_to_bytes
from ..errors import ClusterError, SnapshotError
from .items import AnyItem, as_item
from .learnt import Learnt
from .order import ItemFailure
from .pool import Backend, ProcessPool, check_jobs, default_jobs, jobs_for
from .reports import Report
from .stream import AnalysisIncomplete, Run
from .tasks import RunHere, Settings, task_count

# A batch's working directory in the temporary directory: the prefix, the
# pid of the batch's process, a dash and a random part.
_BATCH_PREFIX = "quadrel-batch-"


def _remove_dead_batches() -> None:
    """Removes the working directories that batches of processes no longer
    running left behind (a process killed with SIGKILL cleans up nothing)."""
    root = tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        pid = name.removeprefix(_BATCH_PREFIX).split("-", 1)[0]
        path = os.path.join(root, name)
        if not name.startswith(_BATCH_PREFIX) or not pid.isdigit() or _runs(int(pid)):
            continue
        with contextlib.suppress(OSError):
            if os.stat(path).st_uid == os.getuid():
                shutil.rmtree(path, ignore_errors=True)


def _runs(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Batch:
    """A batch of analyses on a process pool or a Dask cluster.

    Entering it takes a snapshot of this process's AI data (what every task
    starts from) and connects to the cluster. Unless ``learn`` is False,
    what the tasks learnt is merged into this process's AI data as they end
    (save it with :func:`quadrel.save` or a :class:`quadrel.DataStore` to
    keep it); leaving the batch ends the workers and merges the rest. Give either ``depth`` or
    ``seconds`` (a time budget per position; the depths reached then depend
    on the machine, so only ``depth`` gives the same output every time).
    ``memory`` holds the table of each task's process to that many MiB (see
    :func:`quadrel.set_table_limit`; None: no limit); the output is the same
    for every ``jobs`` and cluster given the same ``memory``. A position with
    at most ``exact`` empty squares is solved too (:func:`quadrel.solve`,
    every move's exact score; 0: none).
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
        exact: int = 0,
    ):
        if (depth is None) == (seconds is None):
            raise ValueError("give either depth or seconds")
        if depth is not None and depth < 1:
            raise ValueError(f"depth must be 1 or more, got {depth!r}")
        if seconds is not None and not seconds > 0:
            raise ValueError(f"seconds must be positive, got {seconds!r}")
        if memory is not None:
            megabytes_to_bytes(memory)  # a wrong limit fails here, not in every task
        if exact < 0:
            raise ValueError(f"exact must be 0 or more, got {exact!r}")
        if jobs is not None and scheduler is None:
            check_jobs(jobs)
        self.settings = Settings(depth, seconds, learn, memory, exact)
        self.jobs, self.scheduler = jobs, scheduler
        self.backend: Backend | None = None
        self._directory: tempfile.TemporaryDirectory[str] | None = None
        self._learnt: Learnt | None = None
        self._here: RunHere | None = None
        self._runs: list[Generator[Report]] = []
        self._run: Run | None = None

    def __enter__(self) -> Batch:
        _remove_dead_batches()
        self._directory = _working_directory()
        try:
            if self.scheduler is None:  # the workers start while the snapshot is written
                pool = ProcessPool(self.jobs)
                self.backend = pool
                pool.start()
            self.snapshot = os.path.join(self._directory.name, "snapshot.table")
            _write_snapshot(self.snapshot)
            self._learnt = Learnt(self._directory.name)
            self._here = RunHere(self.settings, self.snapshot)
            if self.scheduler is not None:
                self.backend = _dask_cluster(self.scheduler)
        except BaseException:
            if self.backend is not None:
                self.backend.close()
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
            if self.settings.learn:
                self._learnt.finish()
        finally:
            self._directory.cleanup()

    @property
    def learnt_anything(self) -> bool:
        """Whether the tasks handed back any entry to merge (or failed to hand
        one back): when not, this process's AI data is as the batch found it."""
        return self._learnt is not None and (
            self._learnt.count > 0 or self._learnt.problem is not None
        )

    @property
    def learn_problem(self) -> str | None:
        """Why some of what the tasks learnt could not be kept (the analyses
        are all there, and the rest of what was learnt), or None."""
        return None if self._learnt is None else self._learnt.problem

    def run(
        self,
        items: Iterable[AnyItem],
        on_task: Callable[[], object] | None = None,
        *,
        items_wait: bool = False,
    ) -> Iterator[Report]:
        """The items' reports, in their order, each as soon as it and the items
        before it are done; ``on_task`` is called as each position is done.
        The items are taken as the run goes on, a window's worth ahead of the
        reports given, so that a batch of any size holds little at a time;
        with ``items_wait`` (a source that waits for its input, like a pipe)
        they are taken in a thread of their own, so that the reports of the
        items already taken come meanwhile. AnalysisIncomplete at the end when
        some items could not be analysed (every other one was reported).
        Leaving the batch ends a run that was not iterated to its end (and its
        workers); :meth:`unreported` then gives the items that were done."""
        if self.backend is None or self._learnt is None or self._here is None:
            raise RuntimeError("a Batch runs inside `with`")
        self._run = Run(
            items,
            settings=self.settings,
            backend=self.backend,
            snapshot=self.snapshot,
            here=self._here,
            learnt=self._learnt,
            on_task=on_task,
            items_wait=items_wait,
        )
        reports = self._run.reports()
        self._runs.append(reports)
        return reports

    def unreported(self) -> list[Report]:
        """After a run stopped before its end (Ctrl-C, a lost cluster): the
        reports of the items that were done but not given, since an item
        before them was still running, in their order among themselves."""
        if self._run is None:
            return []
        self._runs[-1].close()  # what ended meanwhile is taken in
        return self._run.finished()


def _working_directory() -> tempfile.TemporaryDirectory[str]:
    """The batch's own directory in the temporary directory."""
    try:
        return tempfile.TemporaryDirectory(prefix=f"{_BATCH_PREFIX}{os.getpid()}-")
    except OSError as error:
        raise SnapshotError(
            f"cannot make the batch's directory in {tempfile.gettempdir()}: "
            f"{error.strerror or error}{_ELSEWHERE}"
        ) from None


def _write_snapshot(path: str) -> None:
    """The snapshot every task starts from (read at once, gone afterwards)."""
    try:
        native.save_image(os.fsencode(path))
    except OSError as error:
        raise SnapshotError(
            f"cannot write the batch's snapshot of the AI data in "
            f"{os.path.dirname(os.path.dirname(path))}: {error.strerror or error}{_ELSEWHERE}"
        ) from None


_ELSEWHERE = " (TMPDIR names another temporary directory)"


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
    exact: int = 0,
) -> Iterator[Report]:
    """Analyses many positions and games on ``jobs`` processes of this machine
    (default: one a core) or, with ``scheduler`` (a Dask scheduler's address,
    ``pip install quadrel[cluster]``), on a Dask cluster whose workers have
    quadrel installed.

    Gives a :class:`PositionReport` for each position (a :class:`quadrel.Board`
    or a :class:`PositionItem`: every move with its own value, as
    :func:`quadrel.analyse`) and a
    :class:`GameReport` for each :class:`GameRecord` (each move's value and
    what it lost against the best one), in the items' order, as they are
    done. Every position starts from this process's AI data as it is now, so
    the reports are the same whatever runs them; what the tasks learnt is
    merged into this process's AI data when the iteration ends (unless
    ``learn`` is False). See :class:`Batch` for ``depth`` and ``seconds``.
    ``memory`` holds the table of each task's process to that many MiB (see
    :func:`quadrel.set_table_limit`; None: no limit). Positions with at most
    ``exact`` empty squares are solved too: their reports carry the exact
    scores (``exact``), and a game's moves there their exact loss in discs.

    With a process pool, call this from code that a new process can import
    without running it again (under ``if __name__ == "__main__":`` in a
    script), as for every pool of processes that are started afresh.
    """
    source = iter(items)
    head: list[AnyItem] = []
    if jobs is None and scheduler is None:  # no more workers than tasks: each costs its start
        tasks = 0
        while tasks < default_jobs() and (item := next(source, None)) is not None:
            head.append(item)
            tasks += task_count(as_item(item))
        jobs = jobs_for(None, tasks)
    with Batch(
        depth,
        seconds=seconds,
        jobs=jobs,
        scheduler=scheduler,
        learn=learn,
        memory=memory,
        exact=exact,
    ) as batch:
        yield from batch.run(itertools.chain(head, source))


__all__ = ["AnalysisIncomplete", "Batch", "ItemFailure", "analyse_many"]

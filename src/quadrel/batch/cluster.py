"""The tasks of a batch on a Dask distributed cluster (``pip install
quadrel[cluster]``); the batch imports this only when a scheduler is given.

Each thread of a Dask worker drives an engine process of its own
(:class:`quadrel.Engine`) and runs its tasks there: the engine holds the
interpreter lock for a whole search, and a worker whose event loop cannot run
misses its heartbeats and is taken for dead. The snapshot of the AI data
travels once to every worker and is kept there in a file named by its
digest; each engine process loads it once, for its first task, and puts its
table back after every task (see tasks.py). A worker process that dies is
the scheduler's to handle: it runs the task again elsewhere, and after
``distributed.scheduler.allowed-failures`` deaths the task is reported as
failed.
"""

from __future__ import annotations

import asyncio
import contextlib
import hashlib
import logging
import os
import tempfile
import threading
import uuid
import weakref
from collections.abc import Callable
from dataclasses import dataclass

import distributed
from distributed.client import FutureCancelledError
from distributed.comm.addressing import parse_address, parse_host_port
from distributed.comm.core import CommClosedError

from .._version import version
from ..engine import Engine
from ..errors import ClusterError, EngineCrashed
from .pool import Deliver
from .tasks import Outcome, Task, TaskFailure, TaskResult, analyse_task

# How long to wait for the scheduler, for its first worker, and for the
# scheduler to answer while the batch cleans up after itself.
CONNECT_SECONDS = 10.0
WORKERS_SECONDS = 30.0
CLEANUP_SECONDS = 5.0
# What the client says of a scheduler that went away: failures to reach it,
# reported by the batch in one line instead of the client's own log.
_LOST = (OSError, CommClosedError, asyncio.CancelledError, TimeoutError)


def _check_address(address: str) -> None:
    """ClusterError for what cannot be a scheduler's address (the client would
    raise in the middle of its construction and then hang at exit)."""
    try:
        scheme, location = parse_address(address)
        if scheme in ("tcp", "tls"):
            parse_host_port(location)
    except ValueError as error:
        raise ClusterError(
            f"{address!r} is not the address of a Dask scheduler, like tcp://host:8786 ({error})"
        ) from None


def _within(seconds: float, call: Callable[[], object]) -> bool:
    """Runs ``call`` in a thread of its own for at most ``seconds``, whatever it
    raises; whether it ended in time (a frozen scheduler answers nothing, and
    the client's own calls wait for it without end)."""
    ended = threading.Event()

    def run() -> None:
        with contextlib.suppress(Exception):
            call()
        ended.set()

    threading.Thread(target=run, daemon=True).start()
    return ended.wait(seconds)


def _quiet_client_logs() -> dict[str, int]:
    """Dask's loggers (each with a level of its own) held to critical messages:
    the client logs every failed attempt to reach a lost scheduler, and the
    batch says it once. Returns the levels they had."""
    names = ["distributed"] + [
        name for name in logging.root.manager.loggerDict if name.startswith("distributed.")
    ]
    levels = {name: logging.getLogger(name).level for name in names}
    for name in names:
        logging.getLogger(name).setLevel(logging.CRITICAL)
    return levels


def _restore_logs(levels: dict[str, int]) -> None:
    for name, level in levels.items():
        logging.getLogger(name).setLevel(level)


# How often a task whose worker was taken for dead (its snapshot forgotten
# with it) is sent again before it is reported as failed.
SEND_AGAIN = 3


@dataclass
class _Sent:
    """A task sent to the cluster, and how often it was sent again."""

    task: Task
    snapshot: str
    deliver: Deliver
    attempts: int = 0


class DaskCluster:
    """Runs tasks on the Dask cluster whose scheduler is at ``address``.
    ClusterError when it cannot be reached, has no workers, or its workers
    cannot run this version of quadrel, and when it is lost or stops
    answering while the tasks run."""

    def __init__(self, address: str):
        self.address = address
        self._futures: dict[object, tuple[distributed.Future[TaskResult], _Sent]] = {}
        self._shared: tuple[str, distributed.Future[bytes]] | None = None
        self._run = uuid.uuid4().hex[:12]
        _check_address(address)
        self._log_levels = _quiet_client_logs()
        try:
            self.client = distributed.Client(address, timeout=CONNECT_SECONDS, set_as_default=False)
        except (OSError, TimeoutError, ValueError) as error:
            _restore_logs(self._log_levels)
            raise ClusterError(f"cannot reach the Dask scheduler at {address}: {error}") from None
        try:
            self._check_workers()
        except BaseException:
            self.close()
            raise

    def _lost(self) -> ClusterError:
        return ClusterError(f"lost the Dask scheduler at {self.address}")

    def _check_workers(self) -> None:
        try:
            self.client.wait_for_workers(1, timeout=WORKERS_SECONDS)
        except TimeoutError:
            raise ClusterError(f"the Dask scheduler at {self.address} has no workers") from None
        except _LOST:
            raise self._lost() from None
        try:
            versions: dict[str, str] = self.client.run(worker_version)
        except _LOST:
            raise self._lost() from None
        except Exception as error:
            raise ClusterError(
                f"the Dask workers cannot run quadrel ({type(error).__name__}: "
                f"{error}); install quadrel {version()} on every worker"
            ) from None
        for worker, theirs in sorted(versions.items()):
            if theirs != version():
                raise ClusterError(
                    f"the Dask worker {worker} runs quadrel {theirs}, this is "
                    f"quadrel {version()}: the same version must run everywhere"
                )

    @property
    def workers(self) -> int:
        """The threads of the cluster's workers (as it was when asked)."""
        try:
            return max(1, sum(self.client.nthreads().values()))
        except _LOST:
            raise self._lost() from None

    def submit(self, task: Task, snapshot: str, deliver: Deliver) -> None:
        self._send(_Sent(task, snapshot, deliver))

    def _send(self, sent: _Sent) -> None:
        if self._shared is None or self._shared[1].cancelled():
            self._share(sent.snapshot)
        assert self._shared is not None
        digest, shared = self._shared
        index, turn = sent.task.key
        future = self.client.submit(
            run_on_worker,
            sent.task,
            digest,
            shared,
            pure=False,
            retries=1,
            key=f"quadrel-{self._run}-{index}-{turn}-{sent.attempts}",
        )
        self._futures[future.key] = (future, sent)
        future.add_done_callback(lambda done: sent.deliver(lambda: self._ended(done)))

    def _share(self, snapshot: str) -> None:
        """The snapshot goes to every worker: once a run, and again when the
        scheduler forgot it."""
        with open(snapshot, "rb") as file:
            data = file.read()
        try:
            shared = self.client.scatter(data, broadcast=True, hash=False)
        except _LOST:
            raise self._lost() from None
        self._shared = (hashlib.sha256(data).hexdigest(), shared)

    def _ended(self, future: distributed.Future[TaskResult]) -> list[Outcome]:
        entry = self._futures.pop(future.key, None)
        if entry is None:
            return []  # of a run abandoned
        sent = entry[1]
        key = sent.task.key
        try:
            result: TaskResult = future.result()
        except distributed.KilledWorker as error:
            return [TaskFailure(key, f"the Dask workers running it died too often ({error})")]
        except FutureCancelledError as error:
            if self.client.status != "running":
                raise self._lost() from None
            # The scheduler took a worker that stopped answering for dead, and
            # with it forgot the snapshot (scattered data has no other copy
            # it trusts) and the tasks that need it: they run again elsewhere.
            if sent.attempts < SEND_AGAIN:
                sent.attempts += 1
                self._send(sent)
                return []
            return [TaskFailure(key, f"{type(error).__name__}: {error}")]
        except Exception as error:
            if self.client.status != "running" or isinstance(error, _LOST):
                raise self._lost() from None
            return [TaskFailure(key, f"{type(error).__name__}: {error}")]
        future.release()
        return [result]

    def watch(self) -> None:
        pass

    def finish_run(self, finished: bool) -> None:
        """Cancels what is left and takes the snapshot off the workers, giving
        up on a scheduler that does not answer within CLEANUP_SECONDS."""
        futures = [future for future, _ in self._futures.values()]
        self._futures.clear()
        self._run = uuid.uuid4().hex[:12]  # the next run's tasks have keys of their own
        shared, self._shared = self._shared, None
        if shared is None:
            return

        def clean() -> None:
            self.client.cancel(futures)
            if not finished:
                self.client.run(stop_engines)
            self.client.run(forget_snapshot, shared[0])

        _within(CLEANUP_SECONDS, clean)

    def close(self) -> None:
        """Closes the client, giving up on a scheduler that does not answer:
        the client would otherwise try again at exit, and wait as long."""
        client = getattr(self, "client", None)
        if client is not None:
            self.finish_run(False)
            _within(CLEANUP_SECONDS, lambda: client.close(timeout=CLEANUP_SECONDS))
            client.status = "closed"  # closed, or given up on
        _restore_logs(self._log_levels)


# ----------------------------------------------------- on the Dask workers ---

_local = threading.local()  # each worker thread's engine
_engines: weakref.WeakSet[Engine] = weakref.WeakSet()
_snapshots: dict[str, str] = {}
_snapshots_lock = threading.Lock()


def worker_version() -> str:
    """The version of quadrel a worker runs."""
    return version()


def run_on_worker(task: Task, digest: str, data: bytes) -> TaskResult:
    """A task on a Dask worker, in the engine process of the worker's thread."""
    path = _snapshot_file(digest, data)
    engine: Engine | None = getattr(_local, "engine", None)
    if engine is None:
        engine = _local.engine = Engine(save_on_close=False)
        _engines.add(engine)
    try:
        return engine.call(analyse_task, task, path)
    except EngineCrashed:
        _local.engine = None  # the next task starts a new one
        raise


def _snapshot_file(digest: str, data: bytes) -> str:
    with _snapshots_lock:
        path = _snapshots.get(digest)
        if path is None:
            directory = tempfile.mkdtemp(prefix="quadrel-snapshot-", dir=_worker_directory())
            path = os.path.join(directory, "snapshot.table")
            with open(path, "wb") as file:
                file.write(data)
            _snapshots[digest] = path
        return path


def _worker_directory() -> str | None:
    """The worker's own scratch directory, which Dask removes with the worker
    (and, when the worker was killed, the next worker on the machine), so
    that no snapshot outlives its worker; None outside a worker."""
    try:
        return str(distributed.get_worker().local_directory)
    except ValueError:  # not running on a worker
        return None


def forget_snapshot(digest: str) -> None:
    """Removes a snapshot's file (and what tasks left beside it) from a worker."""
    with _snapshots_lock:
        path = _snapshots.pop(digest, None)
    if path is not None:
        directory = os.path.dirname(path)
        for name in os.listdir(directory):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(directory, name))
        with contextlib.suppress(OSError):
            os.rmdir(directory)


def stop_engines() -> None:
    """Stops what the worker's engine processes are running."""
    for engine in list(_engines):
        engine.stop()


__all__ = [
    "CONNECT_SECONDS",
    "DaskCluster",
    "WORKERS_SECONDS",
    "forget_snapshot",
    "run_on_worker",
    "stop_engines",
    "worker_version",
]

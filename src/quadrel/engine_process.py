"""An engine in a process of its own, so that the caller is never frozen.

The engine holds the interpreter lock for a whole search, so a GUI or a
server that searches in its own process stops answering meanwhile.
:class:`Engine` runs the engine in a child process and waits for it without
holding the lock: the caller's other threads (and, with :class:`AsyncEngine`,
its event loop) keep running, and :meth:`Engine.stop` ends a search early with
the deepest depth it finished.

How the two processes talk: the parent sends ``("call", id, name, args,
kwargs)`` over a socket pair; the child answers with a ``("depth", id,
result)`` for every finished depth and ends the call with ``("done", id,
result)``, ``("stopped", id)`` or ``("error", id, exception)``. To stop call
``id``, the parent sends ``("stop", id)`` and then SIGINT; the child's SIGINT
handler raises KeyboardInterrupt only when a stop for the running call is
waiting on the socket. The engine polls signals during a search and abandons
it cleanly on that exception (the table keeps only complete entries), and a
SIGINT meant for no call of the child (Ctrl-C in a terminal reaches every
process of the group, or a stop that came too late) changes nothing.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import traceback
import weakref
from collections.abc import Callable, Iterator
from multiprocessing.connection import Connection
from typing import Any, NoReturn, TypeVar

from . import engine as _engine_module
from .board import AnyBoard
from .choose import Analysis, Choice, analyse, best_moves, search
from .datafile import DataStore, SaveReport
from .engine import StrPath, TableInfo, megabytes_to_bytes, set_table_limit, table_info

T = TypeVar("T")
Answer = Choice | Analysis

# How long close() waits for the child to end by itself before killing it.
_QUIT_SECONDS = 10.0
_CHILD_CODE = "import sys; from quadrel.engine_process import serve; serve(int(sys.argv[1]))"


class EngineError(Exception):
    """A problem with an engine process."""


class EngineCrashed(EngineError):
    """The engine process ended without being asked to: killed, or out of
    memory. The engine cannot be used any more; what it learnt since its last
    save is lost."""


class SearchStopped(EngineError):
    """A call was stopped before it finished a single depth, so there is no
    answer to give."""


def describe_exit(returncode: int | None) -> str:
    """``-9`` -> ``"killed by signal 9 (SIGKILL)"``, ``1`` -> ``"exit status 1"``."""
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "unknown signal"
        return f"killed by signal {-returncode} ({name})"
    return f"exit status {returncode}"


# ------------------------------------------------------------- the child ---


@contextlib.contextmanager
def _sigint_held() -> Iterator[None]:
    """A message is written whole: SIGINT waits until it is sent."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class _Child:
    """The engine process's side: its AI data, the running call, the socket."""

    def __init__(self, conn: Connection[Any, Any]):
        self.conn = conn
        self.running: int | None = None
        self.interruptible = False
        self.store: DataStore | None = None

    def send(self, message: tuple[Any, ...]) -> None:
        with _sigint_held():
            self.conn.send(message)

    def stop_waiting(self) -> bool:
        """Whether a stop of the running call is on the socket (taken from it).
        SIGINT waits while a message is read: its handler reads the socket too,
        and a read inside a read would tear the message apart."""
        with _sigint_held():
            while self.running is not None and self.conn.poll(0):
                message = self.conn.recv()
                if message[0] == "stop" and message[1] == self.running:
                    return True
        return False

    def on_sigint(self, signum: int, frame: object) -> None:
        # At most one KeyboardInterrupt a call, and only while the call runs:
        # never in the code that sends how it ended.
        if self.interruptible and self.stop_waiting():
            self.interruptible = False
            raise KeyboardInterrupt

    def open(self, data: str | None, memory: float | None, force: bool) -> None:
        set_table_limit(memory)
        if data is not None:
            self.store = DataStore(data, force=force)
            self.store.open()

    def save(self, path: str | None) -> SaveReport | None:
        if path is not None:
            _engine_module.save(path)
            return None
        if self.store is None:
            raise EngineError("this engine has no data file to save to; give save() a path")
        return self.store.save()

    def operation(self, name: str, call_id: int) -> Callable[..., Any]:
        """What a call's name runs. Searches always report each finished depth,
        so that a stop has an answer to give."""

        def report(result: Answer) -> None:
            self.send(("depth", call_id, result))

        if name == "search":
            return lambda board, player, depth: search(board, player, depth, on_depth=report)
        if name == "best_moves":
            return lambda board, player, seconds, max_depth: best_moves(
                board, player, seconds, max_depth=max_depth, on_depth=report
            )
        if name == "analyse":
            return lambda board, player, depth, seconds, max_depth: analyse(
                board, player, depth, seconds=seconds, max_depth=max_depth, on_depth=report
            )
        if name == "call":
            return lambda function, *args, **kwargs: function(*args, **kwargs)
        named: dict[str, Callable[..., Any]] = {
            "open": self.open,
            "save": self.save,
            "table_info": table_info,
        }
        return named[name]

    def run(self, call_id: int, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        """Runs one call and sends how it ended."""
        self.running = call_id
        try:
            ending = self.attempt(call_id, name, args, kwargs)
        except KeyboardInterrupt:  # the stop landed just as the call ended
            ending = ("stopped", call_id)
        self.interruptible = False
        self.running = None
        self.conn.send(ending)

    def attempt(
        self, call_id: int, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> tuple[Any, ...]:
        try:
            self.interruptible = True
            if self.stop_waiting():
                self.interruptible = False
                raise KeyboardInterrupt
            result = self.operation(name, call_id)(*args, **kwargs)
            self.interruptible = False
            return ("done", call_id, result)
        except KeyboardInterrupt:
            return ("stopped", call_id)
        except Exception as error:  # every error goes back to the caller
            self.interruptible = False
            return ("error", call_id, _portable(error))


def _portable(error: Exception) -> Exception:
    """The error as the caller will see it: the same type when it can be sent,
    with the engine process's traceback as a note."""
    note = "in the engine process:\n" + "".join(traceback.format_exception(error)).rstrip()
    try:
        copy: Exception = pickle.loads(pickle.dumps(error))
    except Exception:
        copy = EngineError(f"{type(error).__name__}: {error}")
    copy.add_note(note)
    return copy


def serve(fd: int) -> None:
    """The engine process: answers calls on the socket ``fd`` until told to quit
    or until the other end goes away."""
    conn: Connection[Any, Any] = Connection(fd)
    child = _Child(conn)
    signal.signal(signal.SIGINT, child.on_sigint)
    while True:
        try:
            message = conn.recv()
        except (EOFError, OSError):
            return
        kind = message[0]
        if kind == "quit":
            return
        if kind == "call":
            try:
                child.run(*message[1:])
            except (BrokenPipeError, ConnectionResetError):
                return  # the caller went away
        # ("stop", id) of a call that has already ended: nothing to do


# ------------------------------------------------------------ the parent ---


def child_environment() -> dict[str, str]:
    """This process's environment, with its module path as the child's, so that
    a child process imports the same ``_quadrel`` and package as this one (as
    multiprocessing does for the processes it spawns)."""
    path = [entry for entry in sys.path if entry]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path)}


class Engine:
    """An engine in a child process: the package's searches without freezing
    the caller.

    ``data`` is an AI data file, loaded at the start (created when missing,
    refused when it is not AI data unless ``force``) and saved by
    :meth:`save` and :meth:`close`, merged with what other processes saved to
    it meanwhile (see :class:`quadrel.DataStore`). Without ``data`` the engine
    starts with fresh AI data. ``memory`` holds the engine's table to that
    many megabytes (MiB; see :func:`quadrel.set_table_limit`; None: no limit).

    :meth:`search`, :meth:`best_moves` and :meth:`analyse` take the package's
    arguments and block the calling thread only: other threads run on while
    the engine thinks. In the engine process they search depth after depth
    (as the package functions do when given ``on_depth``), so that
    :meth:`stop`, from another thread, can end a call early with the deepest
    depth it finished; the stopped call returns that answer too. One call
    runs at a time; a second one waits.

    A crashed or killed engine process raises :class:`EngineCrashed` in the
    waiting call and in every later one; the caller never hangs.

    >>> import quadrel
    >>> with quadrel.Engine() as engine:
    ...     engine.search(quadrel.start_board(), quadrel.BLACK, 3).moves
    [(3, 2), (2, 3), (5, 4), (4, 5)]
    """

    def __init__(
        self,
        data: StrPath | None = None,
        memory: float | None = None,
        *,
        force: bool = False,
        save_on_close: bool = True,
    ):
        if memory is not None:
            megabytes_to_bytes(memory)  # a wrong limit fails here, in the caller
        self.data = None if data is None else os.fsdecode(data)
        self.save_on_close = save_on_close
        self._call_lock = threading.Lock()  # one call at a time
        self._state = threading.Condition()  # guards what follows
        self._next_id = 0
        self._running: int | None = None
        self._waiter: int | None = None  # the thread that collects the running call
        self._deepest: Answer | None = None  # of the running call
        self._outcome: Answer | None = None  # of the call numbered _outcome_id
        self._outcome_id = 0
        self._crash: str | None = None  # what ended the engine process
        self._closed = False
        ours, theirs = socket.socketpair()
        with ours, theirs:
            self._process = subprocess.Popen(
                [sys.executable, "-P", "-c", _CHILD_CODE, str(theirs.fileno())],
                pass_fds=[theirs.fileno()],
                stdin=subprocess.DEVNULL,
                env=child_environment(),
            )
            self._conn: Connection[Any, Any] = Connection(ours.detach())
        self._finalizer = weakref.finalize(self, _end_process, self._process, self._conn)
        try:
            self._call("open", (self.data, memory, force), {}, None)
        except BaseException:
            self._shut_down()
            raise

    # -- the searches --------------------------------------------------------

    def search(
        self,
        board: AnyBoard,
        player: int,
        depth: int,
        *,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:func:`quadrel.search` in the engine process."""
        result: Choice = self._call("search", (board, player, depth), {}, on_depth)
        return result

    def best_moves(
        self,
        board: AnyBoard,
        player: int,
        seconds: float = 1.0,
        *,
        max_depth: int = 60,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:func:`quadrel.best_moves` in the engine process."""
        result: Choice = self._call("best_moves", (board, player, seconds, max_depth), {}, on_depth)
        return result

    def analyse(
        self,
        board: AnyBoard,
        player: int,
        depth: int | None = None,
        *,
        seconds: float | None = None,
        max_depth: int = 60,
        on_depth: Callable[[Analysis], None] | None = None,
    ) -> Analysis:
        """:func:`quadrel.analyse` in the engine process."""
        result: Analysis = self._call(
            "analyse", (board, player, depth, seconds, max_depth), {}, on_depth
        )
        return result

    def call(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """Runs ``function(*args, **kwargs)`` in the engine process, on its AI
        data, and returns the result. The function must be importable by
        name (defined at the top level of a module); its arguments and result
        travel by pickle. :meth:`stop` interrupts it (SearchStopped)."""
        result: T = self._call("call", (function, *args), kwargs, None)
        return result

    def stop(self) -> Answer | None:
        """Ends the running call early and returns the deepest answer it
        finished (the whole answer when it finished meanwhile), or None when
        no call is running or none had finished a depth. Returns when the
        engine is ready for the next call; the engine polls for this during
        its search, so that takes a few milliseconds."""
        with self._state:
            call_id = self._running
            if call_id is None:
                return None
            self._request_stop(call_id)
            if self._waiter == threading.get_ident():
                return self._deepest  # asked from an on_depth callback of that call
            while self._running == call_id and self._crash is None:
                self._state.wait()
            return self._outcome if self._outcome_id == call_id else None

    # -- AI data -------------------------------------------------------------

    def save(self, path: StrPath | None = None) -> SaveReport | None:
        """Saves the engine's AI data: to its data file (merged with what other
        processes saved there meanwhile; returns what was merged), or to
        ``path``."""
        result: SaveReport | None = self._call(
            "save", (None if path is None else os.fsdecode(path),), {}, None
        )
        return result

    def table_info(self) -> TableInfo:
        """The entries and memory of the engine process's table."""
        result: TableInfo = self._call("table_info", (), {}, None)
        return result

    @property
    def pid(self) -> int:
        """The engine process's id."""
        return self._process.pid

    # -- ending --------------------------------------------------------------

    def close(self, save: bool | None = None) -> None:
        """Stops a running call, saves to the data file (unless ``save`` is
        False, or by default ``save_on_close`` is), and ends the engine
        process. Does nothing more once closed; after a crash it only cleans
        up."""
        if self._closed:
            return
        try:
            if self._crash is None:
                self.stop()
                if (self.save_on_close if save is None else save) and self.data is not None:
                    self.save()
        finally:
            self._shut_down()

    def __enter__(self) -> Engine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- inside --------------------------------------------------------------

    def _shut_down(self) -> None:
        self._closed = True
        self._finalizer()

    def _request_stop(self, call_id: int) -> None:
        """Sends the stop, then the signal that makes the child look for it.
        Called with the state lock held, so the call cannot end in between
        and let a later call catch the signal."""
        try:
            self._conn.send(("stop", call_id))
            self._process.send_signal(signal.SIGINT)
        except OSError:
            pass  # the child is gone; the waiting call reports it

    def _call(
        self,
        name: str,
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
        on_depth: Callable[[Any], None] | None,
    ) -> Any:
        with self._call_lock:
            with self._state:
                self._check_usable()
                self._next_id += 1
                call_id = self._next_id
                self._running, self._waiter = call_id, threading.get_ident()
                self._deepest = None
                # Sent under the lock, so that no stop of this call can be
                # sent before the call itself.
                sent = self._sent(("call", call_id, name, args, kwargs))
            try:
                if not sent:
                    self._crashed()
                return self._collect(call_id, on_depth)
            finally:
                with self._state:
                    self._running = self._waiter = None
                    self._state.notify_all()

    def _sent(self, message: tuple[Any, ...]) -> bool:
        try:
            self._conn.send(message)
        except OSError:
            return False
        return True

    def _check_usable(self) -> None:
        if self._crash is not None:
            raise EngineCrashed(self._crash)
        if self._closed:
            raise EngineError("the engine is closed")

    def _collect(self, call_id: int, on_depth: Callable[[Any], None] | None) -> Any:
        """Receives the call's messages until it ends. An exception in the
        waiting thread before that (Ctrl-C, or one from ``on_depth``) stops the
        child's call too, so that the engine is ready for the next one."""
        ended = False
        try:
            while True:
                message = self._receive()
                if message[0] == "depth":
                    self._deepest = message[2]
                    if on_depth is not None:
                        on_depth(message[2])
                    continue
                ended = True
                return self._end(call_id, message)
        except BaseException:
            if not ended and self._crash is None:
                self._abandon(call_id)
            raise

    def _end(self, call_id: int, message: tuple[Any, ...]) -> Any:
        kind = message[0]
        outcome = message[2] if kind == "done" else self._deepest if kind == "stopped" else None
        with self._state:
            self._outcome, self._outcome_id = outcome, call_id
        if kind == "error":
            raise message[2]
        if kind == "stopped" and outcome is None:
            raise SearchStopped("the call was stopped before it finished a depth")
        return outcome

    def _abandon(self, call_id: int) -> None:
        with self._state:
            self._request_stop(call_id)
        with contextlib.suppress(EngineCrashed):
            while self._receive()[0] == "depth":
                pass

    def _receive(self) -> tuple[Any, ...]:
        try:
            # Waiting in poll() rather than in recv() lets Ctrl-C land between
            # messages, never inside the reading of one.
            self._conn.poll(None)
            message: tuple[Any, ...] = self._conn.recv()
            return message
        except (EOFError, OSError):
            pass
        self._crashed()

    def _crashed(self) -> NoReturn:
        """The child is gone: this call and every later one raise EngineCrashed."""
        with self._state:
            if self._crash is None:
                try:
                    returncode = self._process.wait(timeout=_QUIT_SECONDS)
                except subprocess.TimeoutExpired:
                    self._process.kill()
                    returncode = self._process.wait()
                self._crash = (
                    f"the engine process (pid {self._process.pid}) ended unexpectedly "
                    f"({describe_exit(returncode)}); what it learnt since its last save "
                    "is lost"
                )
            self._state.notify_all()
        raise EngineCrashed(self._crash)


def _end_process(process: subprocess.Popen[bytes], conn: Connection[Any, Any]) -> None:
    """Asks the child to quit and waits for it; kills it when it does not
    (it is in the middle of a call, or hangs). Also run when the Engine is
    collected or the interpreter exits without close()."""
    with contextlib.suppress(OSError):
        conn.send(("quit",))
    try:
        process.wait(timeout=_QUIT_SECONDS if process.poll() is None else 0)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    conn.close()


# ----------------------------------------------------------------- asyncio ---


class AsyncEngine:
    """:class:`Engine` for asyncio programs: the same calls as coroutines, the
    event loop running on while the engine thinks.

    >>> import asyncio, quadrel
    >>> async def best():
    ...     async with quadrel.AsyncEngine() as engine:
    ...         return (await engine.search(quadrel.start_board(), quadrel.BLACK, 3)).moves
    >>> asyncio.run(best())
    [(3, 2), (2, 3), (5, 4), (4, 5)]

    Cancelling a task that awaits a search stops the search in the engine
    process. ``on_depth`` callbacks run in the event loop.
    """

    def __init__(
        self,
        data: StrPath | None = None,
        memory: float | None = None,
        *,
        force: bool = False,
        save_on_close: bool = True,
    ):
        self._settings = (data, memory, force, save_on_close)
        self._engine: Engine | None = None

    async def start(self) -> AsyncEngine:
        """Starts the engine process (``async with`` does this)."""
        if self._engine is None:
            data, memory, force, save_on_close = self._settings
            self._engine = await asyncio.to_thread(
                Engine, data, memory, force=force, save_on_close=save_on_close
            )
        return self

    @property
    def engine(self) -> Engine:
        """The underlying :class:`Engine`."""
        if self._engine is None:
            raise EngineError("the engine is not started; use `async with` or await start()")
        return self._engine

    async def search(
        self,
        board: AnyBoard,
        player: int,
        depth: int,
        *,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:meth:`Engine.search` as a coroutine."""
        return await self._run(
            self.engine.search, board, player, depth, on_depth=self._in_loop(on_depth)
        )

    async def best_moves(
        self,
        board: AnyBoard,
        player: int,
        seconds: float = 1.0,
        *,
        max_depth: int = 60,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:meth:`Engine.best_moves` as a coroutine."""
        return await self._run(
            self.engine.best_moves,
            board,
            player,
            seconds,
            max_depth=max_depth,
            on_depth=self._in_loop(on_depth),
        )

    async def analyse(
        self,
        board: AnyBoard,
        player: int,
        depth: int | None = None,
        *,
        seconds: float | None = None,
        max_depth: int = 60,
        on_depth: Callable[[Analysis], None] | None = None,
    ) -> Analysis:
        """:meth:`Engine.analyse` as a coroutine."""
        return await self._run(
            self.engine.analyse,
            board,
            player,
            depth,
            seconds=seconds,
            max_depth=max_depth,
            on_depth=self._in_loop(on_depth),
        )

    async def call(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """:meth:`Engine.call` as a coroutine."""
        return await self._run(self.engine.call, function, *args, **kwargs)

    async def stop(self) -> Answer | None:
        """:meth:`Engine.stop` as a coroutine."""
        return await asyncio.to_thread(self.engine.stop)

    async def save(self, path: StrPath | None = None) -> SaveReport | None:
        """:meth:`Engine.save` as a coroutine."""
        return await self._run(self.engine.save, path)

    async def table_info(self) -> TableInfo:
        """:meth:`Engine.table_info` as a coroutine."""
        return await self._run(self.engine.table_info)

    async def close(self, save: bool | None = None) -> None:
        """:meth:`Engine.close` as a coroutine."""
        if self._engine is not None:
            await asyncio.to_thread(self._engine.close, save)

    async def __aenter__(self) -> AsyncEngine:
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    @staticmethod
    def _in_loop(callback: Callable[[T], None] | None) -> Callable[[T], None] | None:
        if callback is None:
            return None
        loop = asyncio.get_running_loop()

        def from_thread(result: T) -> None:
            loop.call_soon_threadsafe(callback, result)

        return from_thread

    async def _run(self, method: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """Waits for a blocking call in a thread; cancelling stops the call."""
        waiting = asyncio.ensure_future(asyncio.to_thread(method, *args, **kwargs))
        try:
            return await asyncio.shield(waiting)
        except asyncio.CancelledError:
            # What the stopped call gives is no longer wanted.
            waiting.add_done_callback(lambda done: done.cancelled() or done.exception())
            if not waiting.done():
                await asyncio.to_thread(self.engine.stop)
            raise


__all__ = [
    "AsyncEngine",
    "Engine",
    "EngineCrashed",
    "EngineError",
    "SearchStopped",
    "describe_exit",
]

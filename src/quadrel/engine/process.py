"""An engine in a process of its own, so that the caller is never frozen.

The engine holds the interpreter lock for a whole search, so a GUI or a
server that searches in its own process stops answering meanwhile.
:class:`Engine` runs the engine in a child process (:mod:`quadrel.engine.child`)
and waits for it without holding the lock: the caller's other threads keep
running, and :meth:`Engine.stop` ends a search early with the deepest depth it
finished.
"""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import threading
import weakref
from collections.abc import Callable
from typing import Any, NoReturn, TypeVar

from ..aidata import StrPath, TableInfo, megabytes_to_bytes
from ..board import AnyBoard
from ..datafile import SaveReport
from ..errors import EngineCrashed, EngineError, SearchStopped
from ..search import Analysis, Choice
from .child import Answer
from .spawn import QUIT_SECONDS, describe_exit, end_engine_process, start_engine_process
from .wire import BrokenStream, receive_answer

T = TypeVar("T")


class Ticket:
    """A call that may be cancelled before the thread that makes it has sent
    it (see :class:`quadrel.AsyncEngine`): a stop then would find nothing
    running, and the call would search on once sent."""

    def __init__(self) -> None:
        self.cancelled = False
        self.call_id: int | None = None  # once sent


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
    ...     engine.search(quadrel.Board(), 3).moves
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
        self._local = threading.local()  # the Ticket of the call a thread makes
        self._closed = False
        self._process, self._conn = start_engine_process()
        self._finalizer = weakref.finalize(self, end_engine_process, self._process, self._conn)
        try:
            self._call("open", (self.data, memory, force), {}, None)
        except BaseException:
            self._shut_down()
            raise

    # -- the searches --------------------------------------------------------

    def search(
        self,
        board: AnyBoard,
        depth: int,
        *,
        player: int | None = None,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:func:`quadrel.search` in the engine process."""
        result: Choice = self._call("search", (board, depth), {"player": player}, on_depth)
        return result

    def best_moves(
        self,
        board: AnyBoard,
        seconds: float = 1.0,
        *,
        player: int | None = None,
        max_depth: int = 60,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:func:`quadrel.best_moves` in the engine process."""
        result: Choice = self._call(
            "best_moves", (board, seconds), {"player": player, "max_depth": max_depth}, on_depth
        )
        return result

    def analyse(
        self,
        board: AnyBoard,
        depth: int | None = None,
        *,
        player: int | None = None,
        seconds: float | None = None,
        max_depth: int = 60,
        on_depth: Callable[[Analysis], None] | None = None,
    ) -> Analysis:
        """:func:`quadrel.analyse` in the engine process."""
        result: Analysis = self._call(
            "analyse",
            (board, depth),
            {"player": player, "seconds": seconds, "max_depth": max_depth},
            on_depth,
        )
        return result

    def call(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """Runs ``function(*args, **kwargs)`` in the engine process, on its AI
        data, and returns the result. The function must be importable by
        name (defined at the top level of a module); its arguments and result
        travel by pickle. :meth:`stop` interrupts it (SearchStopped). The
        engine process keeps SIGALRM for itself."""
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
            if self._waiter == threading.get_ident():
                self._request_stop(call_id)
                return self._deepest  # asked from an on_depth callback of that call
            self._stop_and_wait(call_id)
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
                # A stopped engine process (SIGSTOP) could neither end its call,
                # save nor quit: close() would wait for ever.
                self._process.send_signal(signal.SIGCONT)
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

    def _stop_and_wait(self, call_id: int) -> None:
        """Stops call ``call_id`` if it runs and waits until it has ended.
        Called with the state lock held."""
        if self._running != call_id:
            return
        self._request_stop(call_id)
        while self._running == call_id and self._crash is None:
            self._state.wait()

    def _with_ticket(
        self, ticket: Ticket, method: Callable[..., T], *args: Any, **kwargs: Any
    ) -> T:
        """``method(*args, **kwargs)``, whose call :meth:`_cancel` can stop with
        ``ticket`` even before it is sent (the ticket is this thread's while
        the method runs)."""
        self._local.ticket = ticket
        try:
            return method(*args, **kwargs)
        finally:
            self._local.ticket = None

    def _cancel(self, ticket: Ticket) -> None:
        """Stops the call of ``ticket`` and waits until it has ended; a call not
        yet sent will not be."""
        with self._state:
            ticket.cancelled = True
            if ticket.call_id is not None:
                self._stop_and_wait(ticket.call_id)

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
                ticket: Ticket | None = getattr(self._local, "ticket", None)
                if ticket is not None:
                    if ticket.cancelled:
                        raise SearchStopped("the call was cancelled before it started")
                    ticket.call_id = call_id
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
                message = self._receive(call_id)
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
            while self._receive(call_id)[0] == "depth":
                pass

    def _receive(self, call_id: int) -> tuple[Any, ...]:
        try:
            # Waiting in poll() rather than in recv() lets Ctrl-C land between
            # messages, never inside the reading of one.
            self._conn.poll(None)
            return receive_answer(self._conn, call_id)
        except BrokenStream as error:
            if self._process.poll() is None:
                self._broken(str(error))
        except (EOFError, OSError):
            pass
        self._crashed()

    def _crashed(self) -> NoReturn:
        """The child is gone: this call and every later one raise EngineCrashed."""
        with self._state:
            if self._crash is None:
                try:
                    returncode = self._process.wait(timeout=QUIT_SECONDS)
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

    def _broken(self, what_it_did: str) -> NoReturn:
        """The child sent something that is not an answer: nothing it sends can
        be trusted any more, so it is ended, and this call and every later one
        raise EngineCrashed."""
        with self._state:
            if self._crash is None:
                self._process.kill()
                self._process.wait()
                self._crash = (
                    f"the engine process (pid {self._process.pid}) {what_it_did}; it was "
                    "ended, and what it learnt since its last save is lost"
                )
            self._state.notify_all()
        raise EngineCrashed(self._crash)


__all__ = ["Engine", "Ticket"]

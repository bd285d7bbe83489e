"""The parent's side of an engine process: one call at a time over the
socket pair, stops, crashes and the end of the process. :class:`Engine` is
built on it."""

from __future__ import annotations

import contextlib
import signal
import subprocess
import threading
import weakref
from collections.abc import Callable
from typing import Any, NoReturn, TypeVar

from ..errors import EngineCrashed, EngineError, SearchStopped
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


class EngineLink:
    """An engine process and the calls made to it."""

    def __init__(self) -> None:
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

    @property
    def pid(self) -> int:
        """The engine process's id."""
        return self._process.pid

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


__all__ = ["EngineLink", "Ticket"]

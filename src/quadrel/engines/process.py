"""An engine behind the NBoard protocol or GTP, as a process, for programs
without asyncio: :class:`ProtocolEngine`, in python-chess's shape
(``play``, ``analyse``, ``quit``, a context manager). It runs an
:class:`quadrel.engines.AsyncProtocolEngine` in an event loop of its own
thread, so that the two are one engine driver: every call waits for its
answer there, with the same deadlines and errors."""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import os
import signal
import threading
from collections.abc import Coroutine, Sequence
from typing import Any

from ..board import Board
from ..game import Game
from .aio import AsyncProtocolEngine
from .conversation import EngineAnalysis, PlayResult
from .failures import DEFAULT_TIMEOUT
from .limit import Limit


class ProtocolEngine:
    """:class:`quadrel.engines.AsyncProtocolEngine` with calls that block
    the calling thread only: started and greeted at once (``command``,
    ``protocol``, ``timeout`` and ``name`` as there). Ctrl-C while a call
    waits ends the engine, whose state is then not known.

    >>> import sys, quadrel
    >>> from quadrel.engines import Limit, ProtocolEngine
    >>> command = [sys.executable, "-m", "quadrel", "nboard", "--data", "none"]
    >>> with ProtocolEngine(command, "nboard") as engine:
    ...     result = engine.play(quadrel.Board(), Limit(depth=2))
    >>> engine.name, result.move in quadrel.Board().legal_moves()
    ('quadrel', True)
    """

    def __init__(
        self,
        command: str | Sequence[str],
        protocol: str = "nboard",
        *,
        timeout: float = DEFAULT_TIMEOUT,
        name: str | None = None,
    ):
        self._engine = AsyncProtocolEngine(command, protocol, timeout=timeout, name=name)
        self.command = self._engine.command
        self.protocol = protocol
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(
            target=self._loop.run_forever, daemon=True, name="engine driver"
        )
        self._thread.start()
        try:
            self._call(self._engine.start())
        except BaseException:
            self._stop_loop()
            raise

    @property
    def name(self) -> str:
        """The engine's name: its own once it has said it."""
        return self._engine.name

    @property
    def returncode(self) -> int | None:
        """The engine process's exit status, None while it runs."""
        return self._engine.returncode

    def play(self, position: Game | Board, limit: Limit) -> PlayResult:
        """:meth:`AsyncProtocolEngine.play`, waited for."""
        return self._call(self._engine.play(position, limit))

    def analyse(self, position: Game | Board, limit: Limit, *, lines: int = 1) -> EngineAnalysis:
        """:meth:`AsyncProtocolEngine.analyse`, waited for."""
        return self._call(self._engine.analyse(position, limit, lines=lines))

    def quit(self) -> None:
        """Asks the engine to end (ends it when it does not within a few
        seconds), and stops the thread that drives it."""
        if self._loop.is_closed():
            return
        try:
            self._call(self._engine.quit())
        finally:
            self._stop_loop()

    def kill(self) -> None:
        """Ends the engine at once, from any thread, also while another one
        waits for its answer (which then raises EngineCrashed). It does not
        wait for the driving thread, which may be ending the engine too."""
        pid = self._engine.pid
        if pid is not None and self.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    def __enter__(self) -> ProtocolEngine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.quit()

    def _call[T](self, coroutine: Coroutine[Any, Any, T]) -> T:
        future = asyncio.run_coroutine_threadsafe(coroutine, self._loop)
        try:
            return future.result()
        except concurrent.futures.CancelledError:
            raise
        except BaseException:
            future.cancel()  # Ctrl-C here: the engine's call is cancelled, and it is ended
            raise

    def _stop_loop(self) -> None:
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self._loop.close()


def popen(
    command: str | Sequence[str],
    protocol: str = "nboard",
    *,
    timeout: float = DEFAULT_TIMEOUT,
    name: str | None = None,
) -> ProtocolEngine:
    """An engine started with ``command``, spoken to over ``protocol``."""
    return ProtocolEngine(command, protocol, timeout=timeout, name=name)


def popen_nboard(
    command: str | Sequence[str], *, timeout: float = DEFAULT_TIMEOUT, name: str | None = None
) -> ProtocolEngine:
    """An engine of the NBoard protocol, started with ``command``."""
    return ProtocolEngine(command, "nboard", timeout=timeout, name=name)


def popen_gtp(
    command: str | Sequence[str], *, timeout: float = DEFAULT_TIMEOUT, name: str | None = None
) -> ProtocolEngine:
    """An engine of GTP, started with ``command``."""
    return ProtocolEngine(command, "gtp", timeout=timeout, name=name)


__all__ = ["ProtocolEngine", "popen", "popen_gtp", "popen_nboard"]

"""A session's engine process and the one thing it works on at a time.

The engine answers one call at a time, so a session gives it one *job* at a
time: the engine's move, a hint, or a game's analysis, each a task of its
own so that the session keeps reading the page's messages meanwhile. A job
is cancelled by cancelling its task, which stops the engine's search
(:class:`quadrel.AsyncEngine` does so) before the next job starts.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any

from ..engine import AsyncEngine
from ..errors import EngineCrashed, QuadrelError

StartEngine = Callable[[], Awaitable[AsyncEngine]]
Work = Coroutine[Any, Any, None]
log = logging.getLogger("quadrel.web")


def _started(engine: asyncio.Future[AsyncEngine] | None) -> AsyncEngine | None:
    """The engine of a start that has succeeded, else None."""
    if engine is None or not engine.done() or engine.cancelled() or engine.exception():
        return None
    return engine.result()


class EngineWorker:
    """The engine of a session (started by ``start_engine``, anew after a crash)
    and its running job. ``report`` shows the page a job's error;
    ``on_end(succeeded)`` is called when a job ends by itself (not when it is
    cancelled)."""

    def __init__(
        self,
        start_engine: StartEngine,
        report: Callable[[str], None],
        on_end: Callable[[bool], None],
    ):
        self.start_engine = start_engine
        self.report = report
        self.on_end = on_end
        self.job: asyncio.Task[None] | None = None
        self.kind: str | None = None  # of the running job
        self._number = 0
        self._engine: asyncio.Future[AsyncEngine] | None = None
        self._saving: set[asyncio.Task[None]] = set()

    def open(self) -> None:
        """Starts the engine process in the background."""
        self._engine = asyncio.ensure_future(self.start_engine())

    async def engine(self) -> AsyncEngine:
        """The engine, started anew when it failed to start or crashed."""
        if self._engine is None or (
            self._engine.done() and (self._engine.cancelled() or self._engine.exception())
        ):
            self._engine = asyncio.ensure_future(self.start_engine())
        # Shielded: a job cancelled while the engine starts leaves it starting.
        return await asyncio.shield(self._engine)

    async def close(self) -> None:
        """Cancels the job, lets the saves finish, and ends the engine, which
        saves its AI data."""
        await self.cancel()
        if self._saving:
            await asyncio.gather(*self._saving, return_exceptions=True)
        if self._engine is not None:
            try:
                engine = await self._engine
            except Exception:
                return  # it never started
            await engine.close()

    def kill(self) -> None:
        """Ends the engine process at once, saving nothing: for one that does not
        answer, which :meth:`close` would wait for for ever."""
        engine = _started(self._engine)
        if engine is not None:
            engine.kill()

    # -- jobs ----------------------------------------------------------------

    def start(self, kind: str, work: Callable[[int], Work]) -> None:
        """Runs ``work(number)`` as the job; ``number`` tells the job's callbacks
        whether it is still the running one (:meth:`current`)."""
        self._number += 1
        self.kind = kind
        self.job = asyncio.ensure_future(self._run(work(self._number)))

    def current(self, number: int) -> bool:
        """Whether job ``number`` still runs (a callback of a cancelled job can
        come late)."""
        return self.job is not None and self._number == number

    async def cancel(self, keep: str | None = None) -> None:
        """Cancels the running job (unless it is of kind ``keep``) and waits until
        the engine has stopped it."""
        job = self.job
        if job is None or self.kind == keep:
            return
        job.cancel()
        await asyncio.gather(job, return_exceptions=True)

    async def stop(self) -> None:
        """Ends the running search early: it gives the deepest depth it finished."""
        await (await self.engine()).stop()

    async def _run(self, work: Work) -> None:
        succeeded = False
        try:
            await work
            succeeded = True
        except EngineCrashed as error:
            self._discard_engine()
            self.report(f"{error}. A new engine process starts for the next search.")
        except (QuadrelError, ValueError) as error:
            self.report(str(error))
        except Exception as error:  # the session goes on; the page says what happened
            log.exception("a job of a session failed")
            self.report(f"internal error: {type(error).__name__}: {error}")
        finally:
            if self.job is asyncio.current_task():
                self.job, self.kind = None, None
        self.on_end(succeeded)

    def _discard_engine(self) -> None:
        """Forgets a crashed engine (cleaning up after it); the next job starts
        another."""
        crashed, self._engine = _started(self._engine), None
        if crashed is not None:
            self._in_background(crashed.close())

    # -- saving ----------------------------------------------------------------

    def save_soon(self) -> None:
        """Saves the engine's AI data in the background (after a game)."""
        self._in_background(self._save())

    async def _save(self) -> None:
        try:
            await (await self.engine()).save()
        except QuadrelError as error:
            self.report(f"the AI data could not be saved: {error}")

    def _in_background(self, work: Work) -> None:
        task = asyncio.ensure_future(work)
        self._saving.add(task)
        task.add_done_callback(self._saving.discard)
        task.add_done_callback(lambda done: done.cancelled() or done.exception())


__all__ = ["EngineWorker", "StartEngine", "Work"]

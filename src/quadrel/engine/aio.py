"""The engine process for asyncio programs: :class:`AsyncEngine`."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from typing import Any, TypeVar

from ..aidata import StrPath, TableInfo
from ..board import AnyBoard
from ..datafile import SaveReport
from ..endgame import Solution
from ..errors import EngineError
from ..search import Analysis, Choice
from .child import Answer
from .link import Ticket
from .process import Engine

T = TypeVar("T")


class AsyncEngine:
    """:class:`Engine` for asyncio programs: the same calls as coroutines, the
    event loop running on while the engine thinks.

    >>> import asyncio, quadrel
    >>> async def best():
    ...     async with quadrel.AsyncEngine() as engine:
    ...         return (await engine.search(quadrel.Board(), 3)).moves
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
        perfect: int = 0,
    ):
        self._settings = (data, memory, force, save_on_close, perfect)
        self._engine: Engine | None = None

    async def start(self) -> AsyncEngine:
        """Starts the engine process (``async with`` does this)."""
        if self._engine is None:
            data, memory, force, save_on_close, perfect = self._settings
            self._engine = await asyncio.to_thread(
                Engine, data, memory, force=force, save_on_close=save_on_close, perfect=perfect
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
        depth: int,
        *,
        player: int | None = None,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:meth:`Engine.search` as a coroutine."""
        return await self._run(
            self.engine.search, board, depth, player=player, on_depth=self._in_loop(on_depth)
        )

    async def best_moves(
        self,
        board: AnyBoard,
        seconds: float = 1.0,
        *,
        player: int | None = None,
        max_depth: int = 60,
        on_depth: Callable[[Choice], None] | None = None,
    ) -> Choice:
        """:meth:`Engine.best_moves` as a coroutine."""
        return await self._run(
            self.engine.best_moves,
            board,
            seconds,
            player=player,
            max_depth=max_depth,
            on_depth=self._in_loop(on_depth),
        )

    async def analyse(
        self,
        board: AnyBoard,
        depth: int | None = None,
        *,
        player: int | None = None,
        seconds: float | None = None,
        max_depth: int = 60,
        on_depth: Callable[[Analysis], None] | None = None,
    ) -> Analysis:
        """:meth:`Engine.analyse` as a coroutine."""
        return await self._run(
            self.engine.analyse,
            board,
            depth,
            player=player,
            seconds=seconds,
            max_depth=max_depth,
            on_depth=self._in_loop(on_depth),
        )

    async def solve(
        self,
        board: AnyBoard,
        player: int | None = None,
        *,
        seconds: float | None = None,
        nodes: int | None = None,
        every_move: bool = False,
    ) -> Solution:
        """:meth:`Engine.solve` as a coroutine."""
        return await self._run(
            self.engine.solve, board, player, seconds=seconds, nodes=nodes, every_move=every_move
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

    def kill(self) -> None:
        """:meth:`Engine.kill`, which does not wait for anything."""
        if self._engine is not None:
            self._engine.kill()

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
        """Waits for a blocking call in a thread; cancelling stops the call,
        also one that its thread has not sent yet."""
        engine, ticket = self.engine, Ticket()
        waiting = asyncio.ensure_future(
            asyncio.to_thread(engine._with_ticket, ticket, method, *args, **kwargs)
        )
        try:
            return await asyncio.shield(waiting)
        except asyncio.CancelledError:
            # What the stopped call gives is no longer wanted.
            waiting.add_done_callback(lambda done: done.cancelled() or done.exception())
            if not waiting.done():
                await asyncio.to_thread(engine._cancel, ticket)
            raise


__all__ = ["AsyncEngine"]

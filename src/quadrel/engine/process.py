"""An engine in a process of its own, so that the caller is never frozen.

The engine holds the interpreter lock for a whole search, so a GUI or a
server that searches in its own process stops answering meanwhile.
:class:`Engine` runs the engine in a child process (:mod:`quadrel.engine.child`)
and waits for it without holding the lock: the caller's other threads keep
running, and :meth:`Engine.stop` ends a search early with the deepest depth it
finished.
"""

from __future__ import annotations

import os
import signal
import warnings
from collections.abc import Callable
from typing import Any, TypeVar

from ..aidata import StrPath, TableInfo, megabytes_to_bytes
from ..board import AnyBoard
from ..datafile import SaveReport
from ..endgame import Solution
from ..search import Analysis, Choice
from .link import EngineLink

T = TypeVar("T")


class Engine(EngineLink):
    """An engine in a child process: the package's searches without freezing
    the caller.

    ``data`` is an AI data file, loaded at the start (created when missing,
    refused when it is not AI data unless ``force``) and saved by
    :meth:`save` and :meth:`close`, merged with what other processes saved to
    it meanwhile (see :class:`quadrel.DataStore`). Without ``data`` the engine
    starts with fresh AI data. ``memory`` holds the engine's table to that
    many megabytes (MiB; see :func:`quadrel.set_table_limit`; None: no limit).
    With ``perfect``, :meth:`search` and :meth:`best_moves` answer a position
    with at most that many empty squares by the endgame solver (an exact
    :class:`quadrel.Choice`).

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
        perfect: int = 0,
    ):
        if memory is not None:
            megabytes_to_bytes(memory)  # a wrong limit fails here, in the caller
        if perfect < 0:
            raise ValueError(f"perfect must be 0 or more, got {perfect!r}")
        self.data = None if data is None else os.fsdecode(data)
        self.save_on_close = save_on_close
        super().__init__()
        try:
            notes: list[str] = self._call("open", (self.data, memory, force, perfect), {}, None)
        except BaseException:
            self._shut_down()
            raise
        for note in notes:  # what loading the data file warned of, in the engine process
            warnings.warn(note, RuntimeWarning, stacklevel=2)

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

    def solve(
        self,
        board: AnyBoard,
        player: int | None = None,
        *,
        seconds: float | None = None,
        nodes: int | None = None,
        every_move: bool = False,
    ) -> Solution:
        """:func:`quadrel.solve` in the engine process; :meth:`stop` ends it
        (SearchStopped: a solve has no partial answer)."""
        budget = {"seconds": seconds, "nodes": nodes, "every_move": every_move}
        result: Solution = self._call("solve", (board, player), budget, None)
        return result

    def call(self, function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        """Runs ``function(*args, **kwargs)`` in the engine process, on its AI
        data, and returns the result. The function must be importable by
        name (defined at the top level of a module); its arguments and result
        travel by pickle. :meth:`stop` interrupts it (SearchStopped). The
        engine process keeps SIGALRM for itself."""
        result: T = self._call("call", (function, *args), kwargs, None)
        return result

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

    def kill(self) -> None:
        """Ends the engine process at once, saving nothing: for one that does not
        answer (stopped, or hung in a call). The waiting call and every later
        one raise :class:`EngineCrashed`; :meth:`close` then only cleans up."""
        self._process.kill()

    def __enter__(self) -> Engine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


__all__ = ["Engine"]

"""The engine process's side of :class:`quadrel.Engine`: it answers the calls
of its parent over a socket pair until told to quit.

How the two processes talk: the parent sends ``("call", id, name, args,
kwargs)``; the child answers with a ``("depth", id, result)`` for every
finished depth and ends the call with ``("done", id, result)``, ``("stopped",
id)`` or ``("error", id, exception)``. To stop call ``id``, the parent sends
``("stop", id)`` and then SIGINT; the child's SIGINT handler raises
KeyboardInterrupt only when a stop for the running call is waiting on the
socket. The engine polls signals during a search and abandons it cleanly on
that exception (the table keeps only complete entries), and a SIGINT meant
for no call of the child (Ctrl-C in a terminal reaches every process of the
group, or a stop that came too late) changes nothing.

The child ends with its parent: at the end of the socket when idle, and
within a second in the middle of a call (SIGALRM, which the child keeps for
this, looks whether the parent still runs).
"""

from __future__ import annotations

import os
import pickle
import signal
import traceback
import warnings
from collections.abc import Callable
from multiprocessing.connection import Connection
from typing import Any

from .._signals import call_with_signals_held, end_with_parent
from ..aidata import save as save_to
from ..aidata import set_table_limit, table_info
from ..board import AnyBoard, as_board
from ..datafile import DataStore, SaveReport
from ..endgame import perfect_choice, solve
from ..errors import EngineError
from ..search import Analysis, Choice, analyse, best_moves, search
from .wire import send_answer

Answer = Choice | Analysis
# The searches a parent may call; each reports every finished depth.
SEARCHES: dict[str, Callable[..., Answer]] = {
    "search": search,
    "best_moves": best_moves,
    "analyse": analyse,
}


# What waits while a message is written or read, so that it is never cut.
_HELD = (signal.SIGINT,)


class _Child:
    """The engine process's side: its AI data, the running call, the socket."""

    def __init__(self, conn: Connection[Any, Any]):
        self.conn = conn
        self.running: int | None = None
        self.interruptible = False
        self.store: DataStore | None = None
        self.perfect = 0  # searches from this many empty squares on are solved

    def send(self, message: tuple[Any, ...]) -> None:
        """Sends a message whole: SIGINT waits until it is sent."""
        call_with_signals_held(_HELD, send_answer, self.conn, message)

    def stop_waiting(self) -> bool:
        """Whether a stop of the running call is on the socket (taken from it).
        SIGINT waits while a message is read: its handler reads the socket too,
        and a read inside a read would tear the message apart."""
        return call_with_signals_held(_HELD, self._take_stop)

    def _take_stop(self) -> bool:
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

    def open(self, data: str | None, memory: float | None, force: bool, perfect: int) -> list[str]:
        """Sets the engine up; gives the warnings of loading the data file, for
        the parent to warn of."""
        set_table_limit(memory)
        self.perfect = perfect
        if data is None:
            return []
        self.store = DataStore(data, force=force)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.store.open()
        return [str(warning.message) for warning in caught]

    def save(self, path: str | None) -> SaveReport | None:
        if path is not None:
            # Not cut by the end of the process when its parent dies.
            call_with_signals_held((signal.SIGTERM,), save_to, path)
            return None
        if self.store is None:
            raise EngineError("this engine has no data file to save to; give save() a path")
        return self.store.save()

    def operation(self, name: str, call_id: int) -> Callable[..., Any]:
        """What a call's name runs. Searches always report each finished depth,
        so that a stop has an answer to give."""

        def report(result: Answer) -> None:
            self.send(("depth", call_id, result))

        if name in SEARCHES:
            searching = SEARCHES[name]

            def run(board: AnyBoard, *args: Any, **kwargs: Any) -> Answer:
                exact = None
                if name != "analyse":
                    exact = perfect_choice(as_board(board, kwargs.get("player")), self.perfect)
                if exact is None:
                    return searching(board, *args, **kwargs, on_depth=report)
                report(exact)
                return exact

            return run
        if name == "call":
            return lambda function, *args, **kwargs: function(*args, **kwargs)
        named: dict[str, Callable[..., Any]] = {
            "open": self.open,
            "save": self.save,
            "table_info": table_info,
            "solve": solve,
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
        send_answer(self.conn, ending)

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


def serve(fd: int, parent: int) -> None:
    """The engine process: answers calls on the socket ``fd`` until told to quit
    or until the other end goes away, and ends when its parent (pid
    ``parent``) is gone, also in the middle of a call."""
    conn: Connection[Any, Any] = Connection(fd)
    child = _Child(conn)
    signal.signal(signal.SIGINT, child.on_sigint)
    # A process inherits its parent's signal mask and the signals it ignores:
    # one started from a thread that blocks SIGINT could never be stopped, and
    # one whose parent ignores SIGTERM would outlive it.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    # A terminal that closes hangs up every process of its job: the parent
    # decides what follows (it saves and closes its engines).
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    # SIGTERM ends the process, after a save in progress (saves hold it back).
    end_with_parent(parent, lambda: os.kill(os.getpid(), signal.SIGTERM))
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


__all__ = ["serve"]

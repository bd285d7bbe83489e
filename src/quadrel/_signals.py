"""Holding signals back while a piece of work runs, and always letting them
through again afterwards; and ending a helper process with its parent."""

from __future__ import annotations

import os
import signal
from collections.abc import Callable, Iterable
from typing import Any

# The signals that stop a command (Ctrl-C, a polite kill, and the hang-up of
# a terminal that closed): what a piece of work that must not be cut in two
# holds back.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def call_with_signals_held[T](
    held: Iterable[signal.Signals], work: Callable[..., T], *args: Any
) -> T:
    """``work(*args)`` with ``held`` blocked in the calling thread; afterwards
    the thread has exactly the mask it had before, whatever was raised and
    where. A held signal arrives as the mask is given back.

    Why a function and not a context manager: a Python handler runs at the
    interpreter's next check, which comes right after a call returns and
    where a Python function starts. A signal that arrived just before the
    block is handled as soon as the call that blocks it returns, so a
    KeyboardInterrupt can come from that very line; and one landing at the
    start of a context manager's ``__exit__`` (another signal, or one taken
    by another thread) would skip the code that unblocks. Here the mask to
    give back is read first, by a call that changes nothing, and everything
    after it is inside ``try``, whose ``finally`` gives the mask back by a
    direct call, before any handler can run.
    """
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, held)
        return work(*args)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


# How often a helper process looks whether its parent still runs.
PARENT_CHECK_SECONDS = 1


def end_with_parent(parent: int, end: Callable[[], object]) -> None:
    """Calls ``end`` once this process's parent (pid ``parent``) is gone, which
    is when another process adopts it: an engine or worker process would
    otherwise search on for hours, or wait for work for ever. SIGALRM, which
    the process keeps for this, looks once a second; its handler runs in the
    middle of a search too, as the search polls for signals (a thread could
    not: it would wait for the interpreter lock until the search ends). Not
    prctl(PR_SET_PDEATHSIG): it fires when the *thread* that started the
    process ends, and engines are started from worker threads too."""

    def look(signum: int = 0, frame: object = None) -> None:
        if os.getppid() != parent:
            end()

    signal.signal(signal.SIGALRM, look)
    signal.setitimer(signal.ITIMER_REAL, PARENT_CHECK_SECONDS, PARENT_CHECK_SECONDS)
    look()  # the parent may have died before the timer was set


__all__ = ["STOP_SIGNALS", "call_with_signals_held", "end_with_parent"]

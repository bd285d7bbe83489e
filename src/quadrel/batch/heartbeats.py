"""When each worker process of a pool last gave a sign of life: a worker
that gives none for a long while is stopped (SIGSTOP, a debugger) or hung,
and would hold its task, and the batch's output after it, for ever.

Each worker takes a slot of shared memory as it starts and writes the time
there once a second, from the SIGALRM handler that already looks after its
parent (see quadrel._signals.end_with_parent): a Python signal handler runs
in the middle of a search too, as the search polls for signals, so a worker
at work beats as one at rest. What keeps a live worker silent longest is a
load of a large snapshot, which polls for nothing: hence the patience of
SILENT_SECONDS.
"""

from __future__ import annotations

import os
import signal
import time
from dataclasses import dataclass, field
from multiprocessing.context import SpawnContext
from multiprocessing.sharedctypes import Synchronized
from types import FrameType
from typing import Any

# A worker silent for this long is taken for stopped or hung.
SILENT_SECONDS = 60.0


@dataclass
class Heartbeats:
    """The slots of a pool of ``workers`` processes (made in the pool's
    process, given to each worker as it starts)."""

    pids: Any  # multiprocessing arrays: a process id and a time a slot
    times: Any
    taken: Synchronized[int]

    @classmethod
    def for_pool(cls, context: SpawnContext, workers: int) -> Heartbeats:
        return cls(
            context.Array("i", workers, lock=False),
            context.Array("d", workers, lock=False),
            context.Value("i", 0),
        )

    def start_beating(self) -> None:
        """In a worker that end_with_parent looks after: takes a slot and beats
        there, at the pace of the parent's check."""
        with self.taken.get_lock():
            slot = self.taken.value
            self.taken.value += 1
        if slot >= len(self.pids):
            return  # (a pool starts no more processes than it has slots)
        self.pids[slot] = os.getpid()
        look = signal.getsignal(signal.SIGALRM)

        def beat(signum: int, frame: FrameType | None) -> None:
            self.times[slot] = time.monotonic()
            if callable(look):
                look(signum, frame)

        beat(0, None)
        signal.signal(signal.SIGALRM, beat)

    def last(self) -> dict[int, float]:
        """The time of each worker's last beat (monotonic), by process id."""
        return {pid: when for pid, when in zip(self.pids, self.times, strict=True) if pid}


@dataclass
class Watch:
    """The workers of one pool, as the batch's process sees them."""

    beats: Heartbeats
    first_seen: dict[int, float] = field(default_factory=dict)

    def silent(self, pids: list[int]) -> list[int]:
        """Those of ``pids`` that gave no sign of life for SILENT_SECONDS (one
        that never beat, since the batch first saw it)."""
        now = time.monotonic()
        last = self.beats.last()
        found = []
        for pid in pids:
            seen = last.get(pid) or self.first_seen.setdefault(pid, now)
            if now - seen > SILENT_SECONDS:
                found.append(pid)
        return found


__all__ = ["SILENT_SECONDS", "Heartbeats", "Watch"]

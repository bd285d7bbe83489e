"""The reports of a batch in the items' order, put together from task results
that come in any order, with no more than a window of items open at once.

An item is open from the moment its tasks are handed out until its report
is given. Only the open items are held, so that a batch of a million games
holds what a few hundred tasks need, whatever its input; the batch hands
out no more tasks while the open items have a window's worth (see
:attr:`InOrder.tasks`). When a run stops early, the items that finished
after one still running can still be had (:meth:`InOrder.finished`).
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field

from .items import Item, PositionItem, Turn
from .reports import GameReport, MoveReport, PositionReport, Report
from .tasks import TaskFailure, TaskResult


@dataclass(frozen=True)
class ItemFailure:
    """An item that could not be analysed, and why."""

    index: int
    item: Item
    reason: str


@dataclass
class _Open:
    item: Item
    turns: list[Turn]  # a game's moves (none for a position)
    needed: int
    results: dict[int, TaskResult] = field(default_factory=dict)
    failure: str | None = None

    @property
    def complete(self) -> bool:
        return self.failure is not None or len(self.results) == self.needed


class InOrder:
    """The open items of a run, given back in their order as they complete."""

    def __init__(self) -> None:
        self._open: dict[int, _Open] = {}
        self._next = 0  # the index of the next item to give
        self.tasks = 0  # the tasks of the open items

    def __len__(self) -> int:
        return len(self._open)

    def admit(self, index: int, item: Item, turns: list[Turn], tasks: int) -> None:
        """An item whose ``tasks`` are being handed out (a game's, one for each
        of its ``turns``)."""
        self._open[index] = _Open(item, turns, tasks)
        self.tasks += tasks

    def add(self, outcome: TaskResult | TaskFailure) -> None:
        """A task's result or failure; a failure fails its item at once, and the
        item's other tasks no longer count."""
        index, turn = outcome.key
        entry = self._open.get(index)
        if entry is None or entry.failure is not None:
            return  # an item already given up on
        if isinstance(outcome, TaskFailure):
            entry.failure = outcome.reason
        else:
            entry.results[turn] = outcome

    def ready(self) -> Iterator[Report | ItemFailure]:
        """The reports (or failures) of the next items, as far as they are
        complete."""
        while (entry := self._open.get(self._next)) is not None and entry.complete:
            yield self._close(self._next)
            self._next += 1

    def finished(self) -> list[Report | ItemFailure]:
        """The complete items after the first one that is not, in their order:
        what a run that stops now would otherwise lose. They are given up, as
        is every other open item."""
        done = [self._close(index) for index in sorted(self._open) if self._open[index].complete]
        self._open.clear()
        self.tasks = 0
        return done

    def _close(self, index: int) -> Report | ItemFailure:
        entry = self._open.pop(index)
        self.tasks -= entry.needed
        if entry.failure is not None:
            return ItemFailure(index, entry.item, entry.failure)
        results = entry.results
        if isinstance(entry.item, PositionItem):
            result = results[0]
            return PositionReport(
                index, entry.item, result.analysis, result.seconds, result.solution
            )
        moves = [
            MoveReport.of(turn, results[number].analysis, results[number].solution)
            for number, turn in enumerate(entry.turns)
        ]
        seconds = sum(result.seconds for result in results.values())
        return GameReport(index, entry.item, moves, seconds)


__all__ = ["InOrder", "ItemFailure"]

"""A run of a batch: the items taken as they come, their tasks handed out
while the open items stay within a window, and the reports given in the
items' order as they complete.

Everything the run does happens in the thread that iterates it. The
backend's workers, and a thread that reads the items when they may keep the
run waiting, post what they have to the run's inbox: a call that the run's
thread makes. So the run holds a window's worth of items whatever their
number, takes the next items only as the first ones are given, and gives
each report as soon as the items before it are given.
"""

from __future__ import annotations

import queue
import threading
import time
from collections import deque
from collections.abc import Callable, Generator, Iterable, Iterator
from functools import partial

from ..errors import QuadrelError
from .items import AnyItem, Item, as_item
from .learnt import Learnt
from .order import InOrder, ItemFailure
from .pool import Backend
from .reports import Report
from .tasks import Outcome, RunHere, Settings, Task, TaskResult, item_tasks

# The tasks that may be open at once, for each task the backend runs at once
# (and at least WINDOW_LEAST): enough that a task far slower than the others
# seldom leaves a worker without work while the items after it wait to be
# given, few enough that the open items take little memory (a task's
# analysis is a few kilobytes).
WINDOW_PER_WORKER = 16
WINDOW_LEAST = 128
# The run looks after its workers at least this often (seconds).
WATCH_SECONDS = 1.0
# Files of what tasks learnt that may wait while this process still runs
# tasks on its table (see learnt.py); beyond, it stops doing so.
HELD_MOST = 64
# Items a thread that reads them may have read ahead of the run.
READ_AHEAD = 16


class AnalysisIncomplete(QuadrelError):
    """Some items could not be analysed (``failures``); every other one was."""

    def __init__(self, failures: list[ItemFailure]):
        super().__init__(f"{len(failures)} item(s) could not be analysed: {failures[0].reason}")
        self.failures = failures


class _End:
    """The items are all taken."""


_END = _End()
Inbox = queue.SimpleQueue[Callable[[], list[Outcome]]]


class _Reader:
    """Items read in a thread of their own, for a source that may wait (a
    pipe): each is posted to the run's inbox as it is read, at most
    READ_AHEAD ahead of the run."""

    def __init__(
        self, items: Iterable[AnyItem], inbox: Inbox, arrive: Callable[[AnyItem | _End], None]
    ):
        self.permits = threading.Semaphore(READ_AHEAD)
        self.stopped = False
        self.inbox, self.arrive = inbox, arrive
        threading.Thread(
            target=self._read, args=(items,), name="quadrel-items", daemon=True
        ).start()

    def _read(self, items: Iterable[AnyItem]) -> None:
        try:
            for item in items:
                self.permits.acquire()
                if self.stopped:
                    return
                self.inbox.put(partial(self._post, item))
        except Exception as error:  # raised in the run's thread
            self.inbox.put(partial(self._fail, error))
        else:
            self.inbox.put(partial(self._post, _END))

    def _post(self, item: AnyItem | _End) -> list[Outcome]:
        self.arrive(item)
        return []

    @staticmethod
    def _fail(error: Exception) -> list[Outcome]:
        raise error

    def stop(self) -> None:
        self.stopped = True
        self.permits.release()


class Run:
    """One run of a batch over ``items`` (see :meth:`quadrel.Batch.run`)."""

    def __init__(
        self,
        items: Iterable[AnyItem],
        *,
        settings: Settings,
        backend: Backend,
        snapshot: str,
        here: RunHere,
        learnt: Learnt,
        on_task: Callable[[], object] | None,
        items_wait: bool,
    ):
        self.settings, self.backend, self.snapshot = settings, backend, snapshot
        self.here, self.learnt, self.on_task = here, learnt, on_task
        self.order = InOrder()
        self.window = max(WINDOW_LEAST, WINDOW_PER_WORKER * backend.workers)
        self.inbox: Inbox = queue.SimpleQueue()
        self.arrived: deque[AnyItem | _End] = deque()  # items read, not yet taken
        self.reader: _Reader | None = None
        self.source: Iterator[AnyItem] | None = None
        if items_wait:
            self.reader = _Reader(items, self.inbox, self.arrived.append)
        else:
            self.source = iter(items)
        self.taken = 0
        self.ended = False
        self.stopped = False

    def reports(self) -> Generator[Report]:
        finished = False
        try:
            yield from self._reports()
            finished = True
        finally:
            self._close(finished)

    def _reports(self) -> Generator[Report]:
        failures: list[ItemFailure] = []
        watched = time.monotonic()
        while True:
            self._take_items()
            for ready in self.order.ready():
                if isinstance(ready, ItemFailure):
                    failures.append(ready)
                else:
                    yield ready
            if self.ended and not len(self.order):
                break
            try:
                post = self.inbox.get(timeout=WATCH_SECONDS)
            except queue.Empty:
                post = None
            if post is not None:
                for outcome in post():
                    self._take(outcome)
            if time.monotonic() - watched >= WATCH_SECONDS:
                self.backend.watch()
                watched = time.monotonic()
        if failures:
            raise AnalysisIncomplete(failures)

    def _next_item(self) -> AnyItem | _End | None:
        """The next item, _END after the last, or None when none has come yet."""
        if self.source is not None:
            return next(self.source, _END)
        if not self.arrived:
            return None
        assert self.reader is not None
        self.reader.permits.release()
        return self.arrived.popleft()

    def _take_items(self) -> None:
        """Takes items and hands out their tasks while the window has room (and
        one item at least, however many tasks it has)."""
        while not self.ended and (self.order.tasks < self.window or not len(self.order)):
            item = self._next_item()
            if item is None:
                return
            if isinstance(item, _End):
                self.ended = True
                return
            self._hand_out(as_item(item))

    def _hand_out(self, item: Item) -> None:
        index = self.taken
        self.taken += 1
        tasks, turns = item_tasks(index, item, self.settings)
        self.order.admit(index, item, turns, len(tasks))
        for task in tasks:
            result = self._run_here(task)
            if result is None:
                self.backend.submit(task, self.snapshot, self.inbox.put)
            else:
                self._take(result)

    def _run_here(self, task: Task) -> TaskResult | None:
        if not self.here.active:
            return None
        result = self.here.run(task)
        if not self.here.active:  # done for good: the table may change now
            self.learnt.begin_merging()
        return result

    def _take(self, outcome: Outcome) -> None:
        if isinstance(outcome, TaskResult):
            if outcome.learnt is not None:
                self.learnt.add(outcome.learnt)
            elif outcome.learn_problem is not None:
                self.learnt.fail(outcome.learn_problem)
            if self.learnt.held > HELD_MOST and self.here.active:
                self.here.retire()  # what the workers learnt must not wait for ever
                self.learnt.begin_merging()
        self.order.add(outcome)
        if self.on_task is not None:
            self.on_task()

    def _close(self, finished: bool) -> None:
        """Ends what still runs. A run abandoned first takes in what had ended
        (its reports are for :meth:`finished`)."""
        if self.reader is not None:
            self.reader.stop()
        if not finished:
            self.stopped = True
            self._take_what_ended()
        self.backend.finish_run(finished)

    def _take_what_ended(self) -> None:
        while True:
            try:
                post = self.inbox.get_nowait()
            except queue.Empty:
                return
            try:
                outcomes = post()
            except Exception:  # a lost cluster, say: the rest is lost with it
                continue
            for outcome in outcomes:
                self.order.add(outcome)
                if isinstance(outcome, TaskResult) and outcome.learnt is not None:
                    self.learnt.add(outcome.learnt)

    def finished(self) -> list[Report]:
        """After a run stopped early: the reports of the items that finished
        after one still running, in their order among themselves."""
        return [done for done in self.order.finished() if not isinstance(done, ItemFailure)]


__all__ = ["HELD_MOST", "READ_AHEAD", "WATCH_SECONDS", "AnalysisIncomplete", "Run"]

"""What a batch's tasks learnt, merged into this process's AI data as it comes
in.

Each task that stored new entries hands them back as a small AI data file
of its own (see tasks.py). A thread of the batch's process merges each one
into the process's table as it comes in (same keys: the deeper entry wins,
at equal depth an exact one over a bound, otherwise the one that was
there), with the interpreter lock let go meanwhile, so that the batch's
main thread goes on handing out tasks and the workers never wait for it.
Merged one after another into the table, the files give the same entries
as merged into one file first and that file into the table: the rule keeps
the first of equals either way.

While the batch's process still runs tasks itself on its table (RunHere),
its table must stay what the snapshot holds: the files wait until it is
done (:meth:`Learnt.begin_merging`).
"""

from __future__ import annotations

import contextlib
import os
import queue
import threading

from .._native import native


class Learnt:
    """The tasks' files, merged into this process's AI data. A file that cannot
    be kept (a full temporary directory, one that does not load) loses what
    that task learnt, not the analyses nor what the others learnt:
    ``problem`` says what went wrong first."""

    def __init__(self, directory: str):
        self.directory = directory
        self.count = 0  # the tasks that handed back entries (or failed to)
        self._problem: str | None = None
        self._lock = threading.Lock()
        self._held: list[str] = []  # until the table may change
        self._files: queue.SimpleQueue[str | None] = queue.SimpleQueue()
        self._merger: threading.Thread | None = None

    @property
    def held(self) -> int:
        """The files that wait for the table to be free to change."""
        return len(self._held)

    @property
    def problem(self) -> str | None:
        with self._lock:
            return self._problem

    def add(self, learnt: str | bytes) -> None:
        """Takes a task's entries: a file (which it takes over) or its bytes."""
        self.count += 1
        if isinstance(learnt, bytes):
            path = os.path.join(self.directory, f"learnt-{self.count}.qdat")
            try:
                with open(path, "wb") as file:
                    file.write(learnt)
            except OSError as error:
                _remove(path)
                self.fail(error.strerror or str(error))
                return
            learnt = path
        if self._merger is None:
            self._held.append(learnt)
        else:
            self._files.put(learnt)

    def fail(self, problem: str) -> None:
        """A task could not hand back what it learnt."""
        self._note(problem)

    def begin_merging(self) -> None:
        """The table may change from now on: the files held are merged, and
        those that come later as they come."""
        if self._merger is not None:
            return
        self._merger = threading.Thread(target=self._merge, name="quadrel-learnt", daemon=True)
        self._merger.start()
        for path in self._held:
            self._files.put(path)
        self._held = []

    def finish(self) -> None:
        """Merges what is left and waits until every file is merged."""
        self.begin_merging()
        assert self._merger is not None
        self._files.put(None)
        self._merger.join()

    def _merge(self) -> None:
        while (path := self._files.get()) is not None:
            try:
                step = native.merge_into_table(path)
            except Exception as error:  # the batch's report says it, not a traceback
                self._note(f"{type(error).__name__}: {error}")
            else:
                if not step.ok:
                    self._note(f"{step.path}: {step.problem}")
            finally:
                _remove(path)

    def _note(self, problem: str) -> None:
        with self._lock:
            if self._problem is None:
                self._problem = problem


def _remove(path: str) -> None:
    with contextlib.suppress(OSError):
        os.unlink(path)


__all__ = ["Learnt"]

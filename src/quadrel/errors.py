"""The package's exceptions: every one of them is a :class:`QuadrelError`.

``ValueError`` and ``TypeError`` stay what a wrong argument raises; an error
about input the package reads (:class:`InputError`) is both.
"""

from __future__ import annotations


class QuadrelError(Exception):
    """The root of the package's own errors."""


class DataFileError(QuadrelError):
    """A problem with an AI data file, said in one line."""


class EngineError(QuadrelError):
    """A problem with an engine process."""


class EngineCrashed(EngineError):
    """The engine process ended without being asked to: killed, or out of
    memory. The engine cannot be used any more; what it learnt since its last
    save is lost."""


class EngineTimeout(EngineError):
    """An engine did not answer in time (it hangs, or thinks far past its
    limit); it was ended."""


class EngineProtocolError(EngineError):
    """An engine answered what its protocol does not allow: a line that is
    not an answer, or a move that is not legal; it was ended."""


class SearchStopped(EngineError):
    """A call was stopped before it finished a single depth, so there is no
    answer to give."""


class InputError(QuadrelError, ValueError):
    """Problems in the positions and games given to analyse, one line each (in
    ``problems``)."""

    def __init__(self, problems: list[str]):
        super().__init__("\n".join(problems))
        self.problems = problems


class ClusterError(QuadrelError):
    """A Dask cluster that cannot be used: not reachable, without workers, or
    workers that cannot run this quadrel. Raised before any task runs."""


class SnapshotError(QuadrelError):
    """A batch cannot write its working files, the snapshot of the AI data its
    tasks start from, in the temporary directory (no room, no right).
    Raised before any task runs."""


__all__ = [
    "ClusterError",
    "DataFileError",
    "EngineCrashed",
    "EngineError",
    "EngineProtocolError",
    "EngineTimeout",
    "InputError",
    "QuadrelError",
    "SearchStopped",
    "SnapshotError",
]

"""How the drivers of an engine process say what went wrong with it: the
errors of an engine that ended, hung, or sent a line too long to be an
answer, each in one line with the end of what it said on standard error."""

from __future__ import annotations

import collections
from collections.abc import Sequence
from typing import TypeAlias

from ..engine.spawn import describe_exit
from ..errors import EngineCrashed, EngineError, EngineProtocolError, EngineTimeout
from ..notation import shown

# The longest line read from an engine: a longer one is no answer.
MAX_LINE = 1 << 20
# The last lines of an engine's standard error kept for its errors.
KEPT_LINES = 5
# How long the end of an engine waits for it to end by itself.
QUIT_SECONDS = 5.0
# How long an engine may take to answer beyond its limit's time.
DEFAULT_TIMEOUT = 30.0
# How long the drivers wait for an engine whose output ended to exit.
EXIT_SECONDS = 2.0

StderrTail: TypeAlias = collections.deque[str]


def stderr_tail() -> StderrTail:
    return collections.deque(maxlen=KEPT_LINES)


def _said(tail: Sequence[str]) -> str:
    lines = [line for line in tail if line.strip()]
    return "" if not lines else "; its last words: " + " | ".join(shown(line, 80) for line in lines)


def cannot_start(command: Sequence[str], error: OSError) -> EngineError:
    return EngineError(f"cannot start {shown(' '.join(command))}: {error.strerror or error}")


def ended(name: str, returncode: int | None, tail: Sequence[str]) -> EngineCrashed:
    return EngineCrashed(f"{name} ended unexpectedly ({describe_exit(returncode)}){_said(tail)}")


def timed_out(name: str, seconds: float, tail: Sequence[str]) -> EngineTimeout:
    return EngineTimeout(
        f"{name} did not answer within {seconds:.1f} s, and was ended{_said(tail)}"
    )


def overlong(name: str) -> EngineProtocolError:
    return EngineProtocolError(f"{name} sent a line of more than {MAX_LINE} characters")


def unusable(name: str, failure: BaseException) -> EngineError:
    return EngineError(f"{name} can no longer be used: {failure}")


__all__ = [
    "DEFAULT_TIMEOUT",
    "EXIT_SECONDS",
    "KEPT_LINES",
    "MAX_LINE",
    "QUIT_SECONDS",
    "StderrTail",
    "cannot_start",
    "ended",
    "overlong",
    "stderr_tail",
    "timed_out",
    "unusable",
]

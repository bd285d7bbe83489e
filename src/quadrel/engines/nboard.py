"""Driving an engine over the NBoard protocol (its page: "NBoard Protocol",
https://github.com/weltyc/ntest/blob/master/instructions/Protocol.htm; its
lines in :mod:`quadrel.protocols.nboard`): the conversations of
:mod:`quadrel.engines.conversation` for it.

Before each question the driver sends ``ping`` and waits for its ``pong``,
so that whatever an earlier search still had to say is behind it; then the
game (``set game``, with the time control that gives the move its time, see
:func:`quadrel.protocols.nboard.clock_for`), the depth (``set depth``), and
``go`` or ``hint``. A hint has no end of its own: it ends once the engine
has named enough moves at the depth asked for (or named one, and no more
for a moment), or once the time asked for is up, and the next ``ping``
stops the engine.
"""

from __future__ import annotations

import time
from collections.abc import Iterable

from ..board import Move
from ..errors import EngineProtocolError
from ..formats.ggf import ggf_text
from ..formats.records import RecordedGame
from ..game import Game
from ..notation import shown
from ..protocols.nboard import (
    VERSION,
    Answer,
    clock_for,
    depth_number,
    is_exact,
    parse_answer,
)
from .conversation import (
    AnalysisLine,
    Conversation,
    EngineAnalysis,
    PlayResult,
    Receive,
    Send,
    checked_move,
    deadline_after,
)
from .limit import Limit

# The depth sent with a limit of time alone: the clock governs.
UNBOUNDED_DEPTH = 60
# How long a hint that has named a move at the depth asked for may take to
# name more (the protocol asks for the best move, and the best n where it can).
SETTLE_SECONDS = 0.5


class NBoardClient:
    """The NBoard protocol as the program that drives an engine speaks it.
    ``name`` is the engine's (its ``set myname``, once it said one);
    ``timeout`` how long it may take to answer beyond its limit's time."""

    protocol = "nboard"

    def __init__(self, name: str, timeout: float):
        self.name = name
        self.timeout = timeout
        self._pings = 0

    def start(self) -> Conversation[None]:
        yield Send(f"nboard {VERSION}")
        yield from self._synced()

    def play(self, game: Game, limit: Limit) -> Conversation[PlayResult]:
        yield from self._ask_about(game, limit)
        yield Send("go")
        started = time.monotonic()
        deadline = started + (limit.seconds or 0.0) + self.timeout
        last: Answer | None = None
        while True:
            line, answer = yield from self._answer(deadline)
            if answer.kind in ("search", "book"):
                last = answer
            elif answer.kind == "===":
                move = checked_move(self.name, game, answer.move, line)
                thought = last if last is not None and last.move == move else None
                if answer.value is not None or thought is None:
                    value = answer.value
                else:
                    value = thought.value
                return PlayResult(
                    move,
                    value,
                    None if last is None else last.depth,
                    time.monotonic() - started,
                )

    def analyse(self, game: Game, limit: Limit, count: int) -> Conversation[EngineAnalysis]:
        yield from self._ask_about(game, limit)
        yield Send(f"hint {count}")
        wanted = min(count, len(game.legal_moves()))
        started = time.monotonic()
        hard = started + (limit.seconds or 0.0) + self.timeout
        soft = hard if limit.seconds is None else min(started + limit.seconds, hard)
        lines: dict[Move | None, AnalysisLine] = {}
        while True:
            reached = 0 if limit.depth is None else _reached(lines.values(), limit.depth)
            if reached >= wanted:
                break
            if reached:  # the engine may name fewer moves than asked: it has a moment more
                soft = min(soft, time.monotonic() + SETTLE_SECONDS)
            line = yield (Receive(hard) if soft == hard else Receive(soft, quiet=True))
            if line is None:
                break  # the time asked for is up
            answer = self._read(line)
            if answer is not None and answer.kind in ("search", "book"):
                lines[answer.move] = AnalysisLine(answer.move, answer.value, answer.depth)
        yield from self._synced()  # stops the engine's search
        return EngineAnalysis(_deepest_first(list(lines.values())))

    def quit(self) -> Conversation[None]:
        yield Send("quit")  # not the protocol's; an engine that does not know it ignores it

    # -- inside --------------------------------------------------------------

    def _ask_about(self, game: Game, limit: Limit) -> Conversation[None]:
        """Synchronises, then sets the game (with its clock) and the depth."""
        if limit.nodes is not None:
            raise ValueError("the NBoard protocol carries no node limit")
        if limit.depth is None and limit.seconds is None:
            raise ValueError("an NBoard engine thinks to a depth or for a time: give the limit one")
        yield from self._synced()
        clock = "" if limit.seconds is None else clock_for(limit.seconds, game.board)
        record = RecordedGame.from_game(game, time_control=clock)
        yield Send(f"set game {ggf_text(record)}")
        yield Send(f"set depth {limit.depth or UNBOUNDED_DEPTH}")

    def _synced(self) -> Conversation[None]:
        """``ping`` and the lines up to its ``pong``: what the engine said
        before is of an earlier question."""
        self._pings += 1
        number = self._pings
        yield Send(f"ping {number}")
        deadline = deadline_after(self.timeout)
        while True:
            _, answer = yield from self._answer(deadline)
            if answer.kind == "set" and answer.text:
                self.name = answer.text
            if answer.kind == "pong" and answer.number == number:
                return

    def _answer(self, deadline: float) -> Conversation[tuple[str, Answer]]:
        """The next line of a kind the protocol has, read; the others are
        passed over, as a GUI passes them over."""
        while True:
            line = yield Receive(deadline)
            assert line is not None
            answer = self._read(line)
            if answer is not None:
                return line, answer

    def _read(self, line: str) -> Answer | None:
        try:
            return parse_answer(line)
        except ValueError as error:
            raise EngineProtocolError(f"{self.name} sent {shown(line)}: {error}") from None


def _reached(lines: Iterable[AnalysisLine], depth: int) -> int:
    """How many of the lines are searched to ``depth`` or solved."""
    return sum(
        1 for line in lines if is_exact(line.depth) or (depth_number(line.depth) or 0) >= depth
    )


def _deepest_first(lines: list[AnalysisLine]) -> list[AnalysisLine]:
    """The lines of the deepest depth the engine reached, best first."""
    if not lines:
        return []
    deepest = max(depth_number(line.depth) or 0 for line in lines)
    kept = [line for line in lines if (depth_number(line.depth) or 0) == deepest]
    return sorted(kept, key=lambda line: -(line.value if line.value is not None else -1e300))


__all__ = ["NBoardClient"]

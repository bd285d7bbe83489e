"""What a driver says to an engine and hears back, apart from how the lines
travel: each operation of a protocol (start, play, analyse, quit) is a
*conversation*, a generator that yields the steps it takes (:class:`Send` a
line, :class:`Receive` one) and is given each line received. The same
conversations run over a process's pipes in a thread
(:class:`quadrel.engines.ProtocolEngine`) and in asyncio
(:class:`quadrel.engines.AsyncProtocolEngine`), so that each protocol is
written once.
"""

from __future__ import annotations

import time
from collections.abc import Generator
from dataclasses import dataclass
from typing import TypeAlias, TypeVar

from ..board import Board, Move
from ..errors import EngineProtocolError
from ..game import Game
from ..notation import shown, side_name, square_name

T = TypeVar("T")


@dataclass(frozen=True)
class Send:
    """Write this line (its line end is added)."""

    line: str


@dataclass(frozen=True)
class Receive:
    """The next line, waiting until ``deadline`` (``time.monotonic()``) at
    most. Past it, the engine has timed out; with ``quiet``, the
    conversation is given None instead and goes on."""

    deadline: float
    quiet: bool = False


Step: TypeAlias = Send | Receive
# A conversation yields steps, is sent the line of each Receive (None for a
# Send, and for a quiet Receive that ran out) and returns its result.
Conversation: TypeAlias = Generator[Step, str | None, T]


@dataclass(frozen=True)
class PlayResult:
    """An engine's move: ``move`` (None for a pass, which an engine makes only
    where it has no legal move), its ``value`` as the engine gave it (in
    discs for the side that moved, None when it gave none), the ``depth`` it
    named (``"12"``, ``"100%"`` for an exact solve) and the ``seconds`` it
    took by the driver's clock. ``resigned``: the engine gave the game up."""

    move: Move | None
    value: float | None = None
    depth: str | None = None
    seconds: float = 0.0
    resigned: bool = False


@dataclass(frozen=True)
class AnalysisLine:
    """One move of an engine's analysis, with its value for the side to move
    (None when the engine gave none) and the depth it was searched to."""

    move: Move | None
    value: float | None
    depth: str | None


@dataclass(frozen=True)
class EngineAnalysis:
    """An engine's analysis of a position: its moves, best first."""

    lines: list[AnalysisLine]

    @property
    def best(self) -> AnalysisLine | None:
        return self.lines[0] if self.lines else None


def as_game(position: Game | Board) -> Game:
    """The game an engine is asked about: a :class:`quadrel.Game`, or the game
    from a :class:`quadrel.Board` (its side to move passing first where it
    has no move). ValueError for a game that is over."""
    game = position if isinstance(position, Game) else Game.from_position(position)
    if game.is_over():
        raise ValueError("the game is over: there is no move to ask for")
    return game


def deadline_after(seconds: float) -> float:
    return time.monotonic() + seconds


def checked_move(name: str, game: Game, move: Move | None, said: str) -> Move | None:
    """``move``, which engine ``name`` answered (``said``) for ``game``'s side
    to move; EngineProtocolError when it is not legal there."""
    assert game.turn is not None
    side = side_name(game.turn)
    if move is None and game.legal_moves():
        raise EngineProtocolError(
            f"{name} passed for {side}, who has legal moves (it said {shown(said)})"
        )
    if move is not None and move not in game.legal_moves():
        raise EngineProtocolError(
            f"{name} played {square_name(move)} for {side}, which is not a legal move there "
            f"(it said {shown(said)})"
        )
    return move


__all__ = [
    "AnalysisLine",
    "Conversation",
    "EngineAnalysis",
    "PlayResult",
    "Receive",
    "Send",
    "Step",
    "as_game",
    "checked_move",
    "deadline_after",
]

"""Driving an engine over the Go Text Protocol (version 2, draft 2, at
http://www.lysator.liu.se/~gunnar/gtp/; its lines in
:mod:`quadrel.protocols.gtp`): the conversations of
:mod:`quadrel.engines.conversation` for it.

GTP has no command that sets up a position: the engine is given the game's
moves from the usual start (``play``, a pass as ``pass``), only those it
has not been given yet, or all of them after ``clear_board`` when the game
is another one. A time a move is ``time_settings 0 S 1`` (Canadian
byo-yomi: S seconds for each move) with ``time_left`` before each
``genmove``; GTP has no depth (an engine's depth is set on its own command
line). ``analyse`` asks ``reg_genmove``, the move without playing it, and
gets no value: GTP has none.
"""

from __future__ import annotations

import time

from ..board import Board, Move
from ..errors import EngineError, EngineProtocolError
from ..game import Game
from ..notation import shown
from ..protocols.gtp import (
    Response,
    colour_name,
    command_line,
    parse_response_head,
    parse_vertex,
    vertex_name,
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


class GTPClient:
    """GTP as the program that drives an engine speaks it. ``name`` is the
    engine's (its ``name`` and ``version``, once asked); ``timeout`` how long
    it may take to answer beyond its limit's time."""

    protocol = "gtp"

    def __init__(self, name: str, timeout: float):
        self.name = name
        self.timeout = timeout
        self.commands: set[str] = set()
        self._id = 0
        self._told: list[tuple[int, Move | None]] = []  # the moves the engine has
        self._seconds: float | None = None  # the time a move set

    def start(self) -> Conversation[None]:
        yield from self._command("protocol_version")  # 2, or 1 from an older engine
        listed = yield from self._ask("list_commands")
        self.commands = set(listed.split())
        if "name" in self.commands:
            name = yield from self._ask("name")
            if "version" in self.commands:
                number = yield from self._ask("version")
                name = f"{name} {number}"
            self.name = name.strip() or self.name
        size = yield from self._command("boardsize", "8")
        if not size.ok:
            raise EngineError(f"{self.name} does not play on an 8x8 board ({size.text})")
        yield from self._ask("clear_board")

    def play(self, game: Game, limit: Limit) -> Conversation[PlayResult]:
        yield from self._prepare(game, limit)
        colour = colour_name(_side(game))
        started = time.monotonic()
        answer = yield from self._ask("genmove", colour, seconds=limit.seconds or 0.0)
        seconds = time.monotonic() - started
        if answer.lower() == "resign":
            return PlayResult(None, seconds=seconds, resigned=True)
        move = checked_move(self.name, game, self._vertex(answer, "genmove"), answer)
        self._told.append((_side(game), move))
        return PlayResult(move, seconds=seconds)

    def analyse(self, game: Game, limit: Limit, count: int) -> Conversation[EngineAnalysis]:
        if "reg_genmove" not in self.commands:
            raise EngineError(f"{self.name} has no reg_genmove: GTP cannot ask it for analysis")
        yield from self._prepare(game, limit)
        colour = colour_name(_side(game))
        answer = yield from self._ask("reg_genmove", colour, seconds=limit.seconds or 0.0)
        move = checked_move(self.name, game, self._vertex(answer, "reg_genmove"), answer)
        return EngineAnalysis([AnalysisLine(move, None, None)])

    def quit(self) -> Conversation[None]:
        yield from self._command("quit")

    # -- inside --------------------------------------------------------------

    def _prepare(self, game: Game, limit: Limit) -> Conversation[None]:
        """Gives the engine the game's moves it has not had, and the time."""
        if limit.nodes is not None:
            raise ValueError("GTP carries no node limit")
        if limit.depth is not None:
            raise ValueError(
                "GTP carries no depth: give a GTP engine a time, or its depth on its command line"
            )
        yield from self._replay(game)
        if limit.seconds is not None:
            seconds = f"{limit.seconds:g}"
            if self._seconds != limit.seconds:
                yield from self._ask("time_settings", "0", seconds, "1")
                self._seconds = limit.seconds
            if "time_left" in self.commands:
                yield from self._ask("time_left", colour_name(_side(game)), seconds, "1")

    def _replay(self, game: Game) -> Conversation[None]:
        if game.start != Board():
            raise ValueError(
                "GTP gives an engine a game by its moves from the usual start; this game "
                "begins from another position"
            )
        wanted = list(game.moves)
        if self._told != wanted[: len(self._told)]:
            yield from self._ask("clear_board")
            self._told = []
        for player, move in wanted[len(self._told) :]:
            yield from self._ask("play", colour_name(player), vertex_name(move))
            self._told.append((player, move))

    def _vertex(self, answer: str, command: str) -> Move | None:
        try:
            return parse_vertex(answer)
        except ValueError:
            raise EngineProtocolError(
                f"{self.name} answered {shown(answer)} to {command}, which is no move"
            ) from None

    def _ask(self, name: str, *args: str, seconds: float = 0.0) -> Conversation[str]:
        """A command's result; EngineProtocolError when it fails."""
        response = yield from self._command(name, *args, seconds=seconds)
        if not response.ok:
            raise EngineProtocolError(
                f"{self.name} failed {command_line(None, name, *args)!r}: {response.text}"
            )
        return response.text

    def _command(self, name: str, *args: str, seconds: float = 0.0) -> Conversation[Response]:
        """Sends a command and reads its response, up to the empty line."""
        self._id += 1
        sent = command_line(self._id, name, *args)
        yield Send(sent)
        deadline = deadline_after(seconds + self.timeout)
        head = None
        while head is None:
            line = yield Receive(deadline)
            assert line is not None
            if not line.strip():
                continue  # the empty line a response may be preceded by
            head = parse_response_head(line)
            if head is None:
                raise EngineProtocolError(
                    f"{self.name} answered {shown(line)} to {sent!r}, which is not a GTP response"
                )
        ok, ident, first = head
        if ident is not None and ident != self._id:
            raise EngineProtocolError(
                f"{self.name} answered command {ident} where {self._id} ({sent!r}) was due"
            )
        lines = [first]
        while True:
            line = yield Receive(deadline)
            assert line is not None
            if not line.strip():
                return Response(ok, ident, "\n".join(lines).strip())
            lines.append(line)


def _side(game: Game) -> int:
    assert game.turn is not None
    return game.turn


__all__ = ["GTPClient"]

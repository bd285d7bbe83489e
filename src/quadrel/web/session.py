"""One browser session: its game, its settings and its engine process.

The session acts on the page's checked messages (:mod:`.messages`) and
posts what the page shows (:mod:`.views`). Its engine works on one job at a
time (:mod:`.worker`): the engine's move, a hint, or a game's analysis.
Changing the position cancels a move or a hint in progress, and changing the
game cancels an analysis too.
"""

from __future__ import annotations

import asyncio
import random
import time
from collections.abc import Callable

from .._version import version
from ..batch import GameRecord, GameReport, MoveReport, Turn, parse_items
from ..batch.items import PositionItem
from ..board import Board, Move
from ..errors import InputError, SearchStopped
from ..notation import position_text, side_name
from ..search import Analysis, Choice
from .line import GameLine
from .messages import (
    MAX_DEPTH,
    MAX_MESSAGE_BYTES,
    MAX_PERFECT,
    MAX_SECONDS,
    MIN_SECONDS,
    BadMessage,
    ChangeSettings,
    GoTo,
    Load,
    Message,
    NewGame,
    PlayMove,
    Restore,
    Settings,
    Simple,
    Strength,
)
from .views import JSON, analysis_json, hint_json, state_json, thinking_json
from .worker import EngineWorker, StartEngine

Post = Callable[[JSON], None]

# In a game of the engine against itself, the time between two moves at least,
# so that a person can follow them.
ENGINE_PAUSE = 0.3


def error_json(message: str) -> JSON:
    return {"type": "error", "message": message}


def move_report(turn: Turn, analysis: Analysis) -> MoveReport:
    """A move of a game with the analysis of the position before it, as
    ``quadrel analyse`` reports it: the move's own value and the best one."""
    return MoveReport.of(turn, analysis)


def one_item(text: str) -> GameRecord | PositionItem:
    """The one game record or position in pasted text, read as the command line
    reads them; BadMessage saying what is wrong."""
    try:
        items = parse_items(text, "pasted text")
    except InputError as error:
        raise BadMessage("; ".join(error.problems)) from None
    if len(items) != 1:
        raise BadMessage(
            "paste one game record (like f5d6c3) or one position (64 cells and X or O), "
            f"not {len(items)} items"
        )
    return items[0]


class Session:
    """A browser session. ``post`` sends a message to the page (it must not
    block); ``start_engine`` starts the session's engine process, which
    starts at :meth:`open` and ends at :meth:`close`."""

    def __init__(
        self,
        post: Post,
        start_engine: StartEngine,
        saves: bool = False,
        rng: random.Random | None = None,
    ):
        self.post = post
        self.saves = saves  # whether the engine has a data file to save to
        self.rng = rng or random.Random()
        self.line = GameLine()
        self.mode = "black"
        self.strength = Strength()
        self.worker = EngineWorker(
            start_engine, lambda text: self.post(error_json(text)), self._job_ended
        )

    # -- the session's life ------------------------------------------------

    def open(self) -> None:
        """Starts the engine process in the background and greets the page."""
        self.worker.open()
        limits = {
            "max_depth": MAX_DEPTH,
            "max_perfect": MAX_PERFECT,
            "min_seconds": MIN_SECONDS,
            "max_seconds": MAX_SECONDS,
            "max_message_bytes": MAX_MESSAGE_BYTES,
        }
        self.post({"type": "hello", "version": version(), "limits": limits})
        self.publish()

    async def close(self) -> None:
        """Stops what the engine does and ends it, saving its AI data."""
        await self.worker.close()

    def kill(self) -> None:
        """Ends the engine at once, saving nothing (one that does not answer)."""
        self.worker.kill()

    @property
    def busy(self) -> str | None:
        """What the engine works on: "engine" (its move), "hint", "analysis"."""
        return self.worker.kind

    # -- messages ------------------------------------------------------------

    async def handle(self, message: Message) -> None:
        """Acts on one message; a message that cannot be acted on gets an error
        message on the page, and nothing changes."""
        try:
            await self._dispatch(message)
        except BadMessage as error:
            self.post(error_json(str(error)))

    async def _dispatch(self, message: Message) -> None:
        match message:
            case PlayMove(square):
                await self.play(square)
            case GoTo(ply):
                await self.go_to(ply)
            case NewGame(settings):
                await self.new_game(GameLine(), settings)
            case ChangeSettings(settings):
                await self.change_settings(settings)
            case Load(text):
                await self.load(text)
            case Restore():
                await self.restore(message)
            case Simple(kind):
                actions = {
                    "undo": self.undo,
                    "redo": self.redo,
                    "move_now": self.move_now,
                    "hint": self.hint,
                    "analyse": self.analyse,
                    "cancel": self.cancel,
                }
                await actions[kind]()

    # -- the game --------------------------------------------------------------

    def human_plays(self, side: int | None) -> bool:
        """Whether the human plays ``side`` (None, the end of the game: no one)."""
        return side is not None and (self.mode == "humans" or self.mode == side_name(side))

    def engine_to_move(self) -> bool:
        """Whether the engine should move now: its side is to move at the end of
        the line (while the human looks at earlier moves, it waits)."""
        turn = self.line.game.turn
        return turn is not None and not self.line.ahead and not self.human_plays(turn)

    async def play(self, square: Move) -> None:
        turn = self.line.game.turn
        if turn is None:
            raise BadMessage("the game is over")
        if not self.human_plays(turn):
            if self.busy == "engine":
                raise BadMessage("the engine is thinking: 'Move now' makes it play at once")
            raise BadMessage(f"{side_name(turn)} is the engine's side")
        if square not in self.line.game.legal_moves():
            raise BadMessage(self.line.why_illegal(square))
        await self.worker.cancel(keep="analysis")
        if self.line.play(square):
            await self.worker.cancel()  # the game changed: an analysis of it is out of date
        self.after_change(ended=self.line.game.is_over())

    def _step_back(self) -> int:
        """Where undo goes: one move back, or against the engine the human's last
        turn (the engine's answers go with it)."""
        ply = self.line.ply
        if self.mode in ("humans", "engines"):
            return ply - 1
        sides = self.line.turns()
        return max(
            (p for p in range(ply) if self.human_plays(sides[p])),
            default=0,
        )

    def _step_forward(self) -> int:
        ply, end = self.line.ply, len(self.line.moves)
        if self.mode in ("humans", "engines"):
            return ply + 1
        sides = self.line.turns()
        return min(
            (p for p in range(ply + 1, end + 1) if self.human_plays(sides[p])),
            default=end,
        )

    async def undo(self) -> None:
        if self.line.ply == 0:
            raise BadMessage("there is no move to take back")
        await self.go_to(self._step_back())

    async def redo(self) -> None:
        if not self.line.ahead:
            raise BadMessage("there is no move to play again")
        await self.go_to(self._step_forward())

    async def go_to(self, ply: int) -> None:
        if ply > len(self.line.moves):
            raise BadMessage(f"this game has moves 0 to {len(self.line.moves)}, not {ply}")
        await self.worker.cancel(keep="analysis")
        self.line.goto(ply)
        self.after_change()

    async def new_game(self, line: GameLine, settings: Settings) -> None:
        await self.worker.cancel()
        self.line = line
        self.apply(settings)
        self.after_change()

    def apply(self, settings: Settings) -> None:
        self.mode = settings.mode or self.mode
        self.strength = settings.strength or self.strength

    async def change_settings(self, settings: Settings) -> None:
        self.apply(settings)
        if self.busy == "engine" and not self.engine_to_move():
            await self.worker.cancel()  # the engine no longer plays this side
        self.after_change()

    async def load(self, text: str) -> None:
        item = one_item(text)
        if isinstance(item, GameRecord):
            await self.new_game(GameLine.from_record(None, item.text), Settings())
        else:
            await self.new_game(GameLine(item.board), Settings())

    async def restore(self, message: Restore) -> None:
        try:
            start = None
            if message.start.strip():
                item = one_item(message.start)
                if not isinstance(item, PositionItem):
                    raise BadMessage("the start is not a position")
                start = item.board
            line = GameLine.from_record(start, message.record, message.ply)
        except ValueError as error:  # BadMessage too
            raise BadMessage(f"the game kept by the page could not be restored: {error}") from None
        await self.new_game(line, message.settings)

    def after_change(self, ended: bool = False) -> None:
        """The engine moves if it is its turn; the page gets the new state."""
        if ended:
            self.save_soon()
        self.maybe_engine_move()
        self.publish()

    def publish(self) -> None:
        self.post(state_json(self.line, self.mode, self.strength, self.busy))

    def save_soon(self) -> None:
        """Saves the AI data after a game, as quadrel play does."""
        if self.saves:
            self.worker.save_soon()

    # -- jobs ------------------------------------------------------------------

    def maybe_engine_move(self) -> None:
        if self.busy is None and self.engine_to_move():
            self.worker.start("engine", self._engine_move)

    def _job_ended(self, succeeded: bool) -> None:
        if succeeded:
            self.maybe_engine_move()  # the engine against itself: the next move
        self.publish()

    async def _engine_move(self, number: int) -> None:
        if self.mode == "engines" and self.line.ply > 0:
            await asyncio.sleep(ENGINE_PAUSE)
        engine = await self.worker.engine()
        board = self.line.game.board
        started = time.perf_counter()

        def on_depth(choice: Choice) -> None:
            if self.worker.current(number):
                self.post(thinking_json(choice, time.perf_counter() - started))

        try:
            if 0 < board.empty_count() <= self.strength.perfect:
                solution = await engine.solve(board)
                choice = solution.choice(board.empty_count())
                on_depth(choice)
            elif self.strength.depth is not None:
                choice = await engine.search(board, self.strength.depth, on_depth=on_depth)
            else:
                seconds = self.strength.seconds or MIN_SECONDS
                choice = await engine.best_moves(board, seconds, on_depth=on_depth)
            moves = choice.moves
        except SearchStopped:  # stopped before its first depth
            moves = []
        self.line.play(self.rng.choice(moves or board.legal_moves()))
        if self.line.game.is_over():
            self.save_soon()

    async def _analyse_position(
        self, board: Board, on_depth: Callable[[Analysis], None] | None = None
    ) -> Analysis:
        engine = await self.worker.engine()
        if self.strength.depth is not None:
            return await engine.analyse(board, self.strength.depth, on_depth=on_depth)
        return await engine.analyse(board, seconds=self.strength.seconds, on_depth=on_depth)

    async def move_now(self) -> None:
        """Stops the engine's thinking: its move (or hint) is the deepest it
        finished. With nothing running, the engine moves if it is its turn
        (after a failed search, for one)."""
        if self.busy in ("engine", "hint"):
            await self.worker.stop()
        elif self.busy is None and self.engine_to_move():
            self.after_change()
        else:
            raise BadMessage("the engine is not thinking about a move")

    async def hint(self) -> None:
        if self.line.game.turn is None:
            raise BadMessage("the game is over")
        if self.busy in ("engine", "analysis"):
            raise BadMessage(
                "the engine is thinking about its move"
                if self.busy == "engine"
                else "an analysis is running: wait for it or cancel it"
            )
        await self.worker.cancel()
        self.worker.start("hint", self._hint)
        self.publish()

    async def _hint(self, number: int) -> None:
        board = self.line.game.board
        position = position_text(board)

        def on_depth(analysis: Analysis) -> None:
            if self.worker.current(number):
                self.post(hint_json(analysis, position, final=False))

        analysis = await self._analyse_position(board, on_depth)
        self.post(hint_json(analysis, position, final=True))

    async def analyse(self) -> None:
        if self.line.start is not None:
            raise BadMessage(
                "only a game from the usual start can be analysed (as quadrel analyse reads "
                "game records)"
            )
        if not self.line.moves:
            raise BadMessage("there is no move to analyse: play or load a game first")
        if self.busy == "analysis":
            raise BadMessage("the analysis is running")
        await self.worker.cancel()
        self.worker.start("analysis", self._analyse)
        self.publish()

    async def _analyse(self, number: int) -> None:
        record = GameRecord(tuple(self.line.moves))
        turns = record.turns()
        started = time.perf_counter()
        reports: list[MoveReport] = []
        self.post({"type": "progress", "done": 0, "total": len(turns)})
        for turn in turns:
            reports.append(move_report(turn, await self._analyse_position(turn.board)))
            self.post({"type": "progress", "done": len(reports), "total": len(turns)})
        report = GameReport(0, record, reports, time.perf_counter() - started)
        self.post(analysis_json(report))

    async def cancel(self) -> None:
        if self.busy != "analysis":
            raise BadMessage("no analysis is running")
        await self.worker.cancel()
        self.post({"type": "progress", "cancelled": True})
        self.after_change()


__all__ = ["ENGINE_PAUSE", "Session", "error_json", "move_report", "one_item"]

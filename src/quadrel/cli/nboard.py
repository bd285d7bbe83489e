"""quadrel nboard: the engine for NBoard and the other programs that speak
the NBoard protocol (version 2), on standard input and output.

The protocol is its own page's, "NBoard Protocol"
(https://github.com/weltyc/ntest/blob/master/instructions/Protocol.htm; its
lines are read and written in :mod:`quadrel.protocols.nboard`); what quadrel
does with each command:

- ``nboard 2``: answers ``set myname quadrel``;
- ``set depth N``: the midgame depth; the endgame is solved exactly from
  twice as many empty squares (at most 18) on;
- ``set game GGF``, ``move F5/eval/time``: the position, and the clock: the
  game's time control (``TI``) less what each side's moves took;
- ``go``: ``search`` lines as each depth finishes, then ``=== F5/eval/time``
  (``PA`` where the side to move must pass); with a clock, the move takes an
  equal share of the time left for the moves to go, and goes no deeper than
  the depth;
- ``hint N``: ``search`` lines of the N best moves after each finished
  depth (their exact scores, depth ``100%``, within the solver's reach);
- ``ping N``: ``pong N``, once no search runs;
- ``learn``: saves the AI data and answers ``learned``;
- ``analyze``: an ``analysis`` line for each position of the game, from its
  end back to its start;
- ``set contempt N`` is taken and changes nothing (it values the draws of an
  opening book, which quadrel has none of); ``quit`` ends the engine, as the
  end of the input does.

Values are in discs from the side to move's point of view where they score
the end of the game (the solver's, and the finished games of the search's
lines); the search's estimates are on the engine's own scale. A line that
comes while quadrel thinks stops the search where it is (``go`` then
answers with the deepest depth it finished). A line the protocol does not
have, or that holds what its command cannot take, is ignored, as the
protocol asks, with a note on standard error.
"""

from __future__ import annotations

import argparse
import dataclasses
import re
import time
from collections.abc import Callable, Iterator

from ..board import BLACK, WHITE, Board, Move, opponent
from ..datafile import DataStore
from ..endgame import solve
from ..formats.ggf import parse_ggf
from ..formats.records import RecordedGame, RecordedMove, final_score, replay
from ..notation import shown
from ..protocols.nboard import (
    EXACT_DEPTH,
    move_budget,
    parse_play,
    play_text,
    search_line,
    time_left,
    value_text,
)
from ..search import Analysis, Choice, analyse, finished_discs, search
from .data import default_data_path
from .options import MOST_PLIES, TABLE_MEMORY, CommandAdder, Strength, add_data, add_memory
from .status import data_statuses
from .stdio import (
    CLOCK_SHARE,
    MOST_PERFECT,
    Input,
    LineTooLong,
    Output,
    add_level,
    perfect_for,
    save_quietly,
    serve,
    until_stopped,
)

NAME = "quadrel"


def nboard_strength(
    depth: int, seconds: float | None, budget: float | None, board: Board
) -> Strength:
    """How hard the engine thinks on ``board``: ``depth`` is the midgame
    depth (``set depth``, or --depth), ``seconds`` a time a move (--time;
    None: none), ``budget`` the move's share of the game's clock (None: no
    clock, or a hint, which the clock does not bound). The endgame is solved
    exactly as :func:`perfect_for` says; a search on a time goes no deeper
    than the depth."""
    depth = min(depth, max(1, board.empty_count()))
    perfect = perfect_for(depth)
    limit = budget * CLOCK_SHARE if budget is not None else seconds
    if limit is None:
        return Strength(depth, None, perfect)
    return Strength(depth, max(limit, 0.01), perfect, max_depth=depth)


def mover_value(value: float, player: int) -> float:
    """A value of the package's (black's point of view) as NBoard reads it:
    from ``player``'s point of view, in discs where it scores the end of the
    game."""
    discs = finished_discs(value)
    black = value if discs is None else float(discs)
    return black if player == BLACK else -black


def _depth_of(result: Choice) -> int | str:
    return EXACT_DEPTH if result.exact else result.depth


def _any_line(source: Input) -> bool:
    """Whether a search stops: at any line but an empty one, and at the end
    of the input (the GUI has gone)."""
    return source.ended or any(line.strip() for line in source.waiting())


class Ignored(ValueError):
    """A line the engine leaves aside, and why."""


# A move of a GGF game: B[...] or W[...], not the end of another tag (PB[...]).
_MOVE_PROPERTY = re.compile(r"(?<![A-Za-z])([BW])\s*\[", re.IGNORECASE)


class NBoardSession:
    """One session of the protocol: the game, the side the GUI has to move
    (which a game that puts in its passes by itself does not say: a GUI may
    ask a side for its pass), the depth, and the commands."""

    def __init__(
        self, source: Input, output: Output, args: argparse.Namespace, store: DataStore | None
    ):
        self.source = source
        self.output = output
        self.store = store
        self.game = RecordedGame()
        self.turn = self.game.start.turn
        self.depth: int | None = None  # set depth's
        self.seconds: float | None = args.time
        self.default_depth: int = MOST_PLIES if args.time is not None else args.depth
        self.contempt = 0.0
        self.version: int | None = None
        self.commands: dict[str, Callable[[str], bool | None]] = {
            "nboard": self.nboard,
            "set": self.set,
            "move": self.move,
            "go": self.go,
            "hint": self.hint,
            "ping": self.ping,
            "learn": self.learn,
            "analyze": self.analyze,
            "quit": lambda rest: False,
        }

    # -- the loop ------------------------------------------------------------

    def run(self) -> None:
        """Answers the commands until the input ends or ``quit``."""
        while True:
            try:
                line = self.source.line()
            except LineTooLong as error:
                self.output.note(f"ignored a line beginning {shown(error.start)}: {error}")
                continue
            if line is None or self.handle(line) is False:
                return

    def handle(self, line: str) -> bool | None:
        """Runs one line; False to end the session."""
        name, _, rest = line.strip().partition(" ")
        if not name:
            return None
        command = self.commands.get(name)
        if command is None and self.version == 1 and len(name) == 2:
            command, rest = self.move, name  # version 1 sent a move as it is
        if command is None:
            self.output.note(f"ignored {shown(line)}: not a command of the NBoard protocol")
            return None
        try:
            return command(rest.strip())
        except ValueError as error:
            self.output.note(f"ignored {shown(line)}: {error}")
            return None

    def position(self) -> Board:
        """The position the GUI asks about: the game's end, with the side to
        move the GUI has (one that must pass, before its pass)."""
        board = self.game.game().board
        return board if board.turn == self.turn else board.pass_turn()

    def level(self) -> int:
        """The midgame depth: set depth's, else the command line's."""
        return self.depth if self.depth is not None else self.default_depth

    # -- the commands --------------------------------------------------------

    def nboard(self, rest: str) -> None:
        self.version = _whole(rest, "the protocol's version")
        self.output.send(f"set myname {NAME}")

    def set(self, rest: str) -> None:
        what, _, value = rest.partition(" ")
        value = value.strip()
        if what == "depth":
            self.depth = min(max(_whole(value, "a depth"), 1), MOST_PLIES)
        elif what == "game":
            self.game = parse_ggf(value)
            last = _last_mover(value)
            self.turn = self.game.start.turn if last is None else opponent(last)
        elif what == "contempt":
            self.contempt = float(value)
        else:
            raise Ignored(f"quadrel has no setting {what!r}")

    def move(self, rest: str) -> None:
        played = parse_play(rest)
        board = self.position()
        if played.move is None:
            if board.has_moves() or board.is_over():
                raise Ignored("a pass where the side to move has a move, or the game is over")
            self.turn = opponent(self.turn)
            return
        if not board.has_moves():
            board = board.pass_turn()  # the GUI left the pass out
        if not board.is_legal(played.move):
            raise Ignored(f"{played.name} is not a legal move here")
        turn = RecordedMove(board.turn, played.move, played.evaluation, played.seconds)
        self.game = dataclasses.replace(
            self.game, moves=replay(self.game.start, [*self.game.moves, turn])
        )
        self.turn = opponent(board.turn)

    def ping(self, rest: str) -> None:
        self.output.send(f"pong {rest}".strip())

    def learn(self, rest: str) -> None:
        save_quietly(self.store)
        self.output.send("learned")

    def go(self, rest: str) -> None:
        board = self.position()
        if not board.has_moves():
            self.output.send("=== " + play_text(None))
            return
        left = time_left(self.game, board.turn)
        budget = None if left is None else move_budget(left, board)
        strength = nboard_strength(self.level(), self.seconds, budget, board)
        started = time.monotonic()
        deepest: list[Choice] = []
        self.output.send(f"status {NAME} is thinking")  # the GUI clears it at the ===

        def thought(choice: Choice) -> None:
            deepest.append(choice)
            if choice.moves:
                value = mover_value(choice.value, board.turn)
                self.output.send(search_line(choice.moves[0], value, _depth_of(choice)))

        choice = until_stopped(self.source, _any_line, lambda: strength.choose(board, thought))
        # Stopped: the deepest depth finished, and at least the first.
        choice = choice or (deepest[-1] if deepest else search(board, 1))
        value = mover_value(choice.value, board.turn)
        seconds = round(time.monotonic() - started, 2)
        self.output.send("=== " + play_text(choice.moves[0], value, seconds))

    def hint(self, rest: str) -> None:
        count = _whole(rest, "a number of moves")
        board = self.position()
        if board.is_over():
            raise Ignored("the game is over: there is no move to hint")
        strength = nboard_strength(self.level(), self.seconds, None, board)
        if board.empty_count() <= strength.perfect:
            self.thinking_aloud(lambda: self.exact_hints(board, count))
            return

        def thought(analysis: Analysis) -> None:
            for move, value in _best_lines(analysis, board.turn, count):
                self.output.send(search_line(move, value, analysis.depth))

        depth = None if strength.seconds else strength.depth
        self.thinking_aloud(
            lambda: analyse(board, depth, seconds=strength.seconds, on_depth=thought)
        )

    def exact_hints(self, board: Board, count: int) -> None:
        solution = solve(board, every_move=True)
        if solution.passed:
            value = mover_value(solution.value, board.turn)
            self.output.send(search_line(None, value, EXACT_DEPTH))
            return
        for scored in (solution.scores or [])[:count]:
            value = float(scored.score if board.turn == BLACK else -scored.score)
            self.output.send(search_line(scored.move, value, EXACT_DEPTH))

    def analyze(self, rest: str) -> None:
        positions = list(_positions(self.game))

        def run() -> None:
            for made, board in reversed(positions):
                value = self.position_value(board)
                self.output.send(f"analysis {made} {value_text(value)}")

        self.thinking_aloud(run)

    def thinking_aloud(self, work: Callable[[], object]) -> None:
        """Runs a hint's or an analysis's ``work``, which a new line stops,
        with the GUI's status line saying so meanwhile."""
        self.output.send(f"status {NAME} is analysing")
        until_stopped(self.source, _any_line, work)
        self.output.send("status")

    def position_value(self, board: Board) -> float:
        """A position's value for its side to move: its final score when the
        game is over there, else the engine's choice at its strength."""
        if board.is_over():
            score = final_score(board)
            return float(score if board.turn == BLACK else -score)
        strength = nboard_strength(self.level(), self.seconds, None, board)
        return mover_value(strength.choose(board, lambda choice: None).value, board.turn)


def _best_lines(analysis: Analysis, player: int, count: int) -> list[tuple[Move | None, float]]:
    """The best ``count`` moves of an analysis with their values for
    ``player``, the side to move (a pass when it has no move)."""
    if analysis.finished:
        return []
    if analysis.passed:
        return [(None, mover_value(analysis.value, player))]
    return [(line.move, mover_value(line.value, player)) for line in analysis.lines[:count]]


def _whole(text: str, what: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise Ignored(f"{what} is a whole number, got {shown(text)}") from None


def _last_mover(text: str) -> int | None:
    """The side of the last move (or pass) a GGF game's text writes, None
    for a game of no move."""
    found = list(_MOVE_PROPERTY.finditer(text))
    if not found:
        return None
    return BLACK if found[-1][1].upper() == "B" else WHITE


def _positions(game: RecordedGame) -> Iterator[tuple[int, Board]]:
    """Each position of the game with the turns made before it (passes
    counted), from the start."""
    board = game.start
    yield 0, board
    for made, turn in enumerate(game.moves, start=1):
        board = board.pass_turn() if turn.move is None else board.play(turn.move)
        yield made, board


def run(args: argparse.Namespace) -> int:
    return serve(args, NBoardSession, "quadrel nboard")


def add_parser(command: CommandAdder) -> None:
    parser = command(
        "nboard",
        "the engine for NBoard and other programs of the NBoard protocol",
        "The engine on standard input and output, speaking the NBoard protocol (version 2): "
        "set depth, set game (a GGF game), move, go, hint, ping, learn and analyze. A GUI "
        "that speaks it starts 'quadrel nboard' as its engine. The values it sends are the "
        "protocol's, from the side to move's point of view. A line that comes while the "
        "engine thinks stops the search; a line the protocol does not have is ignored, with "
        "a note on standard error. The end of the input (or 'quit') ends the engine, which "
        "then saves its AI data, as it does on 'learn', Ctrl-C, SIGTERM and SIGHUP.",
        data_statuses(),
    )
    add_level(
        parser,
        8,
        "the midgame depth in plies until the GUI sets one (set depth); the endgame is "
        f"solved exactly from twice as many empty squares on, {MOST_PERFECT} at most",
        "think about this long a move where the game has no clock (its time control), "
        "instead of to a fixed depth",
    )
    add_data(parser, default_data_path())
    add_memory(parser, TABLE_MEMORY)
    parser.set_defaults(run=run)

"""quadrel gtp: the engine for the programs that drive Othello engines over
the Go Text Protocol (GoGui, Quarry, gogui-twogtp and the like), version 2,
on standard input and output.

The protocol is its document's, the Go Text Protocol, version 2, draft 2
(at http://www.lysator.liu.se/~gunnar/gtp/),
with the Othello conventions of GoGui and Quarry and GoGui's interrupt
(https://lemonsqueeze.github.io/gogui/manual/html/interrupt.html); its lines
are read and written in :mod:`quadrel.protocols.gtp`.
The commands: ``protocol_version``, ``name``, ``version``,
``known_command``, ``list_commands``, ``quit``, ``boardsize`` (8 only),
``clear_board``, ``komi`` (taken; Othello has none, so it changes nothing),
``play``, ``genmove``, ``reg_genmove`` (the move without playing it),
``undo``, ``showboard``, ``final_score`` (once the game is over: the
empty squares go to the winner), ``time_settings`` and ``time_left``
(Canadian byo-yomi as the protocol has it: a byo-yomi time of 0 is
absolute time, a byo-yomi of no stones no time limit), and
``gogui-interrupt``: the line ``# interrupt`` while a move is searched
stops the search, which answers with the deepest depth it finished.

A side without a legal move passes (``play black pass``, or ``genmove``
answers ``pass``); a move of the other side there is taken as coming after
that pass. With a clock, a move takes an equal share of the time left for
the moves to go (in byo-yomi, of the period's time for its stones), and
goes no deeper than --depth. Each ``genmove`` says its value and depth on
standard error, where GUIs show what an engine says.
"""

from __future__ import annotations

import argparse
import math
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from .._version import version
from ..board import BLACK, WHITE, Board, Move
from ..datafile import DataStore
from ..formats.records import final_score
from ..protocols.gtp import (
    CANNOT_SCORE,
    CANNOT_UNDO,
    ILLEGAL_MOVE,
    INTERRUPT_COMMAND,
    SYNTAX_ERROR,
    UNACCEPTABLE_SIZE,
    UNKNOWN_COMMAND,
    VERSION,
    Command,
    OffBoard,
    SyntaxFault,
    colour_name,
    is_interrupt,
    parse_colour,
    parse_command,
    parse_vertex,
    response,
    score_text,
    vertex_name,
)
from ..protocols.nboard import moves_to_go
from ..search import Choice, search
from .data import default_data_path
from .options import MOST_PLIES, TABLE_MEMORY, CommandAdder, Strength, add_data, add_memory
from .output import describe_value, draw_board
from .status import data_statuses
from .stdio import (
    CLOCK_SHARE,
    MOST_PERFECT,
    Input,
    LineTooLong,
    Output,
    add_level,
    perfect_for,
    serve,
    until_stopped,
)

NAME = "quadrel"
# What each move leaves of its share of the clock for reading, writing and
# the controller.
CLOCK_OVERHEAD = 0.05


def gtp_strength(depth: int, seconds: float | None, budget: float | None, board: Board) -> Strength:
    """How hard the engine thinks on ``board``: ``depth`` the midgame depth
    (--depth), ``seconds`` a time a move (--time; None: none), ``budget`` the
    move's share of the clock (None: no time settings). With both a time and
    a clock, the shorter; a search on a time goes no deeper than the depth.
    The endgame is solved exactly as :func:`perfect_for` says."""
    depth = min(depth, max(1, board.empty_count()))
    perfect = perfect_for(depth)
    limits = [] if seconds is None else [seconds]
    if budget is not None:
        limits.append(budget * CLOCK_SHARE - CLOCK_OVERHEAD)
    if not limits:
        return Strength(depth, None, perfect)
    return Strength(depth, max(min(limits), 0.01), perfect, max_depth=depth)


class Failure(Exception):
    """A command that fails, with the protocol's message."""


@dataclass
class Clock:
    """The time settings (none until ``time_settings``), what ``time_left``
    last said of each side, and the time the engine's moves took since."""

    main: float | None = None
    byo_time: float = 0.0
    byo_stones: int = 0
    left: dict[int, tuple[float, int]] = field(default_factory=dict)
    used: dict[int, float] = field(default_factory=lambda: {BLACK: 0.0, WHITE: 0.0})

    def budget(self, player: int, board: Board) -> float | None:
        """The share of the clock ``player``'s move on ``board`` may take;
        None without a time limit."""
        if self.main is None or (self.byo_time > 0 and self.byo_stones == 0):
            return None
        left, stones = self.left.get(player, (self.main, 0))
        left -= self.used[player]
        period = self.byo_time / self.byo_stones if self.byo_stones else 0.0
        if stones > 0:  # in byo-yomi: the period's time for its stones
            return max(left, 0.0) / stones
        return max(left / moves_to_go(board), period, 0.0)


class GTPSession:
    """One session of the protocol: the positions played (for undo), the
    clock, the engine's level, and the commands."""

    def __init__(
        self, source: Input, output: Output, args: argparse.Namespace, store: DataStore | None
    ):
        self.source = source
        self.output = output
        self.positions = [Board()]
        self.clock = Clock()
        self.komi = 0.0
        self.seconds: float | None = args.time
        self.depth: int = MOST_PLIES if args.time is not None else args.depth
        self.commands: dict[str, Callable[[tuple[str, ...]], str]] = {
            "protocol_version": lambda args: str(VERSION),
            "name": lambda args: NAME,
            "version": lambda args: version(),
            "known_command": self.known_command,
            "list_commands": lambda args: "\n".join(self.commands),
            "quit": lambda args: "",
            "boardsize": self.boardsize,
            "clear_board": self.clear_board,
            "komi": self.set_komi,
            "play": self.play,
            "genmove": self.genmove,
            "reg_genmove": self.reg_genmove,
            "undo": self.undo,
            "showboard": self.showboard,
            "final_score": self.final_score,
            "time_settings": self.time_settings,
            "time_left": self.time_left,
            INTERRUPT_COMMAND: lambda args: "",
        }

    # -- the loop ------------------------------------------------------------

    def run(self) -> None:
        """Answers the commands until the input ends or ``quit``."""
        while True:
            try:
                line = self.source.line()
            except LineTooLong as error:
                self.output.write(response(None, f"{SYNTAX_ERROR}: {error}", ok=False))
                continue
            if line is None:
                return
            try:
                command = parse_command(line)
            except SyntaxFault:
                self.output.write(response(None, SYNTAX_ERROR, ok=False))
                continue
            if command is not None:
                self.output.write(self.answer(command))
                if command.name == "quit":
                    return

    def answer(self, command: Command) -> str:
        """The response to a command, with its ending empty line."""
        run = self.commands.get(command.name)
        if run is None:
            return response(command.id, UNKNOWN_COMMAND, ok=False)
        try:
            return response(command.id, run(command.args))
        except Failure as failure:
            return response(command.id, str(failure), ok=False)
        except (SyntaxFault, IndexError):
            return response(command.id, SYNTAX_ERROR, ok=False)

    # -- the commands --------------------------------------------------------

    def known_command(self, args: tuple[str, ...]) -> str:
        return "true" if _one(args) in self.commands else "false"

    def boardsize(self, args: tuple[str, ...]) -> str:
        if _count(_one(args)) != 8:
            raise Failure(UNACCEPTABLE_SIZE)
        return self.clear_board(())

    def clear_board(self, args: tuple[str, ...]) -> str:
        self.positions = [Board()]
        self.clock.used = {BLACK: 0.0, WHITE: 0.0}
        return ""

    def set_komi(self, args: tuple[str, ...]) -> str:
        self.komi = _real(_one(args))
        return ""

    def play(self, args: tuple[str, ...]) -> str:
        colour, vertex = _two(args)
        player = parse_colour(colour)
        try:
            move = parse_vertex(vertex)
        except OffBoard:
            raise Failure(ILLEGAL_MOVE) from None
        board = self.to_move(player, ILLEGAL_MOVE)
        if move is None and board.has_moves():
            raise Failure(ILLEGAL_MOVE)
        if move is not None and not board.is_legal(move):
            raise Failure(ILLEGAL_MOVE)
        self.positions.append(_after(board, move))
        return ""

    def genmove(self, args: tuple[str, ...]) -> str:
        player = parse_colour(_one(args))
        board = self.to_move(player, f"it is {colour_name(self.positions[-1].turn)}'s turn")
        move = self.choose(board)
        self.positions.append(_after(board, move))
        return vertex_name(move)

    def reg_genmove(self, args: tuple[str, ...]) -> str:
        player = parse_colour(_one(args))
        board = self.to_move(player, f"it is {colour_name(self.positions[-1].turn)}'s turn")
        return vertex_name(self.choose(board))

    def undo(self, args: tuple[str, ...]) -> str:
        if len(self.positions) == 1:
            raise Failure(CANNOT_UNDO)
        self.positions.pop()
        return ""

    def showboard(self, args: tuple[str, ...]) -> str:
        board = self.positions[-1]
        black, white = board.disc_counts()
        state = "the game is over" if board.is_over() else f"{colour_name(board.turn)} to move"
        return f"\n{draw_board(board)}\n{state}; black {black}, white {white}"

    def final_score(self, args: tuple[str, ...]) -> str:
        board = self.positions[-1]
        if not board.is_over():
            raise Failure(CANNOT_SCORE)
        return score_text(final_score(board))

    def time_settings(self, args: tuple[str, ...]) -> str:
        if len(args) != 3:
            raise SyntaxFault("time_settings takes a main time, a byo-yomi time and stones")
        self.clock = Clock(_seconds(args[0]), _seconds(args[1]), _count(args[2]))
        return ""

    def time_left(self, args: tuple[str, ...]) -> str:
        if len(args) != 3:
            raise SyntaxFault("time_left takes a colour, a time and a number of stones")
        player = parse_colour(args[0])
        self.clock.left[player] = (_seconds(args[1]), _count(args[2]))
        self.clock.used[player] = 0.0
        return ""

    # -- inside --------------------------------------------------------------

    def to_move(self, player: int, refusal: str) -> Board:
        """The position with ``player`` to move: the present one, or after the
        pass of a side to move that has no move. Failure(``refusal``) when the
        other side is to move and can."""
        board = self.positions[-1]
        if board.turn == player:
            return board
        if board.has_moves():
            raise Failure(refusal)
        return board.pass_turn()

    def choose(self, board: Board) -> Move | None:
        """The engine's move on ``board`` (None: a pass), at its level and
        within the clock; ``# interrupt`` stops the search."""
        if not board.has_moves():
            return None
        strength = gtp_strength(
            self.depth, self.seconds, self.clock.budget(board.turn, board), board
        )
        started = time.monotonic()
        deepest: list[Choice] = []
        choice = until_stopped(
            self.source, _interrupted, lambda: strength.choose(board, deepest.append)
        )
        if choice is None:
            self.source.take(is_interrupt)
            choice = deepest[-1] if deepest else search(board, 1)
        seconds = time.monotonic() - started
        self.clock.used[board.turn] += seconds
        self.output.note(
            f"{colour_name(board.turn)} {vertex_name(choice.moves[0])}: value "
            f"{describe_value(choice.value, choice.finished, choice.exact)}, "
            f"{'solved' if choice.exact else f'depth {choice.depth}'}, {seconds:.2f} s"
        )
        return choice.moves[0]


def _interrupted(source: Input) -> bool:
    """Whether GoGui's interrupt has come. Other lines wait their turn, and a
    search goes on to its end after the end of the input: a controller may
    send all its commands at once."""
    return any(map(is_interrupt, source.waiting()))


def _after(board: Board, move: Move | None) -> Board:
    return board.pass_turn() if move is None else board.play(move)


def _one(args: tuple[str, ...]) -> str:
    if len(args) != 1:
        raise SyntaxFault("one argument is due")
    return args[0]


def _two(args: tuple[str, ...]) -> tuple[str, str]:
    if len(args) != 2:
        raise SyntaxFault("two arguments are due")
    return args[0], args[1]


def _real(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise SyntaxFault(f"a number is due, got {text!r}") from None
    if not math.isfinite(value):
        raise SyntaxFault(f"a finite number is due, got {text!r}")
    return value


def _seconds(text: str) -> float:
    """A time in seconds: a number of 0 or more (the protocol's are whole)."""
    value = _real(text)
    if value < 0:
        raise SyntaxFault(f"a time of 0 or more is due, got {text!r}")
    return value


def _count(text: str) -> int:
    if not text.isdigit():
        raise SyntaxFault(f"a whole number of 0 or more is due, got {text!r}")
    return int(text)


def run(args: argparse.Namespace) -> int:
    return serve(args, GTPSession, "quadrel gtp")


def add_parser(command: CommandAdder) -> None:
    parser = command(
        "gtp",
        "the engine for GTP controllers (GoGui, Quarry, ...)",
        "The engine on standard input and output, speaking the Go Text Protocol (version 2) "
        "with Othello's conventions: colours black and white, vertices a1 to h8, pass. "
        "Commands: protocol_version, name, version, known_command, list_commands, quit, "
        "boardsize, clear_board, komi, play, genmove, reg_genmove, undo, showboard, "
        "final_score, time_settings, time_left, gogui-interrupt (a line '# interrupt' stops "
        "a search). The end of the input (or 'quit') ends the engine, which then saves its AI "
        "data, as it does on Ctrl-C, SIGTERM and SIGHUP.",
        data_statuses(),
    )
    add_level(
        parser,
        8,
        "the midgame depth in plies, and the deepest a search on the clock goes; the endgame "
        f"is solved exactly from twice as many empty squares on, {MOST_PERFECT} at most",
        "think about this long a move (or the clock's share, when shorter) instead of to a "
        "fixed depth",
    )
    add_data(parser, default_data_path())
    add_memory(parser, TABLE_MEMORY)
    parser.set_defaults(run=run)

"""A game as the files of the field record it: the position it starts from,
each turn (a move, or a pass) with what the record says of it, the players,
the date and place, the time control and the result.

Every format reads into a :class:`RecordedGame` and writes from one. The
moves are checked against the rules as a game is built
(:meth:`RecordedGame.from_moves`), and the passes a record leaves out are put
in, so that a recorded game holds every turn of its game: its moves are the
same as the ``moves`` of the :class:`quadrel.Game` it replays to.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

from ..board import Board, Move
from ..game import Game
from ..notation import parse_square, side_name, square_name

# What a record may say of how a game ended, besides playing it out.
ENDINGS = ("", "resigned", "time", "agreed")
_PASS_WORDS = {"pass", "pa"}


@dataclass(frozen=True)
class RecordedMove:
    """One turn of a recorded game: the side that moved (``BLACK`` or
    ``WHITE``), its square (``None`` for a pass) and, where the record has
    them, the evaluation that came with the move, as the record wrote it, and
    the seconds the move took."""

    player: int
    move: Move | None
    evaluation: float | None = None
    seconds: float | None = None

    @property
    def name(self) -> str:
        """The move as text: ``"f5"``, or ``"pass"``."""
        return "pass" if self.move is None else square_name(self.move)


@dataclass(frozen=True)
class GameResult:
    """How a game ended: ``score`` is black's discs minus white's as the
    record gives it (the empty squares of a game played out go to the
    winner), and ``ending`` says how it ended when it was not played out:
    ``"resigned"``, ``"time"`` (a side's time ran out) or ``"agreed"`` (the
    players agreed on the score)."""

    score: float
    ending: str = ""

    def __post_init__(self) -> None:
        if self.ending not in ENDINGS:
            raise ValueError(
                f"a game ends played out, resigned, on time or agreed, not {self.ending!r}"
            )


def final_score(board: Board) -> int:
    """Black's discs minus white's, the empty squares going to the side with
    more discs: the score of a game that ends on ``board``.

    >>> final_score(Board("X" * 10 + "O" * 4 + "." * 50))
    56
    """
    black, white = board.disc_counts()
    empty = 64 - black - white
    difference = black - white
    return difference + empty if difference > 0 else difference - empty if difference < 0 else 0


@dataclass(frozen=True)
class RecordedGame:
    """A recorded game: its turns from ``start`` (a :class:`quadrel.Board`
    with the side to move; the usual start by default), every pass among
    them, and what the record says about the game. Text fields are ``""``
    when the record does not say; ``tags`` keeps what else a GGF record
    held, as ``(tag, value)`` pairs in their order.

    Built directly, the turns must be exactly those of the game, passes
    included (ValueError otherwise); :meth:`from_moves` builds a game from
    moves as records write them.

    >>> game = RecordedGame.from_moves(["f5", "d6", "c3"], black="Ann", white="Bo")
    >>> game.record(), game.moves[1].name, side_name(game.game().turn)
    ('f5d6c3', 'd6', 'white')
    """

    moves: tuple[RecordedMove, ...] = ()
    start: Board = field(default_factory=Board)
    black: str = ""
    white: str = ""
    date: str = ""
    place: str = ""
    time_control: str = ""
    result: GameResult | None = None
    tags: tuple[tuple[str, str], ...] = ()

    def __post_init__(self) -> None:
        replayed = isinstance(self.moves, _Turns)
        object.__setattr__(self, "moves", tuple(self.moves))
        object.__setattr__(self, "tags", tuple((str(k), str(v)) for k, v in self.tags))
        if not replayed and replay(self.start, self.moves) != self.moves:
            raise ValueError(
                "the turns leave out a pass the game has: build the game with "
                "RecordedGame.from_moves, which puts passes in"
            )

    @classmethod
    def from_moves(
        cls,
        moves: Iterable[RecordedMove | Move | str | None],
        start: Board | None = None,
        **about: Any,
    ) -> RecordedGame:
        """The game of ``moves`` played from ``start`` (the usual start by
        default): each a square (``(col, row)`` or ``"f5"``), ``None`` or
        ``"pass"`` for a pass, or a :class:`RecordedMove` (its side is
        checked). A pass may be left out where the side has no move; it is
        put in. ``about`` are the other fields (``black="Ann"``...).
        ValueError naming the move's number in ``moves`` for a move that is
        not legal, a pass where the side has a move, or a move after the end.
        """
        if isinstance(moves, str):
            raise TypeError("moves are a list of squares; read a transcript with parse_transcript")
        board = Board() if start is None else start
        return cls(replay(board, moves), board, **about)

    @classmethod
    def from_game(cls, game: Game, **about: Any) -> RecordedGame:
        """The record of a :class:`quadrel.Game` as played so far."""
        turns = [RecordedMove(player, move) for player, move in game.moves]
        return cls.from_moves(turns, game.start, **about)

    def game(self) -> Game:
        """The :class:`quadrel.Game` at the end of the record, to play on from."""
        game = Game.from_position(self.start)
        for turn in self.moves:
            if turn.move is not None:
                game.push(turn.move)
        return game

    def record(self) -> str:
        """The moves as one line, passes left out: ``"f5d6c3"``."""
        return "".join(square_name(turn.move) for turn in self.moves if turn.move is not None)


class _Turns(tuple[RecordedMove, ...]):
    """The turns :func:`replay` found: a game's own, which a RecordedGame
    built from them need not replay again."""


def _as_turn(item: RecordedMove | Move | str | None) -> RecordedMove | tuple[None, Move | None]:
    """A move as given to :meth:`RecordedGame.from_moves`: a RecordedMove as it
    is, anything else as ``(None, square or None)``, its side not said."""
    if isinstance(item, RecordedMove):
        return item
    if isinstance(item, str):
        return None, None if item.strip().lower() in _PASS_WORDS else parse_square(item)
    return None, item


def replay(
    start: Board, moves: Iterable[RecordedMove | Move | str | None]
) -> tuple[RecordedMove, ...]:
    """Every turn of the game of ``moves`` from ``start`` (as
    :meth:`RecordedGame.from_moves` takes them), passes included."""
    game = Game.from_position(start)
    turns: list[RecordedMove] = []
    for number, item in enumerate(moves, start=1):
        given = _as_turn(item)
        player, move = (given.player, given.move) if isinstance(given, RecordedMove) else given
        evaluation, seconds = (
            (given.evaluation, given.seconds) if isinstance(given, RecordedMove) else (None, None)
        )
        passes = game.moves[len(turns) :]  # what the game did by itself since: passes
        if move is None:
            turns.append(
                RecordedMove(_passer(game, passes, player, number), None, evaluation, seconds)
            )
            continue
        turns.extend(RecordedMove(passer, None) for passer, _ in passes)
        mover = _mover(game, player, move, number)
        game.push_numbered(move, number)
        turns.append(RecordedMove(mover, move, evaluation, seconds))
    turns.extend(RecordedMove(passer, None) for passer, _ in game.moves[len(turns) :])
    return _Turns(turns)


def _passer(
    game: Game, passes: list[tuple[int, Move | None]], given: int | None, number: int
) -> int:
    """The side that passes at move ``number`` of a record, which writes a pass
    there (by ``given``, when it says whose)."""
    if not passes:
        if game.turn is None:
            raise ValueError(f"move {number} (pass) comes after the end of the game")
        raise ValueError(f"move {number} is a pass, but {side_name(game.turn)} has a legal move")
    passer = passes[0][0]
    if given is not None and given != passer:
        raise ValueError(
            f"move {number} is a pass by {side_name(given)}, but it is "
            f"{side_name(passer)} that has no move"
        )
    return passer


def _mover(game: Game, given: int | None, move: Move, number: int) -> int:
    """The side that plays ``move``, move ``number`` of a record (by ``given``,
    when the record says whose). ValueError when the game is over (its own
    message, naming the move) or the record names the other side."""
    if game.turn is None:
        game.push_numbered(move, number)  # raises: the move comes after the end
    assert game.turn is not None
    if given is not None and given != game.turn:
        raise ValueError(
            f"move {number} ({square_name(move)}) is {side_name(given)}'s, but "
            f"{side_name(game.turn)} is to move"
        )
    return game.turn


__all__ = ["ENDINGS", "GameResult", "RecordedGame", "RecordedMove", "final_score", "replay"]

"""The flow of a game: passes, the end, the result.

The engine itself never passes (a side without a move is scored as a finished
game inside its search); a game does: a side without a legal move passes, and
the game ends when neither side can move.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from .board import BLACK, WHITE, Board, Move, as_board, opponent
from .notation import as_move, game_text, parse_game, side_name, square_name


def _next_side(board: Board, mover: int) -> int | None:
    """Who moves after ``mover`` has moved: the opponent, or ``mover`` again when
    the opponent must pass, or None when neither side can move (game over)."""
    other = opponent(mover)
    if as_board(board, other).has_moves():
        return other
    if as_board(board, mover).has_moves():
        return mover
    return None


def _winner(board: Board) -> int:
    """``BLACK`` or ``WHITE`` for the side with more discs, 0 for a draw."""
    black, white = board.disc_counts()
    return BLACK if black > white else WHITE if white > black else 0


@dataclass
class Game:
    """A game in progress: the board (a :class:`Board` with the side to move;
    rows of cells are taken too), the side to move (None once the game is
    over) and the moves played, with ``None`` for a pass.

    >>> game = Game()
    >>> game.push((3, 2))          # black plays d3
    >>> game.push("c3")            # white answers c3
    >>> game.turn == BLACK, game.moves_played(), game.result()
    (True, 2, None)
    >>> game.record(), game.pop(), game.record()
    ('d3c3', (2, 2), 'd3')
    """

    board: Board = field(default_factory=Board)
    turn: int | None = BLACK
    moves: list[tuple[int, Move | None]] = field(default_factory=list)
    # The board the game began from, before any move or pass.
    start: Board = field(init=False, repr=False, compare=False)
    # What each push changed: the board, the side to move and the number of
    # moves before it, for pop().
    _history: list[tuple[Board, int | None, int]] = field(
        default_factory=list, init=False, repr=False, compare=False
    )

    @classmethod
    def from_record(cls, record: str) -> Game:
        """The game of a record like ``"f5d6c3"`` played from the start, passes
        implied (a side without a move passes). ValueError naming the move's
        number when a move is not legal or comes after the end."""
        game = cls()
        for number, move in enumerate(parse_game(record), start=1):
            game.push_numbered(move, number)
        return game

    @classmethod
    def from_position(cls, board: Board) -> Game:
        """The game from ``board`` with its side to move: a side that has no
        move there passes at once (the pass is the first of ``moves``), and
        a position where neither side can move is a game already over.

        >>> stuck = Board("XXXXXXX.XXXXXOXXXXXXXOXXXXXXXOX.XOOXXOXOXOOOOXXOXXXXXOXO..OOOOOO", BLACK)
        >>> game = Game.from_position(stuck)
        >>> game.turn == WHITE, game.moves == [(BLACK, None)], game.start == stuck
        (True, True, True)
        """
        game = cls(board, board.turn)
        if not board.has_moves():
            passed = board.pass_turn()
            game.turn = passed.turn if passed.has_moves() else None
            if game.turn is not None:
                game.board = passed
                game.moves.append((board.turn, None))
        return game

    def __post_init__(self) -> None:
        self.board = as_board(self.board, self.turn if self.turn is not None else BLACK)
        self.start = self.board

    def legal_moves(self) -> list[Move]:
        """The legal moves of the side to move (empty once the game is over)."""
        return [] if self.turn is None else self.board.legal_moves()

    def push(self, move: Move | str) -> None:
        """Plays a move of the side to move, given as ``(col, row)`` or like
        ``"d3"``; ValueError if it is illegal or the game is over.

        A pass of the next side is recorded by itself.
        """
        if self.turn is None:
            raise ValueError("the game is over")
        move = as_move(move)
        mover = self.turn
        self._history.append((self.board, self.turn, len(self.moves)))
        after = self.board.play(move)
        self.board = after
        self.moves.append((mover, move))
        self.turn = _next_side(after, mover)
        if self.turn == mover:
            self.moves.append((opponent(mover), None))
            self.board = after.pass_turn()

    def push_numbered(self, move: Move, number: int) -> None:
        """Plays move ``number`` of a record; ValueError naming it when it is not
        legal or comes after the end of the game."""
        if self.turn is None:
            raise ValueError(f"move {number} ({square_name(move)}) comes after the end of the game")
        if move not in self.legal_moves():
            raise ValueError(
                f"move {number} ({square_name(move)}) is not legal for {side_name(self.turn)}"
            )
        self.push(move)

    def pop(self) -> Move:
        """Takes the last move back (with the pass it brought, if any) and
        returns it; IndexError when no move was played."""
        if not self._history:
            raise IndexError("no move to take back")
        self.board, self.turn, count = self._history.pop()
        move = self.moves[count][1]
        del self.moves[count:]
        assert move is not None
        return move

    def record(self) -> str:
        """The moves played, like ``"f5d6c3"``: passes are left out, as
        :meth:`from_record` and ``quadrel analyse`` read them."""
        return game_text([move for _, move in self.moves if move is not None])

    @property
    def last_move(self) -> Move | None:
        """The last move played (not a pass), None before the first."""
        return next((move for _, move in reversed(self.moves) if move is not None), None)

    def disc_counts(self) -> tuple[int, int]:
        """``(black discs, white discs)`` on the board."""
        return self.board.disc_counts()

    def is_over(self) -> bool:
        return self.turn is None

    def result(self) -> tuple[int, int, int] | None:
        """``(winner, black discs, white discs)``, winner 0 for a draw; None while
        the game is not over."""
        if not self.is_over():
            return None
        black, white = self.board.disc_counts()
        return _winner(self.board), black, white

    def moves_played(self) -> int:
        """The number of moves played so far, passes not counted."""
        return sum(move is not None for _, move in self.moves)


__all__ = ["Game"]

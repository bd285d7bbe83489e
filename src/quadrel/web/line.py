"""A game with the moves ahead of it: what undo takes back stays in the line
for redo until a different move is played, and any move of the line can be
gone to (a point of the analysis chart)."""

from __future__ import annotations

from ..board import Board, Move, as_board, opponent
from ..game import Game
from ..notation import game_text, parse_game, side_name, square_name


def game_from(start: Board | None) -> Game:
    """A game from ``start`` (None: the usual start). A side to move without a
    legal move hands the turn over at once, as a game would have passed."""
    if start is None:
        return Game()
    turn: int | None = start.turn
    if not start.has_moves():
        other = opponent(start.turn)
        turn = other if as_board(start, other).has_moves() else None
    return Game(board=start, turn=turn)


class GameLine:
    """The moves of a game from ``start`` (None: the usual start), of which the
    first ``ply`` are played on ``game``; the others are ahead (redo)."""

    def __init__(self, start: Board | None = None):
        self.start = start
        self.moves: list[Move] = []
        self.ply = 0
        self.game = game_from(start)

    @classmethod
    def from_record(cls, start: Board | None, record: str, ply: int | None = None) -> GameLine:
        """The line of ``record`` (moves like ``f5d6c3``) from ``start``, played up
        to ``ply`` (default: all). ValueError naming the first bad move."""
        line = cls(start)
        for number, move in enumerate(parse_game(record) if record.strip() else [], start=1):
            line.push_numbered(move, number)
        line.goto(len(line.moves) if ply is None else ply)
        return line

    def push_numbered(self, move: Move, number: int) -> None:
        self.game.push_numbered(move, number)
        self.moves.append(move)
        self.ply += 1

    @property
    def ahead(self) -> list[Move]:
        """The moves taken back, which redo plays again."""
        return self.moves[self.ply :]

    def play(self, move: Move) -> bool:
        """Plays ``move`` (it must be legal) and returns whether the line changed:
        the move ahead, when it is that one, is kept with what follows it."""
        if move not in self.game.legal_moves():
            raise ValueError(self.why_illegal(move))
        self.game.push(move)
        if self.ahead and self.ahead[0] == move:
            self.ply += 1
            return False
        del self.moves[self.ply :]
        self.moves.append(move)
        self.ply += 1
        return True

    def why_illegal(self, move: Move) -> str:
        if self.game.turn is None:
            return "the game is over"
        legal = " ".join(square_name(m) for m in self.game.legal_moves())
        return (
            f"{square_name(move)} is not a legal move for {side_name(self.game.turn)}; "
            f"legal: {legal}"
        )

    def goto(self, ply: int) -> None:
        """The position after the first ``ply`` moves of the line."""
        if not 0 <= ply <= len(self.moves):
            raise ValueError(f"this game has moves 0 to {len(self.moves)}, not {ply}")
        game = game_from(self.start)
        for move in self.moves[:ply]:
            game.push(move)
        self.game, self.ply = game, ply

    def turns(self) -> list[int | None]:
        """The side to move after each number of moves of the line, 0 to the end."""
        game = game_from(self.start)
        sides = [game.turn]
        for move in self.moves:
            game.push(move)
            sides.append(game.turn)
        return sides

    def passes(self) -> list[int]:
        """The numbers of the moves of the line after which the other side passed."""
        turns = self.turns()
        # The mover of move ``ply`` is turns[ply - 1]: to move again, the other side passed.
        return [ply for ply in range(1, len(turns)) if turns[ply] == turns[ply - 1] is not None]

    def record(self) -> str:
        """The whole line, like ``"f5d6c3"`` (passes implied)."""
        return game_text(self.moves)


__all__ = ["GameLine", "game_from"]

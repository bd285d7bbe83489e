"""quadrel: a fast Reversi (Othello) engine for Python programs.

The engine (the extension module ``_quadrel``, re-exported here):

- ``init(path)`` loads the AI data (position keys and the transposition
  table) from a file, or starts fresh when there is none;
- ``minimax_moves(board, player, depth, alpha, beta)`` returns
  ``{"moves": [(col, row), ...], "val": value}``: every move that ties for the
  best value of an alpha-beta search, value from black's point of view;
- ``save(path)`` keeps the AI data for the next run.

Around it, in plain Python: boards from and to text (:func:`parse_board`,
:func:`format_board`), the rules (:func:`legal_moves`, :func:`play`), the flow
of a game with passes (:class:`Game`), and :func:`best_moves`, which searches
deeper and deeper within a time budget.

>>> import quadrel
>>> board = quadrel.start_board()
>>> quadrel.legal_moves(board, quadrel.BLACK)
[(3, 2), (2, 3), (5, 4), (4, 5)]
>>> quadrel.format_board(quadrel.play(board, (3, 2), quadrel.BLACK)).splitlines()[2]
'...X....'
"""

from _quadrel import init, minimax_moves, save

from .board import (
    BLACK,
    EMPTY,
    WHITE,
    Board,
    Move,
    disc_counts,
    flips,
    format_board,
    legal_moves,
    opponent,
    parse_board,
    parse_square,
    play,
    square_name,
    start_board,
)
from .choose import Choice, best_moves, search
from .game import Game, is_over, side_to_move, winner

__all__ = [
    "BLACK", "EMPTY", "WHITE", "Board", "Choice", "Game", "Move",
    "best_moves", "disc_counts", "flips", "format_board", "init", "is_over", "legal_moves",
    "minimax_moves", "opponent", "parse_board", "parse_square", "play", "save", "search",
    "side_to_move", "square_name", "start_board", "winner",
]

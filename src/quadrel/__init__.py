"""quadrel: a fast Reversi (Othello) engine for Python programs.

The engine runs in the extension module ``_quadrel``; this package is what to
use it through:

- :func:`init` loads the AI data (position keys and the transposition table)
  from a file, or starts fresh when there is none; :func:`save` keeps it for
  the next run; :func:`table_info` tells what the table holds, and
  :func:`set_table_limit` holds it to a memory limit;
- :func:`search` gives every best move of a position at a depth and its value
  (from black's point of view), each move verified to be worth that value;
  :func:`best_moves` does the same within a time budget; :func:`analyse`
  gives every legal move with its own value, best first;
- :func:`minimax_moves` is the engine's own search, with checked arguments;
- :class:`Engine` (and :class:`AsyncEngine` for asyncio) runs the engine in
  a process of its own, so that the caller is never frozen by a search and
  can stop one early; :func:`analyse_many` analyses many positions and games
  on every core, or on a Dask cluster, with the same output either way;
- :class:`Board`, a position and the side to move on the engine's own rules
  in C++ (``legal_moves()``, ``play(move)``, ``flips(move)``, ...); the same
  rules as functions on rows of cells (:func:`legal_moves`, :func:`play`),
  boards from and to text (:func:`parse_board`, :func:`format_board`), and the
  flow of a game with passes (:class:`Game`); AI data files
  (:func:`summarize`, :func:`merge_files`, :func:`compact_file`).

A value above 100000 (or below -100000) means the engine sees a finished
game: black (or white) ahead by the rest in discs. The engine does not pass:
it scores a position whose side to move has no move as finished, while a real
game passes (as :class:`Game` does).

>>> import quadrel
>>> board = quadrel.start_board()
>>> quadrel.legal_moves(board, quadrel.BLACK)
[(3, 2), (2, 3), (5, 4), (4, 5)]
>>> quadrel.format_board(quadrel.play(board, (3, 2), quadrel.BLACK)).splitlines()[2]
'...X....'
"""

from importlib import metadata as _metadata

from . import _native  # noqa: F401  (loads quadrel._engine before the modules that use it)
from .batch import (
    AnalysisIncomplete,
    Batch,
    ClusterError,
    GameRecord,
    GameReport,
    InputError,
    MoveReport,
    PositionReport,
    analyse_many,
    parse_items,
)
from .board import (
    BLACK,
    EMPTY,
    WHITE,
    AnyBoard,
    Board,
    Move,
    Rows,
    as_move,
    check_board,
    check_player,
    disc_counts,
    flips,
    format_board,
    legal_moves,
    opponent,
    parse_board,
    parse_square,
    play,
    position,
    rows_of,
    square_name,
    start_board,
)
from .choose import Analysis, Choice, MoveValue, analyse, best_moves, minimax_moves, search
from .datafile import (
    CompactReport,
    DataFileError,
    DataFileSummary,
    DataStore,
    MergeStep,
    SaveReport,
    compact_file,
    lock_directory_of,
    merge_files,
    summarize,
)
from .engine import TableInfo, init, save, set_table_limit, table_info
from .engine_process import AsyncEngine, Engine, EngineCrashed, EngineError, SearchStopped
from .game import Game, is_over, side_to_move, winner

__version__ = _metadata.version("quadrel")

__all__ = [
    "BLACK",
    "EMPTY",
    "WHITE",
    "Analysis",
    "AnalysisIncomplete",
    "AnyBoard",
    "AsyncEngine",
    "Batch",
    "Board",
    "Choice",
    "ClusterError",
    "CompactReport",
    "DataFileError",
    "DataFileSummary",
    "DataStore",
    "Engine",
    "EngineCrashed",
    "EngineError",
    "Game",
    "GameRecord",
    "GameReport",
    "InputError",
    "MergeStep",
    "Move",
    "MoveReport",
    "MoveValue",
    "PositionReport",
    "Rows",
    "SaveReport",
    "SearchStopped",
    "TableInfo",
    "analyse",
    "analyse_many",
    "as_move",
    "best_moves",
    "check_board",
    "check_player",
    "compact_file",
    "disc_counts",
    "flips",
    "format_board",
    "init",
    "is_over",
    "legal_moves",
    "lock_directory_of",
    "merge_files",
    "minimax_moves",
    "opponent",
    "parse_board",
    "parse_items",
    "parse_square",
    "play",
    "position",
    "rows_of",
    "save",
    "search",
    "set_table_limit",
    "side_to_move",
    "square_name",
    "start_board",
    "summarize",
    "table_info",
    "winner",
]

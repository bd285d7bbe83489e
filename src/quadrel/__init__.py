"""quadrel: a fast Reversi (Othello) engine for Python programs.

The engine runs in the extension module ``_quadrel``; this package is what to
use it through:

- :class:`Board`, a position and the side to move on the engine's own rules
  in C++ (``legal_moves()``, ``play(move)``, ``flips(move)``, ...), and
  :class:`Game`, the flow of a game with passes;
- :func:`search` gives every best move of a position at a depth and its value
  (from black's point of view), each move verified to be worth that value;
  :func:`best_moves` does the same within a time budget; :func:`analyse`
  gives every legal move with its own value, best first; results say when a
  value scores a finished game (``finished``, ``discs``); :func:`solve`
  gives the exact result of an endgame with perfect play under the real
  rules (passes; the empty squares go to the winner);
- :func:`init` loads the AI data (position keys and the transposition table)
  from a file, or starts fresh when there is none; :func:`save` keeps it for
  the next run; :func:`table_info` tells what the table holds, and
  :func:`set_table_limit` (or :func:`table_limit` for a block) holds it to a
  memory limit; AI data files: :func:`summarize`, :func:`merge_files`,
  :func:`compact_file`, and :class:`DataStore` for a program's own file;
- :class:`Engine` (and :class:`AsyncEngine` for asyncio) runs the engine in
  a process of its own, so that the caller is never frozen by a search and
  can stop one early; :func:`analyse_many` analyses many positions and games
  on every core, or on a Dask cluster, with the same output either way;
- the field's formats (imported when first used): :class:`RecordedGame`
  (a game with its start, passes, players, result and each move's
  evaluation and time) read from and written to GGF (:func:`read_ggf`,
  :func:`ggf_text`), transcripts (:func:`parse_transcript`,
  :func:`transcript_text`) and WTHOR files (:class:`WthorReader`,
  :func:`write_wthor`), and OBF problems (:class:`Problem`,
  :func:`read_obf`); ``quadrel.formats`` has them all;
- :func:`minimax_moves` is the engine's own search with checked arguments,
  and :func:`start_board`, :func:`legal_moves`, :func:`play`, :func:`flips`
  and :func:`disc_counts` the rules on rows of cells, for programs that drive
  ``_quadrel`` itself.

Every error of the package's own is a :class:`QuadrelError`.

>>> import quadrel
>>> board = quadrel.Board()
>>> board.legal_moves()
[(3, 2), (2, 3), (5, 4), (4, 5)]
>>> quadrel.format_board(board.play("d3")).splitlines()[2]
'...X....'
"""

from importlib import import_module
from typing import TYPE_CHECKING, Any

from .aidata import (
    TableInfo,
    init,
    save,
    set_table_limit,
    start_fresh,
    table_info,
    table_limit,
)
from .board import (
    BLACK,
    EMPTY,
    WHITE,
    AnyBoard,
    Board,
    Move,
    Rows,
    disc_counts,
    flips,
    legal_moves,
    opponent,
    play,
    start_board,
)
from .datafile import (
    CompactResult,
    DataStore,
    FileStatus,
    FileSummary,
    MergeStep,
    SaveReport,
    compact_file,
    merge_files,
    summarize,
)
from .endgame import MoveScore, NotSolved, Solution, solve
from .errors import (
    ClusterError,
    DataFileError,
    EngineCrashed,
    EngineError,
    EngineProtocolError,
    EngineTimeout,
    InputError,
    QuadrelError,
    SearchStopped,
    SnapshotError,
)
from .game import Game
from .notation import format_board, parse_board, parse_square, square_name
from .search import Analysis, Choice, MoveValue, analyse, best_moves, minimax_moves, search

if TYPE_CHECKING:
    from .batch import (
        AnalysisIncomplete,
        Batch,
        GameRecord,
        GameReport,
        MoveReport,
        PositionItem,
        PositionReport,
        analyse_many,
        parse_items,
    )
    from .engine import AsyncEngine, Engine
    from .formats import (
        GameResult,
        Problem,
        RecordedGame,
        RecordedMove,
        WthorGame,
        WthorHeader,
        WthorReader,
        ggf_text,
        is_transcript,
        obf_line,
        parse_ggf,
        parse_obf,
        parse_transcript,
        read_ggf,
        read_names,
        read_obf,
        read_transcripts,
        read_wthor,
        transcript_text,
        write_ggf,
        write_wthor,
        wthor_games,
    )

# What is imported when first used: the engine process and the batch bring in
# asyncio, subprocess and multiprocessing, which most programs never need, and
# the formats, which few programs need either.
_FORMATS = [
    "GameResult",
    "Problem",
    "RecordedGame",
    "RecordedMove",
    "WthorGame",
    "WthorHeader",
    "WthorReader",
    "ggf_text",
    "is_transcript",
    "obf_line",
    "parse_ggf",
    "parse_obf",
    "parse_transcript",
    "read_ggf",
    "read_names",
    "read_obf",
    "read_transcripts",
    "read_wthor",
    "transcript_text",
    "write_ggf",
    "write_wthor",
    "wthor_games",
]
_LATER = {
    "AsyncEngine": "engine",
    "Engine": "engine",
    **dict.fromkeys(_FORMATS, "formats"),
    **dict.fromkeys(
        [
            "AnalysisIncomplete",
            "Batch",
            "GameRecord",
            "GameReport",
            "MoveReport",
            "PositionItem",
            "PositionReport",
            "analyse_many",
            "parse_items",
        ],
        "batch",
    ),
}


def __getattr__(name: str) -> Any:
    if name == "__version__":  # read from the installed metadata when first asked for
        from ._version import version

        return version()
    if name in _LATER:
        value = getattr(import_module(f".{_LATER[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *_LATER})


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
    "CompactResult",
    "DataFileError",
    "DataStore",
    "Engine",
    "EngineCrashed",
    "EngineError",
    "EngineProtocolError",
    "EngineTimeout",
    "FileStatus",
    "FileSummary",
    "Game",
    "GameRecord",
    "GameReport",
    "GameResult",
    "InputError",
    "MergeStep",
    "Move",
    "MoveReport",
    "MoveScore",
    "MoveValue",
    "NotSolved",
    "PositionItem",
    "PositionReport",
    "Problem",
    "QuadrelError",
    "RecordedGame",
    "RecordedMove",
    "Rows",
    "SaveReport",
    "SearchStopped",
    "SnapshotError",
    "Solution",
    "TableInfo",
    "WthorGame",
    "WthorHeader",
    "WthorReader",
    "analyse",
    "analyse_many",
    "best_moves",
    "compact_file",
    "disc_counts",
    "flips",
    "format_board",
    "ggf_text",
    "init",
    "is_transcript",
    "legal_moves",
    "merge_files",
    "minimax_moves",
    "obf_line",
    "opponent",
    "parse_board",
    "parse_ggf",
    "parse_items",
    "parse_obf",
    "parse_square",
    "parse_transcript",
    "play",
    "read_ggf",
    "read_names",
    "read_obf",
    "read_transcripts",
    "read_wthor",
    "save",
    "search",
    "set_table_limit",
    "solve",
    "square_name",
    "start_board",
    "start_fresh",
    "summarize",
    "table_info",
    "table_limit",
    "transcript_text",
    "write_ggf",
    "write_wthor",
    "wthor_games",
]

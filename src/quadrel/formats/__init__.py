"""The field's game and problem formats, read and written.

- :class:`RecordedGame`, the game every format reads into and writes from:
  the start position, each turn (:class:`RecordedMove`: the move, or
  ``None`` for a pass, with its evaluation and time where the record has
  them), the players, date, place, time control and :class:`GameResult`;
- GGF games (:func:`read_ggf`, :func:`parse_ggf`, :func:`ggf_text`,
  :func:`write_ggf`);
- transcripts, ``f5d6c3``, ``F5-D6-C3``, ``1. f5 2. d6``
  (:func:`parse_transcript`, :func:`read_transcripts`,
  :func:`transcript_text`);
- OBF problem lines with their move scores (:class:`Problem`,
  :func:`read_obf`, :func:`parse_obf`, :func:`obf_line`);
- WTHOR ``.wtb`` files with their ``.JOU`` and ``.TRN`` names
  (:class:`WthorReader`, :func:`read_wthor`, :class:`WthorGame`,
  :func:`write_wthor`, :func:`wthor_games`).

Readers of text take the text itself or an open file, read a line at a
time; every fault in what they read is one line, an
:class:`quadrel.InputError` naming the input, the line (or game and byte)
and what is wrong.

>>> game = parse_transcript("1. f5 2. d6 3. c3")
>>> ggf_text(game)[-17:], parse_ggf(ggf_text(game)) == game
('B[F5]W[D6]B[C3];)', True)
"""

from .ggf import ggf_text, parse_ggf, read_ggf, write_ggf
from .obf import Problem, obf_line, parse_obf, read_obf
from .records import GameResult, RecordedGame, RecordedMove
from .transcript import is_transcript, parse_transcript, read_transcripts, transcript_text
from .wthor import (
    WthorGame,
    WthorHeader,
    WthorReader,
    read_names,
    read_wthor,
    write_wthor,
    wthor_games,
)

__all__ = [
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

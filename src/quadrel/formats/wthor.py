"""WTHOR, the binary files of the French Othello Federation's database of
tournament games (a ``.wtb`` file a year), with the players' and the
tournaments' names in ``.JOU`` and ``.TRN`` files beside them.

The layout, all numbers little-endian (from the federation's published
description, as retold at
http://hp.vector.co.jp/authors/VA015468/platina/algo/append_a.html and
http://ledpup.blogspot.com/2012/03/computer-reversi-part-15-thor-database.html):

- every file begins with a 16-byte header: the century, year, month and day
  it was made (a byte each), the number of games N1 (4 bytes), the number of
  names N2 (2 bytes), the year of the games (2 bytes), the board's size P1
  (0 or 8 for 8x8), the game type P2, the depth P3 (the empty squares from
  which the theoretical scores are perfect play), and a byte kept free;
- a ``.wtb`` then holds N1 games of 68 bytes: the tournament's number, black's
  and white's player numbers (2 bytes each), black's discs at the end (the
  empty squares going to the winner), the theoretical score (black's discs
  with perfect play from P3 empty squares), and the 60 moves, a byte each,
  ten times the column and the row (``f5`` is 65, 11 to 88), ``0`` after the
  last move; passes are not stored, a side with no move passes;
- a ``.JOU`` holds N2 players' names of 20 bytes, a ``.TRN`` N2
  tournaments' names of 26 bytes, each ended by a zero byte (Latin-1); a
  name's number is its place in the file, from 0.

>>> import io
>>> games = [WthorGame(RecordedGame.from_moves(["f5", "d6", "c3"]), black_player=1)]
>>> data = io.BytesIO()
>>> write_wthor(data, games, year=2024)
1
>>> data.seek(0) == 0 and [game.game.record() for game in WthorReader(data)]
['f5d6c3']
"""

from __future__ import annotations

import datetime
import os
import stat
import struct
import tempfile
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType
from typing import BinaryIO, TypeAlias

from ..board import Move
from .records import GameResult, RecordedGame, final_score
from .sources import fault

HEADER = struct.Struct("<4BIHH4B")
GAME = struct.Struct("<3H2B60s")
PLAYER_NAME_BYTES = 20
TOURNAMENT_NAME_BYTES = 26
NAME_SUFFIXES = {"players": ".jou", "tournaments": ".trn"}
_NAME_BYTES = {"players": PLAYER_NAME_BYTES, "tournaments": TOURNAMENT_NAME_BYTES}

PathName: TypeAlias = str | os.PathLike[str]


@dataclass(frozen=True)
class WthorHeader:
    """A WTHOR file's header: the date it was made (year, month, day), its
    games (N1) and names (N2), the year of its games, the board's size (0 or
    8: 8x8), the game type and the depth of its theoretical scores."""

    created: tuple[int, int, int] = (0, 0, 0)
    games: int = 0
    names: int = 0
    year: int = 0
    board_size: int = 8
    game_type: int = 0
    depth: int = 0

    @classmethod
    def unpack(cls, data: bytes) -> WthorHeader:
        century, year, month, day, games, names, games_year, size, kind, depth, _ = HEADER.unpack(
            data
        )
        return cls((century * 100 + year, month, day), games, names, games_year, size, kind, depth)

    def pack(self) -> bytes:
        year, month, day = self.created
        century, within = divmod(year, 100)
        return HEADER.pack(
            century,
            within,
            month,
            day,
            self.games,
            self.names,
            self.year,
            self.board_size,
            self.game_type,
            self.depth,
            0,
        )


@dataclass(frozen=True)
class WthorGame:
    """A game of a WTHOR file: the :class:`RecordedGame` (named players and
    tournament, as ``black``, ``white`` and ``place``, where the names
    files give them; the year as its ``date``; black's discs as its
    ``result``), the tournament's and the players' numbers, and the
    theoretical score (black's discs with perfect play from the depth of the
    file's header; None when not known)."""

    game: RecordedGame
    tournament: int = 0
    black_player: int = 0
    white_player: int = 0
    theoretical: int | None = None

    @property
    def black_discs(self) -> int:
        """Black's discs at the end, the empty squares going to the winner:
        from the game's result, or, when it has none, from its last position
        (a game that stopped early counted as if it ended there)."""
        result = self.game.result
        score = final_score(self.game.game().board) if result is None else result.score
        discs = (score + 64) / 2
        if discs != int(discs) or not 0 <= discs <= 64:
            raise ValueError(f"a score of {score} is not black's discs minus white's on 64 squares")
        return int(discs)


def _name_files(path: Path) -> dict[str, Path]:
    """The names files beside a ``.wtb``: of the same name with ``.JOU`` and
    ``.TRN``, else ``WTHOR.JOU`` and ``WTHOR.TRN`` (in any case)."""
    try:
        beside = {entry.name.lower(): Path(entry.path) for entry in os.scandir(path.parent)}
    except OSError:
        return {}
    found = {}
    for kind, suffix in NAME_SUFFIXES.items():
        for stem in (path.stem.lower(), "wthor"):
            if (candidate := beside.get(stem + suffix)) is not None and candidate.is_file():
                found[kind] = candidate
                break
    return found


def read_names(path: PathName, kind: str) -> dict[int, str]:
    """The names of a ``.JOU`` (``kind="players"``) or ``.TRN``
    (``"tournaments"``) file by number. InputError naming the file when it
    is not one."""
    width = _NAME_BYTES[kind]
    data = Path(path).read_bytes()
    if len(data) < HEADER.size:
        raise fault(str(path), "byte 0", f"{len(data)} bytes is too short for the 16-byte header")
    header = WthorHeader.unpack(data[: HEADER.size])
    held, extra = divmod(len(data) - HEADER.size, width)
    if held != header.names or extra:
        raise fault(
            str(path),
            "byte 8",
            f"the header says {header.names} names of {width} bytes, the file holds {held}"
            + (f" and {extra} bytes more" if extra else ""),
        )
    return {
        number: _name(data[HEADER.size + number * width : HEADER.size + (number + 1) * width])
        for number in range(held)
    }


def _name(record: bytes) -> str:
    return record.split(b"\0", 1)[0].decode("latin-1").strip()


class WthorReader:
    """A WTHOR ``.wtb`` file (a path, or an open binary file), read a game at
    a time: iterate over it for its :class:`WthorGame`\\s. The header is
    read at once (:attr:`header`), and so are the names files when present
    beside the file (``players``/``tournaments`` name them otherwise).

    InputError, naming the file and the game or byte: for a header that is
    not WTHOR's 8x8 one or whose number of games is not what the file holds,
    for a game cut short, and for a move that is not a square or not legal.
    Use it in a ``with`` block, or :meth:`close` it.
    """

    name: str
    """The file's name, or the open file's (``<input>`` when it has none)."""
    header: WthorHeader
    """The file's header, read when the reader is made."""
    players: dict[int, str]
    """The players' names by number, from the names file (empty without one)."""
    tournaments: dict[int, str]
    """The tournaments' names by number, from the names file (empty without one)."""

    def __init__(
        self,
        source: PathName | BinaryIO,
        *,
        players: PathName | None = None,
        tournaments: PathName | None = None,
    ):
        if isinstance(source, (str, os.PathLike)):
            self.name = os.fspath(source)
            self._file: BinaryIO = open(source, "rb")  # closed by close()
            self._owned = True
            beside = _name_files(Path(source))
        else:
            self.name = str(getattr(source, "name", "<input>"))
            self._file, self._owned, beside = source, False, {}
        self._begun = False  # whether the games have been asked for
        try:
            self.header = self._read_header()
            given = {"players": players, "tournaments": tournaments}
            files = {kind: given[kind] or beside.get(kind) for kind in NAME_SUFFIXES}
            names = {
                kind: {} if path is None else read_names(path, kind) for kind, path in files.items()
            }
            self.players = names["players"]
            self.tournaments = names["tournaments"]
        except BaseException:
            self.close()
            raise

    def _read_header(self) -> WthorHeader:
        data = self._file.read(HEADER.size)
        if len(data) < HEADER.size:
            raise fault(
                self.name, "byte 0", f"{len(data)} bytes is too short for the 16-byte header"
            )
        header = WthorHeader.unpack(data)
        if header.board_size not in (0, 8):
            side = header.board_size
            raise fault(
                self.name, "byte 12", f"a file of games on a {side}x{side} board; only 8x8 is read"
            )
        size = _size(self._file)
        if size is not None:
            held, extra = divmod(size - HEADER.size, GAME.size)
            if held != header.games or extra:
                raise fault(self.name, "byte 4", _count_problem(header.games, held, extra))
        return header

    def __iter__(self) -> Iterator[WthorGame]:
        if self._file.seekable():
            self._file.seek(HEADER.size)
        elif self._begun:
            raise ValueError(f"{self.name} is a stream, read once")
        self._begun = True
        for number in range(1, self.header.games + 1):
            offset = HEADER.size + (number - 1) * GAME.size
            data = self._file.read(GAME.size)
            if len(data) < GAME.size:
                held = number - 1
                raise fault(
                    self.name,
                    f"byte {offset + len(data)}",
                    _count_problem(self.header.games, held, len(data)),
                )
            try:
                yield self._game(data)
            except ValueError as error:
                raise fault(self.name, f"game {number} (byte {offset})", error) from None
        if self._file.read(1):
            raise fault(
                self.name,
                f"byte {HEADER.size + self.header.games * GAME.size}",
                f"the header says {self.header.games} games, the file holds more",
            )

    def _game(self, data: bytes) -> WthorGame:
        tournament, black, white, discs, theoretical, moves = GAME.unpack(data)
        for what, value in (("black's discs", discs), ("the theoretical score", theoretical)):
            if value > 64:
                raise ValueError(f"{what} is {value}, more than the 64 squares")
        game = RecordedGame.from_moves(
            _squares(moves),
            black=self.players.get(black, ""),
            white=self.players.get(white, ""),
            place=self.tournaments.get(tournament, ""),
            date=str(self.header.year) if self.header.year else "",
            result=GameResult(2 * discs - 64),
        )
        return WthorGame(game, tournament, black, white, theoretical)

    def close(self) -> None:
        if self._owned:
            self._file.close()

    def __enter__(self) -> WthorReader:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self.close()


def _size(file: BinaryIO) -> int | None:
    """The size of a regular file; None for a pipe or a stream in memory."""
    try:
        status = os.fstat(file.fileno())
    except (OSError, AttributeError, ValueError):
        return None
    return status.st_size if stat.S_ISREG(status.st_mode) else None


def _count_problem(said: int, held: int, extra: int) -> str:
    cut = f" and {extra} bytes of one more, cut short (a game is 68 bytes)" if extra else ""
    return f"the header says {said} games, the file holds {held}{cut}"


def _squares(moves: bytes) -> list[Move]:
    """The moves of a game's 60 bytes; ValueError naming the move for a byte
    that is not a square, or a move after the 0 that ends them."""
    squares: list[Move] = []
    for number, byte in enumerate(moves, start=1):
        if byte == 0:
            later = next((n for n, b in enumerate(moves, start=1) if n > number and b), None)
            if later is not None:
                raise ValueError(f"move {later} comes after the 0 that ends the moves at {number}")
            break
        col, row = divmod(byte, 10)
        if not (1 <= col <= 8 and 1 <= row <= 8):
            raise ValueError(
                f"move {number} is {byte}, not a square (ten times its column and row, 11 to 88)"
            )
        squares.append((col - 1, row - 1))
    return squares


def read_wthor(path: PathName) -> Iterator[WthorGame]:
    """The games of a ``.wtb`` file, named from the names files beside it
    (see :class:`WthorReader`); the file is closed when they run out."""
    with WthorReader(path) as reader:
        yield from reader


# ---------------------------------------------------------------- writing ---


def wthor_games(games: Iterable[RecordedGame]) -> list[WthorGame]:
    """``games`` numbered for a WTHOR file: players and tournaments
    (``place``) by name, in the order they first come."""
    players: dict[str, int] = {}
    tournaments: dict[str, int] = {}
    return [
        WthorGame(
            game,
            tournaments.setdefault(game.place, len(tournaments)),
            players.setdefault(game.black, len(players)),
            players.setdefault(game.white, len(players)),
        )
        for game in games
    ]


def write_wthor(
    target: PathName | BinaryIO,
    games: Iterable[WthorGame],
    *,
    year: int,
    depth: int = 0,
    created: datetime.date | None = None,
) -> int:
    """Writes ``games`` as a ``.wtb`` file (a path, written to a temporary
    file and renamed over it, or an open binary file), and returns how many.
    To a path, the names the games carry go to ``.JOU`` and ``.TRN`` files
    beside it, of the same name (19 and 25 Latin-1 characters at most, what
    the format holds). A game with no theoretical score is given its own.
    ValueError for a game that does not begin at the usual start (the only
    start the format has), or two names for one number."""
    listed = list(games)
    _check_range("the year", year, 0xFFFF)
    _check_range("the depth", depth, 0xFF)
    made = created or datetime.date.today()
    header = WthorHeader((made.year, made.month, made.day), len(listed), 0, year, 8, 0, depth)
    data = header.pack() + b"".join(_record(game) for game in listed)
    if not isinstance(target, (str, os.PathLike)):
        target.write(data)
        return len(listed)
    path = Path(target)
    names = {
        "players": _numbered(
            [(g.black_player, g.game.black) for g in listed]
            + [(g.white_player, g.game.white) for g in listed]
        ),
        "tournaments": _numbered([(g.tournament, g.game.place) for g in listed]),
    }
    _write_safely(path, data)
    for kind, numbered in names.items():
        if any(numbered):
            named = WthorHeader(header.created, 0, len(numbered), 0, 8, 0, 0)
            width = _NAME_BYTES[kind]
            records = b"".join(_name_record(name, width) for name in numbered)
            _write_safely(path.with_suffix(NAME_SUFFIXES[kind].upper()), named.pack() + records)
    return len(listed)


def _record(game: WthorGame) -> bytes:
    recorded = game.game
    if recorded.start != RecordedGame().start:
        raise ValueError("a WTHOR game begins at the usual start; this one begins elsewhere")
    moves = bytes(
        10 * (col + 1) + row + 1 for col, row in (t.move for t in recorded.moves if t.move)
    )
    discs = game.black_discs
    theoretical = discs if game.theoretical is None else game.theoretical
    _check_range("the theoretical score", theoretical, 64)
    for what, number in (
        ("the tournament's number", game.tournament),
        ("black's number", game.black_player),
        ("white's number", game.white_player),
    ):
        _check_range(what, number, 0xFFFF)
    return GAME.pack(
        game.tournament, game.black_player, game.white_player, discs, theoretical, moves
    )


def _check_range(what: str, value: int, most: int) -> None:
    if not 0 <= value <= most:
        raise ValueError(f"{what} is {value}; a WTHOR file holds 0 to {most}")


def _numbered(pairs: list[tuple[int, str]]) -> list[str]:
    """The names by number (``""`` for a number without one); ValueError for
    a number given two names."""
    names: dict[int, str] = {}
    for number, name in pairs:
        known = names.get(number, "")
        if known and name and known != name:
            raise ValueError(f"number {number} is named both {known!r} and {name!r}")
        names[number] = known or name
    return [names.get(number, "") for number in range(max(names, default=-1) + 1)]


def _name_record(name: str, width: int) -> bytes:
    encoded = name.encode("latin-1", "replace")[: width - 1]
    return encoded.ljust(width, b"\0")


def _write_safely(path: Path, data: bytes) -> None:
    """``data`` as the file at ``path``: written to a temporary file beside
    it, flushed to disk and renamed over it, so that the file is either the
    old one or the new one whole."""
    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        # The new file keeps the old one's permissions; a file made anew
        # gets the usual ones rather than mkstemp's owner-only.
        os.fchmod(descriptor, path.stat().st_mode & 0o7777 if path.exists() else 0o644)
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


__all__ = [
    "WthorGame",
    "WthorHeader",
    "WthorReader",
    "read_names",
    "read_wthor",
    "wthor_games",
    "write_wthor",
]

"""WTHOR game files and their names files, read and written (quadrel.formats).

The files here are written by the published layout, byte by byte (see
`wtb`), apart from the writer's own round trips."""

import datetime
import io
import os
import re
import struct
from dataclasses import replace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quadrel
from helpers import BLACK_STUCK, random_game
from quadrel.formats import (
    GameResult,
    RecordedGame,
    WthorGame,
    WthorReader,
    read_names,
    read_wthor,
    write_wthor,
    wthor_games,
)


def header(games=0, names=0, year=0, size=8, created=(20, 24, 5, 17)):
    """A 16-byte WTHOR header: century, year, month, day made, N1 (4 bytes),
    N2 (2), the games' year (2), P1 board size, P2 game type, P3 depth, one
    byte kept free; little-endian."""
    return bytes(created) + struct.pack("<IHH", games, names, year) + bytes([size, 0, 22, 0])


def game_bytes(moves, tournament=0, black=0, white=0, discs=None, theoretical=None):
    """One 68-byte game: tournament, black, white (2 bytes each), black's discs
    (empties to the winner), the theoretical score, 60 move bytes (10 * column +
    row, 1-based; 0 after the last)."""
    if discs is None:
        black_count, white_count = quadrel.Game.from_record(moves).disc_counts()
        empty = 64 - black_count - white_count
        discs = black_count + (empty if black_count > white_count else 0)
        discs += empty // 2 if black_count == white_count else 0
    squares = [quadrel.parse_square(moves[i : i + 2]) for i in range(0, len(moves), 2)]
    played = bytes(10 * (col + 1) + row + 1 for col, row in squares).ljust(60, b"\0")
    theoretical = discs if theoretical is None else theoretical
    return struct.pack("<3H", tournament, black, white) + bytes([discs, theoretical]) + played


def wtb(games, count=None, year=2001, size=8):
    """A .wtb file's bytes: a header that says ``count`` games (by default as
    many as there are), then the games."""
    data = b"".join(game_bytes(*game) if isinstance(game, tuple) else game for game in games)
    return header(len(games) if count is None else count, 0, year, size) + data


def names_file(names, width):
    """A .JOU (20-byte names) or .TRN (26-byte names) file's bytes."""
    records = b"".join(name.encode("latin-1").ljust(width, b"\0") for name in names)
    return header(0, len(names)) + records


# A game with passes (white's and black's, near the end), one cut short after
# 20 moves, and one of 9 moves that wipes white out.
WITH_PASSES = random_game(2).record()
EARLY = random_game(5).record()[:40]
WIPE_OUT = random_game(1265).record()


def test_a_file_by_the_published_layout_reads_with_its_names(tmp_path):
    (tmp_path / "WTH_2001.wtb").write_bytes(
        wtb([(WITH_PASSES, 1, 2, 0), (EARLY, 0, 0, 1, 40, 33), (WIPE_OUT, 1, 1, 2)])
    )
    (tmp_path / "WTHOR.JOU").write_bytes(names_file(["Ann Lee", "Bo", "Zoë"], 20))
    (tmp_path / "wthor.trn").write_bytes(names_file(["Paris Open", "Online"], 26))
    with WthorReader(tmp_path / "WTH_2001.wtb") as reader:
        assert (reader.header.games, reader.header.year, reader.header.depth) == (3, 2001, 22)
        assert reader.header.created == (2024, 5, 17)
        games = list(reader)
        assert list(reader) == games  # a file reads again from its first game
    assert [game.game.record() for game in games] == [WITH_PASSES, EARLY, WIPE_OUT]
    passes = [turn.player for turn in games[0].game.moves if turn.move is None]
    assert passes == [player for player, move in random_game(2).moves if move is None]
    assert [(g.game.black, g.game.white, g.game.place) for g in games] == [
        ("Zoë", "Ann Lee", "Online"),
        ("Ann Lee", "Bo", "Paris Open"),
        ("Bo", "Zoë", "Online"),
    ]
    assert (games[1].black_discs, games[1].theoretical, games[1].game.result.score) == (40, 33, 16)
    assert not games[1].game.game().is_over() and games[2].game.game().is_over()
    assert games[2].black_discs == 64 and games[0].game.date == "2001"


def test_without_names_files_the_games_keep_their_numbers(tmp_path):
    path = tmp_path / "games.wtb"
    path.write_bytes(wtb([(EARLY, 3, 4, 5)]))
    (game,) = read_wthor(path)
    assert (game.game.black, game.game.white, game.game.place) == ("", "", "")
    assert (game.tournament, game.black_player, game.white_player) == (3, 4, 5)
    (tmp_path / "games.JOU").write_bytes(names_file(["a", "b", "c", "d", "Eve"], 20))
    (game,) = read_wthor(path)
    assert (game.game.black, game.game.white) == ("Eve", "")


@pytest.mark.parametrize(
    "data, where, message",
    [
        (header(3)[:10], "byte 0", "10 bytes is too short for the 16-byte header"),
        (wtb([(EARLY,)], size=10), "byte 12", "a file of games on a 10x10 board"),
        (wtb([(EARLY,)] * 2, count=3), "byte 4", "the header says 3 games, the file holds 2"),
        (wtb([(EARLY,)] * 2, count=1), "byte 4", "the header says 1 games, the file holds 2"),
        (
            wtb([(EARLY,), game_bytes(EARLY)[:30]], count=2),
            "byte 4",
            "the file holds 1 and 30 bytes of one more, cut short",
        ),
        (
            wtb([(EARLY,), ("f5d6c3d7", 0, 0, 0, 32)]),
            "game 2 (byte 84)",
            "move 4 (d7) is not legal for white",
        ),
        (
            wtb([game_bytes("f5d6")[:9] + b"\x63" + bytes(58)]),
            "game 1 (byte 16)",
            "move 2 is 99, not a square",
        ),
        (
            wtb([game_bytes("f5")[:9] + b"\0\x43" + bytes(57)]),
            "game 1 (byte 16)",
            "move 3 comes after the 0 that ends the moves at 2",
        ),
        (
            wtb([("f5", 0, 0, 0, 65)]),
            "game 1 (byte 16)",
            "black's discs is 65, more than the 64 squares",
        ),
        (wtb([("f5", 0, 0, 0, 3, 70)]), "game 1 (byte 16)", "the theoretical score is 70"),
    ],
)
def test_a_damaged_file_is_one_clear_line(tmp_path, data, where, message):
    path = tmp_path / "bad.wtb"
    path.write_bytes(data)
    with pytest.raises(quadrel.InputError) as raised:
        list(read_wthor(path))
    (problem,) = raised.value.problems
    assert problem.startswith(f"{path} {where}: ") and message in problem


def test_a_stream_reports_a_count_the_file_does_not_hold_after_its_games():
    reading, writing = os.pipe()
    with os.fdopen(writing, "wb") as sink:
        sink.write(wtb([(EARLY,), (WIPE_OUT,)], count=3))
    with open(reading, "rb") as pipe, WthorReader(pipe) as reader:
        games = iter(reader)
        assert [next(games).game.record(), next(games).game.record()] == [EARLY, WIPE_OUT]
        with pytest.raises(
            quadrel.InputError, match="byte 152: the header says 3 games, the file holds 2"
        ):
            next(games)
    longer = io.BytesIO(wtb([(EARLY,), (WIPE_OUT,)], count=1))
    with pytest.raises(
        quadrel.InputError, match="byte 84: the header says 1 games, the file holds more"
    ):
        list(WthorReader(longer))


def test_a_damaged_names_file_is_one_clear_line(tmp_path):
    (tmp_path / "g.wtb").write_bytes(wtb([(EARLY,)]))
    (tmp_path / "g.trn").write_bytes(names_file(["Open"], 26)[:-3])
    with pytest.raises(quadrel.InputError) as raised:
        WthorReader(tmp_path / "g.wtb")
    assert raised.value.problems == [
        f"{tmp_path / 'g.trn'} byte 8: the header says 1 names of 26 bytes, the file holds 0"
        " and 23 bytes more"
    ]


def test_the_writer_writes_the_published_layout(tmp_path):
    games = [
        WthorGame(RecordedGame.from_moves(parse(WITH_PASSES), black="Ann", white="Bo"), 0, 0, 1),
        WthorGame(RecordedGame.from_moves(parse(EARLY), place="Open"), 0, 1, 0, 33),
    ]
    path = tmp_path / "out.wtb"
    assert write_wthor(path, games, year=2001, depth=22, created=datetime.date(2024, 5, 17)) == 2
    black_discs = games[0].black_discs
    assert path.read_bytes() == wtb(
        [(WITH_PASSES, 0, 0, 1, black_discs), (EARLY, 0, 1, 0, None, 33)]
    )
    assert read_names(tmp_path / "out.JOU", "players") == {0: "Ann", 1: "Bo"}
    assert read_names(tmp_path / "out.TRN", "tournaments") == {0: "Open"}
    assert (tmp_path / "out.JOU").read_bytes()[16:] == names_file(["Ann", "Bo"], 20)[16:]


def parse(record):
    return [quadrel.parse_square(record[i : i + 2]) for i in range(0, len(record), 2)]


@settings(max_examples=30, deadline=None)
@given(
    st.lists(
        st.tuples(
            st.integers(0, 10**6), st.integers(0, 60), st.sampled_from(["", "Ann", "Bo", "Zoë"])
        ),
        max_size=5,
    )
)
def test_written_games_read_back_the_same(tmp_path_factory, specs):
    recorded = []
    for seed, kept, name in specs:
        moves = parse(random_game(seed).record())[:kept]
        recorded.append(RecordedGame.from_moves(moves, black=name, white=name[::-1], place=name))
    games = wthor_games(recorded)
    path = tmp_path_factory.mktemp("wthor") / "games.wtb"
    write_wthor(path, games, year=1999)
    back = list(read_wthor(path))
    assert [game.game.record() for game in back] == [game.record() for game in recorded]
    assert [(g.tournament, g.black_player, g.white_player) for g in back] == [
        (g.tournament, g.black_player, g.white_player) for g in games
    ]
    assert [(g.game.black, g.game.white, g.game.place) for g in back] == [
        (g.black, g.white, g.place) for g in recorded
    ]
    assert [g.black_discs for g in back] == [g.black_discs for g in games]


def test_the_writer_refuses_what_the_format_cannot_hold(tmp_path):
    from_elsewhere = RecordedGame.from_moves(["h1"], BLACK_STUCK)
    with pytest.raises(ValueError, match="begins at the usual start"):
        write_wthor(io.BytesIO(), [WthorGame(from_elsewhere)], year=2000)
    ann, bo = (RecordedGame.from_moves(["f5"], black=name) for name in ("Ann", "Bo"))
    with pytest.raises(ValueError, match="number 0 is named both 'Ann' and 'Bo'"):
        write_wthor(tmp_path / "two.wtb", [WthorGame(ann), WthorGame(bo)], year=2000)
    for game, year, message in [
        (WthorGame(ann, black_player=70000), 2000, "black's number is 70000"),
        (WthorGame(ann, theoretical=65), 2000, "the theoretical score is 65"),
        (WthorGame(replace(ann, result=GameResult(1.5))), 2000, "a score of 1.5 is not"),
        (WthorGame(ann), 70000, "the year is 70000"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            write_wthor(tmp_path / "one.wtb", [game], year=year)
    assert list(tmp_path.iterdir()) == []

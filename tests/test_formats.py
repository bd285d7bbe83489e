"""The game and problem formats of quadrel.formats: recorded games, transcripts,
GGF and OBF, read and written (WTHOR files: test_wthor.py)."""

import io
import random
import re
from dataclasses import replace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quadrel
from helpers import BLACK_STUCK, random_boards, random_game
from quadrel.formats import (
    GameResult,
    Problem,
    RecordedGame,
    RecordedMove,
    ggf_text,
    is_transcript,
    obf_line,
    parse_ggf,
    parse_obf,
    parse_transcript,
    read_ggf,
    read_obf,
    read_transcripts,
    transcript_text,
    write_ggf,
)

START_CELLS = "---------------------------O*------*O---------------------------"
# Positions to start from: the start, midgame positions, one whose side to
# move must pass, and a game over (a wipe-out).
POSITIONS = [quadrel.Board(), *random_boards(11, 4), BLACK_STUCK, random_game(1265).board]


@st.composite
def recorded_games(draw, annotated=False, anywhere=False):
    """A random legal game (random_game's, passes in about a third of them),
    cut short or not, from the start or, with ``anywhere``, from a random
    position (one where the side to move must pass among them); with
    ``annotated``, evaluations and times on some of its moves."""
    played = random_game(draw(st.integers(0, 10**6)))
    start = quadrel.Board()
    if anywhere:
        start = draw(st.sampled_from(POSITIONS))
        game = quadrel.Game.from_position(start)
        rng = random.Random(draw(st.integers(0, 10**6)))
        while not game.is_over():
            game.push(rng.choice(game.legal_moves()))
        played = game
    kept = draw(st.integers(0, len(played.moves)))
    numbers = st.none() | st.floats(-64, 64, allow_nan=False) | st.integers(-64, 64).map(float)
    times = st.none() | st.floats(0, 3600, allow_nan=False)
    turns = [
        RecordedMove(
            player,
            move,
            draw(numbers) if annotated else None,
            draw(times) if annotated else None,
        )
        for player, move in played.moves[:kept]
    ]
    return RecordedGame.from_moves(turns, start)


# ------------------------------------------------------------ recorded games ---


def test_a_recorded_game_puts_in_the_passes_its_record_leaves_out():
    game = random_game(2)  # passes: white's at its 59th turn, black's twice near the end
    record = RecordedGame.from_moves([move for _, move in game.moves if move is not None])
    assert [(turn.player, turn.move) for turn in record.moves] == game.moves
    assert record.game().moves == game.moves and record.game().is_over()
    assert RecordedGame.from_game(game) == record
    with pytest.raises(ValueError, match="leave out a pass"):
        RecordedGame([turn for turn in record.moves if turn.move is not None])
    with pytest.raises(TypeError, match="parse_transcript"):
        RecordedGame.from_moves(game.record())
    from_stuck = RecordedGame.from_moves(["h1"], BLACK_STUCK)
    assert [turn.name for turn in from_stuck.moves] == ["pass", "h1", "pass"]


@pytest.mark.parametrize(
    "moves, message",
    [
        (["f5", "f5"], "move 2 (f5) is not legal for white"),
        (["f5", None], "move 2 is a pass, but white has a legal move"),
        ([RecordedMove(quadrel.WHITE, (5, 4))], "move 1 (f5) is white's, but black is to move"),
        (["e6", "f4", "e3", "f6", "g5", "d6", "e7", "f5", "c5", "a1"], "comes after the end"),
        (["e6", "f4", "e3", "f6", "g5", "d6", "e7", "f5", "c5", "pass"], "move 10 (pass) comes"),
    ],
)
def test_a_move_against_the_rules_is_named(moves, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        RecordedGame.from_moves(moves)


# --------------------------------------------------------------- transcripts ---


@pytest.mark.parametrize(
    "text",
    [
        "f5d6c3d3c4",
        "F5D6C3D3C4",
        "F5-D6-C3-D3-C4",
        "f5 d6 c3 d3 c4",
        "f5, d6, c3, d3, c4",
        "1. f5 2. d6 3. c3 4. d3 5. c4",
        "1.f5 d6 2.c3 d3 3.c4",
        "  1. F5  D6\t2. C3 D3 3. C4  ",
    ],
)
def test_a_transcript_reads_in_every_common_form(text):
    assert parse_transcript(text).record() == "f5d6c3d3c4"
    assert is_transcript(text)


def test_a_pass_in_a_transcript_may_be_written_or_left_out():
    game = random_game(2)
    left_out = parse_transcript(game.record())
    for word in ("pass", "PA", "pa"):
        written = transcript_text(left_out, "spaced", passes=True).replace("pass", word)
        assert parse_transcript(written) == left_out
    passes = sum(move is None for _, move in game.moves)
    assert passes and transcript_text(left_out, "dashed", passes=True).count("-PA") == passes


@settings(max_examples=60, deadline=None)
@given(
    recorded_games(), st.sampled_from(["compact", "spaced", "dashed", "numbered"]), st.booleans()
)
def test_a_transcript_round_trips(game, style, passes):
    assert parse_transcript(transcript_text(game, style, passes)) == game


@pytest.mark.parametrize(
    "text, message",
    [
        ("f5 d7", "move 2 (d7) is not legal for white"),
        ("f5 x3", "got 'x3' at character 4"),
        ("f5 d6 pass", "move 3 is a pass, but black has a legal move"),
        ("1. f5 3. d6", "move number 3 follows move number 1"),
        ("1. 2. f5", "move number 2 follows move number 1 with no move between"),
        ("f5 d6 3.", "move number 3 has no move after it"),
        ("e6f4e3f6g5d6e7f5c5" + "a1" * 10**6, "move 10 (a1) comes after the end of the game"),
    ],
)
def test_a_bad_transcript_is_one_clear_line(text, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        parse_transcript(text)
    if "character" in message:
        assert not is_transcript(text)


def test_a_file_of_transcripts_names_the_line_at_fault():
    text = "# games\nf5d6c3\n\n1. e6 2. f4  # a comment\nf5 f5\n"
    games = read_transcripts(io.StringIO(text), "games.txt")
    assert [next(games).record(), next(games).record()] == ["f5d6c3", "e6f4"]
    with pytest.raises(quadrel.InputError) as raised:
        next(games)
    assert raised.value.problems == ["games.txt line 5: move 2 (f5) is not legal for white"]


# ----------------------------------------------------------------------- GGF ---

# The NBoard protocol's example game, as its page shows it.
NBOARD_GAME = (
    "(;GM[Othello]PC[NBoard]DT[2014-02-21 20:52:27 GMT]PB[./mEdax]PW[chris]RE[?]TI[15:00]"
    f"TY[8]BO[8 {START_CELLS} *]B[F5]W[F6]B[D3]W[C5]B[E6]W[F7]B[E7]W[F4];)"
)


def test_a_ggf_game_reads_its_players_times_and_moves():
    game = parse_ggf(NBOARD_GAME)
    assert (game.black, game.white, game.place, game.date, game.time_control) == (
        "./mEdax",
        "chris",
        "NBoard",
        "2014-02-21 20:52:27 GMT",
        "15:00",
    )
    assert game.result is None and game.start == quadrel.Board() and game.tags == ()
    assert game.record() == "f5f6d3c5e6f7e7f4"
    assert [turn.player for turn in game.moves] == [quadrel.BLACK, quadrel.WHITE] * 4
    annotated = parse_ggf(
        "(;GM[othello]RE[-12.50:r]RB[2100]KM[0]B[f5/1.50/2.01]W[d6//1:02.5]B[c3/-3]W[d3/];)"
    )
    turns = [(turn.evaluation, turn.seconds) for turn in annotated.moves]
    assert turns == [(1.5, 2.01), (None, 62.5), (-3.0, None), (None, None)]
    assert annotated.result == GameResult(-12.5, "resigned")
    assert annotated.tags == (("RB", "2100"), ("KM", "0"))
    assert ggf_text(annotated).startswith("(;GM[Othello]RB[2100]KM[0]TY[8]RE[-12.50:r]BO[8 ")


def test_a_pass_in_ggf_is_pa_pass_or_left_out():
    stuck = " ".join(["8", "".join("-*O"[cell] for row in BLACK_STUCK for cell in row), "*"])
    written = [
        f"(;GM[Othello]BO[{stuck}]B[PA]W[h1]B[pa];)",
        f"(;GM[Othello]BO[{stuck}]B[pass]W[H1];)",
        f"(;GM[Othello]BO[{stuck}]W[h1];)",
    ]
    games = [parse_ggf(text) for text in written]
    assert games[0] == games[1] == games[2]
    assert [turn.name for turn in games[0].moves] == ["pass", "h1", "pass"]
    assert ggf_text(games[0]).endswith("B[PA]W[H1]B[PA];)")


def test_a_ggf_stream_holds_games_over_lines_and_one_after_another():
    text = (
        "(;GM[Othello]PB[Ann\nLee]\n  B[f5]\nW[d6] ;\n)\n\n"
        f"{NBOARD_GAME}\n"
        "(;GM[Othello]PW[x \\] y \\\\ z]TY[s8r20]B[f5];)\n"
    )
    games = list(read_ggf(io.StringIO(text), "games.ggf"))
    assert [game.record() for game in games] == ["f5d6", "f5f6d3c5e6f7e7f4", "f5"]
    assert games[0].black == "Ann\nLee" and games[2].white == "x ] y \\ z"
    stream = io.StringIO()
    assert write_ggf(stream, games) == 3
    assert list(read_ggf(stream.getvalue())) == games


@settings(max_examples=60, deadline=None)
@given(
    recorded_games(annotated=True, anywhere=True),
    st.text(st.characters(exclude_characters="\r"), max_size=12),  # a text file keeps no \r
    st.sampled_from(["", "2024.01.02_10:11:12.UTC"]),
    st.none()
    | st.builds(
        GameResult,
        st.integers(-64, 64).map(float),
        st.sampled_from(["", "resigned", "time", "agreed"]),
    ),
    st.lists(st.tuples(st.sampled_from(["RB", "TB", "KM", "XX"]), st.text(max_size=5)), max_size=3),
)
def test_a_ggf_game_round_trips(game, name, date, result, tags):
    game = replace(game, black=name, white=name[::-1], date=date, result=result, tags=tuple(tags))
    assert parse_ggf(ggf_text(game)) == game


@pytest.mark.parametrize(
    "text, message",
    [
        ("(;GM[Amazons];)", "game 1 (line 1): a game of 'Amazons', not Othello"),
        ("(;GM[Othello]TY[10];)", "a game on a 10x10 board (TY[10]); only 8x8 is read"),
        ("(;GM[Othello]TY[8a];)", "an anti-Othello game (TY[8a])"),
        ("(;GM[Othello]\nB[f5]\nW[f5];)", "game 1 (line 3): move 2 (f5) is not legal for white"),
        ("(;GM[Othello]B[f5]\nB[d6];)", "game 1 (line 2): move 2 (d6) is black's, but white"),
        ("(;GM[Othello]B[f5]\nW[PA];)", "move 2 is a pass, but white has a legal move"),
        ("(;B[f5/x];)", "a move's evaluation is a number like -1.5, got 'x'"),
        ("(;B[f5//soon];)", "a move's time is seconds like 2.5"),
        ("(;B[z9];)", "a square is a column a-h and a row 1-8"),
        ("(;BO[8 --- *];)", "BO's board is 64 cells of -, * and O, got 3 characters"),
        (f"(;BO[8 {START_CELLS} +];)", "BO's side to move is * (black) or O (white), got '+'"),
        ("(;RE[win];)", "RE is black's score like +12.00"),
        ("(;PB[a]PB[b];)", "PB is given twice"),
        ("(;B[f5];)\n\nnot a game", "line 3: text outside a game"),
        ("(;B[f5]\nW[d6]\n", "line 1: the game that begins here has no end ;)"),
        ("(;B[f5](;W[d6];);)", "line 1: a game inside a game"),
        ("(;B[f5] W d6;)", "line 1: a property like PB[name] or the game's end ;) was due"),
        (
            "(;GM[Othello]\nPB[lost its end\n" + "no end in sight\n" * 10**5,
            "line 2: a value that goes on for more than 65536 characters without its ]",
        ),
    ],
)
def test_a_bad_ggf_game_is_one_clear_line(text, message):
    with pytest.raises(quadrel.InputError) as raised:
        list(read_ggf(text, "games.ggf"))
    assert len(raised.value.problems) == 1
    assert raised.value.problems[0].startswith("games.ggf ")
    assert message in raised.value.problems[0]


def test_a_later_bad_game_comes_after_the_good_ones():
    games = read_ggf(io.StringIO(f"{NBOARD_GAME}\n(;GM[Go];)\n"), "two.ggf")
    assert next(games).black == "./mEdax"
    with pytest.raises(quadrel.InputError, match=r"two.ggf game 2 \(line 2\)"):
        next(games)


# ----------------------------------------------------------------------- OBF ---

# Lines of the FFO endgame test suite, as its public file has them.
FFO = "\n".join(
    [
        "% FFO endgame test suite, positions 1, 2, 8 and 20",
        "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X;"
        " G8:+18; H1:+12; H7:+6; A2:+6; A3:+4; B1:-4; A4:-22; G2:-24;",
        "-XXXXXX---XOOOO--XOXXOOX-OOOOOOOOOOOXXOOOOOXXOOX--XXOO----XXXXX- X;"
        " A4:+10; B2:+0; A3:-6; G7:-8; A7:-12; H7:-14; B7:-14; H2:-24;",
        "",
        "# white to move",
        "---X-X--X-XXXX--XXXXOXXXXXXOOOOOXXOXXXO-XOXXXXO-XOOXXX--XOOXXO-- O;"
        " E1:+8; H2:+4; G2:+4; B2:+4; G7:+4; B1:+2; G1:-6; C1:-8;",
        "XXXOXXXXOXXXXXXXOOXXXXXXOOOXXXXXOOOXXOO-OOOOO---OOOOOOO-OOOOOOO- X;"
        " H5:+6; G6:-2; F6:-4; H6:-10;  % #20",
    ]
)


def test_the_ffo_suite_reads_as_obf_problems():
    problems = list(read_obf(io.StringIO(FFO), "ffo.obf"))
    assert [problem.board.turn for problem in problems] == [1, 1, 2, 1]
    assert [problem.best_moves() for problem in problems] == [
        [(6, 7)],
        [(0, 3)],
        [(4, 0)],
        [(7, 4)],
    ]
    assert [problem.score for problem in problems] == [18, 10, 8, 6]
    assert problems[0].board == quadrel.Board(FFO.splitlines()[1][:64], quadrel.BLACK)
    assert dict(problems[1].scores)[(1, 1)] == 0
    lines = [line for line in FFO.splitlines() if line and line[0] in "-X"]
    assert [obf_line(problem) for problem in problems] == [line.split("  %")[0] for line in lines]
    assert parse_obf(lines[0].replace(";", "", 1).split()[0] + " X").scores == ()


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_an_obf_problem_round_trips(data):
    board = data.draw(st.sampled_from(POSITIONS))
    moves = board.legal_moves() or ([] if board.is_over() else [None])
    scored = data.draw(st.lists(st.sampled_from(moves), unique=True) if moves else st.just([]))
    problem = Problem(board, tuple((move, data.draw(st.integers(-64, 64))) for move in scored))
    assert parse_obf(obf_line(problem)) == problem


@pytest.mark.parametrize(
    "line, message",
    [
        ("hello", "a problem begins with its 64 cells (X, O, -) and the side to move"),
        ("-" * 63 + " X;", "a problem's board is 64 cells of X, O and -, got 63 characters"),
        ("-" * 60 + "XOZO X;", "got 64 characters"),
        ("-" * 64 + " Z;", "the side to move is X or O"),
        (FFO.splitlines()[1][:67] + " G8:+18; G8:+1;", "g8 is scored twice"),
        (FFO.splitlines()[1][:67] + " A1:+18;", "a1 is not a legal move for black here"),
        (
            FFO.splitlines()[1][:67] + " G8=18;",
            "a move's score is written like G8:+18, got 'G8=18'",
        ),
        (FFO.splitlines()[1][:67] + " PA:+2;", "pass is scored, but black has a legal move"),
    ],
)
def test_a_bad_obf_line_is_one_clear_line(line, message):
    with pytest.raises(quadrel.InputError) as raised:
        list(read_obf(f"% problems\n{line}\n", "p.obf"))
    assert len(raised.value.problems) == 1
    assert raised.value.problems[0].startswith("p.obf line 2: ")
    assert message in raised.value.problems[0]

"""The game and problem formats of quadrel.formats: recorded games and
transcripts, read and written."""

import io
import random
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quadrel
from helpers import BLACK_STUCK, random_boards, random_game
from quadrel.formats import (
    RecordedGame,
    RecordedMove,
    is_transcript,
    parse_transcript,
    read_transcripts,
    transcript_text,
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

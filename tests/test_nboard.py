"""quadrel nboard: the engine driven through the NBoard protocol line by
line, as the protocol's page describes a session (the GUI sends nboard 2,
set depth, set game with a GGF game, move, go, hint, ping, learn, analyze;
the engine answers === move/eval/time, search lines, pong, learned and
analysis lines; values in discs from the side to move's point of view)."""

import random
import signal

import pytest

import quadrel
from helpers import BLACK_STUCK, MIDGAME, random_game
from quadrel.formats.records import RecordedGame, final_score
from reference import parse_saved
from scripted import Scripted

# The page's example session, word for word.
EXAMPLE_GAME = (
    "(;GM[Othello]PC[NBoard]DT[2014-02-21 20:52:27 GMT]PB[./mEdax]PW[chris]RE[?]TI[15:00]"
    "TY[8]BO[8 ---------------------------O*------*O--------------------------- *]"
    "B[F5]W[F6]B[D3]W[C5]B[E6]W[F7]B[E7]W[F4];)"
)


def nboard(*args):
    return Scripted(["nboard", "--data", "none", *args])


def ggf_of(board, moves=()):
    """A GGF game from ``board`` (its side to move) with ``moves`` played."""
    return quadrel.ggf_text(RecordedGame.from_moves(list(moves), board))


def answer(line):
    """The move, eval and time of an === line."""
    assert line.startswith("=== "), line
    move, value, seconds = line[4:].split("/")
    return move, float(value), float(seconds)


def searches(lines):
    """The (move, eval, depth) of the search lines among ``lines``."""
    found = []
    for line in lines:
        if line.startswith("search "):
            _, move, value, zero, depth = line.split()[:5]
            assert zero == "0"
            found.append((move, float(value), depth))
    return found


def test_the_example_session_of_the_protocol_s_page():
    with nboard() as engine:
        engine.send("nboard 2", f"set game {EXAMPLE_GAME}", "set depth 6", "ping 1")
        assert engine.until(lambda line: line.startswith("pong")) == [
            "set myname quadrel",
            "pong 1",
        ]
        engine.send("go")
        lines = engine.until(lambda line: line.startswith("==="))
        move, _, seconds = answer(lines[-1])
        game = quadrel.parse_ggf(EXAMPLE_GAME).game()
        assert quadrel.parse_square(move) in game.legal_moves() and seconds >= 0
        # The thinking: a search line a finished depth, 1 to the depth set,
        # the last of them the move played.
        thought = searches(lines)
        assert [depth for _, _, depth in thought] == [str(d) for d in range(1, 7)]
        assert thought[-1][0] == move
        # The engine does not play its move: the GUI does, with move.
        engine.send(f"move {move}/{thought[-1][1]}/{seconds}", "ping 2")
        assert engine.line() == "pong 2"
        assert engine.finish() == (0, "")


def endgames(count, empties):
    """Positions of seeded random games with ``empties`` empty squares whose
    side to move has a move, black and white to move in turn."""
    rng = random.Random(7)
    found = []
    while len(found) < count:
        game = quadrel.Game()
        while game.board.empty_count() > empties:
            game.push(rng.choice(game.legal_moves()))
        wanted = quadrel.BLACK if len(found) % 2 == 0 else quadrel.WHITE
        if game.turn == wanted and game.board.empty_count() == empties:
            found.append(game.board)
    return found


@pytest.mark.parametrize("board", endgames(4, 12), ids=["black", "white", "black", "white"])
def test_values_are_discs_for_the_side_to_move(board):
    # Within the solver's reach (twice the depth), the value is the exact
    # final disc difference for the side to move, and the depth says 100%.
    score = quadrel.solve(board).score
    mover = score if board.turn == quadrel.BLACK else -score
    with nboard() as engine:
        engine.send("nboard 2", "set depth 8", f"set game {ggf_of(board)}", "go")
        lines = engine.until(lambda line: line.startswith("==="))
        move, value, _ = answer(lines[-1])
        assert value == mover
        assert searches(lines)[-1] == (move, mover, "100%")
        assert quadrel.parse_square(move) in quadrel.solve(board).moves
        engine.send("hint 3")
        hints = searches(engine.until(lambda line: line == "status"))
        every = quadrel.solve(board, every_move=True).scores
        sign = 1 if board.turn == quadrel.BLACK else -1
        assert hints == [
            (quadrel.square_name(s.move).upper(), sign * s.score, "100%") for s in every[:3]
        ]
        engine.send("ping 1")
        assert engine.line() == "pong 1"


def test_a_side_without_a_move_passes():
    # Black has no move, white has: asked for black's move, the engine passes,
    # and the GUI's pass (or its move for white straight away) plays on.
    cells = "".join("-*O"[cell] for row in BLACK_STUCK for cell in row)
    stuck = f"(;GM[Othello]TY[8]BO[8 {cells} *];)"  # black to move, no pass written
    with nboard() as engine:
        engine.send("nboard 2", "set depth 2", f"set game {stuck}", "go")
        assert engine.until(lambda line: line.startswith("==="))[-1] == "=== PA"
        engine.send("move PA", "go")
        move, _, _ = answer(engine.until(lambda line: line.startswith("==="))[-1])
        assert quadrel.parse_square(move) in BLACK_STUCK.pass_turn().legal_moves()
        # the pass left out: white's move comes at once
        engine.send(f"set game {stuck}", f"move {move}", "ping 3")
        assert engine.until(lambda line: line.startswith("pong"))[-1] == "pong 3"
        # a pass where the side to move has a move is refused
        engine.send(f"set game {ggf_of(quadrel.Board())}", "move PA", "go")
        move, _, _ = answer(engine.until(lambda line: line.startswith("==="))[-1])
        assert quadrel.parse_square(move) in quadrel.Board().legal_moves()
        code, err = engine.finish()
    assert code == 0 and "ignored 'move PA'" in err


def test_a_finished_game():
    game = random_game(2)  # black passes twice near its end
    record = RecordedGame.from_game(game)
    with nboard() as engine:
        engine.send("nboard 2", "set depth 2", f"set game {quadrel.ggf_text(record)}", "go")
        assert engine.until(lambda line: line.startswith("==="))[-1] == "=== PA"
        engine.send("hint 2", "analyze")
        lines = engine.until(lambda line: line.startswith("analysis 0 "))
        assert engine.line() == "status"  # the status line cleared
        engine.send("ping 9")
        lines.append(engine.line())
        code, err = engine.finish()
    # hint: nothing to say; analyze: each position from the end back to the start
    analysis = [line.split() for line in lines if line.startswith("analysis ")]
    assert [int(made) for _, made, _ in analysis] == list(range(len(game.moves), -1, -1))
    end = game.board
    score = final_score(end)
    assert float(analysis[0][2]) == (score if end.turn == quadrel.BLACK else -score)
    assert lines[0] == "status quadrel is analysing" and lines[-1] == "pong 9"
    assert len(lines) == len(analysis) + 2
    assert code == 0 and "ignored 'hint 2': the game is over" in err


BAD_LINES = [
    ("frobnicate 3", "not a command of the NBoard protocol"),
    ("set depth deep", "a depth is a whole number"),
    ("set colour blue", "quadrel has no setting 'colour'"),
    ("set game (;GM[Chess];)", "a game of 'Chess', not Othello"),
    ("set game (;GM[Othello]B[F5]W[A1];)", "move 2 (a1) is not legal"),
    ("move Z9", "a square is a column a-h"),
    ("move A1", "a1 is not a legal move here"),
    ("move F5/not-a-number", "evaluation is a number"),
    ("hint many", "a number of moves is a whole number"),
    ("nboard two", "the protocol's version is a whole number"),
    ("\x00\xff\x1b[2J", "not a command"),
]


def test_lines_the_protocol_does_not_have_are_ignored_and_the_engine_goes_on():
    with nboard() as engine:
        engine.send("nboard 2", "set depth 1", f"set game {EXAMPLE_GAME}")
        for line, _ in BAD_LINES:
            engine.send(line.encode("latin-1") + b"\n")
        engine.send(b"x" * 3_000_000 + b"\n", b"\n", b"   \n", "ping 4")
        # nothing answered but the ping, and the game is the one set before
        assert engine.line() == "set myname quadrel"
        assert engine.line() == "pong 4"
        engine.send("go")
        move, _, _ = answer(engine.until(lambda line: line.startswith("==="))[-1])
        assert quadrel.parse_square(move) in quadrel.parse_ggf(EXAMPLE_GAME).game().legal_moves()
        code, err = engine.finish()
    assert code == 0 and "Traceback" not in err
    notes = err.splitlines()
    for (line, reason), note in zip(BAD_LINES, notes, strict=False):
        assert reason in note, (line, note)
    assert "a line of more than" in notes[len(BAD_LINES)]


def test_a_new_line_stops_the_search_and_ping_is_answered_after_it():
    # Depth 60 on a midgame position would run for hours: each stop below is
    # the line that came.
    with nboard() as engine:
        engine.send("nboard 2", "set depth 60", f"set game {ggf_of(MIDGAME)}", "go")
        engine.until(lambda line: line.startswith("search") and line.endswith(" 6"))
        engine.send("ping 5")
        lines = engine.until(lambda line: line.startswith("pong"))
        assert lines[-1] == "pong 5" and lines[-2].startswith("=== ")
        move, _, _ = answer(lines[-2])
        assert quadrel.parse_square(move) in MIDGAME.legal_moves()
        # a hint stops the same way, and says nothing after the pong
        engine.send("hint 2")
        engine.until(lambda line: line.startswith("search") and line.endswith(" 6"))
        engine.send("ping 6")
        assert engine.until(lambda line: line.startswith("pong"))[-1] == "pong 6"
        engine.send("ping 7")
        assert engine.line() == "pong 7"
        assert engine.finish()[0] == 0


def test_on_the_clock_the_search_goes_no_deeper_than_the_depth_set():
    # Fifteen minutes for the game: a move's share would reach far deeper
    # than depth 3, which holds it.
    with nboard() as engine:
        engine.send("nboard 2", "set depth 3", f"set game {EXAMPLE_GAME}", "go")
        lines = engine.until(lambda line: line.startswith("==="))
        assert [depth for _, _, depth in searches(lines)] == ["1", "2", "3"]


def test_learn_and_a_stop_save_the_ai_data(tmp_path):
    data = tmp_path / "ai.qdat"
    with Scripted(["nboard", "--data", data]) as engine:
        engine.send("nboard 2", "set depth 4", f"set game {EXAMPLE_GAME}", "go", "learn")
        assert engine.until(lambda line: line == "learned")[-2].startswith("===")
        saved = parse_saved(data.read_bytes())[4]
        assert saved
        engine.send("set depth 60", "go")
        engine.until(lambda line: line.startswith("search") and line.endswith(" 7"))
        engine.process.send_signal(signal.SIGTERM)
        code, err = engine.finish()
    assert code == 143 and "AI data saved to" in err and "Traceback" not in err
    assert len(parse_saved(data.read_bytes())[4]) > len(saved)


def test_a_data_file_that_is_not_ai_data_is_refused_before_any_line(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    with Scripted(["nboard", "--data", notes]) as engine:
        code, err = engine.finish()
    assert code == 2 and "quadrel nboard:" in err and notes.read_text() == "my notes\n"

"""quadrel gtp: the engine driven through the Go Text Protocol, version 2,
line by line as its document describes (commands "[id] name args",
responses "=[id] result" or "?[id] message" ended by an empty line, the
standard error messages), with the Othello conventions of GoGui and
Quarry (colours black and white, vertices a1-h8, pass) and GoGui's
interrupt ("# interrupt")."""

import signal

import quadrel
from helpers import random_game
from quadrel.formats.records import final_score
from reference import parse_saved
from scripted import Scripted

STANDARD = [
    "protocol_version",
    "name",
    "version",
    "known_command",
    "list_commands",
    "quit",
    "boardsize",
    "clear_board",
    "komi",
    "play",
    "genmove",
    "undo",
    "showboard",
    "final_score",
    "time_settings",
    "time_left",
]


def gtp(*args):
    return Scripted(["gtp", "--data", "none", *args])


def response(engine):
    """The lines of the next response, the ending empty line left out."""
    return engine.until(lambda line: line == "")[:-1]


def ask(engine, command):
    """Sends a command; its response's lines."""
    engine.send(command)
    return response(engine)


def text_of(lines):
    """The text of a response, which must be a success (``=``)."""
    assert lines[0].startswith("="), lines
    return "\n".join([lines[0].partition(" ")[2], *lines[1:]]).strip()


def result(engine, command):
    return text_of(ask(engine, command))


def test_the_administrative_commands():
    with gtp() as engine:
        assert ask(engine, "1 protocol_version") == ["=1 2"]
        assert ask(engine, "2 name") == ["=2 quadrel"]
        assert ask(engine, "version") == [f"= {quadrel.__version__}"]
        assert ask(engine, "known_command genmove") == ["= true"]
        assert ask(engine, "known_command frobnicate") == ["= false"]
        listed = ask(engine, "3 list_commands")
        assert listed[0].startswith("=3 ")
        commands = [listed[0].split()[1], *listed[1:]]
        assert set(STANDARD) | {"reg_genmove", "gogui-interrupt"} <= set(commands)
        # preprocessing: control characters, a tab, a comment, blank lines
        engine.send("\n", "   \t", "# a comment alone")
        assert ask(engine, "4\x01\tname   # who are you") == ["=4 quadrel"]
        assert ask(engine, "9 quit") == ["=9"]
        assert engine.finish() == (0, "")


def test_a_game_with_play_genmove_undo_and_showboard():
    with gtp("--depth", "2") as engine:
        for command in ("boardsize 8", "clear_board", "komi 0", "play black f5"):
            assert result(engine, command) == ""
        reply = result(engine, "genmove white")
        after = quadrel.Board().play("f5")
        assert quadrel.parse_square(reply) in after.legal_moves()
        board = result(engine, "showboard")
        assert board.startswith("a b c d e f g h\n  1 . . . . . . . .")
        assert board.splitlines()[-1] == "black to move; black 3, white 3"
        assert result(engine, "undo") == ""
        assert result(engine, "showboard").splitlines()[-1] == "white to move; black 4, white 1"
        assert result(engine, "undo") == ""
        assert ask(engine, "5 undo") == ["?5 cannot undo"]
        # reg_genmove does not play its move
        assert (
            quadrel.parse_square(result(engine, "reg_genmove black"))
            in quadrel.Board().legal_moves()
        )
        assert result(engine, "showboard").splitlines()[-1] == "black to move; black 2, white 2"


def test_a_recorded_game_with_passes_and_its_final_score():
    game = random_game(2)  # black passes twice near its end
    with gtp() as engine:
        assert ask(engine, "final_score") == ["? cannot score"]
        for player, move in game.moves:
            colour = "black" if player == quadrel.BLACK else "white"
            vertex = "pass" if move is None else quadrel.square_name(move)
            assert result(engine, f"play {colour} {vertex}") == ""
        score = final_score(game.board)
        expected = "0" if score == 0 else f"{'B' if score > 0 else 'W'}+{abs(score)}"
        assert result(engine, "final_score") == expected
        # the game is over: either side passes
        assert result(engine, "genmove black") == "pass"


def test_genmove_plays_a_whole_game_with_its_passes():
    with gtp("--depth", "1") as engine:
        board, colour = quadrel.Board(), "black"
        passes = 0
        while passes < 2:
            reply = result(engine, f"genmove {colour}")
            if reply == "pass":
                assert not board.has_moves()
                board, passes = board.pass_turn(), passes + 1
            else:
                board, passes = board.play(reply), 0
            colour = "white" if colour == "black" else "black"
        assert board.is_over()
        score = final_score(board)
        assert result(engine, "final_score") == (
            "0" if score == 0 else f"{'B' if score > 0 else 'W'}+{abs(score)}"
        )


BAD_COMMANDS = [
    ("7 frobnicate", "?7 unknown command"),
    ("frobnicate", "? unknown command"),
    ("boardsize 19", "? unacceptable size"),
    ("boardsize eight", "? syntax error"),
    ("play black z9", "? illegal move"),
    ("play black a1", "? illegal move"),
    ("play black pass", "? illegal move"),
    ("play white f5", "? illegal move"),
    ("play purple f5", "? syntax error"),
    ("play black", "? syntax error"),
    ("play black f5 d6", "? syntax error"),
    ("play black ^^", "? syntax error"),
    ("genmove white", "? it is black's turn"),
    ("genmove", "? syntax error"),
    ("komi lots", "? syntax error"),
    ("time_settings 60 0", "? syntax error"),
    ("time_settings -1 0 0", "? syntax error"),
    ("time_left black 10", "? syntax error"),
    ("known_command", "? syntax error"),
    ("8", "? syntax error"),
    ("\x00\xff\xfe", "? unknown command"),
]


def test_a_bad_command_gets_its_error_and_the_engine_goes_on():
    with gtp() as engine:
        for command, expected in BAD_COMMANDS:
            engine.send(command.encode("latin-1") + b"\n")
            assert response(engine) == [expected], command
        # nothing was played, and the engine answers on
        assert result(engine, "showboard").splitlines()[-1] == "black to move; black 2, white 2"
        assert ask(engine, "2 name") == ["=2 quadrel"]
        assert engine.finish()[0] == 0


def test_a_line_too_long_is_refused_whole():
    with gtp() as engine:
        engine.send(b"1 play black " + b" " * 3_000_000 + b"f5\n")
        assert response(engine)[0].startswith("? syntax error")
        assert result(engine, "showboard").splitlines()[-1] == "black to move; black 2, white 2"


def test_gogui_interrupt_stops_genmove_with_the_deepest_depth_done():
    # Depth 60 from the start would run for hours: the interrupt ends it.
    with gtp("--depth", "60") as engine:
        assert result(engine, "known_command gogui-interrupt") == "true"
        engine.send("genmove black", "# interrupt")
        reply = text_of(response(engine))
        assert quadrel.parse_square(reply) in quadrel.Board().legal_moves()
        assert ask(engine, "2 name") == ["=2 quadrel"]  # the interrupt had no answer


def test_the_clock_and_a_hang_up_that_saves(tmp_path):
    data = tmp_path / "ai.qdat"
    with Scripted(["gtp", "--data", data, "--depth", "3"]) as engine:
        assert result(engine, "time_settings 600 0 0") == ""
        assert result(engine, "time_left black 300 0") == ""
        assert (
            quadrel.parse_square(result(engine, "genmove black")) in quadrel.Board().legal_moves()
        )
        engine.process.send_signal(signal.SIGHUP)
        code, err = engine.finish()
    # on the clock no deeper than --depth, as the engine says on standard error
    assert "black " in err and ", depth 3," in err
    assert code > 0 and "AI data saved to" in err and "Traceback" not in err
    assert parse_saved(data.read_bytes())[4]

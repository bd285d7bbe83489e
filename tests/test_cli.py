"""The quadrel command line, and stopping a long search with Ctrl-C."""

import contextlib
import fcntl
import io
import math
import os
import pty
import random
import re
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time

import pytest

import quadrel
from helpers import (
    BLACK_STUCK,
    NOT_FINITE,
    file_attribute,
    file_with_value_after_d3,
    random_game,
)
from helpers import MIDGAME as MIDGAME_BOARD
from helpers import run_quadrel as run
from quadrel import cli
from quadrel.cli import output, play
from quadrel.cli.options import DEFAULT_MEMORY
from quadrel.datafile import saved_limit
from reference import Model, encode_file, parse_saved, plain_move_values

QUADREL = [sys.executable, "-m", "quadrel"]
MIDGAME = str(MIDGAME_BOARD)


COMMANDS = [
    "play",
    "selfplay",
    "best",
    "solve",
    "info",
    "merge",
    "compact",
    "analyse",
    "serve",
    "nboard",
    "gtp",
    "match",
]

# What a command's help says beyond its options: whether it shows values on
# the engine's scale, whether a stop saves its AI data, and the exit statuses
# it can end with.
STOPPED = {129, 130, 141, 143}
KEEPS_DATA = {0, 2, 3} | STOPPED
HELP_ENDINGS = {
    "play": (True, True, KEEPS_DATA),
    "selfplay": (True, True, KEEPS_DATA),
    "best": (True, True, KEEPS_DATA),
    "solve": (False, False, {0, 1, 2} | STOPPED),
    "info": (False, False, {0, 1, 2} | STOPPED),
    "merge": (False, False, {0, 1, 2, 3} | STOPPED),
    "compact": (False, False, {0, 2, 3} | STOPPED),
    "analyse": (True, True, {1} | KEEPS_DATA),
    "serve": (False, True, {0, 2} | STOPPED),
    "nboard": (False, True, KEEPS_DATA),
    "gtp": (False, True, KEEPS_DATA),
    "match": (False, False, {0, 1, 2} | STOPPED),
}


@pytest.mark.parametrize("command", [[]] + [[name] for name in COMMANDS])
def test_every_command_has_help_that_fits_the_terminal(command):
    result = run(command + ["--help"], env={**os.environ, "COLUMNS": "80"})
    assert result.returncode == 0 and result.stdout.startswith("usage: quadrel")
    for name in [] if command else COMMANDS:
        assert name in result.stdout
    # Filled to the terminal's width, its paragraphs kept apart.
    assert max(map(len, result.stdout.splitlines())) <= 80
    if command:
        assert "\n\nexit status: " in result.stdout


@pytest.mark.parametrize("command", COMMANDS)
def test_a_command_s_help_tells_its_own_values_and_exit_statuses(command):
    """Each command's help says what applies to it, not to every command."""
    shows_values, saves_data, statuses = HELP_ENDINGS[command]
    help_text = " ".join(run([command, "--help"]).stdout.split())
    assert ("values: every value is from black's point of view" in help_text) == shows_values
    said = help_text.split("exit status: ", 1)[1]
    assert {int(number) for number in re.findall(r"(?:^|; |, )(\d+) ", said)} == statuses
    assert ("save the AI data first" in said) == saves_data


@pytest.mark.parametrize("command", ["play", "selfplay", "best", "analyse"])
def test_the_memory_default_is_a_game_program_s_size_shown_in_help(command):
    help_text = " ".join(run([command, "--help"]).stdout.split())
    assert f"(default {DEFAULT_MEMORY} MB; 'none': no limit)" in help_text


def test_the_memory_default_holds_the_table(tmp_path, monkeypatch, capsys):
    limits = []
    monkeypatch.setattr(
        output, "print_choice", lambda player, choice: limits.append(quadrel.table_info().limit)
    )
    monkeypatch.setattr("sys.stdin", io.StringIO(MIDGAME))
    assert cli.main(["best", "--player", "white", "--depth", "1"]) == 0
    assert limits == [DEFAULT_MEMORY * 2**20] and quadrel.table_info().limit is None


def test_a_scripted_play_session_answers_bad_input_and_keeps_the_data(tmp_path):
    data = tmp_path / "ai.qdat"
    stdin = "e9\nd4\nhelp\npass\nhint\nd3\nquit\n"
    result = run(["play", "--depth", "2", "--data", str(data)], stdin=stdin)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "a square is a column a-h and a row 1-8" in out  # e9
    assert "d4 is not a legal move here; legal: d3 c4 f5 e6" in out
    assert "undo, u   takes your last move back" in out  # help
    assert "You cannot pass while you have a legal move: d3 c4 f5 e6" in out
    assert out.count("a square is a column") == 1  # neither help nor pass taken for a square
    assert "Legal moves: d3 c4 f5 e6" in out
    assert " 2. white " in out  # the engine answered d3
    assert "Game abandoned." in out
    assert parse_saved(data.read_bytes())[4]  # saved with what it learnt


def test_play_reads_and_echoes_no_more_of_a_line_than_it_needs(tmp_path):
    stdin = "q" * 100_000 + "\n" + "e" * 50 + "9\n" + "d3\nquit\n"
    result = run(["play", "--depth", "1", "--data", "none"], stdin=stdin)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "That line has 100000 characters; a move is a square like d3." in out
    assert "like d3; got 'eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee'... (51 characters)" in out
    assert max(map(len, out.splitlines())) < 300 and " 2. white " in out  # d3 was played


def record_after_its_heading(out):
    """The line after the heading that play and selfplay print before a record."""
    lines = out.splitlines()
    return lines[lines.index("The game's record (quadrel analyse reads it):") + 1]


def test_play_takes_moves_back_and_prints_the_record_to_analyse(tmp_path):
    script = "undo\nd3\nundo\nc4\nquit\n"
    result = run(["play", "--depth", "1", "--data", str(tmp_path / "ai.qdat")], stdin=script)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "You have no move to take back yet." in out
    # d3 and the engine's answer are taken back together: black is to move at the start.
    assert "Taken back; Black 2, white 2; no move yet." in out
    record = record_after_its_heading(out)
    assert record.startswith("c4") and len(record) == 4, record
    game = quadrel.Game.from_record(record)
    assert (
        f"Black {game.disc_counts()[0]}, white {game.disc_counts()[1]}; last move {record[2:]}"
        in out
    )


def test_selfplay_prints_each_game_s_record_which_replays_the_game(tmp_path):
    data = tmp_path / "ai.qdat"
    result = run(
        ["selfplay", "--games", "2", "--depth", "1", "--seed", "5", "--quiet", "--data", str(data)]
    )
    assert result.returncode == 0, result.stderr
    games = result.stdout.split("Game 2 of 2")
    for out in games:
        game = quadrel.Game.from_record(record_after_its_heading(out))
        assert game.is_over()
        black, white = game.disc_counts()
        assert f"black {black}, white {white}." in out
        [item] = quadrel.parse_items(record_after_its_heading(out))
        assert isinstance(item, quadrel.GameRecord)


def test_play_ends_quietly_at_the_end_of_input(tmp_path):
    result = run(["play", "--color", "white", "--depth", "1", "--data", str(tmp_path / "ai.qdat")])
    assert result.returncode == 0 and " 1. black " in result.stdout
    assert (tmp_path / "ai.qdat").exists()


def scripted_movers(seed):
    """Movers for both sides that replay the seeded random game (seed 2 has a
    pass by white at its 59th entry)."""
    game = random_game(seed)
    script = iter(move for _, move in game.moves if move is not None)
    return {quadrel.BLACK: lambda g: next(script), quadrel.WHITE: lambda g: next(script)}, game


def test_a_whole_game_announces_its_passes_and_ends(capsys):
    movers, replayed = scripted_movers(2)
    passes = [side for side, move in replayed.moves if move is None]
    assert passes, "the scripted game must hold a pass"
    game = play.play_game(movers)
    out = capsys.readouterr().out
    assert game.moves == replayed.moves and game.is_over()
    for side in passes:
        name = "Black" if side == quadrel.BLACK else "White"
        assert f"{name} has no legal move and passes." in out
    assert out.count("passes.") == len(passes)
    assert output.describe_result(game).startswith(("Black wins", "White wins", "Draw"))


def test_taking_back_goes_through_a_pass_to_the_side_s_own_last_move():
    _, replayed = scripted_movers(2)
    at = next(n for n, (_, move) in enumerate(replayed.moves) if move is None)
    passer = replayed.moves[at][0]  # passes after the other side's move at - 1
    game = quadrel.Game()
    for _, move in replayed.moves[: at + 2]:  # up to the other side's move after the pass
        if move is not None:
            game.push(move)
    play.take_back(game, passer)
    assert game.turn == passer and game.moves == replayed.moves[: at - 2]


def test_a_whole_game_against_the_engine_ends_with_the_result(tmp_path, monkeypatch, capsys):
    # The human always takes the last legal move; the engine plays at depth 1.
    monkeypatch.setattr(play.HumanMover, "__call__", lambda self, game: game.legal_moves()[-1])
    monkeypatch.setattr("sys.stdin", io.StringIO("n\n"))  # no second game
    limits = []
    monkeypatch.setattr(
        play,
        "describe_result",
        lambda game, real=output.describe_result: (
            limits.append(quadrel.table_info().limit) or real(game)
        ),
    )
    data = tmp_path / "ai.qdat"
    status = cli.main(["play", "--depth", "1", "--data", str(data), "--memory", "3"])
    out = capsys.readouterr().out
    assert status == 0
    *_, result, again = out.rstrip().splitlines()
    assert result.startswith(("Black wins", "White wins", "Draw")) and again == "Play again? [y/N]"
    assert data.exists()
    # The command's limit held while it ran, and the caller's is back.
    assert limits == [3 * 2**20] and quadrel.table_info().limit is None


def test_selfplay_reports_results_and_grows_the_table(tmp_path):
    data = tmp_path / "ai.qdat"
    result = run(["selfplay", "--games", "2", "--depth", "2", "--seed", "3", "--data", str(data)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Game ") == 2
    # move numbers start again in each game
    assert result.stdout.count("\n 1. black ") == 2
    summary = result.stdout.strip().splitlines()[-1]
    assert summary.startswith("Results: black ") and " entries" in summary
    entries = int(summary.split("table: ")[1].split()[0])
    assert entries == len(parse_saved(data.read_bytes())[4]) > 0


def test_selfplay_holds_its_table_to_the_memory_limit(tmp_path):
    data = tmp_path / "ai.qdat"
    args = ["selfplay", "--depth", "4", "--seed", "1", "--quiet", "--data", str(data)]
    result = run(args + ["--memory", "0.0625"])
    assert result.returncode == 0, result.stderr
    summary = result.stdout.strip().splitlines()[-1]
    assert "(limit 0.1 MB)" in summary
    in_memory = float(summary.split(" entries, ")[1].split(" MB in memory")[0])
    assert in_memory <= 0.0625 + 0.05  # shown to one decimal
    assert data.stat().st_size <= 0.0625 * 2**20  # the file on disk too
    free = run(args + ["--memory", "none", "--data", str(tmp_path / "free.qdat")])
    assert free.returncode == 0 and "limit" not in free.stdout.strip().splitlines()[-1]
    assert len(parse_saved(data.read_bytes())[4]) < len(
        parse_saved((tmp_path / "free.qdat").read_bytes())[4]
    )


def test_selfplay_keeps_its_data_in_the_user_data_directory(tmp_path):
    env = {**os.environ, "XDG_DATA_HOME": str(tmp_path)}
    result = run(["selfplay", "--depth", "1", "--quiet"], env=env)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "quadrel" / "ai.qdat").exists()


def test_best_from_standard_input_and_from_a_file(tmp_path):
    result = run(["best", "--player", "white", "--depth", "3"], stdin=MIDGAME)
    assert result.returncode == 0, result.stderr
    board = quadrel.parse_board(MIDGAME)
    values = dict(plain_move_values(board, 2, 3))
    best = min(values.values())
    assert f"value: {best!r} (depth 3" in result.stdout
    assert result.stdout.splitlines()[0] == "best moves for white: " + " ".join(
        f"{quadrel.square_name(m)} {m}" for m, v in values.items() if v == best
    )
    every = run(["best", "--player", "white", "--depth", "3", "--all"], stdin=MIDGAME)
    lines = [line.split() for line in every.stdout.splitlines()[1:-1]]
    assert [(quadrel.parse_square(name), float(value)) for name, _, _, value in lines] == sorted(
        values.items(), key=lambda mv: mv[1]
    )
    position = tmp_path / "position.txt"
    position.write_text(MIDGAME)
    timed = run(["best", str(position), "--player", "black", "--time", "0.2"])
    assert timed.returncode == 0 and "best moves for black:" in timed.stdout


def test_best_refuses_a_bad_position(tmp_path):
    binary = tmp_path / "binary"
    binary.write_bytes(bytes(range(256)))
    for args, stdin, message in [
        ([], "XXXX\n", "8 lines"),
        ([str(tmp_path / "missing.txt")], "", "cannot read"),
        ([str(tmp_path)], "", "is a directory"),
        ([str(binary)], "", "not a text file"),
        ([], "." * 36 + "Z" + "." * 27 + " X\n", "quadrel best: e5: 'Z' is not a cell (., X, O)"),
        ([], "........\n" * 3 + "....Z...\n" + "........\n" * 4, "best: e4: 'Z' is not a cell"),
    ]:
        result = run(["best", "--player", "black", *args], stdin=stdin)
        assert result.returncode == 2 and message in result.stderr
        assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr


ONE_LINE = "OOOOOOO.OOOOXXX.OOXOXXXXOOXOOOXXOXOOOOXXOO.OXXOXO..OOOOO...OOO.."


@pytest.mark.parametrize(
    "stdin, player, status, answer",
    [
        (ONE_LINE + " X", [], 0, "best moves for black: h8"),
        (ONE_LINE.replace(".", "-") + " black", ["--player", "black"], 0, "for black: h8"),
        (ONE_LINE, ["--player", "black"], 0, "best moves for black: h8"),
        ("\n".join(ONE_LINE[i : i + 8] for i in range(0, 64, 8)) + "\nX\n", [], 0, "black: h8"),
        (ONE_LINE, [], 2, "no side to move"),
        (ONE_LINE + " O", ["--player", "black"], 2, "the position says white is to move"),
    ],
)
def test_a_position_names_its_side_or_takes_player(stdin, player, status, answer):
    result = run(["solve", *player], stdin=stdin)
    assert result.returncode == status, result.stderr
    if status == 0:
        assert answer in result.stdout
    else:
        assert answer in result.stderr and result.stderr.count("\n") == 1


def test_info_on_a_good_file(tmp_path):
    records = [(k, 0.5, ord("ELU"[k % 3]), k % 4, [(k % 8, 0)] * (k % 3)) for k in range(30)]
    path = tmp_path / "good.qdat"
    path.write_bytes(encode_file([1] * 64, [2] * 64, 3, 4, records))
    result = run(["info", str(path)])
    assert result.returncode == 0
    out = result.stdout
    assert "loads: yes" in out and "entries: 30" in out
    assert "   0: 8" in out and "   3: 7" in out
    assert "exact: 10 (33.3%)" in out


@pytest.mark.parametrize(
    "damage, reason",
    [
        (lambda data: data[:-3], "cut short"),
        (lambda data: b"QUADX" + data[5:], "wrong magic"),
        (lambda data: data[:6] + struct.pack("<3i", 0, 2, 0) + data[18:], "version 0.2.0"),
    ],
)
def test_info_on_a_broken_file_says_why_and_fails(tmp_path, damage, reason):
    path = tmp_path / "broken.qdat"
    path.write_bytes(damage(encode_file([1] * 64, [2] * 64, 3, 4, [(9, 1.0, 69, 2, [(1, 1)])])))
    result = run(["info", str(path)])
    assert result.returncode == 1 and "loads: no" in result.stdout and reason in result.stdout


def test_info_on_a_missing_file_fails(tmp_path):
    result = run(["info", str(tmp_path / "nothing.qdat")])
    assert result.returncode == 1 and "cannot read" in result.stderr


# ------------------------------------------------------------ interruption ---

INTERRUPTED = textwrap.dedent("""
    import math, signal, sys, time
    import _quadrel, quadrel
    board = quadrel.parse_board(sys.argv[1])
    _quadrel.init(sys.argv[2] + ".missing")
    print("searching", flush=True)
    started = time.perf_counter()
    try:
        _quadrel.minimax_moves(board, 2, 30, -math.inf, math.inf)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.perf_counter() - started)
    _quadrel.save(sys.argv[2])
    follow = _quadrel.minimax_moves(board, 2, 2, -math.inf, math.inf)
    print(repr(follow))
""")


@contextlib.contextmanager
def child_process(args, **kwargs):
    """A child that Ctrl-C can stop, killed if the test fails before it ends.

    A test run started in the background (`scripts/test &`) inherits SIGINT
    ignored from the shell, and a Python child that starts with SIGINT
    ignored installs no KeyboardInterrupt handler: the child gets SIGINT at
    its default instead, as in a terminal."""
    child = subprocess.Popen(
        args, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL), **kwargs
    )
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate()


def interrupt_after(script, args, delay):
    with child_process(
        [sys.executable, "-c", script, *args], stdout=subprocess.PIPE, text=True
    ) as child:
        assert child.stdout.readline().strip() == "searching"
        time.sleep(delay)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    return out.splitlines(), time.perf_counter() - sent


def test_ctrl_c_stops_a_search_and_the_next_search_is_exact(tmp_path):
    data = tmp_path / "after.qdat"
    lines, _ = interrupt_after(INTERRUPTED, [MIDGAME, str(data)], 1.0)
    assert lines[0].startswith("interrupted")
    # What the interrupted search left behind is a table of complete entries,
    # and the next search on it gives exactly what the model gives.
    saved = parse_saved(data.read_bytes())
    assert saved[4] and all(
        flag in b"ELU" and 1 <= depth <= 30 for _, flag, depth, _ in saved[4].values()
    )
    model = Model()
    assert model.load_bytes(data.read_bytes())
    board = quadrel.parse_board(MIDGAME)
    assert eval(lines[1]) == model.minimax_moves(board, 2, 2, -math.inf, math.inf)


BUSY = textwrap.dedent("""
    import math, signal, sys
    import _quadrel, quadrel
    board = quadrel.parse_board(sys.argv[1])
    _quadrel.init(sys.argv[2] + ".missing")
    refused = []

    def call_back(signum, frame):
        for call in (lambda: _quadrel.save(sys.argv[2]), lambda: _quadrel.init(sys.argv[2]),
                     lambda: _quadrel.minimax_moves(board, 2, 1, 0.0, 0.0)):
            try:
                call()
            except RuntimeError as error:
                refused.append("busy" in str(error))
        raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, call_back)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        _quadrel.minimax_moves(board, 2, 30, -math.inf, math.inf)
    except KeyboardInterrupt:
        pass
    print(refused)
    _quadrel.save(sys.argv[2])
""")


def test_a_signal_handler_calling_the_engine_mid_search_is_refused(tmp_path):
    data = tmp_path / "busy.qdat"
    result = subprocess.run(
        [sys.executable, "-c", BUSY, MIDGAME, str(data)], capture_output=True, text=True, timeout=60
    )
    assert result.stdout.strip() == "[True, True, True]", result.stderr
    assert parse_saved(data.read_bytes())[4]


# ------------------------------------------------------------ data files ---


def test_version():
    result = run(["--version"])
    assert result.returncode == 0 and result.stdout.strip() == f"quadrel {quadrel.__version__}"


@pytest.mark.parametrize(
    "data, message",
    [
        ("notes.txt", "is not an AI data file; refusing to replace it"),
        ("", "the AI data path is empty"),
        (".", "is a directory"),
        ("nowhere/ai.qdat", "does not exist"),
        ("notes.txt/ai.qdat", "is not a directory"),
    ],
)
def test_a_data_path_that_cannot_serve_is_one_line_before_any_work(tmp_path, data, message):
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    for command in (["selfplay", "--depth", "1"], ["best", "--player", "black", "--depth", "1"]):
        result = run(
            command + ["--data", data],
            stdin=quadrel.format_board(quadrel.start_board()),
            cwd=tmp_path,
        )
        assert result.returncode == 2, result.stderr
        assert result.stdout == "" and result.stderr.count("\n") == 1 and message in result.stderr
    assert notes.read_text() == "my notes\n"
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]


START_TEXT = str(quadrel.Board())


@pytest.mark.parametrize(
    "command, stdin",
    [
        (["selfplay", "--depth", "3"], ""),
        (["play", "--depth", "3", "--color", "white"], "quit\n"),
        (["best", "--player", "black", "--depth", "3"], START_TEXT),
        (["analyse", "--depth", "3", "--jobs", "1"], "f5d6c3\n"),
        (["serve", "--port", "0"], ""),
    ],
)
def test_a_data_file_no_save_could_replace_is_one_line_before_any_work(tmp_path, command, stdin):
    data = tmp_path / "ai.qdat"
    data.write_bytes(encode_file([1] * 64, [2] * 64, 3, 4, []))
    with file_attribute(data, "i"):
        result = run(command + ["--data", str(data)], stdin=stdin, cwd=tmp_path, timeout=60)
    assert result.returncode == 2, result.stderr
    assert result.stdout == "" and result.stderr == (
        f"quadrel {command[0]}: cannot save AI data to {data}: the file is immutable (chattr +i)\n"
    )


def test_selfplay_gives_its_results_also_when_the_save_fails(small_disk):
    data = small_disk / "ai.qdat"  # created at once; the games' entries will not fit
    result = run(["selfplay", "--depth", "5", "--quiet", "--seed", "1", "--data", str(data)])
    assert result.returncode == 3
    assert "No space left on device; the AI data of this run is lost" in result.stderr
    assert result.stdout.splitlines()[-1].startswith("Results: black ")


@pytest.mark.parametrize("value", NOT_FINITE)
def test_an_entry_of_no_finite_value_is_one_note_and_no_answer_of_it(tmp_path, value):
    data = file_with_value_after_d3(tmp_path / "ai.qdat", value)
    not_finite = "values not finite (NaN or infinite): 1 (left out when loaded)\n"
    assert not_finite in run(["info", str(data)]).stdout
    result = run(
        ["best", "--player", "black", "--depth", "4", "--data", str(data)], stdin=START_TEXT
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == (
        f"note: {data}: 1 entry whose value is not a finite number (NaN or infinite) left out\n"
    )
    assert result.stdout.startswith("best moves for black: d3 (3, 2) c4 (2, 3) f5 (5, 4) e6 (4, 5)")
    assert "not finite" not in run(["info", str(data)]).stdout  # saved without it


def test_force_replaces_a_file_that_is_not_data(tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    result = run(["selfplay", "--depth", "1", "--quiet", "--force", "--data", str(notes)])
    assert result.returncode == 0 and parse_saved(notes.read_bytes())[4]


LONG_SEARCH = ["best", "--player", "white", "--depth", "30"]


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_stopped_search_saves_and_shows_its_deepest_answer(tmp_path, signum, status):
    data, position = tmp_path / "ai.qdat", tmp_path / "position.txt"
    position.write_text(MIDGAME)
    with child_process(
        QUADREL + LONG_SEARCH + [str(position), "--data", str(data)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as child:
        lines = []
        while len(lines) < 11:  # depth 11 and beyond take a moment
            lines.append(child.stdout.readline())
        assert lines[-1].startswith("    depth 11:")
        child.send_signal(signum)
        out, err = child.communicate(timeout=120)
    assert child.returncode == status, err
    assert "(stopped; the deepest finished depth:)" in out and "best moves for white:" in out
    deepest = max(
        int(line.split()[1].rstrip(":"))
        for line in lines + out.splitlines()
        if line.startswith("    depth ")
    )
    assert f"(depth {deepest}," in out
    assert "AI data saved to" in err and "Traceback" not in err
    saved = parse_saved(data.read_bytes())[4]
    assert any(depth >= 11 for _, _, depth, _ in saved.values())


def test_merge_command(tmp_path):
    keys = ([1] * 64, [2] * 64, 3, 4)
    a, b, other = tmp_path / "a.qdat", tmp_path / "b.qdat", tmp_path / "other.qdat"
    a.write_bytes(encode_file(*keys, [(1, 1.0, 69, 2, []), (2, 2.0, 69, 2, [])]))
    b.write_bytes(encode_file(*keys, [(2, -2.0, 69, 5, [(1, 1)]), (3, 3.0, 76, 1, [])]))
    other.write_bytes(encode_file([9] * 64, [9] * 64, 9, 9, [(4, 4.0, 69, 1, [])]))
    out = tmp_path / "out.qdat"
    result = run(["merge", str(a), str(b), "-o", str(out)])
    assert result.returncode == 0, result.stderr
    assert "1 added, 1 replaced, 0 kept" in result.stdout and "wrote" in result.stdout
    assert sorted(parse_saved(out.read_bytes())[4]) == [1, 2, 3]
    assert parse_saved(out.read_bytes())[4][2][2] == 5

    skipped = run(["merge", str(a), str(other), "-o", str(out)])
    assert skipped.returncode == 1 and "skipped" in skipped.stderr
    notes = tmp_path / "notes.txt"
    notes.write_text("notes")
    refused = run(["merge", str(a), "-o", str(notes)])
    assert refused.returncode == 2 and notes.read_text() == "notes"
    missing = run(["merge", str(a), str(tmp_path / "none.qdat"), "-o", str(out)])
    assert missing.returncode == 2 and "nothing written" in missing.stderr


def test_merge_says_what_its_memory_limit_gave_up(tmp_path):
    rng = random.Random(3)
    keys = ([1] * 64, [2] * 64, 3, 4)
    inputs = []
    for name in ("a", "b"):
        path = tmp_path / f"{name}.qdat"
        records = [(rng.getrandbits(64), 1.0, 69, 3, []) for _ in range(2500)]
        path.write_bytes(encode_file(*keys, records))
        inputs.append(str(path))
    out = tmp_path / "out.qdat"
    result = run(["merge", *inputs, "-o", str(out), "--memory", "0.0625"])
    assert result.returncode == 0, result.stderr
    given_up = [int(n) for n in re.findall(r"(\d+) given up to --memory", result.stdout)]
    assert given_up and sum(given_up) == 5000 - len(parse_saved(out.read_bytes())[4])


def test_compact_command(tmp_path):
    rng = random.Random(5)
    keys = (
        [rng.getrandbits(64) for _ in range(64)],
        [rng.getrandbits(64) for _ in range(64)],
        3,
        4,
    )
    entries = [(rng.getrandbits(64), 0.5, 69, rng.randrange(1, 9), []) for _ in range(20000)]
    data = tmp_path / "ai.qdat"
    data.write_bytes(encode_file(*keys, entries))
    small = tmp_path / "small.qdat"
    result = run(["compact", str(data), "--memory", "0.25", "-o", str(small)])
    assert result.returncode == 0, result.stderr
    kept = parse_saved(small.read_bytes())
    assert kept[:4] == tuple(keys) and 0 < len(kept[4]) < len(entries)
    assert f"kept {len(kept[4])} of {len(entries)} entries" in result.stdout
    # The deepest entries are the ones kept.
    depths = sorted((entry[3] for entry in entries), reverse=True)
    assert sum(entry[2] for entry in kept[4].values()) >= 0.9 * sum(depths[: len(kept[4])])

    in_place = run(["compact", str(data), "--memory", "0.25"])
    assert in_place.returncode == 0, in_place.stderr
    assert 0 < len(parse_saved(data.read_bytes())[4]) < len(entries)


@pytest.mark.parametrize(
    "make, args, message",
    [
        (None, ["--memory", "1"], "cannot compact"),
        ("notes", ["--memory", "1"], "cannot compact"),
        ("data", [], "required: --memory"),
        ("data", ["--memory", "0.01"], "at least"),
        ("data", ["--memory", "lots"], "a number of megabytes"),
        ("data", ["--memory", "1", "-o", "NOTES"], "refusing to replace it"),
    ],
)
def test_compact_refuses_what_it_cannot_do_and_changes_nothing(tmp_path, make, args, message):
    path, notes = tmp_path / "file", tmp_path / "notes.txt"
    notes.write_text("notes")
    if make == "notes":
        path.write_text("notes")
    elif make == "data":
        path.write_bytes(encode_file([1] * 64, [2] * 64, 3, 4, [(1, 1.0, 69, 2, [])]))
    before = path.read_bytes() if path.exists() else None
    args = [str(notes) if arg == "NOTES" else arg for arg in args]
    result = run(["compact", str(path), *args])
    assert result.returncode == 2 and message in result.stderr
    assert (path.read_bytes() if path.exists() else None) == before
    assert notes.read_text() == "notes"


@pytest.mark.parametrize(
    "value, finished, text",
    [
        (100034.0, True, "+100034.00 (black +34 discs, game over)"),
        (-100002.0, True, "-100002.00 (white +2 discs, game over)"),
        (0.0, True, "+0.00 (a draw, game over)"),
        (100034.0, False, "+100034.00 (black +34 discs, at the end of the engine's line)"),
        (99.5, False, "+99.50"),
        (0.0, False, "+0.00"),
    ],
)
def test_values_that_score_the_end_of_a_game_are_shown_in_discs(value, finished, text):
    assert output.describe_value(value, finished) == text


def test_best_passes_for_a_side_without_a_move(tmp_path):
    stuck = tmp_path / "stuck.txt"
    stuck.write_text(str(BLACK_STUCK))
    result = run(["best", str(stuck), "--player", "black", "--depth", "2"])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "black has no legal move and passes;"
    assert lines[1].startswith("best moves for white: ")
    over = tmp_path / "over.txt"
    over.write_text(str(quadrel.Board("X" * 40 + "O" * 24)))
    ended = run(["best", str(over), "--player", "white", "--all"])
    assert ended.stdout.strip() == (
        "neither side can move: the game is over, +100016.00 (black +16 discs, game over)"
    )


# A command at work: the first output that shows it has learnt something.
AT_WORK = [
    (["play", "--color", "white", "--depth", "3"], "Your move"),  # the engine moved first
    (["selfplay", "--time", "1000"], "    depth  9:"),  # thinking on its first move
]


@pytest.mark.parametrize("command, ready", AT_WORK)
@pytest.mark.parametrize(
    "signum, status, said",
    [(signal.SIGTERM, 143, "Terminated"), (signal.SIGHUP, 129, "Hung up")],
)
def test_sigterm_and_sighup_save_in_every_command(tmp_path, command, ready, signum, status, said):
    data = tmp_path / "ai.qdat"
    with child_process(
        QUADREL + command + ["--data", str(data)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as child:
        seen = ""
        while ready not in seen:
            seen += child.stdout.read(1)
            assert seen or child.poll() is None
        child.send_signal(signum)
        out, err = child.communicate(timeout=120)
    assert child.returncode == status, err
    assert f"{said}; AI data saved to" in err and "Traceback" not in err
    assert parse_saved(data.read_bytes())[4]


def take_the_terminal():
    """In a child of a session of its own: standard input, a terminal, becomes
    the session's controlling terminal, as at a login."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


@pytest.mark.parametrize("command, ready", AT_WORK)
def test_a_terminal_that_closes_saves_the_ai_data(tmp_path, command, ready):
    # The terminal's side goes away, as when an SSH connection drops: the
    # command, leading the terminal's session, gets SIGHUP, and every write
    # to the terminal fails from then on.
    data = tmp_path / "ai.qdat"
    terminal, command_side = pty.openpty()
    child = subprocess.Popen(
        QUADREL + command + ["--data", str(data)],
        stdin=command_side,
        stdout=command_side,
        stderr=command_side,
        start_new_session=True,
        preexec_fn=take_the_terminal,
    )
    os.close(command_side)
    try:
        seen = b""
        while ready.encode() not in seen:
            seen += os.read(terminal, 4096)
    finally:
        os.close(terminal)
    try:
        status = child.wait(timeout=120)
    finally:
        child.kill()
    assert status == 129, seen.decode(errors="replace")[-2000:]
    assert parse_saved(data.read_bytes())[4]


def test_a_closed_output_pipe_ends_quietly_and_the_data_is_saved(tmp_path):
    data = tmp_path / "ai.qdat"
    with child_process(
        QUADREL + ["selfplay", "--games", "5", "--depth", "3", "--data", str(data)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as child:
        child.stdout.readline()
        child.stdout.close()  # as `| head -1` does
        err = child.stderr.read()
        child.wait(timeout=300)
    assert child.returncode == 141 and err == b""
    assert parse_saved(data.read_bytes())[4]
    assert saved_limit(data) == DEFAULT_MEMORY << 20  # saved under the command's limit


def test_compact_needs_a_number_of_megabytes(tmp_path):
    result = run(["compact", "ai.qdat", "--memory", "none"], cwd=tmp_path)
    assert result.returncode == 2 and "must be a number of megabytes" in result.stderr
    assert "Traceback" not in result.stderr


def test_a_depth_beyond_the_empty_squares_is_capped_with_a_note(tmp_path):
    over = ["best", "--player", "white", "--depth", "99"]
    result = run(over, stdin=str(quadrel.Board("X" * 40 + "O" * 20 + "....")))
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        "note: --depth 99 is more plies than a game has; 60 is used",
        "note: depth 60 is capped at 4, the empty squares left",
    ]
    assert "(depth 4," in result.stdout


def test_info_tells_the_memory_limit_a_file_was_saved_under(tmp_path):
    data = tmp_path / "ai.qdat"
    for memory, shown in [("64", "a memory limit of 64.0 MB"), ("none", "no memory limit")]:
        run(["selfplay", "--depth", "1", "--quiet", "--data", str(data), "--memory", memory])
        assert f"last saved under: {shown}\n" in run(["info", str(data)]).stdout
    copy = tmp_path / "copy.qdat"
    copy.write_bytes(data.read_bytes())  # a plain copy says nothing of it
    assert "last saved under" not in run(["info", str(copy)]).stdout


def test_solve_gives_the_exact_result_its_line_and_every_move(tmp_path):
    example = "OOOOOOO.\nOOOOXXX.\nOOXOXXXX\nOOXOOOXX\nOXOOOOXX\nOO.OXXOX\nO..OOOOO\n...OOO..\n"
    result = run(["solve", "--player", "black", "--all"], stdin=example)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "best moves for black: h8",
        "result with perfect play: black wins by 2 (+2)",
        "line: h8 g8 c7 c6 b7 h2 h1 b8 c8 pass a8",
        "every move: h8 +2   c6 -2   c7 -2   b7 -4   c8 -18   g8 -30",
    ]
    stuck = run(["solve", "--player", "black"], stdin=str(BLACK_STUCK))
    assert stuck.stdout.startswith("black has no legal move and passes;\nbest moves for white: ")
    over = run(["solve", "--player", "white"], stdin=str(quadrel.Board("X" * 10 + "." * 54)))
    assert over.stdout == "the game is over: black wins by 64\n"


def test_solve_within_a_time_that_runs_out_says_so():
    opening = str(quadrel.Board().play("d3"))
    result = run(["solve", "--player", "white", "--time", "0.2"], stdin=opening, timeout=120)
    assert result.returncode == 1 and result.stderr.startswith("quadrel solve: not solved within")


def test_perfect_play_takes_over_at_the_end_of_a_game(tmp_path):
    data = ["--data", str(tmp_path / "ai.qdat")]
    result = run(["selfplay", "--depth", "1", "--seed", "4", "--perfect", "10", *data])
    assert result.returncode == 0, result.stderr
    moves = [line for line in result.stdout.splitlines() if line[:2].strip().isdigit()]
    solved = [line for line in moves if "   solved " in line]
    assert solved and moves[-len(solved) :] == solved  # from some point on, every move
    example = "OOOOOOO.OOOOXXX.OOXOXXXXOOXOOOXXOXOOOOXXOO.OXXOXO..OOOOO...OOO.."
    position = str(quadrel.Board(example))
    best = run(["best", "--player", "black", "--perfect", "14", *data], stdin=position)
    assert best.stdout.splitlines() == [
        "best moves for black: h8 (7, 7)",
        "value: 100002.0 (black +2 discs, with perfect play) (solved to the end, from black's "
        "point of view)",
    ]


@pytest.mark.parametrize("command", [["selfplay", "--quiet"], ["play"]])
def test_data_none_plays_without_keeping_anything(tmp_path, command):
    env = {**os.environ, "XDG_DATA_HOME": str(tmp_path / "data")}
    args = command + ["--depth", "1", "--data", "none"]
    result = run(args, stdin="quit\n", env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.listdir(tmp_path) == [] and "--data" not in result.stderr
    assert "'none': keep nothing" in " ".join(run([command[0], "--help"]).stdout.split())

"""The quadrel command line, and stopping a long search with Ctrl-C."""

import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import quadrel
from quadrel import cli
from reference import Model, encode_file, parse_saved

QUADREL = [sys.executable, "-m", "quadrel"]
MIDGAME = """
........
..O.....
..OOOX..
.XXOXO..
..XXOOO.
..XOXX..
...O.X..
........
"""


def run(args, stdin="", cwd=None, env=None):
    return subprocess.run(QUADREL + args, input=stdin, capture_output=True, text=True, cwd=cwd,
                          env=env, timeout=300)


@pytest.mark.parametrize("command", [[], ["play"], ["selfplay"], ["best"], ["info"]])
def test_every_command_has_help(command):
    result = run(command + ["--help"])
    assert result.returncode == 0 and result.stdout.startswith("usage: quadrel")


def test_a_scripted_play_session_answers_bad_input_and_keeps_the_data(tmp_path):
    data = tmp_path / "ai.qdat"
    result = run(["play", "--depth", "2", "--data", str(data)], stdin="e9\nd4\nhint\nd3\nquit\n")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "a square is a column a-h and a row 1-8" in out      # e9
    assert "d4 is not a legal move here; legal: d3 c4 f5 e6" in out
    assert "Legal moves: d3 c4 f5 e6" in out
    assert " 2. white " in out                                    # the engine answered d3
    assert "Game abandoned." in out
    assert parse_saved(data.read_bytes())[4]                      # saved with what it learnt


def test_play_ends_quietly_at_the_end_of_input(tmp_path):
    result = run(["play", "--color", "white", "--depth", "1", "--data", str(tmp_path / "ai.qdat")])
    assert result.returncode == 0 and " 1. black " in result.stdout
    assert (tmp_path / "ai.qdat").exists()


def test_a_whole_game_with_passes_announced_and_the_result(tmp_path, monkeypatch, capsys):
    # The human always takes the last legal move; the engine plays at depth 1.
    monkeypatch.setattr(cli, "read_human_move", lambda game, prompt: game.legal_moves()[-1])
    answers = iter(["n"])
    monkeypatch.setattr("builtins.input", lambda prompt="": next(answers))
    data = tmp_path / "ai.qdat"
    status = cli.main(["play", "--depth", "1", "--data", str(data)])
    out = capsys.readouterr().out
    assert status == 0
    assert out.rstrip().splitlines()[-1].startswith(("Black wins", "White wins", "Draw"))
    assert data.exists()


def test_selfplay_reports_results_and_grows_the_table(tmp_path):
    data = tmp_path / "ai.qdat"
    result = run(["selfplay", "--games", "2", "--depth", "2", "--seed", "3", "--data", str(data)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Game ") == 2
    summary = result.stdout.strip().splitlines()[-1]
    assert summary.startswith("Results: black ") and " entries" in summary
    entries = int(summary.split("table: ")[1].split()[0])
    assert entries == len(parse_saved(data.read_bytes())[4]) > 0


def test_selfplay_keeps_its_data_in_the_user_data_directory(tmp_path):
    env = {**os.environ, "XDG_DATA_HOME": str(tmp_path)}
    result = run(["selfplay", "--depth", "1", "--quiet"], env=env)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "quadrel" / "ai.qdat").exists()


def test_best_from_standard_input_and_from_a_file(tmp_path):
    result = run(["best", "--player", "white", "--depth", "3"], stdin=MIDGAME)
    assert result.returncode == 0, result.stderr
    board = quadrel.parse_board(MIDGAME)
    expected = Model()
    expected.init_zobrist_random(1)
    val, moves = expected.minimax(board, 2, 3, -math.inf, math.inf, expected.full_key(board, 2))
    assert f"value: {val!r} (depth 3" in result.stdout
    assert all(quadrel.square_name(m) in result.stdout for m in moves)
    position = tmp_path / "position.txt"
    position.write_text(MIDGAME)
    timed = run(["best", str(position), "--player", "black", "--time", "0.2"])
    assert timed.returncode == 0 and "best moves for black:" in timed.stdout


def test_best_refuses_a_bad_position():
    result = run(["best", "--player", "black"], stdin="XXXX\n")
    assert result.returncode == 2 and "8 lines" in result.stderr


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


@pytest.mark.parametrize("damage, reason", [
    (lambda data: data[:-3], "cut short"),
    (lambda data: b"QUADX" + data[5:], "wrong magic"),
    (lambda data: data[:6] + struct.pack("<3i", 0, 2, 0) + data[18:], "version 0.2.0"),
])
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


def interrupt_after(script, args, delay):
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, text=True)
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
    assert saved[4] and all(flag in b"ELU" and 1 <= depth <= 30 for _, flag, depth, _ in saved[4].values())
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
    result = subprocess.run([sys.executable, "-c", BUSY, MIDGAME, str(data)], capture_output=True,
                            text=True, timeout=60)
    assert result.stdout.strip() == "[True, True, True]", result.stderr
    assert parse_saved(data.read_bytes())[4]

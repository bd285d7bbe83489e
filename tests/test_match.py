"""quadrel match: games between two engines (quadrel at two depths, each
its own process over the NBoard protocol; quadrel again over GTP as an
external program; a fake engine that fails), the openings, and the result
with its interval."""

import re
import signal
import subprocess
import sys

import pytest

import quadrel
from helpers import child_command, child_env, random_game
from helpers import run_quadrel as run
from quadrel.match import MatchResult, Outcome, parse_player, random_openings, read_openings
from scripted import QUADREL

GTP_QUADREL = f"gtp:{sys.executable} -m quadrel gtp --data none --depth 1"


def played(path):
    """The games of a match's GGF file."""
    with open(path) as file:
        return list(quadrel.read_ggf(file, str(path)))


def test_a_match_between_two_depths(tmp_path):
    out = tmp_path / "games.ggf"
    result = run(
        ["match", "depth=3", "depth=1", "--games", "4", "--plies", "4", "--seed", "3", "-o", out],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    games = played(out)
    assert len(games) == 4
    for number, game in enumerate(games, start=1):
        assert game.game().is_over() and game.result is not None
        a_black = number % 2 == 1
        assert (game.black, game.white) == (
            ("quadrel depth 3", "quadrel depth 1")
            if a_black
            else ("quadrel depth 1", "quadrel depth 3")
        )
        # engine moves carry their value and time; the opening's plies none
        assert all(turn.seconds is None for turn in game.moves[:4])
        assert all(turn.seconds is not None for turn in game.moves[4:] if turn.move is not None)
    # each opening twice, the colours swapped
    assert games[0].record()[:8] == games[1].record()[:8] != games[2].record()[:8]
    assert games[2].record()[:8] == games[3].record()[:8]
    # the summary is the file's
    scores = [g.result.score if n % 2 else -g.result.score for n, g in enumerate(games, start=1)]
    points = sum(1 if s > 0 else 0.5 if s == 0 else 0 for s in scores)
    assert f"A: {points:g} points of 4, " in result.stdout
    assert f"A's disc difference a game: {sum(scores) / 4:+.2f} (95% interval " in result.stdout
    assert "intervals: the normal approximation over the game pairs" in result.stdout
    assert len(re.findall(r"^game +\d of 4", result.stdout, re.M)) == 4


def test_quadrel_over_gtp_as_an_external_engine_from_a_file_of_openings(tmp_path):
    openings = tmp_path / "openings.txt"
    openings.write_text("# two openings\nf5d6c3\n1. f5 2. f6 3. e6 4. f4\n")
    out = tmp_path / "games.ggf"
    result = run(
        ["match", "depth=2", GTP_QUADREL, "--openings", openings, "--jobs", "2", "-o", out],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    games = played(out)
    assert [g.record()[:6] for g in games] == ["f5d6c3"] * 2 + ["f5f6e6"] * 2
    gtp_name = f"quadrel {quadrel.__version__}"  # the engine's own, over GTP
    assert [(g.black, g.white) for g in games[:2]] == [
        ("quadrel depth 2", gtp_name),
        (gtp_name, "quadrel depth 2"),
    ]
    assert all(g.game().is_over() for g in games)


@pytest.mark.parametrize(
    "args, words",
    [
        (["depth=2", "quadrel"], "quadrel plays to a depth or a time"),
        (["depth=2", "telnet:somewhere"], "an engine is quadrel, nboard:COMMAND or gtp:COMMAND"),
        (["depth=2", "nboard:some-engine"], "B: an NBoard engine needs depth=N or time=SECONDS"),
        (["depth=2", "depth=3@" + GTP_QUADREL], "B: GTP carries no depth"),
        (["depth=two", "depth=2"], "A: a limit's depth is a whole number, got 'two'"),
        (["depth=2", "time=0"], "B: a limit's seconds are more than 0"),
        (["depth=2", "speed=9"], "a limit is depth=N or time=SECONDS"),
    ],
)
def test_players_that_cannot_play_are_refused_before_any_game(tmp_path, args, words):
    result = run(["match", *args, "-o", tmp_path / "games.ggf"], cwd=tmp_path)
    assert result.returncode == 2 and words in result.stderr
    assert not (tmp_path / "games.ggf").exists()


def test_a_gtp_engine_cannot_play_from_a_set_up_position(tmp_path):
    openings = tmp_path / "ffo.obf"
    openings.write_text(
        "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X; G8:+18;\n"
    )
    result = run(["match", "depth=2", GTP_QUADREL, "--openings", openings], cwd=tmp_path)
    assert result.returncode == 2 and "from the usual start" in result.stderr


def test_an_engine_that_fails_stops_the_match_and_the_games_played_stay(tmp_path):
    dies = "depth=1@nboard:" + " ".join(child_command("fake_engine", "nboard", "dies"))
    out = tmp_path / "games.ggf"
    result = run(
        ["match", "depth=1", dies, "--games", "2", "-o", out], cwd=tmp_path, env=child_env()
    )
    assert result.returncode == 1
    assert "quadrel match: game 1: " in result.stderr
    assert "ended unexpectedly (exit status 3)" in result.stderr
    assert "fake engine: out of memory" in result.stderr and "Traceback" not in result.stderr
    assert played(out) == [] and "(0 of 2 games played" in result.stdout


def test_ctrl_c_keeps_the_games_played(tmp_path):
    out = tmp_path / "games.ggf"
    child = subprocess.Popen(
        [*QUADREL, "match", "depth=1", "depth=1", "--games", "200", "-o", str(out)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        seen = [child.stdout.readline() for _ in range(5)]  # A, B, the count, two games
        assert seen[-1].startswith("game")
        child.send_signal(signal.SIGINT)
        rest, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 130 and "Traceback" not in err
    games = played(out)
    assert len(games) >= 2 and all(game.game().is_over() for game in games)
    assert f"({len(games)} of 200 games played; they are in" in rest
    assert f"of {len(games)} games" in rest  # the summary of what was played


def test_the_openings_are_distinct_seeded_and_from_any_format(tmp_path):
    first = random_openings(6, 4, seed=11)
    assert [o.record() for o in first] == [o.record() for o in random_openings(6, 4, seed=11)]
    assert len({o.record() for o in first}) == 6 and all(len(o.record()) == 8 for o in first)
    with pytest.raises(ValueError, match="fewer than 5 distinct openings"):
        random_openings(5, 1, seed=1)  # one ply has four
    ggf = tmp_path / "games.ggf"
    with open(ggf, "w") as file:
        quadrel.write_ggf(file, [quadrel.parse_transcript("f5d6c3d3c4f4")])
    assert [o.record() for o in read_openings(ggf, plies=3)] == ["f5d6c3"]
    wthor = tmp_path / "games.wtb"
    quadrel.write_wthor(
        wthor, quadrel.wthor_games([quadrel.parse_transcript("f5f6e6f4")]), year=2024
    )
    assert [o.record() for o in read_openings(wthor, plies=2)] == ["f5f6"]
    transcripts = tmp_path / "openings.txt"
    transcripts.write_text("F5-D6-C3\n1. f5 2. f6 3. e6\n")
    assert [o.record() for o in read_openings(transcripts)] == ["f5d6c3", "f5f6e6"]


def test_a_finished_game_is_no_opening(tmp_path):
    whole = tmp_path / "whole.txt"
    whole.write_text(random_game(5).record() + "\n")
    with pytest.raises(quadrel.InputError, match="opening 1: the game is over there"):
        read_openings(whole)
    assert len(read_openings(whole, plies=10)) == 1


@pytest.mark.parametrize(
    "scores, points, share, discs",
    [
        # one opening a pair: (A black, A white)
        ([(10, -4), (2, 6)], 3.0, (0.75, 0.26, 1.0), (3.5, 2.52, 4.48)),
        ([(0, 0), (0, 0)], 2.0, (0.5, 0.5, 0.5), (0.0, 0.0, 0.0)),
        ([(-64, -64), (-2, -30)], 0.0, (0.0, 0.0, 0.0), (-40.0, -64.0, 7.04)),
    ],
)
def test_the_result_is_points_and_discs_with_intervals_over_the_pairs(scores, points, share, discs):
    outcomes = [
        Outcome(2 * pair + side + 1, pair, side == 0, score)
        for pair, both in enumerate(scores)
        for side, score in enumerate(both)
    ]
    result = MatchResult.of(outcomes)
    assert result.points == points and result.pairs == 2
    for interval, (mean, low, high) in ((result.share, share), (result.discs, discs)):
        assert (interval.mean, interval.low, interval.high) == pytest.approx(
            (mean, low, high), abs=0.01
        )


def test_one_game_has_no_interval():
    result = MatchResult.of([Outcome(1, 0, True, 8)])
    assert result.share.low is None and result.discs.high is None and result.elo() is None


@pytest.mark.parametrize(
    "text, label, protocol",
    [
        ("depth=6", "quadrel depth 6", "nboard"),
        ("time=0.25", "quadrel 0.25 s a move", "nboard"),
        ("depth=8,time=1@quadrel", "quadrel depth 8, 1 s a move", "nboard"),
        ("depth=8@nboard:edax -q", "nboard:edax -q depth 8", "nboard"),
        ("gtp:./bot --level 3", "gtp:./bot --level 3", "gtp"),
    ],
)
def test_players_are_written_one_word_each(text, label, protocol):
    player = parse_player(text)
    assert (player.label, player.protocol) == (label, protocol)
